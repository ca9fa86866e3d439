// The command line as UTF-8 strings, for CLI11: argv itself on Linux; on
// Windows the wide command line (GetCommandLineW), since argv has been
// through the ANSI code page and lost whatever it cannot spell; and "/?"
// and "-?" mean --help there, as they do for Windows' own tools.
#ifndef VELKARIN_TOOL_ARGUMENTS_H
#define VELKARIN_TOOL_ARGUMENTS_H

#include <string>
#include <vector>

namespace tool {

std::vector<std::string> Arguments(int argc, char** argv);

}  // namespace tool

#endif  // VELKARIN_TOOL_ARGUMENTS_H
