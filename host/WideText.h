// Windows only: UTF-8, as the rest of our code holds text, to the wide
// strings the system takes, and back. Invalid UTF-8 becomes U+FFFD, so a
// path that cannot be a file name fails in the call that uses it.
//
//   std::wstring host::Widen(const std::string& utf8);
//   std::string  host::Narrow(const std::wstring& wide);
//   std::string  host::SystemMessage(unsigned long code,
//                                    const std::wstring& insert = {});
#ifndef VELKARIN_HOST_WIDE_TEXT_H
#define VELKARIN_HOST_WIDE_TEXT_H

#if !defined(_WIN32)
#error "WideText.h is for Windows builds"
#endif  // !_WIN32

#include <string>

namespace host {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);

// The system's text for an error code, with every insert (%1, %2...)
// replaced by `insert`, in UTF-8 and followed by "(error N)".
std::string SystemMessage(unsigned long code, const std::wstring& insert = {});

}  // namespace host

#endif  // VELKARIN_HOST_WIDE_TEXT_H
