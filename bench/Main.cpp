// velkarin-bench: how good ProcSpeedCalc's figure is on this machine, as a
// host sees it. Loads the library at run time, compares its calls with a
// longer reference taken in the same run, with the kernel's calibration and
// with what a user might pick instead, idle, under load and all at once,
// and shows what the 64-bit difference buys at large counter values.
// Prints one Markdown report on standard output; progress goes to standard
// error. Main reads the options, Run measures, Report writes.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "Failure.h"
#include "Loader.h"
#include "ModuleName.h"
#include "Numbers.h"
#include "Report.h"
#include "Run.h"

namespace {

// Also listed in --help and in the README.
enum Status : int {
  kAllMet = 0,
  kAimMissed = 1,  // the report was printed, and says which
  kUsage = 2,
  kFailed = 3,  // no report: the library, the counter, a thread or a file
};

constexpr const char* kUsageLine =
    "usage: velkarin-bench [-k K] [--no-load] [--csv DIR] "
    "[--reference-seconds S] [--library PATH]";

const char* const kStatusHelp =
    "Exit status:\n"
    "  0  the report was printed and every aim measured was met\n"
    "  1  the report was printed and an aim was missed\n"
    "  2  a bad option or value\n"
    "  3  the measurement failed: the library cannot be loaded or has no\n"
    "     counter, or a thread, the files or the plot failed";

// --help shows the same usage line as the errors do.
class Help : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* /*app*/,
                         std::string /*name*/) const override {
    return std::string(kUsageLine) + "\n";
  }
};

int UsageError(const std::string& message) {
  std::fprintf(stderr,
               "velkarin-bench: %s\n%s\nTry 'velkarin-bench --help' for "
               "more.\n",
               message.c_str(), kUsageLine);
  return kUsage;
}

int Failed(const std::string& message) {
  std::fprintf(stderr, "velkarin-bench: measurement failed: %s\n",
               message.c_str());
  return kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Measures ProcSpeedCalc as a host sees it and prints a Markdown\n"
      "report. Nothing is written to files unless --csv says where.",
      "velkarin-bench"};
  app.footer(kStatusHelp);
  app.formatter(std::make_shared<Help>());

  bench::Options options;
  bool noLoad = false;
  app.add_option("-k", options.calls, "calls in each row (1..1000)")
      ->type_name("K")
      ->default_str("10")
      ->transform(host::WholeNumber(1, 1000));
  app.add_flag("--no-load", noLoad,
               "no busy threads: skip the rows under load");
  CLI::Option* csv =
      app.add_option("--csv", options.csvDir,
                     "also write calls.csv, uptime.csv and uptime.png (the "
                     "plot needs gnuplot) into DIR, made if need be")
          ->type_name("DIR");
  app.add_option("--reference-seconds", options.referenceSeconds,
                 "length of the reference (0.1..600)")
      ->type_name("S")
      ->default_str("10")
      ->transform(host::DecimalNumber(0.1, 600));
  app.add_option("--library", options.library,
                 std::string("load this file instead of ") + host::ModuleName())
      ->type_name("PATH");
  for (CLI::Option* option : {csv, app.get_option("--library")}) {
    option->check(CLI::Validator(
        [](std::string& text) -> std::string {
          return text.empty() ? "the value is empty" : "";
        },
        ""));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help
    return UsageError(error.what());
  }
  options.load = !noLoad;

  // Before a minute of measuring, so that a bad directory fails at once.
  if (!options.csvDir.empty()) {
    const std::string problem = bench::PrepareDirectory(options.csvDir);
    if (!problem.empty()) return UsageError("--csv: " + problem);
  }

  host::Library library;
  if (!library.Load(options.library)) {
    return Failed("cannot load " + library.Tried() + ": " + library.Error() +
                  " (build it first, or pass --library PATH)");
  }
  const ProcSpeedCalcFn calc = library.Lookup();
  if (calc == nullptr) {
    return Failed("no ProcSpeedCalc in " + library.Tried() + ": " +
                  library.Error());
  }

  try {
    const bench::Figures figures =
        bench::Run(options, calc, library.LoadedPath());
    std::fputs(bench::Markdown(figures).c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      return Failed(std::string("cannot write the report: ") +
                    std::strerror(errno));
    }
    if (!options.csvDir.empty()) {
      bench::WriteCsv(options.csvDir, figures);
      if (bench::Plot(options.csvDir)) {
        std::fprintf(stderr, "velkarin-bench: wrote %s/uptime.png\n",
                     options.csvDir.c_str());
      }
    }
    return bench::AllMet(bench::Aims(figures)) ? kAllMet : kAimMissed;
  } catch (const std::exception& failure) {
    return Failed(failure.what());
  }
}
