// The measurement driven by scripted counters: exact results, bit for bit,
// the order in which it touches the platform, and the pairing of each end of
// the second with its counter under preemption.
#include <gtest/gtest.h>

#include <cmath>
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

using host::PlannedSecond;
using host::Script;
using host::ScriptedPlatform;

// Reads past the script mean a measurement that did not stop where it
// should have: the message says how far past it went.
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

// The trace of a measurement that reads `counterReads` times.
std::string Alternating(std::size_t counterReads) {
  std::string trace = "FT";
  for (std::size_t read = 0; read < counterReads; ++read) trace += "CT";
  return trace;
}

// A planned second (host::Plan) read by the measurement: the result, once
// under each x87 precision control where the build computes on x87.
struct Outcome {
  std::uint32_t bits = 0;
  std::string trace;
  std::string overrun;
};

Outcome Measure(const PlannedSecond& plan) {
  Script script;
  host::Plan(script, plan, velkarin::kEdges);
  ScriptedPlatform platform(script);
  const float result = velkarin::MeasureClockRate(platform);
  return {Bits(result), platform.Trace(), platform.Overrun()};
}

// Each precision control the caller may have left set: the result must not
// depend on it (only 32-bit x86 builds compute on the x87 unit).
template <class Check>
void UnderEachPrecision(const Check& check) {
#if defined(VELKARIN_TESTS_X87)
  const std::uint16_t saved = x87::ControlWord();
  for (const std::uint16_t precision : x87::kPrecisions) {
    x87::SetControlWord(x87::WithPrecision(saved, precision));
    SCOPED_TRACE(testing::Message()
                 << "x87 precision control 0x" << std::hex << precision);
    check();
  }
  x87::SetControlWord(saved);
  EXPECT_EQ(x87::ControlWord(), saved);
#else
  check();
#endif
}

// ---- Exact results: rates, counter frequencies, starts ----

struct RateCase {
  std::uint64_t rate;         // cycles a second
  std::int64_t frequency;     // counter ticks a second
  std::uint64_t ticks;        // between the kept edges
  std::uint64_t twiceCycles;  // between the brackets' midpoints, doubled
  float expected;
};

