// The real library on this machine, loaded at run time as a host loads it.
// Loose checks only: real hardware agrees with an independent estimate to
// within 100 ppm, and a call lasts at least one second of the counter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif  // _WIN32

#include "Loader.h"
#include "ModuleName.h"
#include "ReferenceClock.h"
#include "Threads.h"
#include "X87.h"

namespace {

constexpr double kTolerance = 1e-4;  // 100 ppm
constexpr int kThreads = 4;

class Library : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.Load())
        << "cannot load " << library_.Tried() << ": " << library_.Error();
    calc_ = library_.Lookup();
    ASSERT_NE(calc_, nullptr) << "no ProcSpeedCalc: " << library_.Error();
  }
  void TearDown() override {
    if (library_.IsLoaded()) {
      EXPECT_TRUE(library_.Unload()) << library_.Error();
    }
  }

  host::Library library_;
  ProcSpeedCalcFn calc_ = nullptr;
};

// Also the first call after loading: nothing is set up on first use.
TEST_F(Library, CallAgreesWithReferenceAndLastsASecond) {
  const std::uint64_t start = host::CounterTicks();
  const float mhz = calc_();
  const double elapsed = host::CounterSeconds(host::CounterTicks() - start);
  const double reference = host::ReferenceMHz(0.25);

  EXPECT_GE(elapsed, 1.0);
  EXPECT_NEAR(mhz, reference, reference * kTolerance)
      << "library " << mhz << " MHz, reference " << reference << " MHz";
  std::printf("library %.6f MHz, reference %.6f MHz (%+.3f ppm), %.6f s\n",
              static_cast<double>(mhz), reference, (mhz / reference - 1) * 1e6,
              elapsed);
}

TEST_F(Library, ConcurrentCallsOverlapAndEachMeasures) {
  std::vector<float> results(kThreads);
  std::vector<double> elapsed(kThreads);
  const host::Together together = host::RunTogether(kThreads, [&](int i) {
    const std::uint64_t begin = host::CounterTicks();
    results[static_cast<std::size_t>(i)] = calc_();
    elapsed[static_cast<std::size_t>(i)] =
        host::CounterSeconds(host::CounterTicks() - begin);
  });
  ASSERT_TRUE(together.AllStarted()) << together.error;
  const double wall = together.wallSeconds;
  const double reference = host::ReferenceMHz(0.25);

  double sum = 0;
  for (int i = 0; i < kThreads; ++i) {
    const auto at = static_cast<std::size_t>(i);
    EXPECT_GE(elapsed[at], 1.0) << "thread " << i;
    EXPECT_NEAR(results[at], reference, reference * kTolerance)
        << "thread " << i;
    sum += elapsed[at];
  }
  // Calls that ran one after another would take the sum of their times.
  EXPECT_LT(wall, sum / 2) << "wall " << wall << " s for " << sum << " s";
}

#if defined(VELKARIN_TESTS_X87)
// The 32-bit module under each precision control its caller may have left
// set, with every x87 exception unmasked: the call does no floating-point
// arithmetic, so it neither faults nor raises a flag, and it leaves the
// control word as it found it.
TEST_F(Library, AnyX87PrecisionAndUnmaskedExceptionsLeaveTheCallAlone) {
  const std::uint16_t saved = x87::ControlWord();
  const double reference = host::ReferenceMHz(0.25);
  for (const std::uint16_t precision : x87::kPrecisions) {
    const auto word = static_cast<std::uint16_t>(
        x87::WithPrecision(saved, precision) & ~0x3fu);
    __asm__ volatile("fnclex");
    x87::SetControlWord(word);
    const float mhz = calc_();
    const std::uint16_t after = x87::ControlWord();
    std::uint16_t status = 0;
    __asm__ volatile("fnstsw %0" : "=m"(status));
    x87::SetControlWord(saved);
    EXPECT_EQ(after, word) << std::hex << "precision " << precision;
    EXPECT_EQ(status & 0x3fu, 0u) << std::hex << "precision " << precision;
    EXPECT_NEAR(mhz, reference, reference * kTolerance)
        << std::hex << "precision " << precision;
  }
}
#endif  // VELKARIN_TESTS_X87

// Threads that start and end while the library comes and goes: every
// notification meets a handler that does nothing, and every load works.
TEST(LibraryLifetime, LoadsAndUnloadsRepeatedlyWhileThreadsComeAndGo) {
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  const host::Together together = host::RunTogether(3, [&](int i) {
    if (i == 0) {
      for (int round = 0; round < 200; ++round) {
        host::Library library;
        if (!library.Load() || library.Lookup() == nullptr ||
            !library.Unload()) {
          failures.fetch_add(1);
        }
      }
      done.store(true);
      return;
    }
    while (!done.load()) {
      host::RunTogether(2, [](int) {});
    }
  });
  ASSERT_TRUE(together.AllStarted()) << together.error;
  EXPECT_EQ(failures.load(), 0);

  // Nothing pins the module once its last user has gone.
#if defined(_WIN32)
  EXPECT_EQ(GetModuleHandleA(host::ModuleName()), nullptr);
#else
  EXPECT_EQ(dlopen(host::ModuleName(), RTLD_NOW | RTLD_NOLOAD), nullptr);
#endif  // _WIN32
}

}  // namespace
