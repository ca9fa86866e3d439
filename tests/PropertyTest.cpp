// The measurement against an independent oracle over millions of seeded
// random readings. The oracle works in exact integer arithmetic and rounds
// each step to nearest even by hand, so it shares neither code nor floating
// point with the measurement; on a 32-bit x87 build a step rounded twice
// shows up as a mismatch here.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "Measurement.h"
#include "ScriptedPlatform.h"
#include "X87.h"

namespace {

// ---- The oracle ----

// A finite float as sign * m * 2^e, m normalised to [2^23, 2^24), or zero.
struct Exact {
  bool negative = false;
  std::uint32_t m = 0;  // 0 for zero
  int e = 0;
};

// Rounds value * 2^e (value nonzero; `sticky` when a nonzero remainder lies
// below value's last bit) to 24 significant bits, ties to even.
Exact Round(std::uint64_t value, int e, bool sticky, bool negative) {
  const int length = 64 - std::countl_zero(value);
  Exact out;
  out.negative = negative;
  if (length <= 24) {
    // Exact: callers keep enough bits that nothing is left below.
    out.m = static_cast<std::uint32_t>(value << (24 - length));
    out.e = e - (24 - length);
    return out;
  }
  const int shift = length - 24;
  std::uint64_t m = value >> shift;
  const std::uint64_t rest = value & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (sticky || (m & 1) != 0))) ++m;
  out.e = e + shift;
  if (m == (std::uint64_t{1} << 24)) {
    m >>= 1;
    ++out.e;
  }
  out.m = static_cast<std::uint32_t>(m);
  return out;
}

Exact FromUnsigned(std::uint64_t value) {
  return value == 0 ? Exact{} : Round(value, 0, false, false);
}

Exact FromSigned(std::int64_t value) {
  // The magnitude as unsigned, so that INT64_MIN needs no special case.
  const std::uint64_t magnitude =
      value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                : static_cast<std::uint64_t>(value);
  return value == 0 ? Exact{} : Round(magnitude, 0, false, value < 0);
}

Exact Multiply(const Exact& a, const Exact& b) {
  if (a.m == 0 || b.m == 0) return Exact{false, 0, 0};
  // Two 24-bit significands: the product fits in 48 bits exactly.
  return Round(std::uint64_t{a.m} * b.m, a.e + b.e, false,
               a.negative != b.negative);
}

Exact Divide(const Exact& a, const Exact& b) {
  if (a.m == 0) return Exact{a.negative != b.negative, 0, 0};
  // Both significands lie in [2^23, 2^24), so the quotient of a's shifted by
  // 26 bits has 26 or 27 bits; the remainder decides ties.
  const std::uint64_t dividend = std::uint64_t{a.m} << 26;
  const std::uint64_t quotient = dividend / b.m;
  const bool sticky = dividend % b.m != 0;
  return Round(quotient, a.e - b.e - 26, sticky, a.negative != b.negative);
}

// IEEE single-precision bits; the values met here are all normal or zero.
std::uint32_t Bits(const Exact& x) {
  const std::uint32_t sign = x.negative ? 0x80000000u : 0u;
  if (x.m == 0) return sign;
  const int biased = x.e + 23 + 127;
  if (biased <= 0 || biased >= 255) {
    ADD_FAILURE() << "oracle left the normal range: exponent " << x.e;
    return 0xffffffffu;
  }
  return sign | (static_cast<std::uint32_t>(biased) << 23) | (x.m - 0x800000u);
}

