/*
 * Starts threads that spin on one shared flag, then releases them with a single store, to run the
 * body or to end at once. The flag and the ready count live on the caller's stack, so every
 * started thread is joined before the function returns.
 */
#include "Threads.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

namespace host {

Together RunTogether(int count, const std::function<void(int)>& body) {
  Together together;
  together.requested = count;
  std::atomic<int> ready{0};
  // 0 held, 1 released to run body, -1 released to end at once.
  std::atomic<int> go{0};
  std::vector<std::thread> threads;
  // A negative count would convert to a huge size, so it reserves nothing.
  threads.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) {
    try {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        int state = 0;
        while ((state = go.load()) == 0) {
        }
        if (state > 0) body(i);
      });
    } catch (const std::system_error& failure) {
      together.error = failure.what();
      break;
    }
  }
  together.started = static_cast<int>(threads.size());
  if (together.AllStarted()) {
    // Spinning, not sleeping, while the others start: they release at once.
    while (ready.load() < count) std::this_thread::yield();
  }
  const auto start = std::chrono::steady_clock::now();
  // With 3 of 4 started, this stores -1: the three leave their loop without calling body, and the
  // joins below can finish.
  go.store(together.AllStarted() ? 1 : -1);
  for (std::thread& thread : threads) thread.join();
  together.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return together;
}

}  // namespace host
