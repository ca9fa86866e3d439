#include <windows.h>

#include <exception>
#include <utility>

#include "System.h"
#include "WideText.h"

namespace host {

namespace {

class WindowsThread final : public StartedThread {
 public:
  explicit WindowsThread(std::function<void()> body) : body_(std::move(body)) {}
  WindowsThread(const WindowsThread&) = delete;
  WindowsThread& operator=(const WindowsThread&) = delete;
  ~WindowsThread() override { WindowsThread::Join(); }

  // The thread's handle, or the system's error code when there is none.
  DWORD Start() {
    handle_ = CreateThread(nullptr, 0, &WindowsThread::Run, this, 0, nullptr);
    return handle_ == nullptr ? GetLastError() : ERROR_SUCCESS;
  }

  void Join() override {
    if (handle_ == nullptr) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  static DWORD WINAPI Run(void* self) {
    // An exception may not unwind into the system's frames.
    try {
      static_cast<WindowsThread*>(self)->body_();
    } catch (...) {
      std::terminate();
    }
    return 0;
  }

  std::function<void()> body_;
  HANDLE handle_ = nullptr;
};

// FILETIME's epoch, 1601-01-01, is this many 100 ns units before 1970's.
constexpr ULONGLONG kUnixEpochIn100ns = 116444736000000000ULL;

}  // namespace

std::unique_ptr<StartedThread> StartThread(std::function<void()> body,
                                           std::string& error) {
  auto thread = std::make_unique<WindowsThread>(std::move(body));
  const DWORD code = thread->Start();
  if (code == ERROR_SUCCESS) return thread;
  error = SystemMessage(code);
  return nullptr;
}

void SleepSeconds(double seconds) {
  if (!(seconds > 0.0)) return;
  const double milliseconds = seconds * 1000.0;
  // Sleep(INFINITE) would never return.
  Sleep(milliseconds < static_cast<double>(INFINITE - 1)
            ? static_cast<DWORD>(milliseconds)
            : INFINITE - 1);
}

// GetSystemTimePreciseAsFileTime is Windows 8's; the tool runs on Vista.
double UnixSeconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const ULONGLONG ticks =
      (static_cast<ULONGLONG>(now.dwHighDateTime) << 32U) | now.dwLowDateTime;
  return static_cast<double>(ticks - kUnixEpochIn100ns) / 1e7;
}

}  // namespace host