// Made by a Python script with fractions.Fraction: twiceCycles is
// floor(2 * rate * ticks / frequency) (on time, one tick late, a quarter
// second late), and expected the float nearest the exact rational
// (twiceCycles / 2) * frequency / (ticks * 10^6), ties to even, written as a
// hexadecimal literal so that no compiler arithmetic stands between it and
// the test.
const RateCase kRateCases[] = {
    {16777217, 1000000000, 1000000000, 33554434, 0x1.0c6f7cp+4f},
    {16777217, 1000000000, 1000000001, 33554434, 0x1.0c6f7cp+4f},
    {16777217, 1000000000, 1250000000, 41943042, 0x1.0c6f7ap+4f},
    {16777217, 10000000, 10000000, 33554434, 0x1.0c6f7cp+4f},
    {16777217, 10000000, 10000001, 33554437, 0x1.0c6f7ap+4f},
    {16777217, 10000000, 12500000, 41943042, 0x1.0c6f7ap+4f},
    {16777217, 14318180, 14318180, 33554434, 0x1.0c6f7cp+4f},
    {16777217, 14318180, 14318181, 33554436, 0x1.0c6f7ap+4f},
    {16777217, 14318180, 17897725, 41943042, 0x1.0c6f7ap+4f},
    {16777217, 3579545, 3579545, 33554434, 0x1.0c6f7cp+4f},
    {16777217, 3579545, 3579546, 33554443, 0x1.0c6f7ap+4f},
    {16777217, 3579545, 4474431, 41943040, 0x1.0c6f7cp+4f},
    {2400000000, 1000000000, 1000000000, 4800000000, 0x1.2cp+11f},
    {2400000000, 1000000000, 1000000001, 4800000004, 0x1.2cp+11f},
    {2400000000, 1000000000, 1250000000, 6000000000, 0x1.2cp+11f},
    {2400000000, 10000000, 10000000, 4800000000, 0x1.2cp+11f},
    {2400000000, 10000000, 10000001, 4800000480, 0x1.2cp+11f},
    {2400000000, 10000000, 12500000, 6000000000, 0x1.2cp+11f},
    {2400000000, 14318180, 14318180, 4800000000, 0x1.2cp+11f},
    {2400000000, 14318180, 14318181, 4800000335, 0x1.2cp+11f},
    {2400000000, 14318180, 17897725, 6000000000, 0x1.2cp+11f},
    {2400000000, 3579545, 3579545, 4800000000, 0x1.2cp+11f},
    {2400000000, 3579545, 3579546, 4800001340, 0x1.2cp+11f},
    {2400000000, 3579545, 4474431, 5999999664, 0x1.2cp+11f},
    {2445414017, 1000000000, 1000000000, 4890828034, 0x1.31ad4p+11f},
    {2445414017, 1000000000, 1000000001, 4890828038, 0x1.31ad4p+11f},
    {2445414017, 1000000000, 1250000000, 6113535042, 0x1.31ad4p+11f},
    {2445414017, 10000000, 10000000, 4890828034, 0x1.31ad4p+11f},
    {2445414017, 10000000, 10000001, 4890828523, 0x1.31ad4p+11f},
    {2445414017, 10000000, 12500000, 6113535042, 0x1.31ad4p+11f},
    {2445414017, 14318180, 14318180, 4890828034, 0x1.31ad4p+11f},
    {2445414017, 14318180, 14318181, 4890828375, 0x1.31ad4p+11f},
    {2445414017, 14318180, 17897725, 6113535042, 0x1.31ad4p+11f},
    {2445414017, 3579545, 3579545, 4890828034, 0x1.31ad4p+11f},
    {2445414017, 3579545, 3579546, 4890829400, 0x1.31ad4p+11f},
    {2445414017, 3579545, 4474431, 6113534700, 0x1.31ad4p+11f},
    {5900000000, 1000000000, 1000000000, 11800000000, 0x1.70cp+12f},
    {5900000000, 1000000000, 1000000001, 11800000011, 0x1.70cp+12f},
    {5900000000, 1000000000, 1250000000, 14750000000, 0x1.70cp+12f},
    {5900000000, 10000000, 10000000, 11800000000, 0x1.70cp+12f},
    {5900000000, 10000000, 10000001, 11800001180, 0x1.70cp+12f},
    {5900000000, 10000000, 12500000, 14750000000, 0x1.70cp+12f},
    {5900000000, 14318180, 14318180, 11800000000, 0x1.70cp+12f},
    {5900000000, 14318180, 14318181, 11800000824, 0x1.70cp+12f},
    {5900000000, 14318180, 17897725, 14750000000, 0x1.70cp+12f},
    {5900000000, 3579545, 3579545, 11800000000, 0x1.70cp+12f},
    {5900000000, 3579545, 3579546, 11800003296, 0x1.70cp+12f},
    {5900000000, 3579545, 4474431, 14749999175, 0x1.70cp+12f},
};

// Counter and time-stamp starts: 0, 2^52, 2^62, and a second that crosses
// 2^63 and one that crosses 2^64 (the counter's and the TSC's alike).
std::uint64_t CounterStart(int which, std::uint64_t ticks) {
  const std::uint64_t starts[] = {0, kTwo52, kTwo62, kTwo63 - ticks / 2,
                                  0 - ticks / 2};
  return starts[which];
}

