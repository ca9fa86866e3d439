/*
 * Rates the time-stamp counter against the system's counter: one tight pair of readings opens the
 * span, another closes it, and the cycles between them are divided by the seconds between them.
 */
#include "ReferenceClock.h"

#include <x86intrin.h>

#include "System.h"

namespace host {

double CounterSeconds(std::uint64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(CounterFrequency());
}

TscPair TightestPair() {
  TscPair best{};
  best.widthTicks = UINT64_MAX;
  for (int attempt = 0; attempt < kPairTries; ++attempt) {
    const std::uint64_t before = CounterTicks();
    const std::uint64_t tsc = __rdtsc();
    const std::uint64_t after = CounterTicks();
    const std::uint64_t width = after - before;
    // Reads of 100 and 110 give a midpoint of 105 and a width of 10; on a tie the earlier pair
    // stays.
    if (width < best.widthTicks) best = {before + width / 2, tsc, width};
  }
  return best;
}

double MHzBetween(const TscPair& first, const TscPair& last) {
  const auto cycles = static_cast<double>(last.tsc - first.tsc);
  // 3,000,000,000 cycles over 500,000,000 ticks at 1,000,000,000 a second: 0.5 s, so 6000 MHz.
  return cycles / CounterSeconds(last.counterTicks - first.counterTicks) / 1e6;
}

double ReferenceMHz(double seconds) {
  const TscPair first = TightestPair();
  const auto frequency = static_cast<double>(CounterFrequency());
  const auto span = static_cast<std::uint64_t>(seconds * frequency);
  const auto tail = static_cast<std::uint64_t>(kSpinTailSeconds * frequency);
  for (;;) {
    const std::uint64_t passed = CounterTicks() - first.counterTicks;
    if (passed >= span) break;
    // Worked out afresh on each pass, so a sleep that ends early is followed by another; cannot
    // wrap, as `passed` is below `span` here.
    const std::uint64_t left = span - passed;
    if (left > tail) {
      SleepSeconds(static_cast<double>(left - tail) / frequency);
    }
  }
  return MHzBetween(first, TightestPair());
}

}  // namespace host
