/*
 * Runs test threads through a shared countdown and estimates the time-stamp counter's rate against
 * the system clock. Each platform's thread entry point only adapts the signature and passes its
 * ThreadStart to RunOne. The rate comes from two clock and time-stamp pairs taken either side of a
 * busy wait.
 */
#include "Host.h"

#include <atomic>

namespace host {
namespace {

// Borrows body and the countdown from RunThreads, which joins its threads before either goes away.
struct ThreadStart {
  const std::function<void(int)>* body;
  std::atomic<int>* waiting;
  int index;
};

void RunOne(ThreadStart* start) {
  // Hold every thread until all exist, so their calls overlap.
  start->waiting->fetch_sub(1);
  while (start->waiting->load() > 0) {
  }
  (*start->body)(start->index);
}

#if defined(_WIN32)
DWORD WINAPI ThreadMain(LPVOID argument) {
  RunOne(static_cast<ThreadStart*>(argument));
  return 0;
}
#else
void* ThreadMain(void* argument) {
  RunOne(static_cast<ThreadStart*>(argument));
  return nullptr;
}
#endif  // _WIN32

struct Pair {
  std::uint64_t ticks;  // counter, midway between the two reads
  std::uint64_t tsc;
};

// Keeps the narrowest of 200 brackets, since an interruption between the two clock reads widens
// the bracket and blurs when the time stamp was taken.
Pair TightPair() {
  Pair best{};
  std::uint64_t bestWidth = UINT64_MAX;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::uint64_t before = CounterTicks();
    const std::uint64_t tsc = __rdtsc();
    const std::uint64_t after = CounterTicks();
    if (after - before < bestWidth) {
      bestWidth = after - before;
      // Reads of 1000 and 1040 give 1020; adding half the difference avoids overflowing a sum.
      best = {before + (after - before) / 2, tsc};
    }
  }
  return best;
}

}  // namespace

bool RunThreads(int count, const std::function<void(int)>& body) {
  std::atomic<int> waiting{count};
  std::vector<ThreadStart> starts;
  // Filled completely before any thread starts: the threads hold pointers to these elements, which
  // a growing vector would move.
  for (int i = 0; i < count; ++i) starts.push_back({&body, &waiting, i});
  bool started = true;
#if defined(_WIN32)
  std::vector<HANDLE> threads;
  for (ThreadStart& start : starts) {
    HANDLE thread = CreateThread(nullptr, 0, ThreadMain, &start, 0, nullptr);
    if (thread == nullptr) {
      started = false;
      // A thread that never starts cannot count itself down, so this does it; the started ones
      // still run body.
      waiting.fetch_sub(1);  // release the others
      continue;
    }
    threads.push_back(thread);
  }
  for (HANDLE thread : threads) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
#else
  std::vector<pthread_t> threads;
  for (ThreadStart& start : starts) {
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, ThreadMain, &start) != 0) {
      started = false;
      waiting.fetch_sub(1);  // release the others
      continue;
    }
    threads.push_back(thread);
  }
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
#endif  // _WIN32
  return started;
}

double ReferenceMHz(double seconds) {
  const Pair first = TightPair();
  // At 1000000000 ticks per second, 0.5 seconds is 500000000 ticks.
  const auto wait = static_cast<std::uint64_t>(
      seconds * static_cast<double>(CounterFrequency()));
  while (CounterTicks() - first.ticks < wait) {
  }
  const Pair last = TightPair();
  const double cycles = static_cast<double>(last.tsc - first.tsc);
  // Divides by the time measured, not the time requested, so overshooting the wait does no harm:
  // 1.2e9 cycles over 0.5 s give 2400 MHz.
  return cycles / Seconds(last.ticks - first.ticks) / 1e6;
}

}  // namespace host