TEST(MeasurementExact, EveryRateFrequencyAndStart) {
  UnderEachPrecision([] {
    for (const RateCase& c : kRateCases) {
      for (int start = 0; start < 5; ++start) {
        PlannedSecond plan;
        plan.frequency = c.frequency;
        plan.ticks = c.ticks;
        plan.counterStart = CounterStart(start, c.ticks);
        plan.tscStart = CounterStart(start, c.twiceCycles / 2);
        plan.cycles = c.twiceCycles / 2;
        plan.oddHalf = c.twiceCycles % 2;
        const Outcome got = Measure(plan);
        EXPECT_EQ(got.bits, Bits(c.expected))
            << c.rate << " Hz over a " << c.frequency << " Hz counter, "
            << c.ticks << " ticks, start " << start;
        EXPECT_EQ(got.trace, Alternating(2 * velkarin::kEdges + 3));
        EXPECT_EQ(got.overrun, "");
      }
    }
  });
}

// ---- Exact results: ties ----

struct TieCase {
  const char* name;
  std::uint64_t twiceCycles;
  std::int64_t frequency;
  std::uint64_t ticks;
  float expected;
};

// Made by the same Python script, which also checked that each of the first
// of three lies exactly midway between two floats and the other two do not.
const TieCase kTieCases[] = {
    {"(2^24 + 1) / 2^24 to even: down", 33554434, 1000000, 16777216, 0x1p+0f},
    {"(2^24 + 1) / 2^24 to even: down, half a cycle below", 33554433, 1000000,
     16777216, 0x1p+0f},
    {"(2^24 + 1) / 2^24 to even: down, half a cycle above", 33554435, 1000000,
     16777216, 0x1.000002p+0f},
    {"(2^24 + 3) / 2^24 to even: up", 33554438, 1000000, 16777216,
     0x1.000004p+0f},
    {"(2^24 + 3) / 2^24 to even: up, half a cycle below", 33554437, 1000000,
     16777216, 0x1.000002p+0f},
    {"(2^24 + 3) / 2^24 to even: up, half a cycle above", 33554439, 1000000,
     16777216, 0x1.000004p+0f},
    {"a half cycle, to even: down", 262144015625, 1000000, 1000000, 0x1p+17f},
    {"a half cycle, to even: down, half a cycle below", 262144015624, 1000000,
     1000000, 0x1p+17f},
    {"a half cycle, to even: down, half a cycle above", 262144015626, 1000000,
     1000000, 0x1.000002p+17f},
    {"a half cycle, to even: up", 262144046875, 1000000, 1000000,
     0x1.000004p+17f},
    {"a half cycle, to even: up, half a cycle below", 262144046874, 1000000,
     1000000, 0x1.000002p+17f},
    {"a half cycle, to even: up, half a cycle above", 262144046876, 1000000,
     1000000, 0x1.000004p+17f},
    {"2400 + 2^-13 to even: down", 4915200250, 1000000000, 1024000000,
     0x1.2cp+11f},
    {"2400 + 2^-13 to even: down, half a cycle below", 4915200249, 1000000000,
     1024000000, 0x1.2cp+11f},
    {"2400 + 2^-13 to even: down, half a cycle above", 4915200251, 1000000000,
     1024000000, 0x1.2c0002p+11f},
    {"2400 + 3 * 2^-13 to even: up", 4915200750, 1000000000, 1024000000,
     0x1.2c0004p+11f},
    {"2400 + 3 * 2^-13 to even: up, half a cycle below", 4915200749, 1000000000,
     1024000000, 0x1.2c0002p+11f},
    {"2400 + 3 * 2^-13 to even: up, half a cycle above", 4915200751, 1000000000,
     1024000000, 0x1.2c0004p+11f},
};

TEST(MeasurementExact, TiesRoundToEven) {
  UnderEachPrecision([] {
    for (const TieCase& c : kTieCases) {
      PlannedSecond plan;
      plan.frequency = c.frequency;
      plan.ticks = c.ticks;
      plan.tscStart = 123456789;
      plan.cycles = c.twiceCycles / 2;
      plan.oddHalf = c.twiceCycles % 2;
      EXPECT_EQ(Measure(plan).bits, Bits(c.expected)) << c.name;
    }
  });
}

