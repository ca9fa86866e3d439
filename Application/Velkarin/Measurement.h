// The clock-rate measurement, written once for every platform.
//
// It is a template over the platform so that tests can drive it with scripted
// counters; the library instantiates it once, with the real platform, whose
// operations inline to plain counter reads and a plain RDTSC. The platform
// type offers:
//   int QueryPerformanceFrequency(std::int64_t* nFreq)  // 0: no counter
//   int QueryPerformanceCounter(std::uint64_t* nCtr)    // result ignored
//   std::uint64_t RDTSC()
// and, where a counter read can fail after the frequency query succeeded:
//   bool CounterReadFailed() const  // since the platform object was made
#ifndef VELKARIN_MEASUREMENT_H
#define VELKARIN_MEASUREMENT_H

#include <cstdint>

namespace velkarin {

// x87 code keeps float intermediates at the precision control's width (53 or
// 64 bits, whatever the caller left set) and returns them in ST(0) unrounded.
// Storing through a volatile float rounds to single precision exactly once,
// so every step gives the same float as SSE code does. Elsewhere this is a
// no-op.
inline float RoundToFloat(float value) noexcept {
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
  volatile float stored = value;
  return stored;
#else
  return value;
#endif
}

// Unsigned 64-bit to float with one rounding, using only the signed
// conversion: a 32-bit x87 build would otherwise add 2^64 at the caller's
// precision and round twice. Halving with the lost bit kept as a sticky bit
// preserves round-to-nearest-even, and doubling back is exact.
inline float UnsignedToFloat(std::uint64_t value) noexcept {
  if (static_cast<std::int64_t>(value) >= 0) {
    return RoundToFloat(static_cast<float>(static_cast<std::int64_t>(value)));
  }
  const auto halved = static_cast<std::int64_t>((value >> 1) | (value & 1));
  return RoundToFloat(RoundToFloat(static_cast<float>(halved)) * 2.0f);
}

template <class Platform>
float MeasureClockRate(Platform& platform) noexcept {
  std::int64_t nFreq = 0;      // counter ticks per second
  std::uint64_t nCtr = 0;      // counter value at each poll
  std::uint64_t nCtrStop = 0;  // counter value that ends the wait
  std::int64_t nTscStart = 0;  // time-stamp counter as the wait begins
  std::int64_t nTscStop = 0;   // time-stamp counter once it has ended

  if (platform.QueryPerformanceFrequency(&nFreq) == 0) {
    return 0.0f;  // no high-resolution counter
  }
  platform.QueryPerformanceCounter(&nCtrStop);
  const std::uint64_t nCtrStart = nCtrStop;
  nCtrStop += static_cast<std::uint64_t>(nFreq);

  // No fence or serialising read around either RDTSC: a few cycles of
  // reordering are nothing against a second, and a fence would add its own
  // cost to every reading.
  nTscStart = static_cast<std::int64_t>(platform.RDTSC());
  // Spin without pause or yield: a sleeping thread wakes late, and the
  // overshoot would land between the last poll and the stop reading.
  do {
    platform.QueryPerformanceCounter(&nCtr);
  } while (nCtr < nCtrStop);
  nTscStop = static_cast<std::int64_t>(platform.RDTSC());

  // A second timed by a counter that failed to read is no measurement: the
  // answer is +0.0, the interface's one failure result, not a figure made
  // from a stand-in reading. Platforms whose reads cannot fail have no such
  // query, and for them this compiles to nothing.
  if constexpr (requires { platform.CounterReadFailed(); }) {
    if (platform.CounterReadFailed()) {
      return 0.0f;
    }
  }

  // Cycles as the 64-bit difference, taken modulo 2^64 and read as signed:
  // rounding each reading to float first would lose whole MHz once the
  // counter is large, i.e. after a few hours of uptime.
  const auto nCycles =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(nTscStop) -
                                static_cast<std::uint64_t>(nTscStart));
  // Ticks that actually passed: the last poll may overshoot the stop value
  // by a whole scheduler slice if the thread was descheduled near the end.
  const std::uint64_t nTicks = nCtr - nCtrStart;

  const float cycles = RoundToFloat(static_cast<float>(nCycles));
  const float megaCycles = RoundToFloat(cycles / 1000000.0f);
  const float ticksPerSecond = RoundToFloat(static_cast<float>(nFreq));
  const float ticks = UnsignedToFloat(nTicks);
  const float scale = RoundToFloat(ticksPerSecond / ticks);  // 1 s / elapsed
  return RoundToFloat(megaCycles * scale);
}

}  // namespace velkarin

#endif  // VELKARIN_MEASUREMENT_H
