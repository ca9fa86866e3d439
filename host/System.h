// The threads, sleeps and wall-clock time host code asks of the system: the
// standard library's on POSIX; on Windows the system's own calls, because
// the static threads library behind std::thread and std::chrono's clocks
// would bring imports nothing of ours calls (setting the system time,
// suspending and rewriting other threads: docs/binaries.md).
//
//   std::unique_ptr<host::StartedThread> host::StartThread(
//       std::function<void()> body, std::string& error);
//   void   host::SleepSeconds(double seconds);
//   double host::UnixSeconds();
#ifndef VELKARIN_HOST_SYSTEM_H
#define VELKARIN_HOST_SYSTEM_H

#include <functional>
#include <memory>
#include <string>

namespace host {

// A thread running its body; Join waits for the body to end. One that is
// not joined is joined when destroyed.
class StartedThread {
 public:
  StartedThread() = default;
  StartedThread(const StartedThread&) = delete;
  StartedThread& operator=(const StartedThread&) = delete;
  virtual ~StartedThread() = default;
  virtual void Join() = 0;
};

// A new thread running body, or nullptr and `error` saying why none could
// be started. A body that throws ends the process, as with std::thread.
std::unique_ptr<StartedThread> StartThread(std::function<void()> body,
                                           std::string& error);

// Sleeps for about `seconds`: at most a scheduler tick more, maybe a
// millisecond less on Windows, which sleeps in whole milliseconds.
void SleepSeconds(double seconds);

// Now, in seconds since 1970-01-01 00:00 UTC.
double UnixSeconds();

}  // namespace host

#endif  // VELKARIN_HOST_SYSTEM_H
