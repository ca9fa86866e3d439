// The start of the file an earlier run wrote, read before this run
// replaces it: what it says of the last success is carried over (a run
// that cannot measure still says when one last could).
//
//   std::string tool::EarlierFileStart(const std::string& path,
//                                      std::size_t limit);
#ifndef VELKARIN_TOOL_EARLIER_FILE_H
#define VELKARIN_TOOL_EARLIER_FILE_H

#include <cstddef>
#include <string>

namespace tool {

// Up to `limit` bytes of the regular file at `path`; "" for anything else
// (none there, a link, a folder, a pipe, a device, a read error). It never
// waits: a pipe put there by someone else does not hold the run up.
std::string EarlierFileStart(const std::string& path, std::size_t limit);

}  // namespace tool

#endif  // VELKARIN_TOOL_EARLIER_FILE_H
