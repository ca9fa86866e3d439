// What the machine says about itself, for the report: the frequency in the
// processor's model name, the clock source behind CLOCK_MONOTONIC_RAW, and
// the processors this process may run on (the kernel's own TSC calibration
// is the host kit's, host/KernelCalibration.h). The parser takes text, so
// that captured /proc/cpuinfo can be fed to it; the readers fetch that
// text from the running system.
#ifndef VELKARIN_BENCH_MACHINE_H
#define VELKARIN_BENCH_MACHINE_H

#include <optional>
#include <string>
#include <string_view>

namespace bench {

struct Advertised {
  std::optional<double> mhz;  // from the "@ 3.00GHz" some model names end in
  std::string model;          // the first model name, or why there is none
};

// From the text of /proc/cpuinfo.
Advertised ParseAdvertised(std::string_view cpuinfo);

// /proc/cpuinfo's, read now.
Advertised AdvertisedFrequency();

// "tsc", "hpet", ...; "unknown" where sysfs does not say.
std::string Clocksource();

// The processors in this process's affinity mask, at least 1: what
// `taskset -c 0,1` leaves it, not what the machine has.
unsigned UsableProcessors();

}  // namespace bench

#endif  // VELKARIN_BENCH_MACHINE_H
