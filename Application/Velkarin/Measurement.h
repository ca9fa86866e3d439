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
//
// After the frequency query the measurement reads strictly alternately: one
// time-stamp read, then a counter read and a time-stamp read, again and
// again. Every counter read thus lies between two time-stamp reads, and the
// moment the counter ticked over to a new value lies between the time-stamp
// read before the previous counter read and the one after this read: an
// edge, pinned to the cycle within that bracket.
#ifndef VELKARIN_MEASUREMENT_H
#define VELKARIN_MEASUREMENT_H

#include <bit>
#include <cstdint>

namespace velkarin {

// Edges kept at each end of the second; the narrowest of them is the one
// used. Eight clean edges make the narrowest within a few cycles of the
// best a layer can do (docs/benchmark.md has the measurements).
inline constexpr int kEdges = 8;
// A bracket wider than this many cycles had something between its reads (an
// interrupt, a hypervisor exit, a preemption) and does not count towards the
// eight. Clean brackets measured 170-860 cycles (the Linux layer and Wine's
// QueryPerformanceCounter, idle to oversubscribed); interrupts start near
// 4096.
inline constexpr std::uint64_t kCleanWidth = 2048;
// Counter reads at each end after its first edge, however many were wide:
// a few microseconds, so that a busy machine cannot stretch a call.
inline constexpr int kReadsAtMost = 64;

namespace detail {

// The counter's value at an edge, and the time-stamp reads around it.
struct Edge {
  std::uint64_t counter = 0;
  std::uint64_t before = 0;  // before the read that still saw the old value
  std::uint64_t after = 0;   // after the read that saw `counter`
  [[nodiscard]] std::uint64_t Width() const noexcept { return after - before; }
};

// The alternating reads, with the last two time-stamp readings kept.
template <class Platform>
class Readings {
 public:
  explicit Readings(Platform& platform) noexcept
      : platform_(platform), last_(platform.RDTSC()) {}

  // One counter read and the time-stamp read after it. False when the
  // counter could not be read: the call then answers +0.0.
  bool Next() noexcept {
    std::uint64_t counter = 0;
    platform_.QueryPerformanceCounter(&counter);
    if constexpr (requires { platform_.CounterReadFailed(); }) {
      if (platform_.CounterReadFailed()) return false;
    }
    const std::uint64_t after = platform_.RDTSC();
    ticked_ = read_ && counter != edge_.counter;
    read_ = true;
    edge_ = {counter, beforeLast_, after};
    beforeLast_ = last_;
    last_ = after;
    return true;
  }

  // Whether the last read saw a value the read before it did not.
  [[nodiscard]] bool Ticked() const noexcept { return ticked_; }
  [[nodiscard]] const Edge& Last() const noexcept { return edge_; }

