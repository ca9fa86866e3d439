// The result at large time-stamp counter values, through the scripted
// platform the measurement's tests use (host/ScriptedPlatform.h): exactly
// one second of a 1 GHz counter, with the TSC starting at 2^32 ... 2^62,
// beside what rounding each reading to float before subtracting would have
// given. A measurement whose wait does not end on the counter's stop value
// throws bench::Failure instead of spinning on.
#ifndef VELKARIN_BENCH_UPTIME_H
#define VELKARIN_BENCH_UPTIME_H

#include <vector>

namespace bench {

inline constexpr double kUptimeTrueMHz = 2445.414;

struct UptimeRow {
  int power;         // the TSC at the start is 2^power
  float resultMHz;   // the measurement's result
  float roundedMHz;  // each reading rounded to float first
};

std::vector<UptimeRow> UptimeRows();

}  // namespace bench

#endif  // VELKARIN_BENCH_UPTIME_H