// ---- Exact results: time-stamp differences that wrap or run backwards ----

struct WrapCase {
  const char* name;
  std::uint64_t tscStart;
  std::uint64_t cycles;  // modulo 2^64, read as signed
  float expected;
};

// Made by the same Python script: one second of a 1 GHz counter, and the
// cycles taken modulo 2^64 and read as signed.
const WrapCase kWrapCases[] = {
    {"EqualReadings", 7000000000u, 0u, 0.0f},
    {"StopBelowStart", 3400000000u, 18446744071309551616u, -0x1.2cp+11f},
    {"StraddlesSignBit", 9223372035654775808u, 2400000000u, 0x1.2cp+11f},
    {"StraddlesZero", 18446744072509551616u, 2400000000u, 0x1.2cp+11f},
    {"FarBackwards", 0u, 9223372036854775808u, -0x1.0c6f7ap+43f},
};

TEST(MeasurementExact, DifferencesWrapModuloTwo64AndReadAsSigned) {
  UnderEachPrecision([] {
    for (const WrapCase& c : kWrapCases) {
      PlannedSecond plan;
      plan.tscStart = c.tscStart;
      plan.cycles = c.cycles;
      EXPECT_EQ(Measure(plan).bits, Bits(c.expected)) << c.name;
    }
  });
}

// ---- Clocks modelled in time: pairing and preemption ----

// A thread that reads the counter and the TSC alternately, one read every
// 10 ns, on a machine whose TSC runs at `rate` and whose counter at
// `frequency`. The wait in the middle of the second is left out: after
// kStartReads reads the model jumps to a microsecond before the second's
// end. `preemptAt` (an index into the reads, T and C alike, the first T
// being 0) loses a quarter of a second before that read and everything
// after it.
struct Model {
  std::uint64_t rate;
  std::int64_t frequency;
  std::uint64_t counterStart = 0;
  std::uint64_t tscStart = 0;
  std::optional<std::size_t> preemptAt;
};

constexpr std::uint64_t kReadNs = 10;
constexpr std::size_t kStartReads = 400;  // T and C alike
constexpr std::size_t kEndReads = 1000;
constexpr std::uint64_t kPreemptionNs = 250000000;

std::uint64_t Scaled(std::uint64_t perSecond, std::uint64_t ns) {
  // perSecond * ns / 10^9 without overflow: whole seconds, then the rest.
  const std::uint64_t seconds = ns / 1000000000;
  const std::uint64_t rest = ns % 1000000000;
  return perSecond * seconds + perSecond * rest / 1000000000;
}

Script Modelled(const Model& model) {
  Script script;
  script.frequency = model.frequency;
  const auto frequency = static_cast<std::uint64_t>(model.frequency);
  for (std::size_t read = 0; read < kStartReads + kEndReads; ++read) {
    std::uint64_t ns = read < kStartReads
                           ? read * kReadNs
                           : 1000000000 - 1000 + (read - kStartReads) * kReadNs;
    if (model.preemptAt && read >= *model.preemptAt) ns += kPreemptionNs;
    if (read % 2 == 0) {
      script.tsc.push_back(model.tscStart + Scaled(model.rate, ns));
    } else {
      script.counter.push_back(model.counterStart + Scaled(frequency, ns));
    }
  }
  return script;
}

// Whether `result` MHz lies within one float step (the spacing of floats
// at the result) of the model's rate. Exact in double: the float's 24 bits
// times 10^6 take 44.
testing::AssertionResult WithinOneStep(float result, std::uint64_t rate) {
  const double mhz = result;
  int exponent = 0;
  std::frexp(mhz, &exponent);
  const double step = std::ldexp(1.0, exponent - 24) * 1e6;
  const double error = mhz * 1e6 - static_cast<double>(rate);
  if (std::fabs(error) <= step) return testing::AssertionSuccess();
  return testing::AssertionFailure() << result << " MHz is " << error / step
                                     << " float steps from " << rate << " Hz";
}

