#include "Uptime.h"

#include <cstdint>

#include "Measurement.h"

namespace bench {
namespace {

constexpr std::uint64_t kTrueCycles = 2445414000;  // in that one second

struct ScriptedSecond {
  std::uint64_t tscStart;
  std::uint64_t tscStop;
  std::uint64_t counterReads = 0;
  int tscReads = 0;

  static int QueryPerformanceFrequency(std::int64_t* nFreq) {
    *nFreq = 1000000000;
    return 1;
  }
  // Start at 0, then exactly one second of a 1 GHz counter.
  int QueryPerformanceCounter(std::uint64_t* nCtr) {
    *nCtr = counterReads++ == 0 ? 0 : 1000000000;
    return 1;
  }
  std::uint64_t RDTSC() { return tscReads++ == 0 ? tscStart : tscStop; }
};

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
    ScriptedSecond platform{start, start + kTrueCycles};
    rows.push_back({power, velkarin::MeasureClockRate(platform),
                    RoundedReadingsFirst(start, start + kTrueCycles)});
  }
  return rows;
}

}  // namespace bench
