#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Terminal.h"

namespace tool {

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

int WriteAll(std::FILE* stream, std::string_view text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() ||
      std::fflush(stream) != 0) {
    return errno != 0 ? errno : EIO;
  }
  return 0;
}

int CheckOpen(std::FILE* stream) {
  return fcntl(fileno(stream), F_GETFD) == -1 ? errno : 0;
}

}  // namespace tool