const std::uint64_t kRates[] = {16777217, 2400000000, 2445414017, 5900000000};
// Linux's nanoseconds, Wine's 10 MHz, the HPET's and the ACPI timer's.
const std::int64_t kFrequencies[] = {1000000000, 10000000, 14318180, 3579545};

TEST(MeasurementModel, EveryRateAndCounterWithinOneFloatStep) {
  UnderEachPrecision([] {
    for (const std::uint64_t rate : kRates) {
      for (const std::int64_t frequency : kFrequencies) {
        for (const std::uint64_t start : {std::uint64_t{0}, 0 - kTwo62}) {
          const Script script = Modelled(
              {rate, frequency, start - 5000000, start - rate / 2, {}});
          ScriptedPlatform platform(script);
          EXPECT_TRUE(WithinOneStep(velkarin::MeasureClockRate(platform), rate))
              << frequency << " Hz counter, start " << start;
          EXPECT_TRUE(StayedInScript(platform));
        }
      }
    }
  });
}

TEST(MeasurementModel, QuarterSecondPreemptionAtAnyReadStaysWithinOneStep) {
  for (const std::uint64_t rate : kRates) {
    for (const std::int64_t frequency : kFrequencies) {
      // Across 2^64 for both counters, so that a preemption moves the end
      // across the wrap too.
      Model model{rate,
                  frequency,
                  0 - static_cast<std::uint64_t>(frequency),
                  0 - rate,
                  {}};
      int failures = 0;
      // Every read near the start and near the end, and a few in between.
      for (std::size_t read = 0;
           read < kStartReads + kEndReads / 2 && failures < 5; ++read) {
        model.preemptAt = read;
        const Script script = Modelled(model);
        ScriptedPlatform platform(script);
        const float result = velkarin::MeasureClockRate(platform);
        const testing::AssertionResult within = WithinOneStep(result, rate);
        if (!within || !platform.Overrun().empty()) {
          ++failures;
          ADD_FAILURE() << within.message() << " with " << frequency
                        << " Hz counter, preempted before read " << read
                        << platform.Overrun();
        }
      }
    }
  }
}

// ---- The order of reads, and what ends them ----

TEST(Measurement, NoCounterReturnsPositiveZeroWithoutReadingAnything) {
  for (const std::optional<std::int64_t> frequency :
       {std::optional<std::int64_t>{}, std::optional<std::int64_t>{0},
        std::optional<std::int64_t>{-1}}) {
    const Script script{frequency, {1, 2}, {3, 4}};
    ScriptedPlatform platform(script);
    const float result = velkarin::MeasureClockRate(platform);
    EXPECT_EQ(Bits(result), 0u);
    EXPECT_EQ(platform.Trace(), "F");
  }
}

TEST(Measurement, StartWaitsForTheCounterToTickOver) {
  // A counter that holds 7 for three reads: the start's edge is the read
  // that first sees 8, bracketed from the TSC before the last read of 7.
  Script script{1000, {}, {}};
  host::Chain chain(script, 0);
  chain.Read(7, 10).Read(7, 20).Read(7, 30).Read(8, 40);  // edge 8: 20..40
  for (std::uint64_t tick = 9; tick < 8 + velkarin::kEdges; ++tick) {
    chain.Read(tick, 40 + 30 * (tick - 8));  // wider: 50 cycles and more
  }
  chain.Read(1006, 2000000).Read(1007, 2000010);
  chain.Read(1008, 2000030);  // edge 1008: 2000000..2000030, 1000 ticks
  for (std::uint64_t tick = 1009; tick < 1008 + velkarin::kEdges; ++tick) {
    chain.Read(tick, 2000030 + 30 * (tick - 1008));
  }
  ScriptedPlatform platform(script);
  const float result = velkarin::MeasureClockRate(platform);
  EXPECT_TRUE(StayedInScript(platform));
  EXPECT_EQ(platform.CounterReads(), script.counter.size());
  // (2000000 + 2000030 - 20 - 40) / 2 cycles in one second of 1000 ticks:
  // 1.999985 MHz, whose nearest float Python's fractions.Fraction gives.
  EXPECT_EQ(Bits(result), Bits(0x1.ffff04p+0f));
}

