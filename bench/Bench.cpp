// velkarin-bench: how good ProcSpeedCalc's figure is on this machine, as a
// host sees it. Loads libVelkarin.so.1 at run time, compares its calls with
// a longer reference taken in the same run, with the kernel's calibration
// and with what a user might pick instead, idle, under load and all at once,
// and shows what the 64-bit difference buys at large counter values. Prints
// one Markdown report on standard output; progress goes to standard error.
//
// Exit status: 0 report printed, 1 the library or the machine failed us
// (nothing to load, no counter, a thread or the plot failed), 2 bad usage.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Measurement.h"
#include "Velkarin.h"

// Times repeated calls through one function pointer from the loaded library and sets the figures
// against a reference taken earlier in the same run. main turns the arguments into Options and
// hands them to Run, which finishes the measurements before it builds the report as a list of
// lines and prints them together. Results travel as Call records through Summarise into table
// rows, with parts per million as the common measure. Two exception types carry errors up to main,
// where the type picks the exit status. The measuring steps run one after another, because the
// load of one row must be gone before the next begins.
extern char** environ;

namespace {

// The ranges and defaults are written out by hand: a new limit in Parse or a new default in
// Options must be repeated in this text.
constexpr const char* kUsage =
    "usage: velkarin-bench [-k K] [--no-load] [--csv DIR]\n"
    "                      [--reference-seconds S] [--library PATH]\n"
    "\n"
    "Measures ProcSpeedCalc as a host sees it and prints a Markdown report.\n"
    "  -k K                   calls in each row, 1 to 1000 (default 10)\n"
    "  --no-load              skip the rows with busy threads\n"
    "  --csv DIR              also write calls.csv, uptime.csv and uptime.png\n"
    "                         (the plot needs gnuplot) into DIR\n"
    "  --reference-seconds S  length of the reference, 0.1 to 600 (default "
    "10)\n"
    "  --library PATH         the library to load (default libVelkarin.so.1)\n"
    "  --help                 this text\n"
    "Exit status: 0 report printed, 1 measurement failed, 2 bad usage.\n";

// For bad arguments and an unusable CSV directory; main turns it into exit status 2.
struct Usage : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Ends the run with exit status 1. AtOnce catches exactly this type inside its threads, so an
// error that Measure throws has to be a Failure to reach the main thread.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The attribute lets the compiler check the arguments against the format string as it does for
// printf, so a std::string has to be passed through c_str().
__attribute__((format(printf, 1, 2))) std::string Format(const char* format,
                                                         ...) {
  va_list args;
  va_start(args, format);
  // vsnprintf stays within the buffer and ends it with a zero, so text beyond 511 characters is
  // cut off.
  char buffer[512];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// ---- Options ----

struct Options {
  int calls = 10;
  bool load = true;
  // Empty means no CSV files and no plot. Parse refuses an empty value for the option, so the two
  // cases cannot be confused.
  std::string csvDir;
  double referenceSeconds = 10.0;
  // With no slash in the name, dlopen searches the loader's usual places; a value that contains a
  // slash is opened as a path.
  std::string library = "libVelkarin.so.1";
  bool help = false;
};

double Number(const std::string& option, const char* text, double low,
              double high) {
  char* end = nullptr;
  // strtod sets errno when a number is out of range but does not clear it on success, so a
  // leftover error would reject a good value.
  errno = 0;
  const double value = std::strtod(text, &end);
  // The range tests are negated so that NaN, which strtod reads from "nan" and which fails both
  // comparisons, is refused. "5x" stops at the x, empty text leaves end at its start, and "1e999"
  // sets errno. Both limits are themselves accepted.
  if (end == text || *end != '\0' || errno != 0 || !(value >= low) ||
      !(value <= high)) {
    throw Usage(Format("%s wants a number from %g to %g, not '%s'",
                       option.c_str(), low, high, text));
  }
  return value;
}

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Moves i past the value it returns, so each use consumes one argument. It takes whatever
    // comes next: "--csv --no-load" names a directory called "--no-load".
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw Usage(arg + " wants a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "-k") {
      // Kept in a variable because the message below needs the text again, and a second value()
      // would consume another argument.
      const char* text = value();
      const double k = Number(arg, text, 1, 1000);
      // 2.5 is within the range but differs from its floor, 2, and is refused; what passes
      // converts to int exactly.
      if (k != std::floor(k)) {
        throw Usage(Format("-k wants a whole number, not '%s'", text));
      }
      options.calls = static_cast<int>(k);
    } else if (arg == "--no-load") {
      options.load = false;
    } else if (arg == "--csv") {
      options.csvDir = value();
      if (options.csvDir.empty()) throw Usage("--csv wants a directory");
    } else if (arg == "--reference-seconds") {
      options.referenceSeconds = Number(arg, value(), 0.1, 600);
    } else if (arg == "--library") {
      options.library = value();
      if (options.library.empty()) throw Usage("--library wants a path");
    } else {
      throw Usage("unknown argument '" + arg + "'");
    }
  }
  return options;
}

