#include "Threads.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "ReferenceClock.h"
#include "System.h"

namespace host {

Together RunTogether(int count, const std::function<void(int)>& body) {
  Together together;
  together.requested = count;
  std::atomic<int> ready{0};
  // 0 held, 1 released to run body, -1 released to end at once.
  std::atomic<int> go{0};
  std::vector<std::unique_ptr<StartedThread>> threads;
  threads.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<StartedThread> thread = StartThread(
        [&, i] {
          ready.fetch_add(1);
          int state = 0;
          while ((state = go.load()) == 0) {
          }
          if (state > 0) body(i);
        },
        together.error);
    if (thread == nullptr) break;
    threads.push_back(std::move(thread));
  }
  together.started = static_cast<int>(threads.size());
  if (together.AllStarted()) {
    // Spinning, not sleeping, while the others start: they release at once.
    while (ready.load() < count) std::this_thread::yield();
  }
  // The wall time on the counter the reference clock reads.
  const std::uint64_t start = CounterTicks();
  go.store(together.AllStarted() ? 1 : -1);
  for (const std::unique_ptr<StartedThread>& thread : threads) thread->Join();
  together.wallSeconds = CounterSeconds(CounterTicks() - start);
  return together;
}

}  // namespace host
