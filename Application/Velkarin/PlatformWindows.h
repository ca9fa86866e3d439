// Windows: the kernel's own performance counter, straight from KERNEL32.
#ifndef VELKARIN_PLATFORM_WINDOWS_H
#define VELKARIN_PLATFORM_WINDOWS_H

#include <windows.h>
#include <x86intrin.h>

#include <cstdint>

namespace velkarin {

struct WindowsPlatform {
  // Zero where the machine has no high-resolution counter.
  static int QueryPerformanceFrequency(std::int64_t* nFreq) noexcept {
    LARGE_INTEGER value{};
    const BOOL ok = ::QueryPerformanceFrequency(&value);
    *nFreq = value.QuadPart;  // Value is ticks per second.
    return ok;
  }

  // Since Windows XP this cannot fail once the frequency query succeeded.
  static int QueryPerformanceCounter(std::uint64_t* nCtr) noexcept {
    LARGE_INTEGER value{};
    const BOOL ok = ::QueryPerformanceCounter(&value);
    *nCtr = static_cast<std::uint64_t>(value.QuadPart);  // Value is ticks.
    return ok;
  }

  static std::uint64_t RDTSC() noexcept { return __rdtsc(); }
};

using Platform = WindowsPlatform;

}  // namespace velkarin

#endif  // VELKARIN_PLATFORM_WINDOWS_H
