// velkarin: prints this processor's clock rate, measured by the Velkarin
// library, which it loads at run time as any host would.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "Arguments.h"
#include "EarlierFile.h"
#include "ExitStatus.h"
#include "Help.h"
#include "Interrupt.h"
#include "KernelCalibration.h"
#include "Loader.h"
#include "ModuleName.h"
#include "Numbers.h"
#include "Printable.h"
#include "ReplacedFile.h"
#include "Report.h"
#include "System.h"
#include "Terminal.h"
#include "Threads.h"

namespace {

// The statuses are the table's (ExitStatus.h), which --help lists, and so
// the manual page.
using Status = host::ExitStatus;
// 128 + the signal's number, as shells give it: the table's interrupted
// (SIGINT, and Ctrl+C or Ctrl+Break on Windows), terminated (SIGTERM),
// hung_up (SIGHUP) and quit (SIGQUIT).
constexpr int kSignalled = 128;
static_assert(kSignalled + SIGINT == Status::interrupted);
#if !defined(_WIN32)
static_assert(kSignalled + SIGTERM == Status::terminated);
static_assert(kSignalled + SIGHUP == Status::hung_up);
static_assert(kSignalled + SIGQUIT == Status::quit);
#endif  // _WIN32

// A measurement takes a second: an hour's worth is as many as makes sense
// in one run, and each thread occupies a processor for that second.
constexpr int kMaxCount = 3600;
constexpr int kMaxThreads = 256;

// The same line heads --help and follows every usage error.
constexpr const char* kUsageLine =
    "Usage: velkarin [-n N | -t N] [--json | --prometheus] [-o FILE] "
    "[--library PATH]";

// What a stop request does, in each platform's words: Windows has Ctrl+C
// and Ctrl+Break, and no SIGTERM. The statuses follow, from their table.
#if defined(_WIN32)
constexpr const char* kStopHelp =
    "On Ctrl+C or Ctrl+Break, -n stops when the call in progress ends and\n"
    "prints the results so far and their summary; -t lets its calls end\n"
    "and prints nothing. A second Ctrl+C or Ctrl+Break ends velkarin at\n"
    "once.\n";
#else
constexpr const char* kStopHelp =
    "On SIGINT (Ctrl+C), SIGTERM, SIGHUP or SIGQUIT, -n stops when the call\n"
    "in progress ends and prints the results so far and their summary; -t\n"
    "lets its calls end and prints nothing. A second one ends velkarin at\n"
    "once, and leaves no temporary file beside FILE of -o.\n";
#endif  // _WIN32

// One line, whatever paths and loader messages it holds (Printable.h).
int Fail(int status, const std::string& message) {
  tool::WriteAll(stderr, "velkarin: " + host::Printable(message) + "\n");
  return status;
}

// Standard output, where each failed write ends the run: the results are
// lost, so measuring on would be a waste of seconds and status 0 a lie.
// With --output, the text is kept and replaces the file whole at the end
// (Finish): a collector reading the folder never sees half of it.
class Output {
 public:
  bool Write(const std::string& text) {
    if (file_) {
      kept_ += text;
      return true;
    }
    if (error_ == 0) error_ = tool::WriteAll(stdout, text);
    return error_ == 0;
  }
  bool Failed() const { return error_ != 0 || !fileError_.empty(); }
  int Report() const {
    return ::Fail(Status::failed,
                  "write error: " + (fileError_.empty() ? std::strerror(error_)
                                                        : fileError_));
  }
  void Lost(int error) { error_ = error; }

  // The new file is made now, so that a folder that will not take it
  // fails before a second is spent measuring for it.
  bool ToFile(const std::string& path) {
    file_ = std::make_unique<host::ReplacedFile>();
    fileError_ = file_->Open(path);
    return fileError_.empty();
  }
  // The run's status, or the write error's. A run that printed nothing
  // (an error before its first result) leaves the old file as it was.
  int Finish(int status) {
    if (!file_ || kept_.empty()) return status;
    fileError_ = file_->Commit(kept_);
    return fileError_.empty() ? status : Report();
  }

