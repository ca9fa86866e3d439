// The Linux layer against a failing raw clock. This executable interposes
// libc's clock_getres and clock_gettime, as any host may: the library calls
// them by name, so its references bind to the versions defined here.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>

#include "Loader.h"
#include "PlatformLinux.h"

namespace {

struct RawClock {
  std::atomic<bool> resolutionFails{false};
  std::atomic<long> readsBeforeFailure{-1};  // -1: never fails
  std::atomic<long> reads{0};
  std::atomic<long> failedReads{0};
};
RawClock rawClock;

// A layer that kept polling a failing clock would spin for ever: past this
// many failed reads the clock works again, so the call ends within a second
// and the test can say how often the wait polled.
constexpr long kFailedReadsAtMost = 1000;

bool ReadFails() {
  rawClock.reads.fetch_add(1);
  long left = rawClock.readsBeforeFailure.load();
  while (left > 0 &&
         !rawClock.readsBeforeFailure.compare_exchange_weak(left, left - 1)) {
  }
  return left == 0 && rawClock.failedReads.fetch_add(1) < kFailedReadsAtMost;
}

}  // namespace

extern "C" int clock_getres(clockid_t clock, timespec* resolution) {
  if (clock == CLOCK_MONOTONIC_RAW && rawClock.resolutionFails.load()) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(syscall(SYS_clock_getres, clock, resolution));
}

extern "C" int clock_gettime(clockid_t clock, timespec* now) {
  if (clock == CLOCK_MONOTONIC_RAW && ReadFails()) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(syscall(SYS_clock_gettime, clock, now));
}

namespace {

class FailingRawClock : public testing::Test {
 protected:
  void TearDown() override {
    rawClock.resolutionFails = false;
    rawClock.readsBeforeFailure = -1;
    rawClock.failedReads = 0;
  }
};

TEST_F(FailingRawClock, LayerReportsFailuresAndEndsWaitOnFailedRead) {
  velkarin::LinuxPlatform platform;
  std::int64_t nFreq = 0;
  std::uint64_t nCtr = 0;
  EXPECT_NE(platform.QueryPerformanceFrequency(&nFreq), 0);
  EXPECT_EQ(nFreq, 1000000000);
  EXPECT_NE(platform.QueryPerformanceCounter(&nCtr), 0);
  EXPECT_NE(nCtr, UINT64_MAX);
  EXPECT_FALSE(platform.CounterReadFailed());

  rawClock.readsBeforeFailure = 0;
  EXPECT_EQ(platform.QueryPerformanceCounter(&nCtr), 0);
  EXPECT_EQ(nCtr, UINT64_MAX);  // at or past any stop value
  EXPECT_TRUE(platform.CounterReadFailed());
  // A later good read does not make the second measured a good one.
  rawClock.readsBeforeFailure = -1;
  EXPECT_NE(platform.QueryPerformanceCounter(&nCtr), 0);
  EXPECT_TRUE(platform.CounterReadFailed());

  rawClock.resolutionFails = true;
  nFreq = 0;
  const long readsBefore = rawClock.reads.load();
  EXPECT_EQ(platform.QueryPerformanceFrequency(&nFreq), 0);
  EXPECT_EQ(rawClock.reads.load(), readsBefore);  // asks, reads no counter
}

// The real library, with the raw clock failing at different moments of a
// call: each call returns at once instead of waiting (or spinning) on, and
// answers +0.0, the interface's failure result, rather than a figure made
// from the stand-in reading.
TEST_F(FailingRawClock, LibraryReturnsAtOnce) {
  struct Failure {
    const char* when;
    bool resolutionFails;
    long readsBeforeFailure;
  };
  const Failure failures[] = {
      {"no raw clock", true, -1},
      {"first read", false, 0},
      {"first poll", false, 1},
      {"mid-wait", false, 1000},
  };
  host::Library library;
  ASSERT_TRUE(library.Load()) << library.Error();
  const ProcSpeedCalcFn calc = library.Lookup();
  ASSERT_NE(calc, nullptr) << library.Error();

  for (const Failure& failure : failures) {
    rawClock.resolutionFails = failure.resolutionFails;
    rawClock.readsBeforeFailure = failure.readsBeforeFailure;
    rawClock.failedReads = 0;
    const long readsBefore = rawClock.reads.load();
    const auto start = std::chrono::steady_clock::now();
    const float result = calc();
    const std::chrono::duration<double> elapsed =
        std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed.count(), 0.5) << failure.when;
    EXPECT_EQ(result, 0.0f) << failure.when << ": got " << result;
    EXPECT_FALSE(std::signbit(result)) << failure.when;
    // The read that sets the stop value and the first poll, at most.
    EXPECT_LE(rawClock.failedReads.load(), 2)
        << failure.when << ": the wait polled the failing clock "
        << rawClock.failedReads.load() << " times without ending";
    if (failure.resolutionFails) {
      EXPECT_EQ(rawClock.reads.load(), readsBefore) << failure.when;
    }
  }
  EXPECT_TRUE(library.Unload()) << library.Error();
}

}  // namespace