TEST(Measurement, CounterSteppingBackKeepsTheWaitGoing) {
  PlannedSecond plan;
  plan.cycles = 2400000000;
  Script script;
  host::Plan(script, plan, velkarin::kEdges);
  // Just before the end, the counter reads far behind the start once.
  const std::size_t wait = 1 + velkarin::kEdges;
  script.counter.insert(script.counter.begin() + wait, kTwo63 + 5);
  script.tsc.insert(script.tsc.begin() + wait + 1, script.tsc[wait]);
  ScriptedPlatform platform(script);
  EXPECT_EQ(Bits(velkarin::MeasureClockRate(platform)), Bits(0x1.2cp+11f));
  EXPECT_TRUE(StayedInScript(platform));
}

TEST(Measurement, WideBracketsAreRetriedABoundedNumberOfTimes) {
  // Every edge at the end is a little wider than a clean one (2200 and
  // 2150 cycles): the end reads as far as its bound allows and keeps the
  // narrowest edge, the sixth.
  ASSERT_EQ(velkarin::kCleanWidth, 2048u);
  PlannedSecond plan;
  plan.cycles = 2400000000;
  Script script;
  host::Plan(script, plan, velkarin::kEdges);
  const std::size_t kept = 1 + velkarin::kEdges + 2;  // start and wait reads
  script.counter.resize(kept);
  script.tsc.resize(kept + 1);
  const std::uint64_t end = plan.cycles;  // after the first wait read
  script.tsc.back() = end + 1100;         // after the second
  std::vector<std::uint64_t> after;       // after each end read
  for (std::uint64_t read = 0; read < velkarin::kReadsAtMost + 10; ++read) {
    const std::uint64_t previous = read == 0 ? end + 1100 : after.back();
    after.push_back(previous + (read == 5 ? 1050 : 1100));
    script.counter.push_back(1000000000 + read);
    script.tsc.push_back(after.back());
  }
  ScriptedPlatform platform(script);
  const float result = velkarin::MeasureClockRate(platform);
  // The end's first edge, then kReadsAtMost more reads.
  EXPECT_EQ(platform.CounterReads(), kept + 1 + velkarin::kReadsAtMost);
  // The sixth edge is bracketed from after the fourth read to after the
  // sixth, the start's (counter 0) from 0 to 80: twice the cycles are
  // 4800013070 over 10^9 + 5 ticks. The float nearest that ratio, from
  // Python's fractions.Fraction:
  EXPECT_EQ(after[3] + after[5] - 80, 4800013070u);
  EXPECT_EQ(Bits(result), Bits(0x1.2c0036p+11f));
}

TEST(Measurement, FailedCounterReadGivesPositiveZeroAtOnce) {
  PlannedSecond plan;
  plan.cycles = 2400000000;  // without the failure, exactly 2400 MHz
  Script script;
  host::Plan(script, plan, velkarin::kEdges);
  for (std::size_t failing = 0; failing < script.counter.size(); ++failing) {
    // Reads can fail, as Linux's can: the failing one stores the largest
    // value, as the Linux layer does, and is remembered.
    ScriptedPlatform<host::Reads::CanFail> platform(script, failing);
    const float result = velkarin::MeasureClockRate(platform);
    EXPECT_EQ(Bits(result), 0u) << "read " << failing << ": got " << result;
    // Nothing is read after the failed read, not even the TSC.
    EXPECT_EQ(platform.Trace(), Alternating(failing) + "C")
        << "read " << failing;
  }
}

}  // namespace
