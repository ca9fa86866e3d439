/*
 * Turns a finished set of figures into text and files. Markdown gathers lines in a vector, in the
 * order they are read, and joins them at the end; small helpers make the table cells and escape
 * system text on the way in. WriteCsv puts the calls and the large-counter rows into two CSV
 * files, and Plot hands the second to gnuplot, so it must come after WriteCsv for the same
 * directory. PrepareDirectory is independent of the figures and tests the directory itself. Failed
 * writes and failed plots throw Failure, while PrepareDirectory returns its complaint as a string.
 */
#include "Report.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <vector>

#include "Failure.h"
#include "Format.h"
#include "Printable.h"
#include "Summary.h"

// POSIX leaves declaring it to the program (glibc's <unistd.h> does too,
// but only under _GNU_SOURCE).
extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace bench {
namespace {

// Prose is wrapped at 80 columns, and every table fits in 100: the report
// reads in a terminal as well as rendered.
constexpr std::size_t kProseWidth = 80;

// Text from the system (the kernel's log, a path) as a code span: no
// control byte reaches the terminal a report is read in, and no backtick
// ends the span early.
std::string Code(const std::string& text) {
  std::string code = "`";
  for (const char c : host::Printable(text)) {
    // A backslash does not escape anything inside a Markdown code span, so a backtick is spelled
    // as \x60 instead: a`b comes out as a\x60b between the outer backticks.
    code += c == '`' ? std::string("\\x60") : std::string(1, c);
  }
  return code + "`";
}

// ... as plain text: Printable, and what Markdown would read as emphasis,
// a link, HTML or a table's cell escaped.
std::string Plain(const std::string& text) {
  std::string plain;
  for (const char c : host::Printable(text)) {
    // The backslash is in the set as well, so an escape that Printable wrote, such as \x1B, gets
    // its backslash doubled and still renders as \x1B. Escaping has to follow Printable for that.
    // A cell holding a|b becomes a\|b and stays one cell. strchr also matches the string's
    // terminating zero, so a zero byte must not get this far.
    if (std::strchr("\\`*_[]<>|~", c) != nullptr) plain += '\\';
    plain += c;
  }
  return plain;
}

std::string VsKernel(double mhz, const host::Calibration& kernel) {
  return kernel.mhz ? Format("%+.2f", host::PartsPerMillion(mhz, *kernel.mhz))
                    : "";
}

// A row of calls: its name, and its cells in the table of rates (calls,
// median, minimum, maximum) and in the table of errors (median, spread,
// worst, median against the kernel).
struct CallRow {
  std::string name;
  std::string rates;
  std::string errors;
};

// Both strings hold inner cells only; Markdown adds the name and the outer bars. The four cells in
// rates and the five in errors must stay in step with the two table headers there, since nothing
// checks that they match.
CallRow Calls(std::string name, const std::vector<Call>& calls,
              const Figures& figures) {
  const RowFigures row = Row(calls, figures.referenceMHz);
  return {std::move(name),
          Format("%zu | %.6f | %.6f | %.6f", row.count, row.medianMHz,
                 row.minimumMHz, row.maximumMHz),
          Format("%+.2f | %.2f | %.2f | %.1f | %s", row.medianErrorPpm,
                 row.spreadOverReferencePpm, row.worstErrorPpm, row.worstSteps,
                 VsKernel(row.medianMHz, figures.kernel).c_str())};
}

// Makes a whole row, outer bars included, for the four-column table of figures. The name goes in
// unescaped so that a caller can use Markdown in it; text from the system would have to pass
// through Plain first.
std::string SingleRow(const std::string& name, double mhz,
                      const Figures& figures) {
  return Format("| %s | %.6f | %+.2f | %s |", name.c_str(), mhz,
                host::PartsPerMillion(mhz, figures.referenceMHz),
                VsKernel(mhz, figures.kernel).c_str());
}

void Add(std::vector<std::string>& lines, std::string line) {
  lines.push_back(std::move(line));
}

// For paragraphs only: a table row broken at 80 columns would no longer be one row.
void AddProse(std::vector<std::string>& lines, const std::string& text) {
  for (std::string& line : Wrap(text, kProseWidth)) Add(lines, std::move(line));
}

// Where the figures beside the library's come from, and what the
// reference is measured against: the raw clock is the operating system's,
// and with the tsc clocksource the kernel derives it from the very counter
// being measured.
std::string SourcesNote(const Figures& figures) {
  std::string note = Format(
      "The reference is the time-stamp counter over %g s of the "
      "operating system's raw clock, `CLOCK_MONOTONIC_RAW`, in double "
      "precision. The ppm columns are agreement with the operating "
      "system's raw clock, here from the `%s` clocksource",
      figures.referenceSeconds, figures.clocksource.c_str());
  if (figures.clocksource == "tsc") {
    note +=
        ", which the kernel itself derives from the time-stamp counter: they "
        "show how well the figure agrees with the kernel's clock, not its "
        "accuracy against an outside standard.";
  } else {
    note += ".";
  }
  // The kernel's line field is shown either way: as a code span when a frequency was found with
  // it, otherwise as plain text that completes the sentence after the colon.
  note += figures.kernel.mhz
              ? " The kernel calibration comes from its log: " +
                    Code(figures.kernel.line) + "."
              : " Kernel calibration: " + Plain(figures.kernel.line) + ".";
  note += figures.advertised.mhz
              ? " The advertised base frequency is the model name's."
              : " The model name gives no base frequency.";
  return note;
}

}  // namespace

// Blank lines are added between lists, tables and paragraphs because Markdown needs them to tell
// one block from the next. The order of the Add calls is the order of the report.
std::string Markdown(const Figures& figures) {
  const unsigned n = figures.processors;
  std::vector<std::string> lines;
  Add(lines, "- Library: " + Code(figures.libraryPath));
  Add(lines, "- Processor: \"" + Plain(figures.advertised.model) + "\"");
  Add(lines, Format("- Usable processors (affinity mask): %u", n));
  Add(lines, "- Clocksource: `" + figures.clocksource + "`");
  // The string made by the inner Format lives until the end of this full expression, so its
  // c_str() is valid only while it stays inside the outer call. With 8 usable processors the text
  // reads "up to 16".
  Add(lines, Format("- Calls a row: %d; busy threads: %s", figures.callsPerRow,
                    figures.busy ? Format("up to %u", 2 * n).c_str()
                                 : "none (`--no-load`)"));

  // The figures ProcSpeedCalc's are set beside.
  Add(lines, "");
  Add(lines, "| Figure | MHz | vs reference (ppm) | vs kernel (ppm) |");
  Add(lines, "|---|--:|--:|--:|");
  // Written out instead of using SingleRow, because the reference has no error against itself and
  // that cell stays blank.
  Add(lines, Format("| Reference, %g s | %.6f | | %s |",
                    figures.referenceSeconds, figures.referenceMHz,
                    VsKernel(figures.referenceMHz, figures.kernel).c_str()));
  // An optional figure that is absent drops its row altogether, and the optional is dereferenced
  // only inside the check.
  if (figures.kernel.mhz) {
    Add(lines, SingleRow("Kernel calibration", *figures.kernel.mhz, figures));
  }
  Add(lines, SingleRow("Google Benchmark `CPUInfo::cycles_per_second`",
                       figures.benchmarkMHz, figures));
  if (figures.advertised.mhz) {
    Add(lines, SingleRow("Advertised base frequency", *figures.advertised.mhz,
                         figures));
  }
  Add(lines, "");
  AddProse(lines, SourcesNote(figures));

  // The calls: rates and errors in two tables, row for row, since in one
  // they would be some 150 columns wide.
  std::vector<CallRow> rows;
  // Both tables below loop over this one vector, which keeps their rows in the same order. The two
  // rows with busy threads are left out when their optionals are empty.
  rows.push_back(Calls("Idle", figures.idle, figures));
  if (figures.busy) {
    rows.push_back(Calls(Count(figures.busy->busyThreads, "other processor",
                               "other processors") +
                             " busy",
                         figures.busy->calls, figures));
  }
  if (figures.oversubscribed) {
    rows.push_back(Calls(Count(figures.oversubscribed->busyThreads,
                               "busy thread", "busy threads") +
                             " on " + Count(n, "processor", "processors"),
                         figures.oversubscribed->calls, figures));
  }
  rows.push_back(
      Calls(Count(n, "call", "calls") + " at once", figures.together, figures));
  Add(lines, "");
  Add(lines,
      "| `ProcSpeedCalc` | Calls | Median (MHz) | Min (MHz) | Max (MHz) |");
  Add(lines, "|---|--:|--:|--:|--:|");
  for (const CallRow& row : rows) {
    Add(lines, "| " + row.name + " | " + row.rates + " |");
  }
  Add(lines, "");
  // For a reference of 2445.4 MHz, floats between 2048 and 4096 lie 2^-12 apart, so the text gives
  // 0.000244 MHz and 0.100 ppm.
  AddProse(
      lines,
      Format("The same calls in parts per million (ppm) of the "
             "reference: the median's error, the spread (maximum less "
             "minimum) and the error of the result farthest from the "
             "reference, that error again in float steps (the spacing "
             "of floats at the reference, here %.3g MHz or %.3f ppm: "
             "the finest a float result resolves), then the median "
             "against the kernel's calibration.",
             FloatStep(figures.referenceMHz),
             FloatStep(figures.referenceMHz) / figures.referenceMHz * 1e6));
  Add(lines, "");
  Add(lines,
      "| `ProcSpeedCalc` | Median error | Spread | Worst error | "
      "Worst (steps) | Median vs kernel |");
  Add(lines, "|---|--:|--:|--:|--:|--:|");
  for (const CallRow& row : rows) {
    Add(lines, "| " + row.name + " | " + row.errors + " |");
  }

  // The same summary as the rates', here of microseconds and of seconds.
  std::vector<double> overheadMicroseconds;
  std::vector<double> cpuSeconds;
  for (const Call& call : figures.idle) {
    // Takes the nominal one second off the call's wall time: 1.000052 s becomes 52 µs. A call
    // shorter than a second gives a negative number.
    overheadMicroseconds.push_back((call.wallSeconds - 1.0) * 1e6);
    cpuSeconds.push_back(call.cpuSeconds);
  }
  const host::Summary overhead = host::Summarize(overheadMicroseconds);
  const host::Summary cpu = host::Summarize(cpuSeconds);
  Add(lines, "");
  Add(lines, "| Time | Median | Max |");
  Add(lines, "|---|--:|--:|");
  Add(lines, Format("| Wall time − 1 s, per idle call | %.0f µs | %.0f µs |",
                    overhead.median, overhead.maximum));
  Add(lines, Format("| CPU time, per idle call | %.6f s | %.6f s |", cpu.median,
                    cpu.maximum));
  // The calls made at once share a single wall time, so there is no maximum to show and the last
  // cell is blank.
  Add(lines,
      Format("| %s at once, the whole (wall) | %.6f s | |",
             Count(n, "call", "calls").c_str(), figures.togetherWallSeconds));

  Add(lines, "");
  AddProse(lines,
           Format("Large counter values, scripted: a 1 GHz counter, exactly "
                  "one second, %.3f MHz. The result is the library's "
                  "measurement, which takes the 64-bit difference of the "
                  "counter readings, and its distance in float steps from "
                  "the float nearest the true figure; beside it, what "
                  "rounding each reading to float first would give.",
                  kUptimeTrueMHz));
  Add(lines, "");
  Add(lines,
      "| TSC at start | Result (MHz) | Error (ppm) | Steps | "
      "Rounded first (MHz) | Error (ppm) |");
  Add(lines, "|---|--:|--:|--:|--:|--:|");
  for (const UptimeRow& row : figures.uptime) {
    // The ppm error is taken against the exact figure, the steps against the float nearest to it.
    // A result equal to that float, 2445.4140625, therefore shows 0 steps and still +0.03 ppm.
    const double error = host::PartsPerMillion(row.resultMHz, kUptimeTrueMHz);
    const double rounded =
        host::PartsPerMillion(row.roundedMHz, kUptimeTrueMHz);
    const double steps =
        FloatSteps(row.resultMHz, static_cast<float>(kUptimeTrueMHz));
    // The last column's precision is passed as an argument: two decimals below 100 ppm, none from
    // there on. At 2^62 floats are 2^39 apart, far more than the second's 2445414000 cycles, so
    // both rounded readings are equal, their difference is 0 and the cell reads -1000000.
    Add(lines,
        Format("| 2^%d | %.6f | %+.2f | %+.0f | %.6f | %+.*f |", row.power,
               double{row.resultMHz}, error, steps, double{row.roundedMHz},
               std::fabs(rounded) < 100 ? 2 : 0, rounded));
  }

  const std::vector<Aim> aims = Aims(figures);
  Add(lines, "");
  Add(lines, "| Aim | Measured | Met |");
  Add(lines, "|---|--:|---|");
  unsigned missed = 0;
  for (const Aim& aim : aims) {
    // Met() is asked before measuredSteps is looked at, so an aim without a measurement adds to
    // the count unless Met() is true for it.
    if (!aim.Met()) ++missed;
    // An aim without a measurement gets a blank Met cell, neither yes nor no.
    Add(lines, aim.measuredSteps
                   ? Format("| %s | %.1f steps | %s |", aim.what.c_str(),
                            *aim.measuredSteps, aim.Met() ? "yes" : "**no**")
                   : Format("| %s | not measured (`--no-load`) | |",
                            aim.what.c_str()));
  }
  Add(lines, "");
  Add(lines, missed == 0 ? std::string("Every aim measured was met.")
                         : Format("%u of %s missed.", missed,
                                  Count(static_cast<unsigned>(aims.size()),
                                        "aim", "aims")
                                      .c_str()));

  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

void WriteCsv(const std::string& dir, const Figures& figures) {
  std::ofstream calls(dir + "/calls.csv");
  calls << "row,call,mhz,error_ppm,error_steps,wall_s,cpu_s\n";
  // Writes one row per call, numbered from 1. The name goes in unquoted, so it must hold no comma.
  // Steps and ppm are both taken against the measured reference.
  auto write = [&](const char* name, const std::vector<Call>& list) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      calls << name << ',' << i + 1
            << Format(",%.6f,%.4f,%.2f,%.6f,%.6f\n", double{list[i].mhz},
                      host::PartsPerMillion(list[i].mhz, figures.referenceMHz),
                      FloatSteps(list[i].mhz, figures.referenceMHz),
                      list[i].wallSeconds, list[i].cpuSeconds);
    }
  };
  write("idle", figures.idle);
  if (figures.busy) write("busy", figures.busy->calls);
  if (figures.oversubscribed) {
    write("oversubscribed", figures.oversubscribed->calls);
  }
  write("at_once", figures.together);
  // Closing flushes what is still buffered, and a failure there sets the stream's fail state. The
  // check below must come after both closes, or an error such as a full disk could go unseen.
  calls.close();

  std::ofstream uptime(dir + "/uptime.csv");
  uptime << "log2_tsc_start,true_mhz,result_mhz,result_error_ppm,"
            "rounded_first_mhz,rounded_first_error_ppm\n";
  for (const UptimeRow& row : figures.uptime) {
    uptime << Format("%d,%.3f,%.6f,%.4f,%.6f,%.4f\n", row.power, kUptimeTrueMHz,
                     double{row.resultMHz},
                     host::PartsPerMillion(row.resultMHz, kUptimeTrueMHz),
                     double{row.roundedMHz},
                     host::PartsPerMillion(row.roundedMHz, kUptimeTrueMHz));
  }
  uptime.close();
  // One check covers opening, writing and closing, since a stream that has failed stays failed and
  // ignores later output. Files already written are left in place when this throws.
  if (!calls || !uptime) {
    throw Failure("cannot write the CSV files in " + dir);
  }
}