 private:
  int error_ = 0;
  std::unique_ptr<host::ReplacedFile> file_;
  std::string fileError_;
  std::string kept_;
};

enum class Format { kText, kJson, kPrometheus };

// When the run ended and what the kernel says of the counter, for the
// report; the log is read once the measuring is over. A signal that comes
// while it is read ends the run as one during a call would: `signal` is
// then its number, else 0. A run that cannot measure also reads, in the
// file it is about to replace (`earlier`), when a run last could.
tool::Circumstances Now(int& signal, const std::string& earlier = {}) {
  tool::Circumstances now;
  now.endedUnixSeconds = host::UnixSeconds();
  if (!earlier.empty()) {
    now.lastSuccessUnixSeconds = tool::PreviousSuccess(
        tool::EarlierFileStart(earlier, tool::kRecordReadLimit),
        now.endedUnixSeconds);
  }
  const int before = tool::Interruption();
  const host::Calibration kernel = host::KernelCalibration(
      [before] { return tool::Interruption() != before; });
  now.kernelHertz = kernel.hertz;
  now.kernelSource = host::Token(kernel.source);
  now.kernelReason = host::Token(kernel.reason);
  now.clocksource = kernel.clocksource;
  const int after = tool::Interruption();
  signal = after != before ? after : 0;
  return now;
}

// --help's usage line is the one the errors print (host::HelpFormatter);
// after an option, only its value's name: the descriptions say what
// excludes what, in words, where CLI11 would add its own "Excludes:
// --threads".
class Formatter : public host::HelpFormatter {
 public:
  Formatter() : HelpFormatter(kUsageLine) {}
  std::string make_option_opts(const CLI::Option* option) const override {
    return option->get_type_size() != 0 ? " " + option->get_type_name() : "";
  }
};

// "measurement k of N..." on standard error while each second passes, only
// for a person watching a terminal; scripts and logs get none of it.
class Progress {
 public:
  explicit Progress(int total)
      : total_(total), shown_(tool::IsTerminal(stderr)) {}
  void Show(int k) const {
    if (shown_) {
      tool::WriteAll(stderr, "\rmeasurement " + std::to_string(k) + " of " +
                                 std::to_string(total_) + "...");
    }
  }
  // Also over a "^C" the terminal echoed.
  void Clear() const {
    if (shown_) tool::WriteAll(stderr, "\r" + std::string(40, ' ') + "\r");
  }

