// The library as the tool reaches it: loaded at run time by its module name
// (or from a file the user names) and searched for ProcSpeedCalc, the way
// any host of it does. The tool never links the library, so it can report a
// missing or wrong library instead of failing to start.
#ifndef VELKARIN_TOOL_MODULE_H
#define VELKARIN_TOOL_MODULE_H

#include <string>

#include "Velkarin.h"

namespace tool {

// What the loader is asked for when the user names no file: found beside the
// tool, then on the loader's own path.
#if defined(_WIN32)
inline constexpr const char* kModuleName = "Velkarin";
#else
inline constexpr const char* kModuleName = "libVelkarin.so.1";
#endif  // _WIN32

class Module {
 public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module();

  // Loads `file`, a path (relative ones from the current directory), or the
  // module by name when `file` is empty. On failure, returns false and sets
  // `error` to the loader's own message.
  bool Open(const std::string& file, std::string& error);

  // The export, or nullptr with the loader's message in `error`.
  ProcSpeedCalcFn Lookup(const char* name, std::string& error) const;

 private:
  void* handle_ = nullptr;
};

}  // namespace tool

#endif  // VELKARIN_TOOL_MODULE_H
