// The pieces our parsers of the system's text share (the kernel's log,
// /proc/cpuinfo): a line at a time, and a plain decimal number at the
// start of a text, read the same whatever the locale. Header-only.
//
//   host::ForEachLine(text, [](std::string_view line) { return found; });
//   std::optional<double> host::LeadingNumber(std::string_view& text);
//   std::optional<double> host::LeadingNumber(std::string_view& text,
//                                             std::string_view& digits);
#ifndef VELKARIN_HOST_TEXT_PARSING_H
#define VELKARIN_HOST_TEXT_PARSING_H

#include <charconv>
#include <cstddef>
#include <optional>
#include <string_view>
#include <system_error>

namespace host {

// Each line of `text` in turn, until `found` returns true.
template <typename Found>
void ForEachLine(std::string_view text, Found found) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (found(text.substr(0, end))) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// A positive decimal number ("2445.412") at the start of `text`; the rest
// of the text after it is left in `text`, the number's own digits in
// `digits`.
inline std::optional<double> LeadingNumber(std::string_view& text,
                                           std::string_view& digits) {
  double value = 0;
  const auto [end, error] = std::from_chars(
      text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc{} || !(value > 0)) return std::nullopt;
  const auto length = static_cast<std::size_t>(end - text.data());
  digits = text.substr(0, length);
  text.remove_prefix(length);
  return value;
}

inline std::optional<double> LeadingNumber(std::string_view& text) {
  std::string_view digits;
  return LeadingNumber(text, digits);
}

}  // namespace host

#endif  // VELKARIN_HOST_TEXT_PARSING_H
