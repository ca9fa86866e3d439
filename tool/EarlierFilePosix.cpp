#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "EarlierFile.h"

namespace tool {

std::string EarlierFileStart(const std::string& path, std::size_t limit) {
  // Not through a link (root would read wherever it points), and without
  // blocking on a pipe's open.
  const int descriptor =
      open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return {};
  std::string text;
  struct stat status {};
  if (fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
    text.resize(limit);
    std::size_t held = 0;
    while (held < limit) {
      const ssize_t got = read(descriptor, text.data() + held, limit - held);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got < 0) held = 0;  // a part read is not the file
        break;
      }
      held += static_cast<std::size_t>(got);
    }
    text.resize(held);
  }
  close(descriptor);
  return text;
}

}  // namespace tool