bool Plot(const std::string& dir) {
  const std::string script = VELKARIN_BENCH_PLOT_SCRIPT;
  const std::string csv = dir + "/uptime.csv";
  const std::string png = dir + "/uptime.png";
  // With -c, gnuplot passes the arguments after the script to it as ARG1 and ARG2, here the CSV
  // and the PNG, so their order matters. The list must end in a null pointer, and the three
  // strings must outlive the spawn call because only their pointers are stored.
  std::vector<char*> argv = {
      const_cast<char*>("gnuplot"),      const_cast<char*>("-c"),
      const_cast<char*>(script.c_str()), const_cast<char*>(csv.c_str()),
      const_cast<char*>(png.c_str()),    nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns the error number itself instead of setting errno, which
  // is why strerror is given the return value.
  const int spawned =
      posix_spawnp(&pid, "gnuplot", nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) {
    std::fprintf(stderr, "velkarin-bench: gnuplot not run (%s): no plot\n",
                 std::strerror(spawned));
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended; EINTR means wait again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first. A gnuplot
  // killed by a signal counts as a failure too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw Failure("gnuplot failed to draw " + png);
  }
  return true;
}

std::string PrepareDirectory(const std::string& dir) {
  // mkdir makes only the last part of the path, so a missing parent is reported here. EEXIST is
  // let through, but it is also what an ordinary file of that name gives, hence the stat that
  // follows.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    return "cannot make directory '" + dir + "': " + std::strerror(errno);
  }
  struct stat info {};
  // stat follows symbolic links, so a link to a directory is accepted.
  if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return "'" + dir + "' is not a directory";
  }
  const std::string probe = dir + "/.velkarin-bench";
  {
    // Creating a file tests the real outcome, including a read-only file system, which permission
    // bits would not show. The inner scope closes the stream before the probe is removed.
    std::ofstream out(probe);
    if (!out) return "cannot write into '" + dir + "'";
  }
  std::remove(probe.c_str());
  return {};
}

}  // namespace bench
