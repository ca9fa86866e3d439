#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "Terminal.h"

namespace tool {

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) != 0; }

// A terminal takes UTF-8 as it is.
bool WroteToConsole(std::FILE* /*stream*/, std::string_view /*text*/,
                    int& /*error*/) {
  return false;
}

int CheckOpen(std::FILE* stream) {
  return fcntl(fileno(stream), F_GETFD) == -1 ? errno : 0;
}

// EPIPE already, where SIGPIPE is ignored; where it is not, it ends the
// tool before any write error, as for any pipeline's writer.
int WriteError(int error) { return error; }

}  // namespace tool
