// The real library on this machine, loaded at run time as a host loads it.
// Loose checks only: real hardware agrees with an independent estimate to
// within 100 ppm, and a call lasts at least one second of the counter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "Host.h"

namespace {

constexpr double kTolerance = 1e-4;  // 100 ppm
constexpr int kThreads = 4;

class Library : public testing::Test {
 protected:
  void SetUp() override {
    module_ = host::Load();
    ASSERT_NE(module_, nullptr)
        << "cannot load " << host::kModuleName << ": " << host::LastError();
    calc_ = host::Function(module_);
    ASSERT_NE(calc_, nullptr) << "no ProcSpeedCalc: " << host::LastError();
  }
  void TearDown() override {
    if (module_ != nullptr) {
      EXPECT_TRUE(host::Unload(module_));
    }
  }

  void* module_ = nullptr;
  ProcSpeedCalcFn calc_ = nullptr;
};

// Also the first call after loading: nothing is set up on first use.
TEST_F(Library, CallAgreesWithReferenceAndLastsASecond) {
  const std::uint64_t start = host::CounterTicks();
  const float mhz = calc_();
  const double elapsed = host::Seconds(host::CounterTicks() - start);
  const double reference = host::ReferenceMHz(0.25);

  EXPECT_GE(elapsed, 1.0);
  EXPECT_NEAR(mhz, reference, reference * kTolerance)
      << "library " << mhz << " MHz, reference " << reference << " MHz";
  std::printf("library %.6f MHz, reference %.6f MHz (%+.3f ppm), %.6f s\n",
              static_cast<double>(mhz), reference,
              (mhz / reference - 1) * 1e6, elapsed);
}

TEST_F(Library, ConcurrentCallsOverlapAndEachMeasures) {
  std::vector<float> results(kThreads);
  std::vector<double> elapsed(kThreads);
  const std::uint64_t start = host::CounterTicks();
  ASSERT_TRUE(host::RunThreads(kThreads, [&](int i) {
    const std::uint64_t begin = host::CounterTicks();
    results[static_cast<std::size_t>(i)] = calc_();
    elapsed[static_cast<std::size_t>(i)] =
        host::Seconds(host::CounterTicks() - begin);
  }));
  const double wall = host::Seconds(host::CounterTicks() - start);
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

// Threads that start and end while the library comes and goes: every
// notification meets a handler that does nothing, and every load works.
TEST(LibraryLifetime, LoadsAndUnloadsRepeatedlyWhileThreadsComeAndGo) {
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  ASSERT_TRUE(host::RunThreads(3, [&](int i) {
    if (i == 0) {
      for (int round = 0; round < 200; ++round) {
        void* module = host::Load();
        if (module == nullptr || host::Function(module) == nullptr ||
            !host::Unload(module)) {
          failures.fetch_add(1);
        }
      }
      done.store(true);
      return;
    }
    while (!done.load()) {
      host::RunThreads(2, [](int) {});
    }
  }));
  EXPECT_EQ(failures.load(), 0);

  // Nothing pins the module once its last user has gone.
#if defined(_WIN32)
  EXPECT_EQ(GetModuleHandleA(host::kModuleName), nullptr);
#else
  EXPECT_EQ(dlopen(host::kModuleName, RTLD_NOW | RTLD_NOLOAD), nullptr);
#endif  // _WIN32
}

}  // namespace
