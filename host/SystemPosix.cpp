/*
 * Builds threads, sleeps and wall-clock time on the standard library; StartThread hands its body
 * to a PosixThread, which owns the std::thread until it is joined.
 */
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "System.h"

namespace host {

namespace {

class PosixThread final : public StartedThread {
 public:
  explicit PosixThread(std::function<void()> body) : thread_(std::move(body)) {}
  PosixThread(const PosixThread&) = delete;
  PosixThread& operator=(const PosixThread&) = delete;
  ~PosixThread() override { PosixThread::Join(); }
  void Join() override {
    // False once joined, so the destructor may follow an explicit Join; destroying a std::thread
    // still joinable would end the process.
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace

std::unique_ptr<StartedThread> StartThread(std::function<void()> body,
                                           std::string& error) {
  try {
    return std::make_unique<PosixThread>(std::move(body));
  } catch (const std::system_error& failure) {
    // std::thread throws system_error when the system can start no thread.
    error = failure.what();
    return nullptr;
  }
}

void SleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double UnixSeconds() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace host
