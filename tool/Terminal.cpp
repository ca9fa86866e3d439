/*
 * Writes through the platform's console or else the C library.
 */
#include "Terminal.h"

#include <cerrno>

namespace tool {

int WriteAll(std::FILE* stream, std::string_view text) {
  int error = 0;
  if (WroteToConsole(stream, text, error)) return error;
  // A failure that leaves errno at 0 becomes EIO, never success.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() ||
      std::fflush(stream) != 0) {
    return WriteError(errno != 0 ? errno : EIO);
  }
  return 0;
}

}  // namespace tool