// Made here, before a minute of measuring, so that a bad directory fails
// at once.
void PrepareDirectory(const std::string& dir) {
  // Makes only the last component, so a missing parent fails here. EEXIST is let through because
  // mkdir also reports it for an ordinary file, which the stat below tells apart.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    throw Usage("cannot make directory '" + dir + "': " +
                std::strerror(errno));
  }
  struct stat info {};
  if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw Usage("'" + dir + "' is not a directory");
  }
  // Creating a file is the real test, since a directory can exist and still refuse writes. A file
  // already under this name is emptied and then removed.
  const std::string probe = dir + "/.velkarin-bench";
  {
    // The inner block closes the stream before the file is removed.
    std::ofstream out(probe);
    if (!out) throw Usage("cannot write into '" + dir + "'");
  }
  std::remove(probe.c_str());
}

// ---- Clocks ----

std::uint64_t RawNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// Useful for the difference of two readings of one clock. CLOCK_THREAD_CPUTIME_ID counts the
// calling thread alone, so both of its readings must come from the same thread.
double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Pair {
  std::uint64_t nanoseconds;  // midway between the two clock reads
  std::uint64_t tsc;
};

// The time-stamp reading whose surrounding clock reads lie closest together,
// so that being descheduled between them cannot skew an end.
Pair TightPair() {
  Pair best{};
  std::uint64_t bestWidth = UINT64_MAX;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::uint64_t before = RawNanoseconds();
    const std::uint64_t tsc = __rdtsc();
    const std::uint64_t after = RawNanoseconds();
    // Strictly less, so the first of several equally tight attempts is kept.
    if (after - before < bestWidth) {
      bestWidth = after - before;
      // With before at 1000 and after at 1040 the pair is stamped 1020, which puts the time-stamp
      // reading at most 20 ns from its stamp.
      best = {before + (after - before) / 2, tsc};
    }
  }
  return best;
}

// The same two clocks as the library, over a longer time and in double
// precision: the yardstick for every figure here. Sleeps in between, so it
// takes no processor away from anything.
double ReferenceMHz(double seconds) {
  const Pair first = TightPair();
  const auto span = static_cast<std::uint64_t>(seconds * 1e9);
  for (;;) {
    // Worked out afresh on each pass, so a nap that a signal cuts short is followed by another,
    // and one that runs late just ends the loop.
    const std::uint64_t passed = RawNanoseconds() - first.nanoseconds;
    if (passed >= span) break;
    const std::uint64_t left = span - passed;
    // Sleep most of the way, then the last millisecond by reading the clock.
    if (left > 2000000) {
      // For a 10 s reference the first nap is about 9.999 s. This branch needs more than 2 ms
      // left, so the nap is longer than 1 ms; a shorter remainder is polled away without sleeping.
      const std::uint64_t nap = left - 1000000;
      timespec request{static_cast<time_t>(nap / 1000000000u),
                       static_cast<long>(nap % 1000000000u)};
      nanosleep(&request, nullptr);
    }
  }
  const Pair last = TightPair();
  // Divides by the time between the two pairs, not the time asked for, so running past the span
  // does not distort the rate: 24454140000 cycles over 10 s give 2445.414. Subtracting as integers
  // first keeps the low bits that large readings would lose in a double.
  return static_cast<double>(last.tsc - first.tsc) /
         (static_cast<double>(last.nanoseconds - first.nanoseconds) * 1e-9) /
         1e6;
}

