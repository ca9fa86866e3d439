// The measurement against an independent oracle over millions of seeded
// random readings. The oracle does not compute the answer: it checks that
// the measurement's float is the one nearest the exact ratio, ties to even,
// by cross-multiplying in wide integers of its own, so it shares neither
// code nor floating point with the measurement; on a 32-bit x87 build a
// rounding left to the precision control shows up as a mismatch here.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "Measurement.h"
#include "ScriptedPlatform.h"
#include "X87.h"

namespace {

// ---- The oracle ----

// Unsigned integers of up to 288 bits, nine 32-bit limbs, least significant
// first: enough for every product the oracle forms, on every build.
class Big {
 public:
  explicit Big(std::uint64_t value = 0) {
    limbs_[0] = static_cast<std::uint32_t>(value);
    limbs_[1] = static_cast<std::uint32_t>(value >> 32);
  }
  Big& operator+=(const Big& other) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < kLimbs; ++i) {
      carry += std::uint64_t{limbs_[i]} + other.limbs_[i];
      limbs_[i] = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    return *this;
  }
  Big& operator*=(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (std::uint32_t& limb : limbs_) {
      carry += std::uint64_t{limb} * factor;
      limb = static_cast<std::uint32_t>(carry);
      carry >>= 32;
    }
    if (carry != 0) ADD_FAILURE() << "oracle overflow";
    return *this;
  }
  Big& MultiplyBy(std::uint64_t factor) {
    Big high = *this;
    high *= static_cast<std::uint32_t>(factor >> 32);
    high.ShiftLeft(32);
    *this *= static_cast<std::uint32_t>(factor);
    return *this += high;
  }
  // By fewer bits than the top limb has free: every use here is.
  Big& ShiftLeft(int bits) {
    const auto limbs = static_cast<std::size_t>(bits / 32);
    const int rest = bits % 32;
    for (std::size_t i = kLimbs; i-- > 0;) {
      const std::uint64_t wide =
          i >= limbs ? (std::uint64_t{limbs_[i - limbs]} << 32 |
                        (i > limbs ? limbs_[i - limbs - 1] : 0u))
                     : 0;
      limbs_[i] = static_cast<std::uint32_t>((wide << rest) >> 32);
    }
    return *this;
  }
  // -1, 0 or 1 as a is below, equal to or above b.
  friend int Compare(const Big& a, const Big& b) {
    for (std::size_t i = kLimbs; i-- > 0;) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    }
    return 0;
  }
  [[nodiscard]] bool IsZero() const { return Compare(*this, Big{}) == 0; }

 private:
  static constexpr std::size_t kLimbs = 9;
  std::array<std::uint32_t, kLimbs> limbs_{};
};

// Twice the cycles between the brackets' midpoints: the sum of two 64-bit
// differences, each read as signed, as sign and magnitude.
struct Signed {
  bool negative = false;
  Big magnitude;
};

Big Magnitude(std::int64_t value) {
  return Big(value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                       : static_cast<std::uint64_t>(value));
}

Signed Sum(std::int64_t a, std::int64_t b) {
  if ((a < 0) == (b < 0)) {
    Big magnitude = Magnitude(a);
    magnitude += Magnitude(b);
    return {a < 0, magnitude};
  }
  // Of opposite signs, the sum cannot overflow 64 bits.
  const std::int64_t sum = a + b;
  return {sum < 0, Magnitude(sum)};
}

