// Text for the report: printf into a std::string, counted nouns and
// wrapped prose. The benchmark never calls setlocale, so the C locale's
// decimal point holds.
#ifndef VELKARIN_BENCH_FORMAT_H
#define VELKARIN_BENCH_FORMAT_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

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

// "1 call", "2 calls", "0 calls": `n` and the noun that goes with it. The
// one place the report and the progress lines choose a plural.
inline std::string Count(unsigned n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// `text` broken at spaces into lines of at most `width` columns, a column
// a UTF-8 character; a word longer than that (a path) gets a line alone.
inline std::vector<std::string> Wrap(const std::string& text,
                                     std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t columns = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    std::size_t wordColumns = 0;
    for (const char c : word) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++wordColumns;
    }
    if (!line.empty() && columns + 1 + wordColumns > width) {
      lines.push_back(line);
      line.clear();
      columns = 0;
    }
    if (!line.empty()) {
      line += ' ';
      ++columns;
    }
    line += word;
    columns += wordColumns;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace bench

#endif  // VELKARIN_BENCH_FORMAT_H