// ---- The library, as a host loads it ----

struct Library {
  ProcSpeedCalcFn calc = nullptr;
  std::string path;  // the file the loader actually opened
};

Library Load(const std::string& name) {
  // RTLD_NOW resolves the library's undefined functions here, so one that is missing shows as a
  // load failure and not in the middle of a timed call.
  void* module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    throw Failure("cannot load " + name + ": " + dlerror() +
                  " (build it first, or pass --library PATH)");
  }
  Library library;
  library.calc = reinterpret_cast<ProcSpeedCalcFn>(dlsym(module,
                                                         "ProcSpeedCalc"));
  if (library.calc == nullptr) {
    throw Failure(name + " has no ProcSpeedCalc: " + dlerror());
  }
  Dl_info info{};
  // dladdr names the file that holds the function's address, which tells the reader which copy a
  // search by bare name found. If it cannot, the name asked for stands in.
  library.path = dladdr(reinterpret_cast<void*>(library.calc), &info) != 0 &&
                         info.dli_fname != nullptr
                     ? info.dli_fname
                     : name;
  return library;  // stays loaded for the life of the process
}

struct Call {
  float mhz = 0.0f;
  double wallSeconds = 0.0;
  double cpuSeconds = 0.0;
};

Call Measure(ProcSpeedCalcFn calc) {
  Call call;
  // The wall clock is read first and last, with the CPU clock inside it, so the wall time also
  // covers the two CPU clock reads.
  const double wall = Seconds(CLOCK_MONOTONIC);
  const double cpu = Seconds(CLOCK_THREAD_CPUTIME_ID);
  call.mhz = calc();
  call.cpuSeconds = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
  call.wallSeconds = Seconds(CLOCK_MONOTONIC) - wall;
  // An exact comparison is right here: +0.0 is the library's failure value, not a rounded result.
  // Throwing keeps a failed call out of every median and spread.
  if (call.mhz == 0.0f) {
    throw Failure("ProcSpeedCalc returned 0: no high-resolution counter");
  }
  return call;
}

// Stops at the first failed call, because the exception from Measure passes straight through and
// the calls before it are dropped.
std::vector<Call> Sequential(ProcSpeedCalcFn calc, int count) {
  std::vector<Call> calls;
  for (int i = 0; i < count; ++i) calls.push_back(Measure(calc));
  return calls;
}

// Busy threads that spin until told to stop, and in any case until their
// time is up, so that a stuck benchmark cannot leave them running.
class BusyLoad {
 public:
  BusyLoad(unsigned count, double boundSeconds) {
    // One deadline for all the threads, fixed before the first starts, so the load ends together
    // even if nobody calls Stop.
    const double deadline = Seconds(CLOCK_MONOTONIC) + boundSeconds;
    try {
      for (unsigned i = 0; i < count; ++i) {
        threads_.emplace_back([this, deadline] { Spin(deadline); });
      }
    } catch (const std::system_error& error) {
      // The destructor does not run when the constructor throws, and destroying a thread that was
      // not joined ends the program. The threads already started are therefore joined here.
      Stop();
      throw Failure(std::string("cannot start a busy thread: ") +
                    error.what());
    }
    while (running_.load() < count) std::this_thread::yield();
  }
  // The threads hold a pointer to this object, so it must stay where it was built.
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;
  ~BusyLoad() { Stop(); }