// Whether `bits` is the float nearest twiceCycles / 2 * frequency /
// (ticks * 10^6), ties to even. Rather than compute the answer, it checks
// the answer's rounding interval by exact cross-multiplication: the float
// m * 2^e is nearest to x when x lies within half a step of it on either
// side (a quarter step below, at a power of two, where the step below is
// half as large), and on the boundary only when m is even.
testing::AssertionResult IsNearest(std::uint32_t bits,
                                   const Signed& twiceCycles,
                                   std::uint64_t frequency,
                                   std::uint64_t ticks) {
  if (twiceCycles.magnitude.IsZero()) {
    if (bits == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "want +0.0";
  }
  if ((bits >> 31 != 0) != twiceCycles.negative) {
    return testing::AssertionFailure() << "wrong sign";
  }
  const int biased = static_cast<int>((bits >> 23) & 0xff);
  if (biased == 0 || biased == 255) {
    return testing::AssertionFailure() << "not a normal float";
  }
  const std::uint64_t m = (bits & 0x7fffffu) | 0x800000u;
  const int e = biased - 127 - 23;
  // x = numerator / denominator; both sides scaled by 4 * 2^-e or 2^e.
  Big numerator = twiceCycles.magnitude;
  numerator.MultiplyBy(frequency);
  Big denominator(ticks);
  denominator.MultiplyBy(2000000);
  const bool powerOfTwo = m == 0x800000u;
  Big low = denominator;
  low.MultiplyBy(powerOfTwo ? 4 * m - 1 : 4 * m - 2);  // in quarter steps
  Big high = denominator;
  high.MultiplyBy(4 * m + 2);
  Big scaled = numerator;
  scaled.ShiftLeft(2);
  if (e >= 0) {
    low.ShiftLeft(e);
    high.ShiftLeft(e);
  } else {
    scaled.ShiftLeft(-e);
  }
  const int belowLow = Compare(scaled, low);
  const int aboveHigh = Compare(scaled, high);
  const bool even = m % 2 == 0;
  if (belowLow < 0 || aboveHigh > 0 || (belowLow == 0 && !even) ||
      (aboveHigh == 0 && !even)) {
    return testing::AssertionFailure() << "not the nearest float";
  }
  return testing::AssertionSuccess();
}

// ---- The random readings ----

// SplitMix64: small, fast and the same sequence on every build.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound]; the bias of a modulo is irrelevant here.
  std::uint64_t UpTo(std::uint64_t bound) {
    return bound == UINT64_MAX ? Next() : Next() % (bound + 1);
  }
  // A value of a random bit length, so small and huge magnitudes both come up.
  std::uint64_t AnyLength() {
    const auto length = static_cast<int>(Next() % 65);
    return length == 0 ? 0 : Next() >> (64 - length);
  }

 private:
  std::uint64_t state_;
};

// A planned second (host::Plan) of random readings: the ends' brackets at
// any counter and time-stamp values, wrapping or not, any width a clean
// bracket may have, cycles of any size and sign, and half cycles.
host::PlannedSecond Draw(Random& random) {
  host::PlannedSecond plan;
  // Real counters run at 1 GHz (Linux), 10 MHz (Wine), the HPET's and the
  // ACPI timer's rates; any 40-bit rate covers the rest.
  switch (random.Next() % 5) {
    case 0: plan.frequency = 1000000000; break;
    case 1: plan.frequency = 10000000; break;
    case 2: plan.frequency = 14318180; break;
    case 3: plan.frequency = 3579545; break;
    default:
      plan.frequency = static_cast<std::int64_t>(
          16 + random.UpTo((std::uint64_t{1} << 40) - 16));
  }
  // The end's edge on the second or late by anything up to 2^62 ticks.
  const std::uint64_t late =
      random.Next() % 4 == 0 ? 0 : random.AnyLength() >> 2;
  plan.ticks = static_cast<std::uint64_t>(plan.frequency) + late;
  plan.counterStart = random.Next();
  plan.tscStart = random.Next();
  // Half the time any difference at all, else one of any length and sign.
  if (random.Next() % 2 == 0) {
    plan.cycles = random.Next();
  } else {
    const std::uint64_t length = random.AnyLength();
    plan.cycles = random.Next() % 2 == 0 ? length : 0 - length;
  }
  plan.halfWidth = random.UpTo((velkarin::kCleanWidth - 2) / 2);
  plan.oddHalf = random.Next() % 2;
  return plan;
}

std::string Describe(std::uint64_t index, const host::PlannedSecond& plan) {
  std::ostringstream out;
  out << "case " << index << ": frequency " << plan.frequency << ", counter "
      << plan.counterStart << " + " << plan.ticks << ", tsc " << plan.tscStart
      << " + " << plan.cycles << " (+ " << plan.oddHalf << " / 2), half width "
      << plan.halfWidth;
  return out.str();
}

