// What the machine says about itself, for the report: the kernel's own TSC
// calibration, the frequency in the processor's model name, the clock
// source behind CLOCK_MONOTONIC_RAW, and the processors this process may
// run on. The parsers take text, so that captured logs can be fed to them;
// the readers fetch that text from the running system.
#ifndef VELKARIN_BENCH_MACHINE_H
#define VELKARIN_BENCH_MACHINE_H

#include <optional>
#include <string>
#include <string_view>

namespace bench {

struct Calibration {
  std::optional<double> mhz;
  std::string line;  // the kernel's words from "tsc:" on, or why there are none
};

// From kernel log text (dmesg, or journalctl -k): the refined calibration
// where the kernel logged one, since it replaces the early one; otherwise
// the first "tsc: Detected ... MHz" line.
Calibration ParseCalibration(std::string_view log);

struct Advertised {
  std::optional<double> mhz;  // from the "@ 3.00GHz" some model names end in
  std::string model;          // the first model name, or why there is none
};

// From the text of /proc/cpuinfo.
Advertised ParseAdvertised(std::string_view cpuinfo);

// The dmesg text, or the kernel journal's where dmesg is not readable.
Calibration KernelCalibration();
Advertised AdvertisedFrequency();

// "tsc", "hpet", ...; "unknown" where sysfs does not say.
std::string Clocksource();

// The processors in this process's affinity mask, at least 1: what
// `taskset -c 0,1` leaves it, not what the machine has.
unsigned UsableProcessors();

}  // namespace bench

#endif  // VELKARIN_BENCH_MACHINE_H
