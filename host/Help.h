// --help in the one style of our programs: the usage line that the usage
// errors print too, and every line within 80 columns, the width of a
// terminal nobody resized (and of a manual page's source). Header-only, for
// the programs that use CLI11.
//
//   std::string host::Wrapped(const std::string& text, std::size_t width);
//   app.formatter(std::make_shared<host::HelpFormatter>(usageLine));
#ifndef VELKARIN_HOST_HELP_H
#define VELKARIN_HOST_HELP_H

#include <CLI/CLI.hpp>
#include <cstddef>
#include <string>
#include <utility>

namespace host {

constexpr std::size_t kHelpColumns = 80;

// `text` with each of its lines broken at spaces into lines of at most
// `width` characters; a word longer than that stands alone on its line.
inline std::string Wrapped(const std::string& text, std::size_t width) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line;
    std::size_t at = start;
    while (at < end) {
      std::size_t next = text.find(' ', at);
      if (next == std::string::npos || next > end) next = end;
      const std::string word = text.substr(at, next - at);
      if (!line.empty() && line.size() + 1 + word.size() > width) {
        out += line + '\n';
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
      at = next + 1;
    }
    out += line;
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

class HelpFormatter : public CLI::Formatter {
 public:
  explicit HelpFormatter(std::string usageLine)
      : usageLine_(std::move(usageLine)) {}

  std::string make_usage(const CLI::App* /*app*/,
                         std::string /*name*/) const override {
    return usageLine_ + "\n";
  }
  std::string make_description(const CLI::App* app) const override {
    return Wrapped(app->get_description(), kHelpColumns) + "\n";
  }
  // Under the first line, in the description's column.
  std::string make_option_desc(const CLI::Option* option) const override {
    return Wrapped(option->get_description(),
                   kHelpColumns - get_column_width());
  }

 private:
  std::string usageLine_;
};

}  // namespace host

#endif  // VELKARIN_HOST_HELP_H