  // May be called twice: the list is empty after the first time, so the destructor then has
  // nothing to join.
  void Stop() {
    stop_.store(true);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void Spin(double deadline) {
    running_.fetch_add(1);
    std::uint64_t work = 0;
    // Relaxed order is enough, since the flag announces no other data; the join in Stop does the
    // synchronising.
    while (!stop_.load(std::memory_order_relaxed)) {
      // A long batch of arithmetic between clock reads keeps the thread busy computing. The
      // unsigned product wraps by definition, so it cannot overflow in an undefined way.
      for (int i = 0; i < 100000; ++i) work = work * 6364136223846793005u + 1;
      if (Seconds(CLOCK_MONOTONIC) > deadline) break;
    }
    // Without a use of the result the compiler could drop the arithmetic as dead code.
    sink_.fetch_add(work, std::memory_order_relaxed);  // keep the work
  }

  std::vector<std::thread> threads_;
  // Counts threads that have started; it is not lowered when they finish.
  std::atomic<unsigned> running_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
};

struct Concurrent {
  std::vector<Call> calls;
  double wallSeconds = 0.0;
};

// `count` calls released together; the wall time covers all of them.
Concurrent AtOnce(ProcSpeedCalcFn calc, unsigned count) {
  Concurrent result;
  // Sized before any thread starts: thread i writes only slot i of calls and errors, so no lock is
  // needed and no element moves under a writer.
  result.calls.resize(count);
  std::vector<std::string> errors(count);
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        // Spins without yielding so that a waiting thread sees the release as soon as possible and
        // the calls overlap.
        while (!go.load()) {
        }
        try {
          result.calls[i] = Measure(calc);
        } catch (const Failure& failure) {
          // An exception that leaves a thread's function ends the program, so the text is stored
          // and thrown again after the joins.
          errors[i] = failure.what();
        }
      });
    }
  } catch (const std::system_error& error) {
    // The threads already started are waiting for go and could not be joined without it. Each
    // still makes its whole call, so this path takes about a second.
    go.store(true);
    for (std::thread& thread : threads) thread.join();
    throw Failure(std::string("cannot start a calling thread: ") +
                  error.what());
  }
  while (ready.load() < count) std::this_thread::yield();
  // Read after all threads are ready and before they are released, so the time to create them is
  // not counted.
  const double start = Seconds(CLOCK_MONOTONIC);
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  result.wallSeconds = Seconds(CLOCK_MONOTONIC) - start;
  // Read only after the joins, which make the threads' writes visible here. If several calls
  // failed, the one with the lowest index is reported.
  for (const std::string& error : errors) {
    if (!error.empty()) throw Failure(error);
  }
  return result;
}

// ---- Other sources of the figure ----

std::string CommandOutput(const char* command) {
  // A command that cannot run or prints nothing gives an empty string. The exit status is ignored,
  // so callers have to judge by the text.
  std::string output;
  if (FILE* pipe = popen(command, "r")) {
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      output.append(buffer, read);
    }
    pclose(pipe);
  }
  return output;
}

struct Calibration {
  std::optional<double> mhz;
  std::string line;  // the kernel's words, or why there are none
};

// The refined calibration where the kernel logged one, else the first.
Calibration KernelCalibration() {
  const char* const commands[] = {
      "dmesg 2>/dev/null", "journalctl -k -b -q --no-pager 2>/dev/null"};
  const char* const patterns[] = {
      "tsc: Refined TSC clocksource calibration: ", "tsc: Detected "};
  // Each log is searched for both patterns before the next command is tried: if dmesg shows only
  // the first calibration, that one is used and journalctl is not run.
  for (const char* command : commands) {
    const std::string log = CommandOutput(command);
    for (const char* pattern : patterns) {
      const std::size_t at = log.find(pattern);
      if (at == std::string::npos) continue;
      const std::size_t end = log.find('\n', at);
      // The line is cut from the pattern on, which drops any time stamp before it. If the log ends
      // without a newline, end is npos and substr takes the rest.
      const std::string line = log.substr(at, end - at);
      const char* number = line.c_str() + std::strlen(pattern);
      char* after = nullptr;
      const double mhz = std::strtod(number, &after);
      // "tsc: Detected 3000.000 MHz processor" gives 3000. Without a positive number followed by "
      // MHz" the search goes on to the next pattern.
      if (after != number && mhz > 0 && std::strncmp(after, " MHz", 4) == 0) {
        return {mhz, line};
      }
    }
  }
  return {std::nullopt, "not readable (neither dmesg nor journalctl -k)"};
}

struct Advertised {
  std::optional<double> mhz;
  std::string model;
};