 private:
  int total_;
  bool shown_;
};

// 0.0 is the library's one failure answer; anything else that is not a
// positive, finite rate is not a measurement either, and is named as what
// it is (JSON has no word for NaN or infinity).
int NotARate(float mhz) {
  if (mhz == 0.0f) {
    return Fail(Status::no_figure,
                "no figure: no high-resolution counter on this machine, or "
                "a read of it failed");
  }
  std::string value;
  if (std::isnan(mhz)) {
    value = "NaN";
  } else if (std::isinf(mhz)) {
    value = mhz > 0 ? "+infinity" : "-infinity";
  } else {
    value = tool::JsonNumber(mhz);
  }
  return Fail(Status::no_figure,
              "ProcSpeedCalc returned " + value + ", not a clock rate");
}

bool IsRate(float mhz) { return mhz > 0.0f && std::isfinite(mhz); }

// A run that cannot measure (the library not loaded, without the export,
// or giving no figure) still leaves a record of that, with its status
// unchanged: a collector serving the last success would hide the failure.
int Unmeasured(int status, Format format, const std::string& output,
               int requested, Output& out) {
  if (format != Format::kPrometheus) return status;
  tool::Run none;
  none.requested = requested;
  int late = 0;
  return out.Write(tool::Prometheus(none, Now(late, output))) ? status
                                                              : out.Report();
}

// The end of a run of -n: its report, and the status.
int Reported(const tool::Run& run, Format format, Output& out, int signal) {
  // A run cut short is not the figure a collector asked for: the last
  // complete one stays where it is.
  if (format == Format::kJson ||
      (format == Format::kPrometheus && !run.interrupted)) {
    int late = 0;
    const tool::Circumstances now = Now(late);
    if (late != 0) return kSignalled + late;
    out.Write(format == Format::kJson ? tool::Json(run, now)
                                      : tool::Prometheus(run, now));
  } else if (format == Format::kText && !run.resultsMHz.empty() &&
             (run.requested > 1 || run.interrupted)) {
    out.Write(tool::SummaryText(run));
  }
  if (out.Failed()) return out.Report();
  return run.interrupted ? kSignalled + signal : Status::ok;
}

int MeasureInSequence(ProcSpeedCalcFn calc, int count, Format format,
                      const std::string& output, Output& out) {
  tool::Run run;
  run.requested = count;
  const Progress progress(count);
  for (int k = 1; k <= count && tool::Interruption() == 0; ++k) {
    progress.Show(k);
    const float mhz = calc();
    progress.Clear();
    if (!IsRate(mhz)) {
      return Unmeasured(NotARate(mhz), format, output, count, out);
    }
    run.resultsMHz.push_back(mhz);
    // People see each result as it comes; scripts get one object at the end.
    if (format == Format::kText && !out.Write(tool::ResultText(mhz))) {
      return out.Report();
    }
  }
  const int signal = tool::Interruption();
  run.interrupted =
      signal != 0 && run.resultsMHz.size() < static_cast<std::size_t>(count);
  return Reported(run, format, out, signal);
}

int MeasureOnThreads(ProcSpeedCalcFn calc, int count, bool json, Output& out) {
  tool::Run run;
  run.requested = count;
  run.onThreads = true;
  run.resultsMHz.resize(static_cast<std::size_t>(count));
  const host::Together together = host::RunTogether(count, [&](int i) {
    run.resultsMHz[static_cast<std::size_t>(i)] = calc();
  });
  if (!together.AllStarted()) {
    return Fail(Status::failed,
                "cannot start thread " + std::to_string(together.started + 1) +
                    " of " + std::to_string(count) + ": " + together.error);
  }
  // The calls began together and ended within their second; a report of
  // results that a signal asked not to have is not printed.
  if (const int signal = tool::Interruption()) return kSignalled + signal;
  run.wallSeconds = together.wallSeconds;
  const auto bad =
      std::find_if_not(run.resultsMHz.begin(), run.resultsMHz.end(), IsRate);
  if (bad != run.resultsMHz.end()) return NotARate(*bad);
  std::string text;
  if (json) {
    int late = 0;
    const tool::Circumstances now = Now(late);
    if (late != 0) return kSignalled + late;
    text = tool::Json(run, now);
  } else {
    text = tool::ThreadsText(run);
  }
  if (!out.Write(text)) return out.Report();
  return Status::ok;
}

// The file a loaded library came from: where the loader found it, or,
// when it cannot say, what was asked for.
std::string LoadedFrom(const host::Library& module) {
  const std::string path = module.LoadedPath();
  return path.empty() ? module.Tried() : path;
}

// Loads the library the options name, or says why not: the file tried
// (an absolute path, or the module name and where it is looked for) and
// the loader's message.
int Open(const std::string& library, host::Library& module) {
  if (module.Load(library)) return Status::ok;
#if defined(_WIN32)
  const std::string where = " (beside velkarin.exe only)";
#else
  const std::string where =
      " (beside velkarin, then in its ../lib, then on the loader's path)";
#endif  // _WIN32
  return Fail(Status::cannot_load, "cannot load " + module.Tried() +
                                       (library.empty() ? where : "") + ": " +
                                       module.Error());
}

// The tool's version, then the library it would load with these options.
// One that cannot be loaded gets the error and the status a run would, so
// that a script checking an installation fails the way the run would.
int PrintVersion(const std::string& library, Output& out) {
  if (!out.Write("velkarin " VELKARIN_VERSION "\n")) return out.Report();
  host::Library module;
  if (const int status = Open(library, module)) return status;
  return out.Write("library: " + host::Printable(LoadedFrom(module)) + "\n")
             ? Status::ok
             : out.Report();
}

}  // namespace

