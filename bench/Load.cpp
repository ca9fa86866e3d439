/*
 * Keeps a given number of threads computing while a BusyLoad lives: the constructor waits on
 * running_ until all have started, Spin loops until stop_ or the shared deadline, and the
 * destructor joins them.
 */
#include "Load.h"

#include <pthread.h>
#include <time.h>

#include <string>
#include <system_error>

#include "Failure.h"

namespace bench {
namespace {

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

BusyLoad::BusyLoad(unsigned count, double boundSeconds) {
  const double deadline = MonotonicSeconds() + boundSeconds;
  try {
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this, deadline] { Spin(deadline); });
    }
  } catch (const std::system_error& error) {
    // No destructor runs when a constructor throws, and destroying a joinable std::thread ends the
    // program, so the threads already started are joined first.
    Stop();
    throw Failure(std::string("cannot start a busy thread: ") + error.what());
  }
  while (running_.load() < count) std::this_thread::yield();
}

BusyLoad::~BusyLoad() { Stop(); }

void BusyLoad::Stop() {
  stop_.store(true);
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void BusyLoad::Spin(double deadline) {
  pthread_setname_np(pthread_self(), kBusyThreadName);
  // Never counted down, so a thread already past its deadline cannot leave the constructor
  // waiting.
  running_.fetch_add(1);
  std::uint64_t work = 0;
  while (!stop_.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 100000; ++i) work = work * 6364136223846793005u + 1;
    if (MonotonicSeconds() > deadline) break;
  }
  sink_.fetch_add(work, std::memory_order_relaxed);  // keep the work
}

}  // namespace bench