// The "@ 3.00GHz" some processors put at the end of their model name.
Advertised AdvertisedFrequency() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // rfind with position 0 matches only at the start of the line. The function returns at the
    // first match, so later processors are not looked at.
    if (line.rfind("model name", 0) != 0) continue;
    Advertised advertised;
    const std::size_t colon = line.find(':');
    advertised.model =
        colon == std::string::npos ? line : line.substr(colon + 2);
    // For "@ 3.00GHz" strtod reads 3.00 and stops at the G, giving 3000 MHz. With no @ or another
    // unit, mhz stays empty and only the model name is reported.
    const std::size_t at = advertised.model.rfind('@');
    if (at != std::string::npos) {
      const char* number = advertised.model.c_str() + at + 1;
      char* unit = nullptr;
      const double value = std::strtod(number, &unit);
      if (unit != number && value > 0) {
        if (std::strncmp(unit, "GHz", 3) == 0) advertised.mhz = value * 1e3;
        if (std::strncmp(unit, "MHz", 3) == 0) advertised.mhz = value;
      }
    }
    return advertised;
  }
  return {std::nullopt, "no model name in /proc/cpuinfo"};
}

// ---- The large-counter rows, through the measurement's scripted platform ----

struct ScriptedSecond {
  // Relies on the order in MeasureClockRate: counter, time stamp, polls, time stamp. The first
  // counter read gives 0 and the next 1000000000, so the wait ends after one poll and the scale is
  // exactly 1. The read counts are not reset, so each measurement needs a new object.
  std::uint64_t tscStart;
  std::uint64_t tscStop;
  std::uint64_t counterReads = 0;
  int tscReads = 0;

  static int QueryPerformanceFrequency(std::int64_t* nFreq) {
    *nFreq = 1000000000;
    return 1;
  }
  // Start at 0, then exactly one second of a 1 GHz counter.
  int QueryPerformanceCounter(std::uint64_t* nCtr) {
    *nCtr = counterReads++ == 0 ? 0 : 1000000000;
    return 1;
  }
  std::uint64_t RDTSC() { return tscReads++ == 0 ? tscStart : tscStop; }
};

// The two constants describe one rate and must change together: 2445.414 MHz for one second is
// 2445414000 cycles.
constexpr double kTrueMHz = 2445.414;
constexpr std::uint64_t kTrueCycles = 2445414000;  // in that one second

// What the measurement returned when it rounded each reading to float
// before subtracting.
float RoundedReadingsFirst(std::uint64_t tscStart, std::uint64_t tscStop) {
  // At 2^40 neighbouring floats lie 131072 apart, so the difference comes out as 2445410304, an
  // error of about -1.51 ppm. At 2^56 and above the step is so wide that both readings round to
  // the same float and the result is 0.
  const float start = velkarin::RoundToFloat(
      static_cast<float>(static_cast<std::int64_t>(tscStart)));
  const float stop = velkarin::RoundToFloat(
      static_cast<float>(static_cast<std::int64_t>(tscStop)));
  return velkarin::RoundToFloat(velkarin::RoundToFloat(stop - start) /
                                1000000.0f);
}

struct UptimeRow {
  int power;
  float result;
  float roundedFirst;
};

std::vector<UptimeRow> UptimeRows() {
  std::vector<UptimeRow> rows;
  for (const int power : {32, 40, 48, 52, 56, 62}) {
    // The 1 is made 64 bits wide first, because shifting an int by 32 or more is undefined. Even
    // 2^62 plus the cycles stays below 2^63, so both readings are positive as signed values.
    const std::uint64_t start = std::uint64_t{1} << power;
    ScriptedSecond platform{start, start + kTrueCycles};
    rows.push_back({power, velkarin::MeasureClockRate(platform),
                    RoundedReadingsFirst(start, start + kTrueCycles)});
  }
  return rows;
}

// ---- Figures ----

double Ppm(double value, double reference) {
  // Signed, so a low figure is negative: 2445.415 against 2445.414 is about +0.41. The reference
  // must not be zero.
  return (value / reference - 1.0) * 1e6;
}

// Takes a copy because it sorts. The list must not be empty; with ten values the result is the
// mean of the fifth and sixth.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Summary {
  std::size_t count = 0;
  double median = 0, min = 0, max = 0;
  double medianPpm = 0, spreadPpm = 0, worstPpm = 0;
};

