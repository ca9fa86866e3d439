#include <io.h>
#include <windows.h>

#include <cerrno>
#include <string>

#include "Terminal.h"
#include "WideText.h"

namespace tool {
namespace {

HANDLE Console(std::FILE* stream) {
  auto* const handle =
      reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0
             ? handle
             : nullptr;
}

}  // namespace

bool IsTerminal(std::FILE* stream) { return Console(stream) != nullptr; }

bool WroteToConsole(std::FILE* stream, std::string_view text, int& error) {
  HANDLE console = Console(stream);
  if (console == nullptr) return false;
  std::fflush(stream);
  const std::wstring wide = host::Widen(std::string(text));
  DWORD written = 0;
  error = !wide.empty() && WriteConsoleW(console, wide.data(),
                                         static_cast<DWORD>(wide.size()),
                                         &written, nullptr) == 0
              ? EIO
              : 0;
  return true;
}

int CheckOpen(std::FILE* stream) {
  return _get_osfhandle(_fileno(stream)) == -1 ? EBADF : 0;
}

// The system's reason, which the failed WriteFile left: a pipe whose
// reader has gone is ERROR_NO_DATA ("the pipe is being closed") on
// Windows, ERROR_PIPE_NOT_CONNECTED under Wine, or ERROR_BROKEN_PIPE.
int WriteError(int error) {
  switch (GetLastError()) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED: return EPIPE;
    default: return error;
  }
}

}  // namespace tool
