// The number rules of every command line of ours, as CLI11 validators:
// decimal digits only, within a range, so that "0x10", " 5", "+5", "5x",
// "1e1" and "nan" are refused rather than read as whatever strtol or strtod
// make of them, and "010" is ten (passed on as "10"), not octal.
// Header-only, for the programs that use CLI11; the kit's library itself
// does not.
//
//   CLI::Validator host::WholeNumber(int low, int high);      // "12"
//   CLI::Validator host::DecimalNumber(double low, double high);  // "0.5"
#ifndef VELKARIN_HOST_NUMBERS_H
#define VELKARIN_HOST_NUMBERS_H

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <string>
#include <system_error>

namespace host {

namespace numbers {

inline bool Digits(const std::string& text, std::size_t from, std::size_t to) {
  return from < to &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from),
                     text.begin() + static_cast<std::ptrdiff_t>(to),
                     [](char c) {
                       return std::isdigit(static_cast<unsigned char>(c)) != 0;
                     });
}

inline std::string Shortest(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace numbers

// Whole numbers in [low, high], rewritten in plain decimal for the
// conversion that follows.
inline CLI::Validator WholeNumber(int low, int high) {
  const std::string range = std::to_string(low) + ".." + std::to_string(high);
  return CLI::Validator(
      [low, high, range](std::string& text) -> std::string {
        int value = 0;
        const char* last = text.data() + text.size();
        const auto [end, error] = std::from_chars(text.data(), last, value);
        if (!numbers::Digits(text, 0, text.size()) || error != std::errc{} ||
            end != last || value < low || value > high) {
          return "'" + text + "' is not a whole number in " + range;
        }
        text = std::to_string(value);
        return {};
      },
      "");
}

// Digits with at most one decimal point between digits ("2", "0.5"; not
// ".5", "5.", "1e1", " 5"), in [low, high].
inline CLI::Validator DecimalNumber(double low, double high) {
  const std::string range =
      numbers::Shortest(low) + ".." + numbers::Shortest(high);
  return CLI::Validator(
      [low, high, range](std::string& text) -> std::string {
        const std::size_t point = text.find('.');
        const bool plain =
            point == std::string::npos
                ? numbers::Digits(text, 0, text.size())
                : numbers::Digits(text, 0, point) &&
                      numbers::Digits(text, point + 1, text.size());
        double value = 0;
        const char* last = text.data() + text.size();
        const auto [end, error] =
            std::from_chars(text.data(), last, value, std::chars_format::fixed);
        if (!plain || error != std::errc{} || end != last || !(value >= low) ||
            !(value <= high)) {
          return "'" + text + "' is not a decimal number in " + range;
        }
        return {};
      },
      "");
}

}  // namespace host

#endif  // VELKARIN_HOST_NUMBERS_H
