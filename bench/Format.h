// printf into a std::string. The benchmark never calls setlocale, so the
// C locale's decimal point holds.
#ifndef VELKARIN_BENCH_FORMAT_H
#define VELKARIN_BENCH_FORMAT_H

#include <cstdarg>
#include <cstdio>
#include <string>

namespace bench {

__attribute__((format(printf, 1, 2))) inline std::string Format(
    const char* format, ...) {
  va_list args;
  va_start(args, format);
  char buffer[1024];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// "1 call", "2 calls": `n` and the noun that goes with it.
inline std::string Count(unsigned n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace bench

#endif  // VELKARIN_BENCH_FORMAT_H
