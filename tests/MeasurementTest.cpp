// The measurement driven by scripted counters: exact results, bit for bit,
// and the order in which it touches the platform.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Measurement.h"
#include "X87.h"

namespace {

constexpr std::uint64_t kTwo52 = std::uint64_t{1} << 52;
constexpr std::uint64_t kTwo62 = std::uint64_t{1} << 62;
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

// Replays fixed counter readings and records each call as one letter:
// F frequency query, C counter read, T time-stamp read.
class ScriptedPlatform {
 public:
  ScriptedPlatform(bool hasCounter, std::int64_t frequency,
                   std::vector<std::uint64_t> counter,
                   std::vector<std::uint64_t> tsc)
      : hasCounter_(hasCounter),
        frequency_(frequency),
        counter_(std::move(counter)),
        tsc_(std::move(tsc)) {}

  int QueryPerformanceFrequency(std::int64_t* nFreq) {
    trace_ += 'F';
    if (!hasCounter_) return 0;
    *nFreq = frequency_;
    return 1;
  }

  // A script that runs out ends the wait, so a faulty loop shows up as a
  // failed expectation instead of a hang.
  int QueryPerformanceCounter(std::uint64_t* nCtr) {
    trace_ += 'C';
    *nCtr = next(counter_, counterRead_, UINT64_MAX);
    return 1;
  }

  std::uint64_t RDTSC() {
    trace_ += 'T';
    return next(tsc_, tscRead_, 0);
  }

  const std::string& trace() const { return trace_; }
  // Reads past the script mean a wait that did not end where it should
  // have: the message says how far past it went.
  testing::AssertionResult StayedInScript() const {
    if (counterRead_ <= counter_.size() && tscRead_ <= tsc_.size()) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure()
           << "read the counter " << counterRead_ << " times ("
           << counter_.size() << " scripted) and the time-stamp counter "
           << tscRead_ << " times (" << tsc_.size()
           << " scripted): the wait polled past its stop value, and only "
              "the script's end (UINT64_MAX) ended it";
  }

 private:
  static std::uint64_t next(const std::vector<std::uint64_t>& script,
                            std::size_t& read, std::uint64_t fallback) {
    const std::size_t at = read++;
    return at < script.size() ? script[at] : fallback;
  }

  bool hasCounter_;
  std::int64_t frequency_;
  std::vector<std::uint64_t> counter_;
  std::vector<std::uint64_t> tsc_;
  std::size_t counterRead_ = 0;
  std::size_t tscRead_ = 0;
  std::string trace_;
};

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
  ScriptedPlatform platform(true, c.frequency, {c.counterStart, c.counterEnd},
                            {c.tscStart, c.tscStop});
  const float result = velkarin::MeasureClockRate(platform);
  EXPECT_EQ(Bits(result), Bits(c.expected))
      << "got " << result << ", want " << c.expected;
  EXPECT_EQ(platform.trace(), "FCTCT");
  EXPECT_TRUE(platform.StayedInScript());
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
      ScriptedPlatform platform(true, c.frequency,
                                {c.counterStart, c.counterEnd},
                                {c.tscStart, c.tscStop});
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
  ScriptedPlatform platform(false, 0, {}, {});
  const float result = velkarin::MeasureClockRate(platform);
  EXPECT_EQ(Bits(result), 0u);
  EXPECT_EQ(platform.trace(), "F");
}

TEST(Measurement, WaitEndsOnStopValueNotOneTickBefore) {
  // Stop value is 1000 + 1e9; the read one tick short must not end it.
  ScriptedPlatform platform(true, 1000000000,
                            {1000, 1000, 999999999, 1000000999, 1000001000},
                            {0, 2400000000});
  const float result = velkarin::MeasureClockRate(platform);
  EXPECT_EQ(platform.trace(), "FCTCCCCT");
  EXPECT_TRUE(platform.StayedInScript());
  // Ended exactly on the stop value: the scale is exactly one.
  EXPECT_EQ(Bits(result), Bits(0x1.2cp+11f));
}

TEST(Measurement, ReadsCounterAfterFirstTimeStampEvenIfAlreadyPastStop) {
  // The wait's test follows each read, so one read comes after nTscStart
  // even when the counter jumped past the stop value before it.
  ScriptedPlatform platform(true, 1000000000, {0, 5000000000}, {0, 2400000000});
  velkarin::MeasureClockRate(platform);
  EXPECT_EQ(platform.trace(), "FCTCT");
}

TEST(Measurement, PollsUntilCounterReachesStop) {
  std::vector<std::uint64_t> counter;
  for (std::uint64_t tick = 0; tick <= 1000; ++tick) counter.push_back(tick);
  ScriptedPlatform platform(true, 1000, counter, {10, 2000010});
  const float result = velkarin::MeasureClockRate(platform);
  // One read sets the stop value, then 1000 polls reach it.
  EXPECT_EQ(platform.trace(), "FCT" + std::string(1000, 'C') + "T");
  EXPECT_TRUE(platform.StayedInScript());
  EXPECT_EQ(Bits(result), Bits(2.0f));
}

// A platform whose counter reads can fail, as Linux's can: the read at
// `failingRead` (0 is the one that sets the stop value) fails, stores the
// largest value, as the Linux layer does, and is remembered.
class FailingPlatform : public ScriptedPlatform {
 public:
  FailingPlatform(std::size_t failingRead, std::vector<std::uint64_t> counter)
      : ScriptedPlatform(true, 1000000000, std::move(counter),
                         {1000000000, 3400000000}),
        failingRead_(failingRead) {}

  int QueryPerformanceCounter(std::uint64_t* nCtr) {
    ScriptedPlatform::QueryPerformanceCounter(nCtr);
    if (reads_++ != failingRead_) return 1;
    *nCtr = UINT64_MAX;
    failed_ = true;
    return 0;
  }
  [[nodiscard]] bool CounterReadFailed() const { return failed_; }

 private:
  std::size_t failingRead_;
  std::size_t reads_ = 0;
  bool failed_ = false;
};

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
  for (const Failure& failure : failures) {
    FailingPlatform platform(failure.failingRead, {0, 1, 2, 3, 4, 1000000000});
    const float result = velkarin::MeasureClockRate(platform);
    EXPECT_EQ(Bits(result), 0u) << failure.when << ": got " << result;
    EXPECT_EQ(platform.trace(), failure.trace) << failure.when;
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
