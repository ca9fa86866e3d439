// The measurement driven by scripted counters: exact results, bit for bit,
// and the order in which it touches the platform.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Measurement.h"
#include "ScriptedPlatform.h"
#include "X87.h"

namespace {

constexpr std::uint64_t kTwo52 = std::uint64_t{1} << 52;
constexpr std::uint64_t kTwo62 = std::uint64_t{1} << 62;
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

using host::Script;
using host::ScriptedPlatform;

// Reads past the script mean a wait that did not end where it should have:
// the message says how far past it went.
template <class Platform>
testing::AssertionResult StayedInScript(const Platform& platform) {
  const std::string overrun = platform.Overrun();
  if (overrun.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << overrun;
}

std::uint32_t Bits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

struct Case {
  const char* name;
  std::int64_t frequency;
  std::uint64_t counterStart;  // the reading that sets the stop value
  std::uint64_t counterEnd;    // the poll that ends the wait
  std::uint64_t tscStart;
  std::uint64_t tscStop;
  float expected;  // worked out by hand, each step rounded to float once
};

// Expected values are hexadecimal literals so that no compiler arithmetic
// stands between them and the test.
const Case kCases[] = {
    // 2.4e9 cycles in exactly one second; both readings exact in float.
    {"ExactSecond", 1000000000, 5000, 5000 + 1000000000, 1000000000, 3400000000,
     0x1.2cp+11f},
    // After days of uptime a float reading loses 29 bits; the difference
    // must not (rounding each reading first would give about 2147.48).
    {"LargeCounter", 1000000000, 0, 1000000000, kTwo52, kTwo52 + 2400000000,
     0x1.2cp+11f},
    {"NearTopOfCounter", 1000000000, 0, 1000000777, kTwo62 + 1,
     kTwo62 + 3000000017, 0x1.76ffecp+11f},
    {"EqualReadings", 1000000000, 0, 1000000000, 7000000000, 7000000000, 0.0f},
    {"StopBelowStart", 1000000000, 0, 1000000000, 3400000000, 1000000000,
     -0x1.2cp+11f},
    // The difference is taken modulo 2^64, read as signed.
    {"StraddlesSignBit", 1000000000, 0, 1000000000, kTwo63 - 1200000000,
     kTwo63 + 1200000000, 0x1.2cp+11f},
    {"StraddlesZero", 1000000000, 0, 1000000000, UINT64_MAX - 1199999999,
     1200000000, 0x1.2cp+11f},
    // The last poll overshot by a quarter second: scaled by what passed.
    {"QuarterSecondLate", 1000000000, 0, 1250000000, 0, 3000000000,
     0x1.2cp+11f},
    {"OneTickLate", 1000000000, 0, 1000000001, 0, 2394567891, 0x1.2b522cp+11f},
    // A 10 MHz counter, as under Wine, overshooting by 4321 ticks.
    {"TenMegahertzCounterLate", 10000000, 123, 123 + 10000000 + 4321,
     1000000000000, 1000000000000 + 2400123456, 0x1.2be2c6p+11f},
    // The difference's conversion: exact up to 2^24, then to nearest even.
    {"DifferenceTwo24", 1000000000, 0, 1000000000, 0, 16777216, 0x1.0c6f7ap+4f},
    {"DifferenceTieToEvenDown", 1000000000, 0, 1000000000, 0, 16777217,
     0x1.0c6f7ap+4f},
    {"DifferenceTieToEvenUp", 1000000000, 0, 1000000000, 0, 16777219,
     0x1.0c6f7ep+4f},
};

// Names the case in messages instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class MeasurementCase : public testing::TestWithParam<Case> {};

TEST_P(MeasurementCase, GivesExactResult) {
  const Case& c = GetParam();
  const Script script{
      c.frequency, {c.counterStart, c.counterEnd}, {c.tscStart, c.tscStop}};
  ScriptedPlatform platform(script);
  const float result = velkarin::MeasureClockRate(platform);
  EXPECT_EQ(Bits(result), Bits(c.expected))
      << "got " << result << ", want " << c.expected;
  EXPECT_EQ(platform.Trace(), "FCTCT");
  EXPECT_TRUE(StayedInScript(platform));
}

INSTANTIATE_TEST_SUITE_P(Readings, MeasurementCase, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& readings) {
                           return std::string(readings.param.name);
                         });

#if defined(VELKARIN_TESTS_X87)
TEST(MeasurementPrecision, ResultDoesNotDependOnX87PrecisionControl) {
  const std::uint16_t saved = x87::ControlWord();
  for (const std::uint16_t precision : x87::kPrecisions) {
    x87::SetControlWord(x87::WithPrecision(saved, precision));
    for (const Case& c : kCases) {
      const Script script{
          c.frequency, {c.counterStart, c.counterEnd}, {c.tscStart, c.tscStop}};
      ScriptedPlatform platform(script);
      const float result = velkarin::MeasureClockRate(platform);
      EXPECT_EQ(Bits(result), Bits(c.expected))
          << c.name << " at precision control " << std::hex << precision;
    }
  }
  x87::SetControlWord(saved);
  EXPECT_EQ(x87::ControlWord(), saved);
}
#endif  // VELKARIN_TESTS_X87

TEST(Measurement, NoCounterReturnsPositiveZeroWithoutReadingAnything) {
  const Script script{std::nullopt, {}, {}};
  ScriptedPlatform platform(script);
  const float result = velkarin::MeasureClockRate(platform);
  EXPECT_EQ(Bits(result), 0u);
  EXPECT_EQ(platform.Trace(), "F");
}

TEST(Measurement, WaitEndsOnStopValueNotOneTickBefore) {
  // Stop value is 1000 + 1e9; the read one tick short must not end it.
  const Script script{1000000000,
                      {1000, 1000, 999999999, 1000000999, 1000001000},
                      {0, 2400000000}};
  ScriptedPlatform platform(script);
  const float result = velkarin::MeasureClockRate(platform);
  EXPECT_EQ(platform.Trace(), "FCTCCCCT");
  EXPECT_TRUE(StayedInScript(platform));
  // Ended exactly on the stop value: the scale is exactly one.
  EXPECT_EQ(Bits(result), Bits(0x1.2cp+11f));
}

TEST(Measurement, ReadsCounterAfterFirstTimeStampEvenIfAlreadyPastStop) {
  // The wait's test follows each read, so one read comes after nTscStart
  // even when the counter jumped past the stop value before it.
  const Script script{1000000000, {0, 5000000000}, {0, 2400000000}};
  ScriptedPlatform platform(script);
  velkarin::MeasureClockRate(platform);
  EXPECT_EQ(platform.Trace(), "FCTCT");
}

TEST(Measurement, PollsUntilCounterReachesStop) {
  Script script{1000, {}, {10, 2000010}};
  for (std::uint64_t tick = 0; tick <= 1000; ++tick) {
    script.counter.push_back(tick);
  }
  ScriptedPlatform platform(script);
  const float result = velkarin::MeasureClockRate(platform);
  // One read sets the stop value, then 1000 polls reach it.
  EXPECT_EQ(platform.Trace(), "FCT" + std::string(1000, 'C') + "T");
  EXPECT_TRUE(StayedInScript(platform));
  EXPECT_EQ(Bits(result), Bits(2.0f));
}

TEST(Measurement, FailedCounterReadGivesPositiveZeroOnceTheWaitEnds) {
  struct Failure {
    const char* when;
    std::size_t failingRead;
    const char* trace;
  };
  // Without the failure, each script would give exactly 2400 MHz.
  const Failure failures[] = {
      {"the read that sets the stop value", 0, "FCTCCCCCT"},
      {"the first poll", 1, "FCTCT"},
      {"mid-wait", 3, "FCTCCCT"},
  };
  const Script script{
      1000000000, {0, 1, 2, 3, 4, 1000000000}, {1000000000, 3400000000}};
  for (const Failure& failure : failures) {
    // Reads can fail, as Linux's can: the failing one stores the largest
    // value, as the Linux layer does, and is remembered.
    ScriptedPlatform<host::Reads::CanFail> platform(script,
                                                    failure.failingRead);
    const float result = velkarin::MeasureClockRate(platform);
    EXPECT_EQ(Bits(result), 0u) << failure.when << ": got " << result;
    EXPECT_EQ(platform.Trace(), failure.trace) << failure.when;
  }
}

TEST(Measurement, UnsignedConversionRoundsOnceAboveTwo63) {
  // Ticks of at least 2^63 go through the halving path.
  struct Conversion {
    std::uint64_t value;
    float expected;
  };
  const Conversion conversions[] = {
      {0, 0.0f},
      {16777217, 0x1p+24f},  // tie, to even: down
      {kTwo63, 0x1p+63f},
      {kTwo63 + (std::uint64_t{1} << 39), 0x1p+63f},  // tie, to even: down
      {kTwo63 + (std::uint64_t{3} << 39), 0x1.000004p+63f},  // tie: up
      {kTwo63 + (std::uint64_t{1} << 39) + 1, 0x1.000002p+63f},
      {UINT64_MAX, 0x1p+64f},
  };
  for (const Conversion& c : conversions) {
    EXPECT_EQ(Bits(velkarin::UnsignedToFloat(c.value)), Bits(c.expected))
        << c.value;
  }
}

}  // namespace
