// velkarin: prints this processor's clock rate, measured by the Velkarin
// library, which it loads at run time as any host would.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif  // _WIN32

#include "Loader.h"
#include "ModuleName.h"
#include "Numbers.h"
#include "Report.h"

namespace {

// Also listed in --help and in the README.
enum Status : int {
  kOk = 0,
  kFailed = 1,       // a thread could not be started, or the like
  kUsage = 2,        // a bad option or value
  kCannotLoad = 3,   // the library cannot be loaded
  kNoExport = 4,     // the library has no ProcSpeedCalc
  kNoCounter = 5,    // ProcSpeedCalc returned 0.0
};

// A measurement takes a second: an hour's worth is as many as makes sense
// in one run, and each thread occupies a processor for that second.
constexpr int kMaxCount = 3600;
constexpr int kMaxThreads = 256;

constexpr const char* kUsageLine =
    "usage: velkarin [-n N | -t N] [--json] [--library PATH]";

const char* const kStatusHelp =
    "Exit status:\n"
    "  0  the clock rate was printed\n"
    "  1  a measuring thread could not be started\n"
    "  2  a bad option or value\n"
    "  3  the library cannot be loaded\n"
    "  4  the library has no ProcSpeedCalc\n"
    "  5  no high-resolution performance counter on this machine";

int Fail(int status, const std::string& message) {
  std::fprintf(stderr, "velkarin: %s\n", message.c_str());
  return status;
}

bool StderrIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif  // _WIN32
}

// "measurement k of N..." on standard error while each second passes, only
// for a person watching a terminal; scripts and logs get none of it.
class Progress {
 public:
  explicit Progress(int total) : total_(total), shown_(StderrIsTerminal()) {}
  void Show(int k) const {
    if (!shown_) return;
    std::fprintf(stderr, "\rmeasurement %d of %d...", k, total_);
    std::fflush(stderr);
  }
  void Clear() const {
    if (!shown_) return;
    std::fprintf(stderr, "\r%*s\r", 40, "");
    std::fflush(stderr);
  }

 private:
  int total_;
  bool shown_;
};

int MeasureInSequence(ProcSpeedCalcFn calc, int count, bool json) {
  std::vector<float> results;
  const Progress progress(count);
  for (int k = 1; k <= count; ++k) {
    progress.Show(k);
    const float mhz = calc();
    progress.Clear();
    if (mhz == 0.0f) {
      return Fail(kNoCounter,
                  "no high-resolution performance counter on this machine");
    }
    results.push_back(mhz);
    // People see each result as it comes; scripts get one object at the end.
    if (!json) {
      std::fputs(tool::ResultText(mhz).c_str(), stdout);
      std::fflush(stdout);
    }
  }
  if (json) {
    std::fputs(tool::SequenceJson(results).c_str(), stdout);
  } else if (count > 1) {
    std::fputs(tool::SummaryText(results).c_str(), stdout);
  }
  return kOk;
}

int MeasureOnThreads(ProcSpeedCalcFn calc, int count, bool json) {
  std::vector<float> results(static_cast<std::size_t>(count));
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  std::string startError;
  for (std::size_t i = 0; i < results.size(); ++i) {
    try {
      threads.emplace_back([calc, &results, i] { results[i] = calc(); });
    } catch (const std::system_error& error) {
      startError = "cannot start thread " + std::to_string(i + 1) + " of " +
                   std::to_string(count) + ": " + error.what();
      break;
    }
  }
  for (std::thread& thread : threads) thread.join();
  const std::chrono::duration<double> wall =
      std::chrono::steady_clock::now() - start;
  if (!startError.empty()) return Fail(kFailed, startError);
  if (std::find(results.begin(), results.end(), 0.0f) != results.end()) {
    return Fail(kNoCounter,
                "no high-resolution performance counter on this machine");
  }
  std::fputs(json ? tool::ThreadsJson(results, wall.count()).c_str()
                  : tool::ThreadsText(results, wall.count()).c_str(),
             stdout);
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Measures this processor's clock rate through the Velkarin library: "
      "each measurement takes about one second.",
      "velkarin"};
  app.set_version_flag("--version", "velkarin " VELKARIN_VERSION);
  app.footer(kStatusHelp);

  int count = 1;
  int threads = 0;
  bool json = false;
  std::string library;
  CLI::Option* countOption =
      app.add_option("-n,--count", count,
                     "measure N times (1.." + std::to_string(kMaxCount) +
                         "), one after another, and summarise")
          ->type_name("N")
          ->transform(host::WholeNumber(1, kMaxCount));
  app.add_option("-t,--threads", threads,
                 "measure on N threads (1.." + std::to_string(kMaxThreads) +
                     ") at once: each result and the wall time")
      ->type_name("N")
      ->transform(host::WholeNumber(1, kMaxThreads))
      ->excludes(countOption);
  app.add_flag("--json", json, "print the figures as one JSON object");
  app.add_option("--library", library,
                 std::string("load this file instead of ") + host::ModuleName())
      ->type_name("PATH")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            return text.empty() ? "the path is empty" : "";
          },
          ""));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
    std::fprintf(stderr, "velkarin: %s\n%s\nTry 'velkarin --help' for more.\n",
                 error.what(), kUsageLine);
    return kUsage;
  }

  const std::string tried = library.empty()
                                ? std::string(host::ModuleName()) +
                                      " (beside velkarin, then on the "
                                      "loader's path)"
                                : library;
  host::Library module;
  if (!module.Load(library)) {
    return Fail(kCannotLoad, "cannot load " + tried + ": " + module.Error());
  }
  const ProcSpeedCalcFn calc = module.Lookup();
  if (calc == nullptr) {
    return Fail(kNoExport, "no ProcSpeedCalc in " + tried + ": " + module.Error());
  }

  try {
    return threads > 0 ? MeasureOnThreads(calc, threads, json)
                       : MeasureInSequence(calc, count, json);
  } catch (const std::exception& failure) {
    return Fail(kFailed, failure.what());
  }
}