// About four million cases: a second or two under the sanitizers and Wine.
constexpr std::uint64_t kCases = std::uint64_t{1} << 22;
constexpr std::uint64_t kSeed = 0x56656c6b6172696eu;

// ---- Tests ----

std::uint32_t Bits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

TEST(MeasurementOracle, KnowsTheNearestFloat) {
  // The oracle itself, on answers worked out by hand.
  struct Case {
    const char* name;
    std::int64_t before, after;  // the two differences of the brackets
    std::uint64_t frequency, ticks;
    float answer;
    bool nearest;
  };
  // The answers, where not plain, are from Python's fractions.Fraction.
  const Case cases[] = {
      {"2400 MHz", 2400000000, 2400000000, 1000000000, 1000000000, 2400.0f,
       true},
      {"a step above 2400", 2400000000, 2400000000, 1000000000, 1000000000,
       0x1.2c0002p+11f, false},
      {"1 + 2^-24 ties down to 1", 16777217, 16777217, 1000000, 16777216, 1.0f,
       true},
      {"1 + 2^-24 is not 1 + 2^-23", 16777217, 16777217, 1000000, 16777216,
       0x1.000002p+0f, false},
      {"1 + 3 * 2^-24 ties up", 16777219, 16777219, 1000000, 16777216,
       0x1.000004p+0f, true},
      {"below a power of two, a quarter step", 16777215, 16777215, 1000000,
       16777216, 0x1.fffffep-1f, true},
      {"half a cycle", 1, 0, 1000000, 1000000, 0x1.0c6f7ap-21f, true},
      {"backwards", -2400000000, -2400000000, 1000000000, 1000000000, -2400.0f,
       true},
      {"the wrong sign", -2400000000, -2400000000, 1000000000, 1000000000,
       2400.0f, false},
      {"-2^64 halved: -2^63 cycles", INT64_MIN, INT64_MIN, 1000000, 1000000,
       -0x1.0c6f7ap+43f, true},
      {"zero", 5, -5, 1000000, 1000000, 0.0f, true},
      {"zero is +0.0", 5, -5, 1000000, 1000000, -0.0f, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        static_cast<bool>(IsNearest(Bits(c.answer), Sum(c.before, c.after),
                                    c.frequency, c.ticks)),
        c.nearest)
        << c.name;
  }
}

TEST(MeasurementProperty, MatchesOracleOnRandomReadings) {
#if defined(VELKARIN_TESTS_X87)
  const std::uint16_t saved = x87::ControlWord();
#endif
  Random random(kSeed);
  host::Script script;
  int failures = 0;
  for (std::uint64_t index = 0; index < kCases && failures < 10; ++index) {
    const host::PlannedSecond plan = Draw(random);
#if defined(VELKARIN_TESTS_X87)
    // The library inherits its caller's precision control: try each.
    x87::SetControlWord(x87::WithPrecision(saved, x87::kPrecisions[index % 3]));
#endif
    // The one script is rewritten in place, so that millions of runs
    // allocate nothing.
    host::Plan(script, plan, velkarin::kEdges);
    host::ScriptedPlatform platform(script);
    const std::uint32_t got = Bits(velkarin::MeasureClockRate(platform));
    // What the brackets' differences are, read as signed: the cycles, and
    // the cycles and a half cycle (Plan's oddHalf).
    const auto before = static_cast<std::int64_t>(plan.cycles);
    const auto after = static_cast<std::int64_t>(plan.cycles + plan.oddHalf);
    const testing::AssertionResult nearest =
        IsNearest(got, Sum(before, after),
                  static_cast<std::uint64_t>(plan.frequency), plan.ticks);
    if (!nearest || platform.CounterReads() != script.counter.size() ||
        platform.TscReads() != script.tsc.size()) {
      ++failures;
      ADD_FAILURE() << Describe(index, plan) << std::hex << ": got bits 0x"
                    << got << std::dec << ", " << nearest.message()
                    << ", after " << platform.CounterReads() << " counter and "
                    << platform.TscReads() << " time-stamp reads";
    }
  }
#if defined(VELKARIN_TESTS_X87)
  x87::SetControlWord(saved);
#endif
}

}  // namespace
