/*
 * Rebuilds the arguments from the wide command line, or from argv when splitting it fails.
 */
#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

#include "Arguments.h"
#include "WideText.h"

namespace tool {

std::vector<std::string> Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  if (wide == nullptr) {
    arguments.assign(argv, argv + argc);
  } else {
    for (int i = 0; i < count; ++i) arguments.push_back(host::Narrow(wide[i]));
    // One block holds the pointers and their strings, so it is freed once, after the copying.
    LocalFree(wide);
  }
  // Index 0 is the program's name, never an option.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "/?" || arguments[i] == "-?") arguments[i] = "--help";
  }
  return arguments;
}

}  // namespace tool
