/*
 * Turns a run's results into strings: aligned text for people, one JSON object, or Prometheus
 * metrics. The summary figures of all three come from the same helper, so they agree. Numbers are
 * written with fixed decimals for people and as the shortest round-trip text for the other two,
 * which differ in how they treat NaN and infinity. One function goes the other way: it takes the
 * last-success time out of an earlier metrics record, and a failed run given that time in its
 * circumstances writes it again. Nothing is kept between calls.
 */
#include "Report.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <span>
#include <system_error>

#include "Summary.h"
#include "TextParsing.h"

namespace tool {
namespace {

// printf's %f: the C locale is in force, since the tool never calls
// setlocale, so the decimal mark is always a point.
std::string Fixed(double value, int decimals) {
  // snprintf cuts longer text at 63 characters instead of overrunning. The largest float has 39
  // digits before the point, so any finite one fits with three decimals.
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

host::Summary SummaryOf(const Run& run) {
  return host::Summarize(std::span<const float>(run.resultsMHz));
}

// The shortest text that reads back as this double: Prometheus reads
// every sample as one.
std::string Float64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[64];
  // A shortest double takes at most 24 characters, so the buffer suffices and the error code needs
  // no check. to_chars writes no terminating zero, hence the string is built from the two
  // pointers.
  const std::to_chars_result end =
      std::to_chars(text, text + sizeof text, value);
  return {text, end.ptr};
}

// One whole metric without labels: help, type and sample, each ending in a newline. `help` goes in
// unescaped, so it must hold no backslash or line break.
std::string Gauge(const char* name, const char* help, double value) {
  return std::string("# HELP ") + name + " " + help + "\n# TYPE " + name +
         " gauge\n" + name + " " + Float64(value) + "\n";
}

constexpr double kHertzPerMHz = 1e6;

// Shared by Prometheus, which writes the sample, and PreviousSuccess, which searches for it: after
// a rename, the time in records already written is no longer found.
constexpr const char* kLastSuccess = "velkarin_last_success_timestamp_seconds";

// A label's value as the exposition format escapes it.
std::string LabelValue(std::string_view text) {
  // A single pass into a new string, so the backslashes added are not themselves escaped: a"b
  // becomes a\"b.
  std::string escaped;
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string JsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char text[64];
  // A float widened to double survives the trip back, so it is printed with the float's digits:
  // 0.1f is 0.10000000149011612 as a double but comes out as 0.1. A value that narrowing changes
  // keeps its double digits.
  const auto single = static_cast<float>(value);
  // std::to_chars without a format: the shortest text that round-trips.
  const std::to_chars_result end =
      static_cast<double>(single) == value
          ? std::to_chars(text, text + sizeof text, single)
          : std::to_chars(text, text + sizeof text, value);
  return {text, end.ptr};
}

std::string Mhz(double mhz) { return Fixed(mhz, 3) + " MHz"; }

std::string ResultText(float mhz) { return Mhz(mhz) + "\n"; }

std::string SummaryText(const Run& run) {
  const host::Summary summary = SummaryOf(run);
  std::string count = std::to_string(summary.count);
  if (run.interrupted) {
    count += " of " + std::to_string(run.requested) + " (interrupted)";
  }
  // Each label is padded to nine columns, so that the figures line up.
  return "count    " + count + "\n" + "median   " + Mhz(summary.median) + "\n" +
         "minimum  " + Mhz(summary.minimum) + "\n" + "maximum  " +
         Mhz(summary.maximum) + "\n" + "spread   " +
         Fixed(summary.SpreadOverMedianPpm(), 1) + " ppm\n";
}

std::string ThreadsText(const Run& run) {
  // The digits of the highest thread number: with 12 threads the width is 2 and thread 1 gets one
  // space of padding. No number is longer than that, so the subtraction below cannot wrap around.
  const std::size_t width = std::to_string(run.resultsMHz.size()).size();
  std::string text;
  for (std::size_t i = 0; i < run.resultsMHz.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    text += "thread " + std::string(width - number.size(), ' ') + number +
            "  " + Mhz(run.resultsMHz[i]) + "\n";
  }
  return text + "wall time " + Fixed(run.wallSeconds, 3) + " s\n";
}

std::string Json(const Run& run, const Circumstances& circumstances) {
  const host::Summary summary = SummaryOf(run);
  std::string results = "[";
  for (std::size_t i = 0; i < run.resultsMHz.size(); ++i) {
    if (i > 0) results += ", ";
    results += JsonNumber(run.resultsMHz[i]);
  }
  results += "]";
  std::string json =
      "{\"count\": " + std::to_string(summary.count) +
      ", \"results_mhz\": " + results +
      ", \"median_mhz\": " + JsonNumber(summary.median) +
      ", \"minimum_mhz\": " + JsonNumber(summary.minimum) +
      ", \"maximum_mhz\": " + JsonNumber(summary.maximum) +
      ", \"spread_ppm\": " + JsonNumber(summary.SpreadOverMedianPpm());
  // The object is still open here; its closing brace comes with the last fragment below. A field
  // added in between brings its own leading comma.
  if (run.onThreads) {
    json += ", \"threads\": " + std::to_string(run.requested) +
            ", \"wall_time_s\": " + JsonNumber(run.wallSeconds);
  }
  // The tokens are words of [a-z0-9_-] (KernelCalibration.h): nothing in
  // them needs escaping.
  json += std::string(", \"interrupted\": ") +
          (run.interrupted ? "true" : "false") + R"(, "kernel_source": ")" +
          circumstances.kernelSource + R"(", "kernel_reason": ")" +
          circumstances.kernelReason + R"(", "clocksource": ")" +
          circumstances.clocksource + "\"}\n";
  return json;
}

std::string Prometheus(const Run& run, const Circumstances& circumstances) {
  const bool measured = !run.resultsMHz.empty();
  std::string text;
  // Without a result the rate is left out, not written as 0, which would read as a measurement.
  if (measured) {
    text += Gauge("velkarin_tsc_hertz",
                  "Rate of the time-stamp counter, as the Velkarin library "
                  "measured it over one second (the run's last result).",
                  static_cast<double>(run.resultsMHz.back()) * kHertzPerMHz);
  }
  text += Gauge("velkarin_success",
                "1 if the run gave a rate; 0 if it could not measure (the "
                "library not loaded, without ProcSpeedCalc, or giving no "
                "figure).",
                measured ? 1 : 0);
  text += Gauge("velkarin_last_run_timestamp_seconds",
                "When the run ended, in seconds since the Unix epoch.",
                circumstances.endedUnixSeconds);
  // A failed run keeps the earlier success's time, so that the record
  // says how long the machine has gone without a rate.
  const std::optional<double> lastSuccess =
      measured ? std::optional<double>(circumstances.endedUnixSeconds)
               : circumstances.lastSuccessUnixSeconds;
  if (lastSuccess) {
    text += Gauge(kLastSuccess,
                  "When a run last gave a rate, in seconds since the Unix "
                  "epoch.",
                  *lastSuccess);
  }
  // Already in hertz, unlike the run's results, so it is not scaled.
  if (circumstances.kernelHertz) {
    text += Gauge("velkarin_kernel_tsc_hertz",
                  "The kernel's own calibration of the time-stamp "
                  "counter's rate, from its log.",
                  *circumstances.kernelHertz);
  }
  // Always, and once: an alert can tell a figure from the journal, one
  // the service may not read, and a log without one.
  text +=
      "# HELP velkarin_kernel_calibration_info Where the kernel's figure "
      "came from (dmesg, journal or none), why there is none, and the "
      "clocksource in use.\n"
      "# TYPE velkarin_kernel_calibration_info gauge\n"
      "velkarin_kernel_calibration_info{source=\"" +
      circumstances.kernelSource + "\",reason=\"" + circumstances.kernelReason +
      "\",clocksource=\"" + circumstances.clocksource + "\"} 1\n";
  // The number asked for decides, not the number obtained: a run of 5 interrupted after one result
  // still gets these metrics, with a count of 1.
  if (run.requested > 1 && !run.resultsMHz.empty()) {
    const host::Summary summary = SummaryOf(run);
    text +=
        Gauge("velkarin_tsc_measurements", "Number of measurements in the run.",
              static_cast<double>(summary.count));
    text += Gauge("velkarin_tsc_median_hertz", "Median of the run's rates.",
                  summary.median * kHertzPerMHz);
    text += Gauge("velkarin_tsc_minimum_hertz", "Lowest of the run's rates.",
                  summary.minimum * kHertzPerMHz);
    text += Gauge("velkarin_tsc_maximum_hertz", "Highest of the run's rates.",
                  summary.maximum * kHertzPerMHz);
    // A plain ratio, not ppm as in the other formats; the units cancel, so MHz need no scaling.
    // Results of 2400, 2450 and 2500 give 100 / 2450, about 0.041.
    text += Gauge("velkarin_tsc_spread_ratio",
                  "Highest less lowest of the run's rates, over the median.",
                  (summary.maximum - summary.minimum) / summary.median);
  }
  text += std::string(
              "# HELP velkarin_build_info Version of the velkarin tool that "
              "wrote the file; always 1.\n# TYPE velkarin_build_info gauge\n"
              "velkarin_build_info{version=\"") +
          LabelValue(VELKARIN_VERSION) + "\"} 1\n";
  return text;
}

std::optional<double> PreviousSuccess(std::string_view text, double now) {
  // A line that straddles the limit now ends where the text does, and is refused below like one
  // from a truncated file.
  text = text.substr(0, kRecordReadLimit);
  // The space ties the match to the sample without labels: the help and type lines start with #,
  // and a longer name has another character there.
  const std::string prefix = std::string(kLastSuccess) + " ";
  std::optional<double> found;
  host::ForEachLine(text, [&](std::string_view line) {
    if (!line.starts_with(prefix)) return false;
    line.remove_prefix(prefix.size());
    // The line must end where the file does: a file cut short mid-number
    // has no newline after it.
    double value = 0;
    const auto [end, error] =
        std::from_chars(line.data(), line.data() + line.size(), value);
    // Parsing must use up the line, so a number with anything after it is refused. The last test
    // needs `line` to be a view into `text`: their ends coincide when no newline follows, so
    // 1700000000 cut to 17000 is not taken for a time.
    const bool whole = error == std::errc{} &&
                       end == line.data() + line.size() &&
                       line.data() + line.size() < text.data() + text.size();
    // from_chars reads "inf" and "nan" without an error, so the value is checked apart from the
    // parse.
    if (whole && std::isfinite(value) && value > 0 && value <= now) {
      found = value;
    }
    // True for the sample's line even when its value was refused; `found` alone tells whether
    // there is a time.
    return true;
  });
  return found;
}

}  // namespace tool