// Needs at least one call, which the lower limits of 1 on -k and on the core count provide.
Summary Summarise(const std::vector<Call>& calls, double reference) {
  Summary s;
  std::vector<double> mhz;
  for (const Call& call : calls) mhz.push_back(call.mhz);
  s.count = mhz.size();
  s.median = Median(mhz);
  s.min = *std::min_element(mhz.begin(), mhz.end());
  s.max = *std::max_element(mhz.begin(), mhz.end());
  s.medianPpm = Ppm(s.median, reference);
  s.spreadPpm = (s.max - s.min) / reference * 1e6;
  // The error grows steadily with the value, so the largest one is at the minimum or the maximum.
  // With -0.3 and +0.2 ppm at the ends the spread is 0.5 and the worst 0.3.
  s.worstPpm = std::max(std::fabs(Ppm(s.min, reference)),
                        std::fabs(Ppm(s.max, reference)));
  return s;
}

std::string VsKernel(double mhz, const Calibration& kernel) {
  return kernel.mhz ? Format("%+.2f", Ppm(mhz, *kernel.mhz))
                    : "not readable";
}

// Its nine cells must match the header line in Run; SingleRow leaves blank the four that mean
// nothing for one figure.
std::string CallRow(const std::string& name, const Summary& s,
                    const Calibration& kernel) {
  return Format("| %s | %zu | %.6f | %.6f | %.6f | %+.2f | %.2f | %.2f | %s |",
                name.c_str(), s.count, s.median, s.min, s.max, s.medianPpm,
                s.spreadPpm, s.worstPpm, VsKernel(s.median, kernel).c_str());
}

std::string SingleRow(const std::string& name, double mhz, double reference,
                      const Calibration& kernel) {
  return Format("| %s | 1 | %.6f | | | %+.2f | | | %s |", name.c_str(), mhz,
                Ppm(mhz, reference), VsKernel(mhz, kernel).c_str());
}

std::string Aim(const char* aim, std::optional<double> measured, double limit,
                bool absolute) {
  if (!measured) return Format("| %s | not measured (--no-load) | |", aim);
  // A signed median error needs the absolute value, or -0.62 would pass a limit of 0.5. Spreads
  // and worst errors are never negative. The table prints the signed value.
  const double value = absolute ? std::fabs(*measured) : *measured;
  return Format("| %s | %.2f ppm | %s |", aim, *measured,
                value <= limit ? "yes" : "**no**");
}

void WriteCsv(const std::string& dir,
              const std::vector<std::pair<std::string, std::vector<Call>>>&
                  rows,
              double reference, const std::vector<UptimeRow>& uptime) {
  std::ofstream calls(dir + "/calls.csv");
  calls << "row,call,mhz,error_ppm,wall_s,cpu_s\n";
  // A row that was skipped has an empty list and adds no lines.
  for (const auto& [name, list] : rows) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      calls << name << ',' << i + 1
            << Format(",%.6f,%.4f,%.6f,%.6f\n", double{list[i].mhz},
                      Ppm(list[i].mhz, reference), list[i].wallSeconds,
                      list[i].cpuSeconds);
    }
  }
  std::ofstream out(dir + "/uptime.csv");
  out << "log2_tsc_start,true_mhz,result_mhz,result_error_ppm,"
         "rounded_first_mhz,rounded_first_error_ppm\n";
  for (const UptimeRow& row : uptime) {
    out << Format("%d,%.3f,%.6f,%.4f,%.6f,%.4f\n", row.power, kTrueMHz,
                  double{row.result}, Ppm(row.result, kTrueMHz),
                  double{row.roundedFirst}, Ppm(row.roundedFirst, kTrueMHz));
  }
  if (!calls || !out) throw Failure("cannot write the CSV files in " + dir);
}

