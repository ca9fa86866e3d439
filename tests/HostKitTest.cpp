// The host kit (host/): the loader's errors and paths, the module name the
// build gives it, threads started together, the time of day, the summary's
// figures, the number rules of our command lines, the exit statuses and the
// help's width.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif  // !_WIN32

#include "ExitStatus.h"
#include "Help.h"
#include "Loader.h"
#include "ModuleName.h"
#include "Numbers.h"
#include "Printable.h"
#include "Summary.h"
#include "System.h"
#include "Threads.h"

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr const char* kExpectedModuleName = "Velkarin.dll";
#else
constexpr const char* kExpectedModuleName = "libVelkarin.so.1";
#endif  // _WIN32

// The loader's paths are UTF-8; a path made from a narrow string would
// read it in the ANSI code page on Windows.
fs::path FromUtf8(const std::string& text) {
  return {std::u8string(text.begin(), text.end())};
}

// A scratch folder of this test's own, removed afterwards.
class Scratch : public testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        fs::temp_directory_path() /
        ("velkarin-kit-" +
         std::to_string(
             std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  std::string Write(const char* name, const char* text) const {
    const fs::path path = folder_ / name;
    std::ofstream(path) << text;
    return path.string();
  }

  fs::path folder_;
};

using Loader = Scratch;

TEST(ModuleName, IsTheFileTheBuildMakes) {
  EXPECT_STREQ(host::ModuleName(), kExpectedModuleName);
}

TEST_F(Loader, DefaultIsTheModuleByNameAndReportsWhereItWasFound) {
  host::Library library;
  ASSERT_TRUE(library.Load()) << library.Tried() << ": " << library.Error();
  EXPECT_NE(library.Lookup(), nullptr) << library.Error();
  const fs::path loaded = FromUtf8(library.LoadedPath());
  EXPECT_EQ(loaded.filename().string(), kExpectedModuleName);
  EXPECT_TRUE(loaded.is_absolute()) << loaded;
  EXPECT_TRUE(fs::exists(loaded)) << loaded;
#if defined(_WIN32)
  // Looked for beside the program only, by its full path.
  EXPECT_EQ(FromUtf8(library.Tried()), loaded);
#else
  // By full path where the program's folders hold it, else by name.
  if (library.Tried() != kExpectedModuleName) {
    EXPECT_EQ(fs::canonical(library.Tried()), fs::canonical(loaded));
  }
#endif  // _WIN32
  EXPECT_TRUE(library.Unload()) << library.Error();
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_EQ(library.LoadedPath(), "");
}

TEST_F(Loader, ErrorsCarryTheLoadersMessage) {
  struct Case {
    const char* what;
    std::string path;
    const char* message;  // part of the loader's message
  };
#if defined(_WIN32)
  const Case cases[] = {
      {"missing file", (folder_ / "missing.dll").string(), "(error 126)"},
      {"not a library", Write("text.dll", "not a library\n"), "(error "},
  };
#else
  const Case cases[] = {
      // Opened before the loader sees it.
      {"missing file", (folder_ / "missing.so").string(),
       "No such file or directory"},
      {"not a library", Write("text.so", "not a library\n"), "file too short"},
  };
#endif  // _WIN32
  for (const Case& each : cases) {
    host::Library library;
    EXPECT_FALSE(library.Load(each.path)) << each.what;
    EXPECT_FALSE(library.IsLoaded()) << each.what;
    EXPECT_NE(library.Error().find(each.message), std::string::npos)
        << each.what << ": " << library.Error();
    // The file is named by whoever reports the error (Tried()), not again
    // in it.
    EXPECT_EQ(library.Error().find(each.path), std::string::npos)
        << each.what << ": " << library.Error();
    // The inserts are filled in: the message names the file.
    EXPECT_EQ(library.Error().find("%1"), std::string::npos) << each.what;
    EXPECT_EQ(fs::path(library.Tried()), fs::path(each.path)) << each.what;
    EXPECT_EQ(library.Lookup(), nullptr) << each.what;
  }
}

TEST_F(Loader, MissingExportIsAnErrorWithTheLoadersMessage) {
  host::Library library;
  ASSERT_TRUE(library.Load()) << library.Error();
  EXPECT_EQ(library.Symbol("ProcSpeedCalculation"), nullptr);
#if defined(_WIN32)
  EXPECT_NE(library.Error().find("(error 127)"), std::string::npos)
      << library.Error();
#else
  // The file is named once, by whoever reports the error, not again here.
  EXPECT_EQ(library.Error(), "undefined symbol: ProcSpeedCalculation");
#endif  // _WIN32
}

#if !defined(_WIN32)
TEST_F(Loader, BareFileNameIsAFileInTheCurrentDirectory) {
  host::Library library;
  EXPECT_FALSE(library.Load(kExpectedModuleName));
  EXPECT_EQ(library.Tried(),
            (fs::current_path() / kExpectedModuleName).string());
}

// A path is a regular file's, as given, opened without blocking: dlopen
// would wait on a FIFO for ever, and drops "." components.
TEST_F(Loader, OnlyARegularFileAsGivenIsLoaded) {
  host::Library real;
  ASSERT_TRUE(real.Load()) << real.Error();
  const fs::path copy = folder_ / "lib.so";
  fs::copy_file(real.LoadedPath(), copy);
  const fs::path fifo = folder_ / "fifo.so";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* message;
  } cases[] = {
      {copy.string() + "/.", "Not a directory"},
      {copy.string() + "/", "Not a directory"},
      {fifo.string(), "not a regular file"},
      {"/dev/null", "not a regular file"},
      {folder_.string(), "Is a directory"},
      {(folder_ / "missing.so").string(), "No such file or directory"},
  };
  for (const auto& each : cases) {
    host::Library library;
    EXPECT_FALSE(library.Load(each.path)) << each.path;
    EXPECT_EQ(library.Tried(), each.path);
    EXPECT_EQ(library.Error(), each.message) << each.path;
  }
  host::Library asGiven;
  EXPECT_TRUE(asGiven.Load(copy.string())) << asGiven.Error();
}
#endif  // !_WIN32

