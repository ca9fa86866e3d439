// The reference the library's figure is compared with: the same two clocks
// (the time-stamp counter and the operating system's high-resolution
// counter), read here in double precision over a span of the caller's
// choosing. It shares no code with the measurement, so a fault in one does
// not hide in the other. It is agreement with the system's counter, not
// accuracy against an outside standard: with Linux's tsc clocksource,
// CLOCK_MONOTONIC_RAW is itself derived from the time-stamp counter.
//
//   std::uint64_t host::CounterTicks();      // the system's counter, now
//   std::uint64_t host::CounterFrequency();  // its ticks per second
//   double        host::CounterSeconds(std::uint64_t ticks);
//   host::TscPair host::TightestPair();
//   double        host::MHzBetween(const TscPair& first, const TscPair& last);
//   double        host::ReferenceMHz(double seconds);
#ifndef VELKARIN_HOST_REFERENCE_CLOCK_H
#define VELKARIN_HOST_REFERENCE_CLOCK_H

#include <cstdint>

namespace host {

// The counter the library divides by: CLOCK_MONOTONIC_RAW in nanoseconds on
// Linux, QueryPerformanceCounter on Windows. A failed read is 0.
std::uint64_t CounterTicks();
std::uint64_t CounterFrequency();
double CounterSeconds(std::uint64_t ticks);

// One time-stamp reading between two counter reads.
struct TscPair {
  std::uint64_t counterTicks = 0;  // midway between the two counter reads
  std::uint64_t tsc = 0;           // the time-stamp counter, between them
  std::uint64_t widthTicks = 0;    // the second counter read less the first
};

// Of this many pairs, the one whose counter reads lie closest together:
// a pair that was interrupted or descheduled is wide, so it loses.
inline constexpr int kPairTries = 1000;
TscPair TightestPair();

// Time-stamp cycles per microsecond of the counter, from one pair to a
// later one.
double MHzBetween(const TscPair& first, const TscPair& last);

// The reference rate over `seconds`, from the tightest pair at each end.
// Sleeps for most of the span, so that it takes no processor away from
// calls measured meanwhile, and reads the counter for the last
// kSpinTailSeconds, since a sleep may overrun by a scheduler tick.
inline constexpr double kSpinTailSeconds = 0.02;
double ReferenceMHz(double seconds);

}  // namespace host

#endif  // VELKARIN_HOST_REFERENCE_CLOCK_H
