// What the tool prints: the figures of a run, as text for people, as one
// JSON object for scripts, or in Prometheus' text exposition format for a
// collector. Pure formatting over host::Summary, so every mode prints
// alike.
//
// Text keeps three decimals (the float's resolution near 2400 MHz is
// 2^-12 MHz; more digits would be noise to a reader). JSON numbers are the
// shortest text that reads back as the same value: a result parsed as a
// single-precision float has the bits ProcSpeedCalc returned.
#ifndef VELKARIN_TOOL_REPORT_H
#define VELKARIN_TOOL_REPORT_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tool {

// A run of -n N (one call after another) or -t N (N threads at once).
struct Run {
  std::vector<float> resultsMHz;  // in the order measured, or thread order
  int requested = 0;              // the N asked for
  bool onThreads = false;         // -t
  double wallSeconds = 0.0;       // -t: from the threads' release to the end
  bool interrupted = false;       // stopped by a signal before N results
};

// "2445.414 MHz": three decimals, whatever the locale.
std::string Mhz(double mhz);
std::string ResultText(float mhz);

// count, median, minimum, maximum, spread; "count    2 of 5 (interrupted)"
// for a run cut short. Needs at least one result.
std::string SummaryText(const Run& run);

// Each thread's result, in thread order, and the wall time.
std::string ThreadsText(const Run& run);

// What the metrics tell beside the run's figures.
struct Circumstances {
  double endedUnixSeconds = 0.0;  // when the run ended, by the wall clock
  // When an earlier run last gave a rate, as the record it left says
  // (PreviousSuccess); a run that gives one is its own last success.
  std::optional<double> lastSuccessUnixSeconds;
  // The kernel's own calibration (Linux, where its log is readable).
  std::optional<double> kernelHertz;
  // Where it came from, or why there is none, and the clocksource in use:
  // host::Token's words (KernelCalibration.h), which alerts match.
  std::string kernelSource = "none";
  std::string kernelReason = "unsupported";
  std::string clocksource = "unknown";
};

// One object of one shape for both modes: count, results_mhz, median_mhz,
// minimum_mhz, maximum_mhz, spread_ppm (over the median), interrupted,
// kernel_source, kernel_reason, clocksource; -t adds threads and
// wall_time_s. With no results the figures are null.
std::string Json(const Run& run, const Circumstances& circumstances);

// The run as Prometheus metrics, in base units (hertz, seconds, ratios),
// each with # HELP and # TYPE: the rate (the last result), a success
// gauge, when the run ended and when a run last gave a rate, the kernel's
// calibration where known, always one velkarin_kernel_calibration_info
// series saying where it came from, the tool's version as an info metric,
// and with
// requested > 1 the count, median, minimum, maximum and spread. With no
// results (a run that could not measure, whatever the reason) the success
// gauge is 0, no rate is given, and the last success is the earlier one,
// where known. Every value reads back as the double printed: a result, a
// float of MHz, times 10^6 is exact in double (24 + 20 significant bits),
// so the hertz read back and divided by 10^6 give the library's float
// again.
std::string Prometheus(const Run& run, const Circumstances& circumstances);

// The last-success time the record `text` (the start of a file an earlier
// run wrote) holds, where it is a plain sample of ours, a finite time after
// 1970 and not after `now`; anything else, a file of someone else's or cut
// short, gives none rather than a made-up time.
std::optional<double> PreviousSuccess(std::string_view text, double now);

// What a collector needs of a file beyond its own start: PreviousSuccess
// reads no more than this.
constexpr std::size_t kRecordReadLimit = 64 * 1024;

// The shortest decimal that reads back as `value`; a value that is a
// single-precision float is written as the float's shortest. Not finite:
// null.
std::string JsonNumber(double value);

}  // namespace tool

#endif  // VELKARIN_TOOL_REPORT_H
