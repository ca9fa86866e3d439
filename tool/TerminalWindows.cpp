#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>

#include <cerrno>
#include <string>

#include "Terminal.h"
#include "WideText.h"

namespace tool {
namespace {

HANDLE Console(std::FILE* stream) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0
             ? handle
             : nullptr;
}

}  // namespace

bool IsTerminal(std::FILE* stream) { return Console(stream) != nullptr; }

int WriteAll(std::FILE* stream, std::string_view text) {
  if (HANDLE console = Console(stream)) {
    std::fflush(stream);
    const std::wstring wide = host::Widen(std::string(text));
    DWORD written = 0;
    if (!wide.empty() &&
        WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()),
                      &written, nullptr) == 0) {
      return EIO;
    }
    return 0;
  }
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() ||
      std::fflush(stream) != 0) {
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

int CheckOpen(std::FILE* stream) {
  return _get_osfhandle(_fileno(stream)) == -1 ? EBADF : 0;
}

}  // namespace tool
