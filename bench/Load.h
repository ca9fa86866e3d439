// Busy threads, the load of the benchmark's loaded rows: each spins a
// processor until told to stop, and in any case until its time is up, so
// that a stuck benchmark cannot leave them running.
#ifndef VELKARIN_BENCH_LOAD_H
#define VELKARIN_BENCH_LOAD_H

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

// The name each busy thread carries (/proc/PID/task/TID/comm), so that a
// run can be watched for them.
inline constexpr const char* kBusyThreadName = "velkarin-busy";

class BusyLoad {
 public:
  // Returns once all `count` threads are spinning; throws Failure if one
  // cannot be started.
  BusyLoad(unsigned count, double boundSeconds);
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;
  ~BusyLoad();

 private:
  void Stop();
  void Spin(double deadline);

  std::vector<std::thread> threads_;
  std::atomic<unsigned> running_{0};
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
};

}  // namespace bench

#endif  // VELKARIN_BENCH_LOAD_H
