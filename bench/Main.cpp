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

#include "ExitStatus.h"
#include "Failure.h"
#include "Help.h"
#include "Loader.h"
#include "ModuleName.h"
#include "Numbers.h"
#include "Report.h"
#include "Run.h"

namespace {

// The statuses are the table's (ExitStatus.h), which --help lists: a
// missed aim is the benchmark's own, the failures are named as the tool
// names them.
using Status = host::ExitStatus;

// Broken where it would pass 80 columns, as --help shows it.
constexpr const char* kUsageLine =
    "Usage: velkarin-bench [-k K] [--no-load] [--csv DIR]\n"
    "                      [--reference-seconds S] [--library PATH]";

int UsageError(const std::string& message) {
  std::fprintf(stderr,
               "velkarin-bench: %s\n%s\nTry 'velkarin-bench --help' for "
               "more.\n",
               message.c_str(), kUsageLine);
  return Status::usage;
}

int Failed(int status, const std::string& message) {
  std::fprintf(stderr, "velkarin-bench: measurement failed: %s\n",
               message.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Measures ProcSpeedCalc as a host sees it and prints a Markdown\n"
      "report. Nothing is written to files unless --csv says where.",
      "velkarin-bench"};
  app.footer(host::StatusHelp(host::kBench));
  // --help shows the same usage line as the errors do.
  app.formatter(std::make_shared<host::HelpFormatter>(kUsageLine));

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
    return Failed(Status::cannot_load,
                  "cannot load " + library.Tried() + ": " + library.Error() +
                      " (build it first, or pass --library PATH)");
  }
  const ProcSpeedCalcFn calc = library.Lookup();
  if (calc == nullptr) {
    return Failed(Status::no_export, "no ProcSpeedCalc in " + library.Tried() +
                                         ": " + library.Error());
  }

  try {
    const bench::Figures figures =
        bench::Run(options, calc, library.LoadedPath());
    std::fputs(bench::Markdown(figures).c_str(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
      return Failed(Status::failed, std::string("cannot write the report: ") +
                                        std::strerror(errno));
    }
    if (!options.csvDir.empty()) {
      bench::WriteCsv(options.csvDir, figures);
      if (bench::Plot(options.csvDir)) {
        std::fprintf(stderr, "velkarin-bench: wrote %s/uptime.png\n",
                     options.csvDir.c_str());
      }
    }
    return bench::AllMet(bench::Aims(figures)) ? Status::ok
                                               : Status::aim_missed;
  } catch (const bench::NoFigure& failure) {
    return Failed(Status::no_figure, failure.what());
  } catch (const std::exception& failure) {
    return Failed(Status::failed, failure.what());
  }
}