 private:
  Platform& platform_;
  std::uint64_t last_;            // after the last counter read
  std::uint64_t beforeLast_ = 0;  // before it
  Edge edge_;
  bool read_ = false;
  bool ticked_ = false;
};

// From an edge just read, the narrowest of the edges that follow, until
// kEdges of them were clean or kReadsAtMost reads were spent. Ties keep
// the earlier edge. False when a counter read failed.
template <class Platform>
bool Narrowest(Readings<Platform>& readings, Edge& narrowest) noexcept {
  narrowest = readings.Last();
  int clean = narrowest.Width() <= kCleanWidth ? 1 : 0;
  for (int read = 0; read < kReadsAtMost && clean < kEdges; ++read) {
    if (!readings.Next()) return false;
    if (!readings.Ticked()) continue;
    const Edge& edge = readings.Last();
    if (edge.Width() <= kCleanWidth) ++clean;
    if (edge.Width() < narrowest.Width()) narrowest = edge;
  }
  return true;
}

// Unsigned 128-bit arithmetic from 64-bit halves: 32-bit x86 has no wider
// integer type, and this needs no division and no library helper.
struct U128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;
};

constexpr U128 Multiply(std::uint64_t a, std::uint64_t b) noexcept {
  constexpr std::uint64_t kLow = 0xffffffffu;
  const std::uint64_t ll = (a & kLow) * (b & kLow);
  const std::uint64_t lh = (a & kLow) * (b >> 32);
  const std::uint64_t hl = (a >> 32) * (b & kLow);
  const std::uint64_t hh = (a >> 32) * (b >> 32);
  const std::uint64_t middle = (ll >> 32) + (lh & kLow) + (hl & kLow);
  return {hh + (lh >> 32) + (hl >> 32) + (middle >> 32),
          (middle << 32) | (ll & kLow)};
}

constexpr int BitLength(const U128& x) noexcept {
  return x.hi != 0 ? 128 - std::countl_zero(x.hi) : 64 - std::countl_zero(x.lo);
}

// x << n for n in [0, 127]; the bits shifted out are zero wherever used.
constexpr U128 ShiftLeft(const U128& x, int n) noexcept {
  if (n == 0) return x;
  if (n >= 64) return {x.lo << (n - 64), 0};
  return {(x.hi << n) | (x.lo >> (64 - n)), x.lo << n};
}

constexpr bool Less(const U128& a, const U128& b) noexcept {
  return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
}

constexpr U128 Subtract(const U128& a, const U128& b) noexcept {
  return {a.hi - b.hi - (a.lo < b.lo ? 1u : 0u), a.lo - b.lo};
}

// The float nearest n / d (both nonzero), ties to even, as its bits. A
// quotient of 26 bits, the rest's sign a sticky bit, rounds exactly once.
constexpr std::uint32_t NearestFloatBits(U128 n, U128 d) noexcept {
  // Align so that d <= n < 2d; n / d is then (n' / d') * 2^exponent.
  int exponent = BitLength(n) - BitLength(d);
  if (exponent >= 0) {
    d = ShiftLeft(d, exponent);
  } else {
    n = ShiftLeft(n, -exponent);
  }
  if (Less(n, d)) {
    n = ShiftLeft(n, 1);
    --exponent;
  }
  std::uint32_t quotient = 1;
  U128 rest = Subtract(n, d);
  for (int bit = 1; bit < 26; ++bit) {
    rest = ShiftLeft(rest, 1);
    quotient <<= 1;
    if (!Less(rest, d)) {
      rest = Subtract(rest, d);
      quotient |= 1;
    }
  }
  const bool sticky = rest.hi != 0 || rest.lo != 0;
  std::uint32_t significand = quotient >> 2;
  const bool half = (quotient & 2) != 0;
  const bool aboveHalf = (quotient & 1) != 0 || sticky;
  if (half && (aboveHalf || (significand & 1) != 0)) ++significand;
  if (significand == (std::uint32_t{1} << 24)) {
    significand >>= 1;
    ++exponent;
  }
  // The quotients met here lie between 2^-86 and 2^44: always normal.
  return (static_cast<std::uint32_t>(exponent + 127) << 23) |
         (significand & 0x7fffffu);
}

// The float nearest (twiceCycles / 2) * nFreq / (ticks * 10^6), where
// twiceCycles is firstSum + secondSum, each a 64-bit difference read as
// signed (so the sum takes 65 bits). nFreq > 0, ticks > 0.
constexpr float RateMHz(std::int64_t firstSum, std::int64_t secondSum,
                        std::int64_t nFreq, std::uint64_t ticks) noexcept {
  // The sum in two's complement over 128 bits, then its magnitude.
  const U128 first{firstSum < 0 ? ~std::uint64_t{0} : 0,
                   static_cast<std::uint64_t>(firstSum)};
  const U128 second{secondSum < 0 ? ~std::uint64_t{0} : 0,
                    static_cast<std::uint64_t>(secondSum)};
  const std::uint64_t lo = first.lo + second.lo;
  U128 sum{first.hi + second.hi + (lo < first.lo ? 1u : 0u), lo};
  const bool negative = (sum.hi >> 63) != 0;
  if (negative) sum = Subtract(U128{}, sum);
  if (sum.hi == 0 && sum.lo == 0) return 0.0f;
  // |sum| <= 2^64, so its high half is 0 or 1.
  const auto frequency = static_cast<std::uint64_t>(nFreq);
  U128 numerator = Multiply(sum.lo, frequency);
  numerator.hi += sum.hi * frequency;
  const U128 denominator = Multiply(ticks, 2000000);
  const std::uint32_t sign = negative ? 0x80000000u : 0u;
  return std::bit_cast<float>(sign | NearestFloatBits(numerator, denominator));
}

}  // namespace detail

template <class Platform>
float MeasureClockRate(Platform& platform) noexcept {
  std::int64_t nFreq = 0;  // counter ticks per second
  if (platform.QueryPerformanceFrequency(&nFreq) == 0 || nFreq <= 0) {
    return 0.0f;  // no high-resolution counter
  }

  // No fence or serialising read around any RDTSC: the brackets measure
  // what reordering there is, and a fence would widen every one of them.
  // Spin without pause or yield throughout: a sleeping thread wakes late.
  detail::Readings readings(platform);
  // A counter read that fails makes the call +0.0, the interface's one
  // failure result, not a figure made from a stand-in reading. Platforms
  // whose reads cannot fail compile that check to nothing.
  if (!readings.Next()) return 0.0f;
  // The second starts on an edge of the counter: at a coarse counter's
  // 100 ns or 280 ns tick, a value read at any moment may be a tick stale.
  do {
    if (!readings.Next()) return 0.0f;
  } while (!readings.Ticked());
  detail::Edge start;
  if (!detail::Narrowest(readings, start)) return 0.0f;

  // Until one second's worth of ticks has passed since the start's edge.
  // Read as signed, the difference crosses 2^64 like any other, and a
  // counter that stepped back keeps the wait going.
  do {
    if (!readings.Next()) return 0.0f;
  } while (static_cast<std::int64_t>(readings.Last().counter - start.counter) <
           nFreq);
  detail::Edge stop;
  if (!detail::Narrowest(readings, stop)) return 0.0f;

  // Cycles between the midpoints of the two brackets, as the sum of two
  // 64-bit differences each taken modulo 2^64 and read as signed: twice the
  // cycles, so that no half cycle is lost. Ticks that actually passed: a
  // thread descheduled near the end overshoots the second, and is scaled.
  return detail::RateMHz(static_cast<std::int64_t>(stop.before - start.before),
                         static_cast<std::int64_t>(stop.after - start.after),
                         nFreq, stop.counter - start.counter);
}

}  // namespace velkarin

#endif  // VELKARIN_MEASUREMENT_H