TEST_F(Loader, MovedLibraryStaysLoadedOnce) {
  host::Library first;
  ASSERT_TRUE(first.Load()) << first.Error();
  host::Library second = std::move(first);
  // The moved-from state is what this test is about.
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_FALSE(first.IsLoaded());
  EXPECT_NE(second.Lookup(), nullptr);
}

TEST(RunTogether, EachIndexOnceAndAllAtOnce) {
  constexpr int kCount = 4;
  std::vector<std::atomic<int>> runs(kCount);
  std::atomic<int> inside{0};
  std::atomic<int> sawAll{0};
  const host::Together together = host::RunTogether(kCount, [&](int i) {
    runs[static_cast<std::size_t>(i)].fetch_add(1);
    inside.fetch_add(1);
    // Each waits (for a while at most) until every other one is running.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (inside.load() < kCount && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    if (inside.load() == kCount) sawAll.fetch_add(1);
  });
  EXPECT_TRUE(together.AllStarted()) << together.error;
  EXPECT_EQ(together.started, kCount);
  EXPECT_EQ(together.error, "");
  for (const std::atomic<int>& each : runs) EXPECT_EQ(each.load(), 1);
  EXPECT_EQ(sawAll.load(), kCount);
  EXPECT_GE(together.wallSeconds, 0.0);

  const host::Together none = host::RunTogether(0, [](int) { FAIL(); });
  EXPECT_TRUE(none.AllStarted());
  EXPECT_EQ(none.started, 0);
}

