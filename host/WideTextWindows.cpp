/*
 * Converts between UTF-8 and UTF-16 and puts system error codes into words. Each conversion asks
 * the system for the length, then fills a string of that size; SystemMessage narrows its result
 * the same way.
 */
#include <windows.h>

#include <climits>
#include <cstdarg>

#include "WideText.h"

namespace host {

std::wstring Widen(const std::string& utf8) {
  // The system takes the size as an int and rejects 0, so empty and over-long text both give an
  // empty string.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int size = static_cast<int>(utf8.size());
  // Given a size rather than -1, the system counts no terminator: the two bytes of U+00E9 give
  // length 1.
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
  return wide;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int size = static_cast<int>(wide.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr,
                                         0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), length,
                      nullptr, nullptr);
  return utf8;
}

std::string SystemMessage(unsigned long code, const std::wstring& insert) {
  // Every insert a message may name (%1 to %99) is the one string: loader
  // messages name the module ("%1 is not a valid Win32 application"), and
  // an insert left as "%1" tells the user nothing.
  DWORD_PTR inserts[99];
  for (DWORD_PTR& each : inserts) {
    each = reinterpret_cast<DWORD_PTR>(insert.c_str());
  }
  wchar_t* text = nullptr;
  // The system allocates the buffer and stores its address in text, hence the cast; LocalFree
  // releases it after the copy.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_ARGUMENT_ARRAY,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0,
      reinterpret_cast<va_list*>(inserts));
  std::wstring message;
  if (length != 0 && text != nullptr) message.assign(text, length);
  if (text != nullptr) LocalFree(text);
  // In English, code 5 reads "Access is denied." and a line break, and becomes "Access is denied
  // (error 5)".
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' ||
          message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  std::string result = message.empty() ? "Windows error" : Narrow(message);
  return result + " (error " + std::to_string(code) + ")";
}

}  // namespace host
