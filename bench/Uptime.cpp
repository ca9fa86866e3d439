#include "Uptime.h"

#include <cstdint>
#include <vector>

#include "Failure.h"
#include "Format.h"
#include "Measurement.h"
#include "ScriptedPlatform.h"

namespace bench {
namespace {

constexpr std::uint64_t kTrueCycles = 2445414000;  // in that one second
constexpr std::uint64_t kStopValue = 1000000000;   // one second at 1 GHz

// A wait that polls the counter this often without ending on the stop value
// will not end on it at all: the script then ends it, and the row fails.
constexpr std::uint64_t kPollsAtMost = 1000;

// Start at 0, then exactly one second of a 1 GHz counter, which stays
// there for kPollsAtMost polls; past them, the script's end, which ends any
// wait.
host::Script OneSecond(std::uint64_t tscStart) {
  host::Script script{1000000000,
                      std::vector<std::uint64_t>(1 + kPollsAtMost, kStopValue),
                      {tscStart, tscStart + kTrueCycles}};
  script.counter.front() = 0;
  return script;
}

float RoundedReadingsFirst(std::uint64_t tscStart, std::uint64_t tscStop) {
  const float start = velkarin::RoundToFloat(
      static_cast<float>(static_cast<std::int64_t>(tscStart)));
  const float stop = velkarin::RoundToFloat(
      static_cast<float>(static_cast<std::int64_t>(tscStop)));
  return velkarin::RoundToFloat(velkarin::RoundToFloat(stop - start) /
                                1000000.0f);
}

}  // namespace

std::vector<UptimeRow> UptimeRows() {
  std::vector<UptimeRow> rows;
  for (const int power : {32, 40, 48, 52, 56, 62}) {
    const std::uint64_t start = std::uint64_t{1} << power;
    const host::Script script = OneSecond(start);
    host::ScriptedPlatform platform(script);
    const float result = velkarin::MeasureClockRate(platform);
    // The read that sets the stop value, then the one poll that reaches it.
    const std::uint64_t polls = platform.CounterReads() - 1;
    if (polls > 1) {
      throw Failure(
          Format("the uptime row at 2^%d: the wait polled the scripted counter "
                 "%llu times without ending on its stop value %llu",
                 power, static_cast<unsigned long long>(polls),
                 static_cast<unsigned long long>(kStopValue)));
    }
    rows.push_back(
        {power, result, RoundedReadingsFirst(start, start + kTrueCycles)});
  }
  return rows;
}

}  // namespace bench