int main(int argc, char** argv) {
  // From the start: a signal while the library loads also ends the run
  // with its status, not the default's.
  tool::CatchInterrupts();
  Output out;

  CLI::App app{
      "Measures this processor's clock rate through the Velkarin library: "
      "each measurement takes about one second.",
      "velkarin"};
  app.formatter(std::make_shared<Formatter>());
#if defined(_WIN32)
  // One option convention on every system: CLI11 would also take /json,
  // "/n 2" and /library:PATH on Windows, which no help line shows.
  app.allow_windows_style_options(false);
  // tool::Arguments reads Windows' own spellings of it as --help.
  app.set_help_flag("-h,--help",
                    "Print this help message and exit (also /? and -?)");
#endif  // _WIN32
  app.footer(std::string(kStopHelp) + "\n" + host::StatusHelp(host::kTool));

  int count = 1;
  int threads = 0;
  bool json = false;
  bool prometheus = false;
  bool version = false;
  std::string library;
  std::string output;
  // Both paths: an empty one names no file, whatever the system makes of it.
  const CLI::Validator nonEmptyPath(
      [](std::string& text) -> std::string {
        return text.empty() ? "the path is empty" : "";
      },
      "");
  CLI::Option* countOption =
      app.add_option("-n,--count", count,
                     "measure N times (1.." + std::to_string(kMaxCount) +
                         "), one after another, and summarise; not with -t")
          ->type_name("N")
          ->transform(host::WholeNumber(1, kMaxCount));
  app.add_option("-t,--threads", threads,
                 "measure on N threads (1.." + std::to_string(kMaxThreads) +
                     ") at once: each result and the wall time; not with -n")
      ->type_name("N")
      ->transform(host::WholeNumber(1, kMaxThreads))
      ->excludes(countOption);
  CLI::Option* jsonOption =
      app.add_flag("--json", json, "print the figures as one JSON object");
  app.add_flag("--prometheus", prometheus,
               "print the figures as Prometheus metrics; not with -t or "
               "--json")
      ->excludes(jsonOption)
      ->excludes("--threads");
  app.add_option("-o,--output", output,
                 "write to FILE, replaced whole at the end, not to "
                 "standard output")
      ->type_name("FILE")
      ->check(nonEmptyPath);
  app.add_option("--library", library,
                 std::string("load this file instead of ") + host::ModuleName()
#if defined(_WIN32)
                     + " beside velkarin.exe"
#endif  // _WIN32
                 )
      ->type_name("PATH")
      ->check(nonEmptyPath);
  app.add_flag("--version", version,
               "print the version and the library that would be loaded");

  const std::vector<std::string> arguments = tool::Arguments(argc, argv);
  std::vector<const char*> pointers;
  pointers.reserve(arguments.size());
  for (const std::string& argument : arguments) {
    pointers.push_back(argument.c_str());
  }
  try {
    app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::CallForHelp&) {
    return out.Write(app.help()) ? Status::ok : out.Report();
  } catch (const CLI::ParseError& error) {
    // Help wins over every other error, wherever it stands: CLI11 checks
    // the values before it looks for -h, but by then it has read them all.
    if (app.get_help_ptr()->count() > 0) {
      return out.Write(app.help()) ? Status::ok : out.Report();
    }
    Fail(Status::usage, error.what());
    tool::WriteAll(stderr, std::string(kUsageLine) +
                               "\nTry 'velkarin --help' for more.\n");
    return Status::usage;
  }
  if (!output.empty() && !out.ToFile(output)) return out.Report();
  if (version) return out.Finish(PrintVersion(library, out));

  // A closed standard output is found before a second is spent measuring
  // for it; a usage error above still says what it says, with status 2.
  if (const int error = output.empty() ? tool::CheckOpen(stdout) : 0) {
    out.Lost(error);
    return out.Report();
  }

  const Format format = prometheus ? Format::kPrometheus
                        : json     ? Format::kJson
                                   : Format::kText;
  host::Library module;
  if (const int status = Open(library, module)) {
    return out.Finish(Unmeasured(status, format, output, count, out));
  }
  const ProcSpeedCalcFn calc = module.Lookup();
  if (calc == nullptr) {
    const int status =
        Fail(Status::no_export, "no ProcSpeedCalc in " + LoadedFrom(module) +
                                    ": " + module.Error());
    return out.Finish(Unmeasured(status, format, output, count, out));
  }

  try {
    return out.Finish(
        threads > 0 ? MeasureOnThreads(calc, threads, json, out)
                    : MeasureInSequence(calc, count, format, output, out));
  } catch (const std::exception& failure) {
    return Fail(Status::failed, failure.what());
  }
}
