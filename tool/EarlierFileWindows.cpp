#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif  // WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "EarlierFile.h"
#include "WideText.h"

namespace tool {

std::string EarlierFileStart(const std::string& path, std::size_t limit) {
  // Not through a reparse point (a link), and a disk file alone: a pipe or
  // a device name is not an earlier run's record.
  const HANDLE file = CreateFileW(
      host::Widen(path).c_str(), GENERIC_READ,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text;
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file) == FILE_TYPE_DISK &&
      GetFileInformationByHandle(file, &information) &&
      (information.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0) {
    text.resize(limit);
    std::size_t held = 0;
    while (held < limit) {
      DWORD got = 0;
      const auto wanted = static_cast<DWORD>(limit - held);
      if (!ReadFile(file, text.data() + held, wanted, &got, nullptr)) {
        held = 0;  // a part read is not the file
        break;
      }
      if (got == 0) break;
      held += got;
    }
    text.resize(held);
  }
  CloseHandle(file);
  return text;
}

}  // namespace tool