// gnuplot -c uptime.gp uptime.csv uptime.png; false with a note if gnuplot
// is missing, a failure if it ran and failed.
bool Plot(const std::string& dir) {
  const std::string script = VELKARIN_BENCH_PLOT_SCRIPT;
  const std::string csv = dir + "/uptime.csv";
  const std::string png = dir + "/uptime.png";
  // The arguments go to gnuplot directly, without a shell, so spaces in the directory name need no
  // quoting. The three strings must outlive the spawn call, and the null pointer ends the list.
  std::vector<char*> argv = {const_cast<char*>("gnuplot"),
                             const_cast<char*>("-c"),
                             const_cast<char*>(script.c_str()),
                             const_cast<char*>(csv.c_str()),
                             const_cast<char*>(png.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned =
      posix_spawnp(&pid, "gnuplot", nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error number itself and does not report through errno. The report is
  // complete without the plot, so this is only a note.
  if (spawned != 0) {
    std::fprintf(stderr, "velkarin-bench: gnuplot not run (%s): no plot\n",
                 std::strerror(spawned));
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A gnuplot killed by a signal counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw Failure("gnuplot failed to draw " + png);
  }
  return true;
}

void Progress(const std::string& text) {
  std::fprintf(stderr, "velkarin-bench: %s\n", text.c_str());
}

int Run(const Options& options) {
  // The directory and the library are checked before the reference, so a mistake in either shows
  // without a wait.
  if (!options.csvDir.empty()) PrepareDirectory(options.csvDir);
  const Library library = Load(options.library);
  // hardware_concurrency may return 0 for unknown; at least 1 keeps cores - 1 below from wrapping
  // round to a huge thread count.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const int k = options.calls;
  // Busy threads stop on their own after this, whatever happens here.
  const double loadBound = 2.0 * k + 30.0;

  Progress(Format("reference, %g s", options.referenceSeconds));
  const double reference = ReferenceMHz(options.referenceSeconds);
  const Calibration kernel = KernelCalibration();
  const Advertised advertised = AdvertisedFrequency();
  const double benchmarkMHz =
      benchmark::CPUInfo::Get().cycles_per_second / 1e6;

  Progress(Format("%d calls, idle", k));
  const std::vector<Call> idle = Sequential(library.calc, k);

  std::vector<Call> busy;
  std::vector<Call> oversubscribed;
  if (options.load) {
    Progress(Format("%d calls, %u other cores busy", k, cores - 1));
    {
      // One core is left for the calling thread. The block ends the load: its destructor joins the
      // threads before the next row starts, also when a call throws. With k at 10 the bound is 50
      // s, against roughly 10 s of calls.
      BusyLoad load(cores - 1, loadBound);
      busy = Sequential(library.calc, k);
    }
    Progress(Format("%d calls, %u busy threads", k, 2 * cores));
    {
      BusyLoad load(2 * cores, loadBound);
      oversubscribed = Sequential(library.calc, k);
    }
  }

  Progress(Format("%u calls at once", cores));
  const Concurrent together = AtOnce(library.calc, cores);
  const std::vector<UptimeRow> uptime = UptimeRows();

  // ---- The report ----
  const Summary idleSummary = Summarise(idle, reference);
  // Collected and printed at the end, so a failure while the report is built leaves nothing half
  // written on standard output.
  std::vector<std::string> lines;
  auto print = [&](const std::string& line) { lines.push_back(line); };
  print(Format("Library `%s`; %u logical processors; %d calls a row.",
               library.path.c_str(), cores, k));
  print("");
  print("| Figure | Calls | Median (MHz) | Min (MHz) | Max (MHz) | "
        "Median error (ppm) | Spread (ppm) | Worst error (ppm) | "
        "Median vs kernel (ppm) |");
  print("|---|--:|--:|--:|--:|--:|--:|--:|--:|");
  print(Format("| Reference: TSC over `CLOCK_MONOTONIC_RAW`, %g s, double | "
               "1 | %.6f | | | | | | %s |",
               options.referenceSeconds, reference,
               VsKernel(reference, kernel).c_str()));
  print(CallRow("`ProcSpeedCalc`, idle", idleSummary, kernel));
  // Stay empty with --no-load, which Aim then shows as not measured.
  std::optional<double> busySpread;
  std::optional<double> oversubscribedWorst;
  if (options.load) {
    const Summary b = Summarise(busy, reference);
    const Summary o = Summarise(oversubscribed, reference);
    busySpread = b.spreadPpm;
    oversubscribedWorst = o.worstPpm;
    print(CallRow(Format("`ProcSpeedCalc`, %u other cores busy", cores - 1),
                  b, kernel));
    print(CallRow(Format("`ProcSpeedCalc`, %u busy threads on %u cores",
                         2 * cores, cores),
                  o, kernel));
  } else {
    print("| `ProcSpeedCalc` under load | skipped (`--no-load`) | | | | | | "
          "| |");
  }
  const Summary t = Summarise(together.calls, reference);
  print(CallRow(Format("`ProcSpeedCalc`, %u calls at once", cores), t,
                kernel));
  if (kernel.mhz) {
    print(SingleRow("Kernel calibration: " + kernel.line, *kernel.mhz,
                    reference, kernel));
  } else {
    print("| Kernel calibration | " + kernel.line + " | | | | | | | |");
  }
  print(SingleRow("Google Benchmark `CPUInfo::cycles_per_second`",
                  benchmarkMHz, reference, kernel));
  if (advertised.mhz) {
    print(SingleRow("Advertised base frequency: " + advertised.model,
                    *advertised.mhz, reference, kernel));
  } else {
    print("| Advertised base frequency | not given: `/proc/cpuinfo` model "
          "name \"" +
          advertised.model + "\" | | | | | | | |");
  }

  std::vector<double> overhead;
  std::vector<double> cpu;
  for (const Call& call : idle) {
    // The part of a call beyond its one second: a wall time of 1.000012 s gives 12 µs.
    overhead.push_back((call.wallSeconds - 1.0) * 1e6);
    cpu.push_back(call.cpuSeconds);
  }
  print("");
  print("| Time | Median | Max |");
  print("|---|--:|--:|");
  print(Format("| Wall time − 1 s, per idle call | %.0f µs | %.0f µs |",
               Median(overhead),
               *std::max_element(overhead.begin(), overhead.end())));
  print(Format("| CPU time, per idle call | %.6f s | %.6f s |", Median(cpu),
               *std::max_element(cpu.begin(), cpu.end())));
  print(Format("| %u calls at once, the whole (wall) | %.6f s | |", cores,
               together.wallSeconds));

  double uptimeWorst = 0;
  print("");
  print(Format("Large counter values, scripted: a 1 GHz counter, exactly one "
               "second, %.3f MHz.",
               kTrueMHz));
  print("");
  print("| TSC at start | Result (MHz) | Error (ppm) | "
        "Each reading rounded to float first (MHz) | Error (ppm) |");
  print("|---|--:|--:|--:|--:|");
  for (const UptimeRow& row : uptime) {
    const double error = Ppm(row.result, kTrueMHz);
    uptimeWorst = std::max(uptimeWorst, std::fabs(error));
    const double before = Ppm(row.roundedFirst, kTrueMHz);
    // Errors of 100 ppm or more lose their decimals; at 2^62 the rounded column reads -1000000,
    // because its result is 0.
    print(Format(std::fabs(before) < 100 ? "| 2^%d | %.6f | %+.2f | %.6f | %+.2f |"
                                         : "| 2^%d | %.6f | %+.2f | %.6f | %+.0f |",
                 row.power, double{row.result}, error,
                 double{row.roundedFirst}, before));
  }

  print("");
  print("| Aim | Measured | Met |");
  print("|---|--:|---|");
  print(Aim("Median error within 0.5 ppm of the reference, idle",
            idleSummary.medianPpm, 0.5, true));
  print(Aim("Spread within 0.5 ppm, idle", idleSummary.spreadPpm, 0.5, false));
  print(Aim("Spread within 2 ppm, every core busy", busySpread, 2, false));
  print(Aim("Every result within 5 ppm, oversubscribed", oversubscribedWorst,
            5, false));
  print(Aim("Every concurrent result within 1 ppm", t.worstPpm, 1, false));
  print(Aim("Every large-counter row within 0.5 ppm", uptimeWorst, 0.5,
            false));

  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  // Flushed before the files are written, so the report is out even if they fail, and ahead of
  // anything gnuplot prints to the same output.
  std::fflush(stdout);

  if (!options.csvDir.empty()) {
    // WriteCsv closes its streams as it returns, so uptime.csv is complete when Plot hands it to
    // gnuplot.
    WriteCsv(options.csvDir,
             {{"idle", idle},
              {"busy", busy},
              {"oversubscribed", oversubscribed},
              {"at_once", together.calls}},
             reference, uptime);
    if (Plot(options.csvDir)) Progress("wrote " + options.csvDir +
                                       "/uptime.png");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = Parse(argc, argv);
    if (options.help) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    return Run(options);
  } catch (const Usage& usage) {
    std::fprintf(stderr, "velkarin-bench: %s (try --help)\n", usage.what());
    return 2;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "velkarin-bench: %s\n", failure.what());
    return 1;
  }
}
