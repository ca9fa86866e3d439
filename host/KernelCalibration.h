// The kernel's own calibration of the time-stamp counter, from its log
// (Linux): what the tool reports beside the library's figure and what the
// benchmark compares it with. The parser takes text, so that captured logs
// can be fed to it; the reader fetches that text from the running system.
//
//   host::Calibration host::ParseCalibration(std::string_view log);
//   host::Calibration host::KernelCalibration();
#ifndef VELKARIN_HOST_KERNEL_CALIBRATION_H
#define VELKARIN_HOST_KERNEL_CALIBRATION_H

#include <optional>
#include <string>
#include <string_view>

namespace host {

struct Calibration {
  std::optional<double> mhz;
  // The same decimal read in hertz: the kernel prints kHz steps, so this
  // is an exact whole number, where mhz * 1e6 would carry mhz's rounding.
  std::optional<double> hertz;
  std::string line;  // the kernel's words from "tsc:" on, or why there are none
};

// From kernel log text (dmesg, or journalctl -k): the refined calibration
// where the kernel logged one, since it replaces the early one; otherwise
// the first "tsc: Detected ... MHz" line.
Calibration ParseCalibration(std::string_view log);

// The dmesg text, or the kernel journal's where dmesg is not readable
// (kernel.dmesg_restrict, as Debian sets it, needs CAP_SYSLOG; the journal
// needs the systemd-journal or adm group). Never fails: no figure is a
// Calibration without one, its line saying so.
Calibration KernelCalibration();

}  // namespace host

#endif  // VELKARIN_HOST_KERNEL_CALIBRATION_H
