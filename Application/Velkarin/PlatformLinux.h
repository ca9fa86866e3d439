// Linux: the performance counter is CLOCK_MONOTONIC_RAW in nanoseconds.
// The raw clock is the one NTP never slews, so a second of it is a second of
// the hardware clock the kernel counts, as with Windows' counter. The libc
// functions are called by name (not as system calls, not through
// std::chrono) so that hosts and tools can interpose them.
#ifndef VELKARIN_PLATFORM_LINUX_H
#define VELKARIN_PLATFORM_LINUX_H

#include <time.h>
#include <x86intrin.h>

#include <cstdint>

namespace velkarin {

// One object per call, on the caller's stack: it remembers whether a
// counter read failed, so that the measurement can answer +0.0.
class LinuxPlatform {
 public:
  // Nonzero when the raw clock exists; it reads no counter.
  static int QueryPerformanceFrequency(std::int64_t* nFreq) noexcept {
    timespec resolution{};
    if (clock_getres(CLOCK_MONOTONIC_RAW, &resolution) != 0) {
      return 0;
    }
    *nFreq = 1000000000;  // Value is ticks per second: nanoseconds.
    return 1;
  }

  // One clock_gettime per read. A failed read (a sandbox's system-call
  // filter can refuse the clock) stores the largest counter value, so a
  // wait in progress ends at once instead of spinning forever, and is
  // remembered.
  int QueryPerformanceCounter(std::uint64_t* nCtr) noexcept {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &now) != 0) {
      *nCtr = UINT64_MAX;
      readFailed_ = true;
      return 0;
    }
    *nCtr = static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
            static_cast<std::uint64_t>(now.tv_nsec);  // Value is nanoseconds.
    return 1;
  }

  [[nodiscard]] bool CounterReadFailed() const noexcept { return readFailed_; }

  static std::uint64_t RDTSC() noexcept { return __rdtsc(); }

 private:
  bool readFailed_ = false;
};

using Platform = LinuxPlatform;

}  // namespace velkarin

#endif  // VELKARIN_PLATFORM_LINUX_H
