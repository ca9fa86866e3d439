#include <windows.h>

#include "ReferenceClock.h"

namespace host {

std::uint64_t CounterTicks() {
  LARGE_INTEGER now;
  if (QueryPerformanceCounter(&now) == 0) return 0;
  return static_cast<std::uint64_t>(now.QuadPart);
}

// Fixed at boot; real Windows and Wine report different values.
std::uint64_t CounterFrequency() {
  LARGE_INTEGER frequency;
  if (QueryPerformanceFrequency(&frequency) == 0) return 0;
  return static_cast<std::uint64_t>(frequency.QuadPart);
}

}  // namespace host
