// The kernel's own calibration of the time-stamp counter, from its log
// (Linux): what the tool reports beside the library's figure and what the
// benchmark compares it with, and where it came from. The parsers take
// text, so that captured logs can be fed to them; the reader fetches that
// text from the running system.
//
//   host::Calibration host::ParseKernelRecords(std::string_view records);
//   host::Calibration host::ParseJournalExport(std::string_view entries);
//   std::string       host::ParseClocksource(std::string_view text);
//   host::Calibration host::KernelCalibration(stop);
#ifndef VELKARIN_HOST_KERNEL_CALIBRATION_H
#define VELKARIN_HOST_KERNEL_CALIBRATION_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// Where a figure came from: the kernel's ring buffer (/dev/kmsg, what
// dmesg reads), the journal's kernel messages, or neither.
enum class Source { kDmesg, kJournal, kNone };

// Why there is no figure. Ordered: of two logs, the later reason here is
// the one told.
enum class Reason {
  kNone,         // there is a figure
  kUnsupported,  // no kernel log to read (Windows)
  kDenied,       // neither log could be read
  kNotFound,     // read, and no "tsc: " line of the kernel's in this boot
  kTimedOut,     // the read took too long (or a signal cut it short)
  kTooLarge,     // the log ran past the bound before an answer
  kOutOfRange,   // a "tsc: " line whose figure is no sane rate
};

// "dmesg", "journal", "none"; "", "unsupported", "denied", "not_found",
// "timed_out", "too_large", "out_of_range": the tokens the metrics and the
// JSON carry.
const char* Token(Source source);
const char* Token(Reason reason);

// A TSC rate the kernel can have logged, in MHz: 1 MHz to 100 GHz.
constexpr double kLowestMHz = 1.0;
constexpr double kHighestMHz = 100000.0;

struct Calibration {
  std::optional<double> mhz;
  // The same decimal read in hertz: the kernel prints kHz steps, so this
  // is an exact whole number, where mhz * 1e6 would carry mhz's rounding.
  std::optional<double> hertz;
  std::string line;  // the kernel's words from "tsc: " on, or why none
  Source source = Source::kNone;
  Reason reason = Reason::kNotFound;
  // /sys/.../clocksource0/current_clocksource, or "unknown"; never "".
  std::string clocksource = "unknown";
};

// A message counts only when the kernel itself logged it (facility 0) and
// its text begins "tsc: Refined TSC clocksource calibration: " or
// "tsc: Detected ", then digits, an optional point and digits, " MHz",
// within kLowestMHz..kHighestMHz. The refined figure, where logged,
// replaces the early one; otherwise the first detected line counts.

// From /dev/kmsg's records ("6,20,44,-;tsc: Detected ...\n", each record
// a line; its continuation lines begin with a space). The source is
// kDmesg when found.
Calibration ParseKernelRecords(std::string_view records);

// From `journalctl -o export` (fields MESSAGE, SYSLOG_FACILITY and
// _TRANSPORT, binary values included): only entries of the kernel's
// transport and facility count. The source is kJournal when found.
Calibration ParseJournalExport(std::string_view entries);

// The clocksource's name as sysfs gives it, with its line end: [a-z0-9_-]
// of 1 to 32 characters, anything else "unknown".
std::string ParseClocksource(std::string_view text);

// The running system's: /dev/kmsg (read directly, no program run), else
// the journal's kernel messages of this boot (/usr/bin/journalctl, run
// without a shell, with LC_ALL=C alone), each read bounded in bytes and
// time and stopped at the first refined figure; and the clocksource.
// `stop`, polled during the reads, cuts them short (a signal the caller
// caught). Never fails: no figure is a Calibration with a reason.
Calibration KernelCalibration(const std::function<bool()>& stop = {});

}  // namespace host

#endif  // VELKARIN_HOST_KERNEL_CALIBRATION_H
