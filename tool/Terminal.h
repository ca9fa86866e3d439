// The tool's standard streams: whether a person watches them, and writing
// to them with every failure caught (a full disk, a closed descriptor), so
// that a lost result is reported rather than passed over with status 0.
#ifndef VELKARIN_TOOL_TERMINAL_H
#define VELKARIN_TOOL_TERMINAL_H

#include <cstdio>
#include <string_view>

namespace tool {

// A terminal, or a console on Windows: where progress is shown.
bool IsTerminal(std::FILE* stream);

// Writes all of `text` and flushes it. Returns 0, or the errno of the
// failure. On a Windows console the UTF-8 text goes out as wide
// characters, whatever the console's code page.
int WriteAll(std::FILE* stream, std::string_view text);

// 0 if the stream's descriptor is open, or the errno (EBADF): a closed
// standard output is found before a second of measuring is spent on it.
int CheckOpen(std::FILE* stream);

// The platform's half of WriteAll: true if `stream` is a console it wrote
// to itself, with `error` set (Windows); false for anything written
// through the C library.
bool WroteToConsole(std::FILE* stream, std::string_view text, int& error);

// The platform's half of a failed write's errno: `error` as the C library
// set it, or on Windows EPIPE for a pipe closed at its other end, which
// the C runtime reports as EINVAL. So both say "Broken pipe".
int WriteError(int error);

}  // namespace tool

#endif  // VELKARIN_TOOL_TERMINAL_H
