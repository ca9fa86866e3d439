// Text from outside (a path, a loader's message, a log line) made safe to
// print in a message of one line: the control bytes, the C1 controls and
// bytes that are no UTF-8 are written as C escapes ("\n", "\t", "\r",
// "\x1B"), so a newline cannot start a second "velkarin:" line and an
// escape sequence never reaches the terminal. Printable ASCII and UTF-8
// characters stay as they are, backslashes too: Windows' paths are full of
// them. Header-only.
//
//   std::string host::Printable(std::string_view text);
#ifndef VELKARIN_HOST_PRINTABLE_H
#define VELKARIN_HOST_PRINTABLE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace host {

namespace printable {

// The length of the UTF-8 character at the start of `text` if it is a
// well-formed one that prints (not a C1 control), else 0.
inline std::size_t Character(std::string_view text) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0FU;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07U;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0U) != 0x80U) return 0;
    value = (value << 6U) | (byte(i) & 0x3FU);
  }
  // Overlong forms, surrogates, past U+10FFFF, and the C1 controls.
  const unsigned lowest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < lowest[length] || (value >= 0xD800 && value <= 0xDFFF) ||
      value > 0x10FFFF || (value >= 0x80 && value <= 0x9F)) {
    return 0;
  }
  return length;
}

}  // namespace printable

inline std::string Printable(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    std::size_t length = 1;
    if (c >= 0x20 && c < 0x7F) {
      result += static_cast<char>(c);
    } else if (c == '\n') {
      result += "\\n";
    } else if (c == '\t') {
      result += "\\t";
    } else if (c == '\r') {
      result += "\\r";
    } else if (c >= 0x80 && (length = printable::Character(text)) != 0) {
      result.append(text.substr(0, length));
    } else {
      length = 1;
      constexpr const char* kHex = "0123456789ABCDEF";
      result += "\\x";
      result += kHex[c >> 4U];
      result += kHex[c & 0x0FU];
    }
    text.remove_prefix(length);
  }
  return result;
}

}  // namespace host

#endif  // VELKARIN_HOST_PRINTABLE_H
