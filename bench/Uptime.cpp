#include "Uptime.h"

#include <cstdint>
#include <string>
#include <vector>

#include "Failure.h"
#include "Format.h"
#include "Measurement.h"
#include "ScriptedPlatform.h"

namespace bench {
namespace {

constexpr std::uint64_t kTrueCycles = 2445414000;  // in that one second

// x87 code keeps float intermediates at the precision control's width and
// returns them unrounded; a store through a volatile float rounds each step
// to single precision once, as SSE code does.
float RoundToFloat(float value) {
#if defined(__FLT_EVAL_METHOD__) && __FLT_EVAL_METHOD__ != 0
  volatile float stored = value;
  return stored;
#else
  return value;
#endif
}

float RoundedReadingsFirst(std::uint64_t tscStart, std::uint64_t tscStop) {
  const float start =
      RoundToFloat(static_cast<float>(static_cast<std::int64_t>(tscStart)));
  const float stop =
      RoundToFloat(static_cast<float>(static_cast<std::int64_t>(tscStop)));
  return RoundToFloat(RoundToFloat(stop - start) / 1000000.0f);
}

}  // namespace

std::vector<UptimeRow> UptimeRows() {
  std::vector<UptimeRow> rows;
  for (const int power : {32, 40, 48, 52, 56, 62}) {
    const std::uint64_t start = std::uint64_t{1} << power;
    // Exactly one second of a 1 GHz counter between the kept edges.
    host::PlannedSecond plan;
    plan.tscStart = start;
    plan.cycles = kTrueCycles;
    host::Script script;
    host::Plan(script, plan, velkarin::kEdges);
    host::ScriptedPlatform platform(script);
    const float result = velkarin::MeasureClockRate(platform);
    const std::string overrun = platform.Overrun();
    if (!overrun.empty()) {
      throw Failure(
          Format("the uptime row at 2^%d: %s", power, overrun.c_str()));
    }
    rows.push_back(
        {power, result, RoundedReadingsFirst(start, start + kTrueCycles)});
  }
  return rows;
}

}  // namespace bench