// The wall time runs to the end of the last body, in seconds; the sleep is
// in seconds too (Windows' is in milliseconds).
TEST(RunTogether, WallTimeCoversTheBodiesSleeps) {
  constexpr double kSleep = 0.05;
  const host::Together together =
      host::RunTogether(2, [](int i) { host::SleepSeconds(kSleep * i); });
  ASSERT_TRUE(together.AllStarted()) << together.error;
  // Windows may wake a millisecond early.
  EXPECT_GE(together.wallSeconds, kSleep - 0.002);
  EXPECT_LT(together.wallSeconds, 10.0);
}

// The time of day the tool's metrics carry, against the standard library's:
// Windows' coarse clock may lag a scheduler tick behind the precise one.
TEST(System, UnixSecondsIsTheTimeOfDay) {
  const auto standard = [] {
    return std::chrono::duration<double>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const double before = standard();
  const double now = host::UnixSeconds();
  const double after = standard();
  EXPECT_GE(now, before - 0.05);
  EXPECT_LE(now, after + 0.05);
}

struct SummaryCase {
  std::vector<double> values;
  double median, minimum, maximum, spreadOverMedianPpm;
};

TEST(Summary, FiguresOfATable) {
  const SummaryCase cases[] = {
      {{2400}, 2400, 2400, 2400, 0},
      {{2500, 2400, 2450}, 2450, 2400, 2500, 40816.326530612241},
      // An even count: the mean of the middle two, exactly.
      {{2403, 2400, 2402, 2401}, 2401.5, 2400, 2403, 1249.2192379762649},
      {{3, 5, 4}, 4, 3, 5, 500000},
      {{2445.4140625, 2445.4140625},
       2445.4140625,
       2445.4140625,
       2445.4140625,
       0},
  };
  for (const SummaryCase& each : cases) {
    const host::Summary summary = host::Summarize(each.values);
    EXPECT_EQ(summary.count, each.values.size());
    EXPECT_EQ(summary.median, each.median);
    EXPECT_EQ(summary.minimum, each.minimum);
    EXPECT_EQ(summary.maximum, each.maximum);
    EXPECT_DOUBLE_EQ(summary.SpreadOverMedianPpm(), each.spreadOverMedianPpm)
        << each.median;
  }
}

TEST(Summary, FloatsAreSummarisedWithoutRounding) {
  // The middle two of single-precision results, averaged in double: the
  // mean lies between two floats and stays there.
  const std::vector<float> results{2445.4038f, 2445.4041f, 2445.4043f,
                                   2445.4036f};
  const host::Summary summary = host::Summarize(results);
  EXPECT_EQ(
      summary.median,
      (static_cast<double>(2445.4038f) + static_cast<double>(2445.4041f)) / 2);
  EXPECT_NE(summary.median,
            static_cast<double>(static_cast<float>(summary.median)));
  EXPECT_EQ(summary.minimum, static_cast<double>(2445.4036f));
}

TEST(Summary, SpreadsSayWhatTheyDivideBy) {
  const std::vector<double> values{2400.0048, 2400.0024, 2400.0072};
  const host::Summary summary = host::Summarize(values);
  EXPECT_NEAR(summary.SpreadOverReferencePpm(2400), 2.0, 1e-9);
  EXPECT_NEAR(summary.SpreadOverMedianPpm(), 0.0048 / 2400.0048 * 1e6, 1e-9);
  EXPECT_NEAR(host::PartsPerMillion(2400.0024, 2400), 1.0, 1e-9);
  EXPECT_NEAR(host::PartsPerMillion(2399.9976, 2400), -1.0, 1e-9);
}

TEST(Summary, OfNothingHasNoFigures) {
  const host::Summary summary = host::Summarize(std::vector<double>{});
  EXPECT_EQ(summary.count, 0u);
  EXPECT_TRUE(std::isnan(summary.median));
  EXPECT_TRUE(std::isnan(summary.minimum));
  EXPECT_TRUE(std::isnan(summary.maximum));
  EXPECT_TRUE(std::isnan(summary.SpreadOverMedianPpm()));
}

// ---- The number rules (Numbers.h) ----
// Each case: the rule's range, what was typed, and either the text the
// option's conversion then reads or the message. The programs' own tests
// check only that each option has its rule and that the message reaches
// the user.
struct NumberCase {
  double low, high;
  const char* typed;
  bool accepted;
  const char* result;  // the text passed on, or the message
};

// A rule accepts the typed text and passes `result` on, or refuses it with
// `result` as its message.
void ExpectRuleGives(const CLI::Validator& rule, const NumberCase& each) {
  std::string text = each.typed;
  const std::string message = rule(text);
  if (each.accepted) {
    EXPECT_EQ(message, "") << each.typed;
    EXPECT_EQ(text, each.result) << each.typed;
  } else {
    EXPECT_EQ(message, each.result) << each.typed;
  }
}

TEST(Numbers, WholeNumbersAreDecimalDigitsInTheirRange) {
  const NumberCase cases[] = {
      // velkarin -n (1..3600)
      {1, 3600, "0", false, "'0' is not a whole number in 1..3600"},
      {1, 3600, "-3", false, "'-3' is not a whole number in 1..3600"},
      {1, 3600, "x", false, "'x' is not a whole number in 1..3600"},
      {1, 3600, "3x", false, "'3x' is not a whole number in 1..3600"},
      {1, 3600, "0x10", false, "'0x10' is not a whole number in 1..3600"},
      {1, 3600, " 5", false, "' 5' is not a whole number in 1..3600"},
      {1, 3600, "+5", false, "'+5' is not a whole number in 1..3600"},
      {1, 3600, "3601", false, "'3601' is not a whole number in 1..3600"},
      {1, 3600, "99999999999999999999", false,
       "'99999999999999999999' is not a whole number in 1..3600"},
      // velkarin-bench -k (1..1000)
      {1, 1000, "1001", false, "'1001' is not a whole number in 1..1000"},
      {1, 1000, "2.5", false, "'2.5' is not a whole number in 1..1000"},
      {1, 1000, "ten", false, "'ten' is not a whole number in 1..1000"},
      {1, 1000, "1e1", false, "'1e1' is not a whole number in 1..1000"},
      // Edges: the bounds, an int's overflow, signs, spaces, nothing.
      {1, 3600, "1", true, "1"},
      {1, 3600, "3600", true, "3600"},
      {1, 256, "256", true, "256"},
      {1, 256, "257", false, "'257' is not a whole number in 1..256"},
      {1, 3600, "2147483647", false,
       "'2147483647' is not a whole number in 1..3600"},
      {1, 3600, "2147483648", false,
       "'2147483648' is not a whole number in 1..3600"},
      {1, 3600, "-0", false, "'-0' is not a whole number in 1..3600"},
      {1, 3600, "", false, "'' is not a whole number in 1..3600"},
      {1, 3600, "5 ", false, "'5 ' is not a whole number in 1..3600"},
      {1, 3600, "\t5", false, "'\t5' is not a whole number in 1..3600"},
      {1, 3600, "5\n", false, "'5\n' is not a whole number in 1..3600"},
      {1, 3600, "1,000", false, "'1,000' is not a whole number in 1..3600"},
      // Leading zeros are decimal, and passed on without them: CLI11's
      // own conversion would read "010" as octal.
      {1, 3600, "010", true, "10"},
      {1, 3600, "0003600", true, "3600"},
      {1, 3600, "00", false, "'00' is not a whole number in 1..3600"},
  };
  for (const NumberCase& each : cases) {
    ExpectRuleGives(host::WholeNumber(static_cast<int>(each.low),
                                      static_cast<int>(each.high)),
                    each);
  }
}

TEST(Numbers, DecimalNumbersAreDigitsWithOnePointInTheirRange) {
  const NumberCase cases[] = {
      // velkarin-bench --reference-seconds (0.1..600)
      {0.1, 600, "0", false, "'0' is not a decimal number in 0.1..600"},
      {0.1, 600, "0.09", false, "'0.09' is not a decimal number in 0.1..600"},
      {0.1, 600, "601", false, "'601' is not a decimal number in 0.1..600"},
      {0.1, 600, "1e1", false, "'1e1' is not a decimal number in 0.1..600"},
      {0.1, 600, " 5", false, "' 5' is not a decimal number in 0.1..600"},
      {0.1, 600, "5 ", false, "'5 ' is not a decimal number in 0.1..600"},
      {0.1, 600, ".5", false, "'.5' is not a decimal number in 0.1..600"},
      {0.1, 600, "5.", false, "'5.' is not a decimal number in 0.1..600"},
      {0.1, 600, "1.2.3", false, "'1.2.3' is not a decimal number in 0.1..600"},
      {0.1, 600, "+5", false, "'+5' is not a decimal number in 0.1..600"},
      {0.1, 600, "0x10", false, "'0x10' is not a decimal number in 0.1..600"},
      {0.1, 600, "nan", false, "'nan' is not a decimal number in 0.1..600"},
      {0.1, 600, "inf", false, "'inf' is not a decimal number in 0.1..600"},
      // Edges: the bounds, signs, a comma, nothing, a long fraction.
      {0.1, 600, "0.1", true, "0.1"},
      {0.1, 600, "600", true, "600"},
      {0.1, 600, "600.0", true, "600.0"},
      {0.1, 600, "600.0000001", false,
       "'600.0000001' is not a decimal number in 0.1..600"},
      {0.1, 600, "2", true, "2"},
      {0.1, 600, "010.5", true, "010.5"},
      {0.1, 600, "-5", false, "'-5' is not a decimal number in 0.1..600"},
      {0.1, 600, "0,5", false, "'0,5' is not a decimal number in 0.1..600"},
      {0.1, 600, "", false, "'' is not a decimal number in 0.1..600"},
      {0.1, 600, ".", false, "'.' is not a decimal number in 0.1..600"},
      {0.1, 600, "1e400", false, "'1e400' is not a decimal number in 0.1..600"},
      {0.1, 600, "0000000000000000000000000000000000000005", true,
       "0000000000000000000000000000000000000005"},
  };
  for (const NumberCase& each : cases) {
    ExpectRuleGives(host::DecimalNumber(each.low, each.high), each);
  }
}

// ---- The exit statuses (ExitStatus.h) ----

TEST(ExitStatus, EachNameAndNumberOnce) {
  std::set<std::string> names;
  std::set<int> numbers;
  std::size_t rows = 0;
#define VELKARIN_STATUS_COUNT(name, number, programs, systems, meaning) \
  names.insert(#name);                                                  \
  numbers.insert(number);                                               \
  ++rows;
  VELKARIN_EXIT_STATUSES(VELKARIN_STATUS_COUNT)
#undef VELKARIN_STATUS_COUNT
  EXPECT_EQ(names.size(), rows);
  EXPECT_EQ(numbers.size(), rows);
  // What shells report for a signal, and a shell's own 126 and 127, are
  // no outcome of ours but the signals the tool stops on.
  for (const int number : numbers) {
    EXPECT_TRUE(number < 126 || number == host::ExitStatus::interrupted ||
                number == host::ExitStatus::terminated ||
                number == host::ExitStatus::hung_up ||
                number == host::ExitStatus::quit)
        << number;
  }
}

// 0 to 9 for what any program meets, each program's own from 10 (one
// program to a number, so a script knows whose it is), 128 + a signal's.
TEST(ExitStatus, SharedBelowTenEachProgramsOwnFromTen) {
  // The table's rows name them unqualified.
  using host::kBench, host::kEvery, host::kPython, host::kTool;
  const auto programs = [](unsigned set) {
    unsigned count = 0;
    for (const unsigned program : {kTool, kBench, kPython}) {
      if ((set & program) != 0) ++count;
    }
    return count;
  };
#define VELKARIN_STATUS_RULE(name, number, owners, systems, meaning) \
  if ((number) < 10) {                                               \
    EXPECT_EQ(owners, kEvery) << #name;                              \
  } else if ((number) < 128) {                                       \
    EXPECT_EQ(programs(owners), 1U) << #name;                        \
  }
  VELKARIN_EXIT_STATUSES(VELKARIN_STATUS_RULE)
#undef VELKARIN_STATUS_RULE
}

TEST(ExitStatus, HelpListsEachProgramsOwnOnThisSystem) {
  const std::string tool = host::StatusHelp(host::kTool);
  const std::string bench = host::StatusHelp(host::kBench);
  EXPECT_EQ(tool.rfind("Exit status:\n", 0), 0u);
  EXPECT_NE(tool.find("\n    2  a bad option or value\n"), std::string::npos);
  EXPECT_NE(bench.find("\n    2  a bad option or value\n"), std::string::npos);
  // A meaning's second line under its first.
  EXPECT_NE(tool.find("writing the output\n       or a file failed\n"),
            std::string::npos);
  EXPECT_EQ(tool.find("aim was missed"), std::string::npos);
  EXPECT_NE(bench.find("   10  the report was printed and an aim was missed"),
            std::string::npos);
  EXPECT_EQ(bench.find("130"), std::string::npos);
#if defined(_WIN32)
  EXPECT_EQ(tool.find("143"), std::string::npos);
  EXPECT_NE(tool.find("\n  130  interrupted by Ctrl+C or Ctrl+Break"),
            std::string::npos);
#else
  EXPECT_EQ(tool.substr(tool.size() - 29), "\n  143  terminated by SIGTERM");
#endif  // _WIN32
}

// ---- Text from outside, printed (Printable.h) ----

TEST(Printable, EscapesWhatCouldForgeALineOrReachTheTerminal) {
  const struct {
    std::string text;
    const char* printed;
  } cases[] = {
      {"/opt/lib.so", "/opt/lib.so"},
      {"a\nvelkarin: forged", "a\\nvelkarin: forged"},
      {"\x1b[2J\x1b]0;title\x07", R"(\x1B[2J\x1B]0;title\x07)"},
      {"tab\there\r", "tab\\there\\r"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x7f", "\\x7F"},
      {"C:\\Program Files\\x", "C:\\Program Files\\x"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\x9b"
       "2J",
       "\\xC2\\x9B2J"},                     // C1 CSI
      {"\xff\xfe", "\\xFF\\xFE"},           // no UTF-8
      {"\xc0\xaf", "\\xC0\\xAF"},           // overlong "/"
      {"\xed\xa0\x80", R"(\xED\xA0\x80)"},  // a surrogate
      {"\xe2\x82", "\\xE2\\x82"},           // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::Printable(c.text), c.printed) << c.printed;
  }
}

// ---- The help's width (Help.h) ----

TEST(Help, WrappedBreaksAtSpacesWithinTheWidth) {
  const struct {
    const char* text;
    std::size_t width;
    const char* wrapped;
  } cases[] = {
      {"", 10, ""},
      {"short", 10, "short"},
      {"exactly ten", 11, "exactly ten"},
      {"exactly ten", 10, "exactly\nten"},
      {"one two three four", 9, "one two\nthree\nfour"},
      {"a verylongword b", 5, "a\nverylongword\nb"},
      {"kept\nbreaks stay", 80, "kept\nbreaks stay"},
      {"first line wraps\nsecond", 10, "first line\nwraps\nsecond"},
  };
  for (const auto& each : cases) {
    EXPECT_EQ(host::Wrapped(each.text, each.width), each.wrapped) << each.text;
  }
}

}  // namespace