std::uint32_t Bits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The result's definition, step by step.
std::uint32_t OracleBits(std::int64_t nFreq, std::uint64_t counterStart,
                         std::uint64_t counterEnd, std::uint64_t tscStart,
                         std::uint64_t tscStop) {
  const auto cycles = static_cast<std::int64_t>(tscStop - tscStart);
  const Exact megaCycles = Divide(FromSigned(cycles), FromUnsigned(1000000));
  const Exact scale =
      Divide(FromSigned(nFreq), FromUnsigned(counterEnd - counterStart));
  return Bits(Multiply(megaCycles, scale));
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

struct Readings {
  std::int64_t frequency;
  std::uint64_t counterStart;
  std::uint64_t counterEnd;
  std::uint64_t tscStart;
  std::uint64_t tscStop;
};

Readings Draw(Random& random) {
  Readings r{};
  // Real counters run at 1 GHz (Linux), 10 MHz (Wine) and other rates on
  // Windows; any positive 40-bit rate covers them.
  switch (random.Next() % 4) {
    case 0: r.frequency = 1000000000; break;
    case 1: r.frequency = 10000000; break;
    default:
      r.frequency = static_cast<std::int64_t>(
          1 + random.UpTo((std::uint64_t{1} << 40) - 1));
  }
  // The last poll is at or past the stop value: often exactly on it, else
  // late by anything up to 2^63 ticks.
  const std::uint64_t overshoot =
      random.Next() % 4 == 0 ? 0 : random.AnyLength() >> 1;
  const std::uint64_t elapsed =
      static_cast<std::uint64_t>(r.frequency) + overshoot;
  // The counter does not wrap during the wait.
  r.counterStart = random.UpTo(UINT64_MAX - elapsed);
  r.counterEnd = r.counterStart + elapsed;
  // Time-stamp readings anywhere in the 64-bit range: half independent,
  // half a realistic-to-huge difference of either sign.
  r.tscStart = random.Next();
  if (random.Next() % 2 == 0) {
    r.tscStop = random.Next();
  } else {
    const std::uint64_t difference = random.AnyLength();
    r.tscStop = random.Next() % 2 == 0 ? r.tscStart + difference
                                       : r.tscStart - difference;
  }
  return r;
}

std::string Describe(std::uint64_t index, const Readings& r) {
  std::ostringstream out;
  out << "case " << index << ": frequency " << r.frequency << ", counter "
      << r.counterStart << " -> " << r.counterEnd << ", tsc " << r.tscStart
      << " -> " << r.tscStop;
  return out.str();
}

// About four million cases: a second or two under the sanitizers and Wine.
constexpr std::uint64_t kCases = std::uint64_t{1} << 22;
constexpr std::uint64_t kSeed = 0x56656c6b6172696eu;

// ---- Tests ----

TEST(MeasurementOracle, RoundsEachStepToNearestEven) {
  struct Case {
    const char* name;
    std::uint32_t oracle;
    float expected;  // hexadecimal literals, worked out by hand
  };
  const Case cases[] = {
      {"2^24 + 1 ties down", Bits(FromUnsigned(16777217)), 0x1p+24f},
      {"2^24 + 3 ties up", Bits(FromUnsigned(16777219)), 0x1.000004p+24f},
      {"just above a tie",
       Bits(FromUnsigned((std::uint64_t{1} << 40) + (std::uint64_t{1} << 16) +
                         1)),
       0x1.000002p+40f},
      {"UINT64_MAX carries into the exponent", Bits(FromUnsigned(UINT64_MAX)),
       0x1p+64f},
      {"INT64_MIN", Bits(FromSigned(INT64_MIN)), -0x1p+63f},
      {"one third", Bits(Divide(FromUnsigned(1), FromUnsigned(3))),
       0x1.555556p-2f},
      {"2.4e9 / 1e6",
       Bits(Divide(FromUnsigned(2400000000), FromUnsigned(1000000))),
       0x1.2cp+11f},
      {"(2^24 - 1)^2",
       Bits(Multiply(FromUnsigned(16777215), FromUnsigned(16777215))),
       0x1.fffffcp+47f},
      {"zero over anything", Bits(Divide(FromSigned(0), FromUnsigned(7))),
       0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.oracle, Bits(c.expected)) << c.name;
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
    const Readings r = Draw(random);
#if defined(VELKARIN_TESTS_X87)
    // The library inherits its caller's precision control: try each.
    x87::SetControlWord(x87::WithPrecision(saved, x87::kPrecisions[index % 3]));
#endif
    // Two counter reads (start, then the one poll that ends the wait) and
    // two time-stamp reads are all a run may make. The one script is
    // rewritten in place, so that millions of runs allocate nothing.
    script.frequency = r.frequency;
    script.counter = {r.counterStart, r.counterEnd};
    script.tsc = {r.tscStart, r.tscStop};
    host::ScriptedPlatform platform(script);
    const std::uint32_t got = Bits(velkarin::MeasureClockRate(platform));
    const std::uint32_t want = OracleBits(r.frequency, r.counterStart,
                                          r.counterEnd, r.tscStart, r.tscStop);
    if (got != want || platform.CounterReads() != 2 ||
        platform.TscReads() != 2) {
      ++failures;
      ADD_FAILURE() << Describe(index, r) << std::hex << ": got bits 0x" << got
                    << ", want 0x" << want << std::dec << " after "
                    << platform.CounterReads() << " counter and "
                    << platform.TscReads() << " time-stamp reads";
    }
  }
#if defined(VELKARIN_TESTS_X87)
  x87::SetControlWord(saved);
#endif
}

}  // namespace
