#include "Uptime.h"

#include <cstdint>

#include "Failure.h"
#include "Format.h"
#include "Measurement.h"

namespace bench {
namespace {

constexpr std::uint64_t kTrueCycles = 2445414000;  // in that one second
constexpr std::uint64_t kStopValue = 1000000000;   // one second at 1 GHz

// A wait that polls the counter this often without ending on the stop value
// will not end on it at all: the script then ends it, and the row fails.
constexpr std::uint64_t kPollsAtMost = 1000;

struct ScriptedSecond {
  std::uint64_t tscStart;
  std::uint64_t tscStop;
  std::uint64_t counterReads = 0;
  int tscReads = 0;

  static int QueryPerformanceFrequency(std::int64_t* nFreq) {
    *nFreq = 1000000000;
    return 1;
  }
  // Start at 0, then exactly one second of a 1 GHz counter, which stays
  // there; past the last poll allowed, the largest value, which ends any
  // wait.
  int QueryPerformanceCounter(std::uint64_t* nCtr) {
    const std::uint64_t read = counterReads++;
    *nCtr = read == 0 ? 0 : read <= kPollsAtMost ? kStopValue : UINT64_MAX;
    return 1;
  }
  // The read that sets the stop value, then the one poll that reaches it.
  [[nodiscard]] std::uint64_t Polls() const { return counterReads - 1; }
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
    const float result = velkarin::MeasureClockRate(platform);
    if (platform.Polls() > 1) {
      throw Failure(
          Format("the uptime row at 2^%d: the wait polled the scripted counter "
                 "%llu times without ending on its stop value %llu",
                 power, static_cast<unsigned long long>(platform.Polls()),
                 static_cast<unsigned long long>(kStopValue)));
    }
    rows.push_back(
        {power, result, RoundedReadingsFirst(start, start + kTrueCycles)});
  }
  return rows;
}

}  // namespace bench
