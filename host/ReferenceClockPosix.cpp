#include <time.h>

#include "ReferenceClock.h"

namespace host {

// The raw clock, as the library's Linux layer reads it: not slewed by NTP.
std::uint64_t CounterTicks() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC_RAW, &now) != 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t CounterFrequency() { return 1000000000u; }

}  // namespace host
