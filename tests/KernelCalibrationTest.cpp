// The kernel log's readers, over captured text: /dev/kmsg's records and
// the journal's export format, as the running system gives them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "KernelCalibration.h"

namespace host {
namespace {

// Chooses both the parser a case runs through and the source it must report: kRecords goes to
// ParseKernelRecords and expects Source::kDmesg, kJournal goes to ParseJournalExport and expects
// Source::kJournal.
enum class Log { kRecords, kJournal };

// One row of the table. The rows are filled by position, so a field added or moved here has to be
// added or moved in each row too. Whether mhz is set decides which of the other fields the test
// compares.
struct CalibrationCase {
  const char* name;
  Log log;
  // A std::string rather than a C string, because a binary journal entry holds zero bytes in its
  // size and a plain pointer would end at the first of them.
  std::string text;
  // Compared without a tolerance, so the parser must give the very double the literal here gives.
  std::optional<double> mhz;
  std::optional<double> hertz;  // exact: the kernel's digits, read in Hz
  // Null in rows without a figure; the test reads it only when mhz is set.
  const char* line;             // the words kept, when found
  // Compared in both outcomes: rows with a figure expect kNone, so a leftover reason beside a good
  // figure fails too.
  Reason reason;                // when not found
};

// One journal entry in the export format, its MESSAGE as a line.
std::string Entry(const std::string& message, const char* facility = "0",
                  const char* transport = "kernel") {
  // Each field is one line and the blank line ends the entry, so the message must hold no line
  // end; BinaryEntry is for those that do. Facility and transport come after MESSAGE, so a reader
  // cannot accept the text until it has seen the rest of the entry.
  return "__CURSOR=s=1;i=2\n__REALTIME_TIMESTAMP=1735600000000000\n"
         "__MONOTONIC_TIMESTAMP=44\n_BOOT_ID=00112233445566778899aabbccddeeff\n"
         "MESSAGE=" +
         message + "\nSYSLOG_FACILITY=" + facility +
         "\n_TRANSPORT=" + transport + "\n\n";
}

// A MESSAGE the export format gives as binary: its size, then its bytes.
std::string BinaryEntry(const std::string& message) {
  // Eight bytes, lowest first. A message of 300 bytes (0x12C) gives 2C 01 and then six zero bytes.
  std::string size;
  for (int i = 0; i < 8; ++i) {
    // Widened to 64 bits before the shift: the last round shifts by 56, which would be undefined
    // on a 32-bit size_t.
    size += static_cast<char>((static_cast<std::uint64_t>(message.size()) >>
                               (8U * static_cast<unsigned>(i))) &
                              0xFFU);
  }
  // MESSAGE without an equals sign marks the binary form. A reader must skip exactly the stated
  // number of bytes; if it looked for line ends instead, text inside the message could pass for
  // fields or for a whole new entry.
  return "__CURSOR=s=1;i=3\nMESSAGE\n" + size + message +
         "\nSYSLOG_FACILITY=0\n_TRANSPORT=kernel\n\n";
}

// Serves as input and as the expected line, so the reader must keep these words unchanged, without
// the record's prefix or the field's name.
constexpr const char* kDetected = "tsc: Detected 2445.404 MHz processor";
// Worded just like a real refined line, so only an entry's facility and transport can rule it out.
// No row expects 9999 MHz, so taking it from anywhere fails the case.
constexpr const char* kForged =
    "tsc: Refined TSC clocksource calibration: 9999.000 MHz";
// The kernel's own report of a crash, of a program named to look like
// its calibration: the kernel logged it (facility 0), so only where its
// text begins tells it from the real line.
constexpr const char* kSegfault =
    "6,1500,476618204,-;x: Refined TSC[4242]: segfault at 0 ip "
    "000055d5a1c6129 sp 00007ffc7c1d5b60 error 6 in x: Refined TSC "
    "clocksource calibration: 9999.000 MHz[55d5a1c6000+1000] likely on CPU "
    "0 (core 0, socket 0)\n";

// Made when the tests are listed: its strings are built.
std::vector<CalibrationCase> Calibrations() {
  // In a record, the number before the first comma is the facility times 8 plus the level: 6 is
  // facility 0, level 6, while 14 is 1 * 8 + 6 and 11 is 1 * 8 + 3, both from user space. A
  // refined figure beats a detected one, and the first refined one stands: the later 1.000 MHz is
  // within the range, yet 2793.437 is expected. The range includes both ends, 1 and 100000 MHz;
  // 100000.001 is refused as kOutOfRange, whereas text that is no plain number counts as
  // kNotFound. The journal cut at 60 bytes ends in its third field, before any MESSAGE.
  return {
      {"RecordsDetectedOnly", Log::kRecords,
       "5,0,0,-;Linux version 6.1.0-28-amd64\n"
       "6,20,44,-;tsc: Detected 2445.404 MHz processor\n"
       " SUBSYSTEM=cpu\n"
       "6,258,331964,-;clocksource: Switched to clocksource tsc\n",
       2445.404, 2445404000.0, kDetected, Reason::kNone},
      {"RecordsRefinedPreferredOverDetected", Log::kRecords,
       "6,19,0,-;tsc: Fast TSC calibration using PIT\n"
       "6,20,0,-;tsc: Detected 2793.552 MHz processor\n"
       "6,300,1512345,-;tsc: Refined TSC clocksource calibration: 2793.437 "
       "MHz\n"
       "6,301,1600000,-;tsc: Refined TSC clocksource calibration: 1.000 MHz\n",
       2793.437, 2793437000.0,
       "tsc: Refined TSC clocksource calibration: 2793.437 MHz", Reason::kNone},
      {"ForgedSegfaultLineIsNotTheKernelsFigure", Log::kRecords,
       std::string("6,20,44,-;tsc: Detected 2445.404 MHz processor\n") +
           kSegfault,
       2445.404, 2445404000.0, kDetected, Reason::kNone},
      {"ForgedSegfaultLineAloneIsNoFigure", Log::kRecords, kSegfault,
       std::nullopt, std::nullopt, nullptr, Reason::kNotFound},
      // What user space writes to /dev/kmsg gets facility 1 (user) or more.
      {"RecordsWrittenByUserSpaceAreNotTheKernels", Log::kRecords,
       "6,20,44,-;tsc: Detected 2445.404 MHz processor\n"
       "14,340,476618204,-;tsc: Refined TSC clocksource calibration: 9999.000 "
       "MHz\n"
       "11,341,476618205,-;tsc: Refined TSC clocksource calibration: 9999.000 "
       "MHz\n",
       2445.404, 2445404000.0, kDetected, Reason::kNone},
      {"DetectedTscFromCpuid", Log::kRecords,
       "6,20,0,-;tsc: Detected 2100.000 MHz TSC\n", 2100.0, 2100000000.0,
       "tsc: Detected 2100.000 MHz TSC", Reason::kNone},
      {"LastRecordWithoutNewline", Log::kRecords,
       "6,20,21,-;tsc: Detected 1996.249 MHz processor", 1996.249, 1996249000.0,
       "tsc: Detected 1996.249 MHz processor", Reason::kNone},
      {"BadRefinedFallsBackToDetected", Log::kRecords,
       "6,20,0,-;tsc: Detected 2400.000 MHz processor\n"
       "6,30,1000000,-;tsc: Refined TSC clocksource calibration: unknown\n",
       2400.0, 2400000000.0, "tsc: Detected 2400.000 MHz processor",
       Reason::kNone},
      // 1065.507 * 1e6 in double is 1065507000.0000001: the digits are
      // read in hertz instead.
      {"HertzFromTheDigitsNotTheProduct", Log::kRecords,
       "6,20,0,-;tsc: Detected 1065.507 MHz processor\n", 1065.507,
       1065507000.0, "tsc: Detected 1065.507 MHz processor", Reason::kNone},
      {"TheRangesEndsAreRates", Log::kRecords,
       "6,20,0,-;tsc: Detected 1 MHz processor\n", 1.0, 1000000.0,
       "tsc: Detected 1 MHz processor", Reason::kNone},
      {"HundredGigahertzIsTheTop", Log::kRecords,
       "6,20,0,-;tsc: Detected 100000.000 MHz processor\n", 100000.0, 1e11,
       "tsc: Detected 100000.000 MHz processor", Reason::kNone},
      {"NumberWithoutUnitIsNoCalibration", Log::kRecords,
       "6,20,0,-;tsc: Detected 2400.000 kHz processor\n", std::nullopt,
       std::nullopt, nullptr, Reason::kNotFound},
      {"InfinityIsNoDigits", Log::kRecords,
       "6,20,0,-;tsc: Detected inf MHz processor\n"
       "6,21,0,-;tsc: Detected 1e3 MHz processor\n"
       "6,22,0,-;tsc: Detected .5 MHz processor\n"
       "6,23,0,-;tsc: Detected 5. MHz processor\n"
       "6,24,0,-;tsc: Detected +5 MHz processor\n",
       std::nullopt, std::nullopt, nullptr, Reason::kNotFound},
      {"TinyFigureIsOutOfRange", Log::kRecords,
       "6,20,0,-;tsc: Detected 0.000001 MHz processor\n", std::nullopt,
       std::nullopt, nullptr, Reason::kOutOfRange},
      {"HugeFigureIsOutOfRange", Log::kRecords,
       "6,20,0,-;tsc: Refined TSC clocksource calibration: "
       "100000000000000000000000000000 MHz\n"
       "6,21,0,-;tsc: Detected 100000.001 MHz processor\n",
       std::nullopt, std::nullopt, nullptr, Reason::kOutOfRange},
      {"NoTscLines", Log::kRecords,
       "5,0,0,-;Linux version 6.1.0-28-amd64\n"
       "6,258,4000,-;clocksource: Switched to clocksource kvm-clock\n",
       std::nullopt, std::nullopt, nullptr, Reason::kNotFound},
      {"EmptyLog", Log::kRecords, "", std::nullopt, std::nullopt, nullptr,
       Reason::kNotFound},
      {"JournalDetectedThenRefined", Log::kJournal,
       Entry("Linux version 6.1.0-28-amd64") + Entry(kDetected) +
           Entry("tsc: Refined TSC clocksource calibration: 2445.421 MHz"),
       2445.421, 2445421000.0,
       "tsc: Refined TSC clocksource calibration: 2445.421 MHz", Reason::kNone},
      {"JournalTakesOnlyTheKernelsTransportAndFacility", Log::kJournal,
       Entry(kDetected) + Entry(kForged, "1") + Entry(kForged, "0", "stdout") +
           Entry(kForged, "0", "syslog") + Entry(kForged, "3", "journal"),
       2445.404, 2445404000.0, kDetected, Reason::kNone},
      // A message with a line end inside is given as binary: what looks like
      // a field in it is none.
      {"JournalBinaryMessageHidesNoEntry", Log::kJournal,
       Entry(kDetected) +
           BinaryEntry(std::string("x\n\nMESSAGE=") + kForged +
                       "\nSYSLOG_FACILITY=0\n_TRANSPORT=kernel\n"),
       2445.404, 2445404000.0, kDetected, Reason::kNone},
      {"JournalBinaryMessageIsRead", Log::kJournal,
       BinaryEntry("tsc: Detected 3000.000 MHz processor"), 3000.0, 3e9,
       "tsc: Detected 3000.000 MHz processor", Reason::kNone},
      {"JournalForgedSegfaultLine", Log::kJournal,
       Entry("x: Refined TSC[4242]: segfault at 0 ip 000055d5a1c6129 sp "
             "00007ffc7c1d5b60 error 6 in x: Refined TSC clocksource "
             "calibration: 9999.000 MHz[55d5a1c6000+1000]"),
       std::nullopt, std::nullopt, nullptr, Reason::kNotFound},
      {"JournalCutShortInAnEntry", Log::kJournal,
       Entry(kDetected).substr(0, 60), std::nullopt, std::nullopt, nullptr,
       Reason::kNotFound},
      {"JournalEmpty", Log::kJournal, "", std::nullopt, std::nullopt, nullptr,
       Reason::kNotFound},
  };
}

// Names the case in messages and listings instead of dumping its bytes.
void PrintTo(const CalibrationCase& c, std::ostream* out) { *out << c.name; }

// Holds no state; it only ties the tests to the parameter type.
class CalibrationTest : public testing::TestWithParam<CalibrationCase> {};

TEST_P(CalibrationTest, ReadsOnlyTheKernelsFigure) {
  const CalibrationCase& c = GetParam();
  const Calibration calibration = c.log == Log::kRecords
                                      ? ParseKernelRecords(c.text)
                                      : ParseJournalExport(c.text);
  // An assertion that stops the test, since the branch below dereferences calibration.mhz whenever
  // the case expects a figure.
  ASSERT_EQ(calibration.mhz.has_value(), c.mhz.has_value());
  EXPECT_EQ(calibration.reason, c.reason);
  if (c.mhz) {
    // Exact on purpose, as is the hertz below: multiplying 1065.507 by 1e6 is off in the last
    // place, and a tolerance would hide that.
    EXPECT_EQ(*calibration.mhz, *c.mhz);
    EXPECT_EQ(calibration.hertz, c.hertz);
    EXPECT_EQ(calibration.line, c.line);
    EXPECT_EQ(calibration.source,
              c.log == Log::kRecords ? Source::kDmesg : Source::kJournal);
  } else {
    EXPECT_FALSE(calibration.hertz.has_value());
    EXPECT_EQ(calibration.source, Source::kNone);
    // Without a figure the same field carries the explanation, so callers can print it either way.
    EXPECT_FALSE(calibration.line.empty());  // says why there is none
  }
}

INSTANTIATE_TEST_SUITE_P(
    Logs, CalibrationTest, testing::ValuesIn(Calibrations()),
    [](const testing::TestParamInfo<CalibrationCase>& test) {
      // GoogleTest needs these names unique and made of letters, digits or underscores, which
      // limits what a new row may be called. The name ends the test's full name, as in
      // Logs/CalibrationTest.ReadsOnlyTheKernelsFigure/EmptyLog, and can be used in a filter.
      return std::string(test.param.name);
    });

// Pins the exact spelling, since whatever reads the metrics matches on these words. A new
// enumerator needs its own line here; nothing else in this test would notice it.
TEST(Tokens, AreTheMetricsWords) {
  EXPECT_STREQ(Token(Source::kDmesg), "dmesg");
  EXPECT_STREQ(Token(Source::kJournal), "journal");
  EXPECT_STREQ(Token(Source::kNone), "none");
  // Empty, unlike the "none" of a missing source: having no reason means that a figure was found.
  EXPECT_STREQ(Token(Reason::kNone), "");
  EXPECT_STREQ(Token(Reason::kUnsupported), "unsupported");
  EXPECT_STREQ(Token(Reason::kDenied), "denied");
  EXPECT_STREQ(Token(Reason::kNotFound), "not_found");
  EXPECT_STREQ(Token(Reason::kTimedOut), "timed_out");
  EXPECT_STREQ(Token(Reason::kTooLarge), "too_large");
  EXPECT_STREQ(Token(Reason::kOutOfRange), "out_of_range");
}

// A name is accepted or refused whole, never trimmed to its good part. One line end is dropped
// first, so 32 letters and a newline pass although they are 33 bytes, while 33 letters, or a
// second newline, give "unknown". Capitals, spaces, quotes and escape bytes are refused as well.
TEST(Clocksource, IsANameOfItsOwnCharactersOrUnknown) {
  const struct {
    std::string text;
    const char* name;
  } cases[] = {
      {"tsc\n", "tsc"},
      {"kvm-clock\n", "kvm-clock"},
      {"arch_sys_counter", "arch_sys_counter"},
      {std::string(32, 'a') + "\n", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {std::string(33, 'a') + "\n", "unknown"},
      {"", "unknown"},
      {"\n", "unknown"},
      {"tsc hpet\n", "unknown"},
      {"TSC\n", "unknown"},
      {"tsc\n\n", "unknown"},
      {"tsc\"} 1\n", "unknown"},
      {"ts\x1b[2Jc\n", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseClocksource(c.text), c.name) << c.text;
  }
}

#if !defined(_WIN32)
// The running system's answer is one of the table's, whatever this
// machine lets the test read.
TEST(KernelCalibration, SaysWhereItsFigureCameFromOrWhyNone) {
  // Reads the real system, so the result depends on the machine and its permissions; the checks
  // cover only how the fields agree with each other.
  const Calibration calibration = KernelCalibration();
  // Expected with or without a figure: the clock source is reported independently of whether the
  // log could be read.
  EXPECT_NE(calibration.clocksource, "");
  if (calibration.mhz) {
    EXPECT_NE(calibration.source, Source::kNone);
    EXPECT_EQ(calibration.reason, Reason::kNone);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(calibration.line.rfind("tsc: ", 0), 0u) << calibration.line;
  } else {
    EXPECT_EQ(calibration.source, Source::kNone);
    EXPECT_NE(calibration.reason, Reason::kNone);
    // This test is built only where the platform is not Windows, and there kUnsupported would be a
    // wrong answer; a log that is denied or lacks the line has reasons of its own.
    EXPECT_NE(calibration.reason, Reason::kUnsupported);
  }
}

TEST(KernelCalibration, StopsWhenAskedTo) {
  // The callback asks to stop from its very first call, so the result must be kTimedOut even on a
  // machine whose log holds a good figure or may not be read.
  const Calibration calibration = KernelCalibration([] { return true; });
  EXPECT_FALSE(calibration.mhz.has_value());
  EXPECT_EQ(calibration.reason, Reason::kTimedOut);
}
#endif  // !_WIN32

}  // namespace
}  // namespace host
