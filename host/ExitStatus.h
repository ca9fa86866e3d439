// The exit statuses of every program of ours (velkarin, velkarin-bench and
// python -m velkarin): one number, one meaning, whichever program ends
// with it, so that a script needs to learn them once. The table below is
// their one copy: the programs' --help is made from it, and the build
// reads its rows (cmake/exit-statuses.cmake) for the Python package and
// for the tests. Each row is
//
//   X(name, number, programs, systems, meaning)
//
// on one line of its own, the name in snake_case as scripts and the tests
// call it. `programs` says which programs can end with it; `systems` whether
// every system has it or POSIX alone (Windows has no SIGTERM). A meaning
// may hold "\n" where --help breaks its line.
//
//   host::ExitStatus::usage                         // its number, an int
//   std::string host::StatusHelp(host::Program p)   // "Exit status:\n..."
#ifndef VELKARIN_HOST_EXIT_STATUS_H
#define VELKARIN_HOST_EXIT_STATUS_H

#include <cstdio>
#include <string>

namespace host {

enum Program : unsigned {
  kTool = 1,    // velkarin
  kBench = 2,   // velkarin-bench
  kPython = 4,  // python -m velkarin
  kEvery = kTool | kBench | kPython,
};

enum Systems : unsigned {
  kAnySystem = 0,
  kPosix = 1,  // not on Windows
};

#if defined(_WIN32)
#define VELKARIN_INTERRUPTED_BY "interrupted by Ctrl+C or Ctrl+Break"
#else
#define VELKARIN_INTERRUPTED_BY "interrupted by SIGINT (Ctrl+C)"
#endif  // _WIN32

// 0 to 9 for what every program can meet; 10 and up for one program's own
// outcomes; 128 + a signal's number as shells have it. velkarin-bench ends
// on a signal as the system ends it, without a status of its own.
// clang-format off
#define VELKARIN_EXIT_STATUSES(X) \
  X(ok, 0, kEvery, kAnySystem, "the figures were printed") \
  X(failed, 1, kEvery, kAnySystem, "a measuring thread could not be started, or writing the output\nor a file failed") \
  X(usage, 2, kEvery, kAnySystem, "a bad option or value") \
  X(cannot_load, 3, kEvery, kAnySystem, "the library cannot be loaded") \
  X(no_export, 4, kEvery, kAnySystem, "the library has no ProcSpeedCalc") \
  X(no_figure, 5, kEvery, kAnySystem, "no figure: no high-resolution counter, or a read of it failed") \
  X(aim_missed, 10, kBench, kAnySystem, "the report was printed and an aim was missed") \
  X(hung_up, 129, kTool, kPosix, "stopped by SIGHUP") \
  X(interrupted, 130, kTool | kPython, kAnySystem, VELKARIN_INTERRUPTED_BY) \
  X(quit, 131, kTool, kPosix, "stopped by SIGQUIT") \
  X(terminated, 143, kTool, kPosix, "terminated by SIGTERM")
// clang-format on

#if defined(_WIN32)
constexpr unsigned kThisSystem = 0;
#else
constexpr unsigned kThisSystem = kPosix;
#endif  // _WIN32

// ExitStatus::ok, ExitStatus::usage, ...: the table's names, so that the
// code says what scripts and the tests say.
struct ExitStatus {
#define VELKARIN_STATUS_CONSTANT(name, number, programs, systems, meaning) \
  static constexpr int name = number;
  VELKARIN_EXIT_STATUSES(VELKARIN_STATUS_CONSTANT)
#undef VELKARIN_STATUS_CONSTANT
};

// The statuses `program` can end with on this system, as --help lists them:
// the number right-aligned in five columns, the meaning after two spaces,
// its further lines under its first. No line end after the last, as for
// any help footer.
inline std::string StatusHelp(Program program) {
  std::string text = "Exit status:";
  const auto row = [&](int number, unsigned programs, unsigned systems,
                       const char* meaning) {
    if ((programs & program) == 0 || (systems & ~kThisSystem) != 0) return;
    char head[16];
    std::snprintf(head, sizeof head, "\n%5d  ", number);
    text += head;
    for (const char* c = meaning; *c != '\0'; ++c) {
      text += *c;
      if (*c == '\n') text += "       ";
    }
  };
#define VELKARIN_STATUS_ROW(name, number, programs, systems, meaning) \
  row(number, programs, systems, meaning);
  VELKARIN_EXIT_STATUSES(VELKARIN_STATUS_ROW)
#undef VELKARIN_STATUS_ROW
  return text;
}

}  // namespace host

#endif  // VELKARIN_HOST_EXIT_STATUS_H
