#include <windows.h>

#include "ReplacedFile.h"
#include "WideText.h"

namespace host {
namespace {

std::string Failed(const char* what, const std::wstring& path,
                   unsigned long code) {
  return std::string(what) + " " + Narrow(path) + ": " + SystemMessage(code);
}

}  // namespace

ReplacedFile::~ReplacedFile() { Discard(); }

void ReplacedFile::Discard() {
  if (handle_ != nullptr) CloseHandle(handle_);
  handle_ = nullptr;
  if (!temporary_.empty()) DeleteFileW(Widen(temporary_).c_str());
  temporary_.clear();
}

std::string ReplacedFile::Open(const std::string& path) {
  Discard();
  path_ = path;
  const std::wstring wide = Widen(path);
  const std::size_t slash = wide.find_last_of(L"\\/");
  const std::wstring folder =
      slash == std::wstring::npos ? L"." : wide.substr(0, slash + 1);
  if (slash + 1 == wide.size()) return "no file name in " + path;
  // A unique name in the folder, made there as an empty file: vlkNNNN.tmp.
  wchar_t temporary[MAX_PATH + 1] = {};
  if (GetTempFileNameW(folder.c_str(), L"vlk", 0, temporary) == 0) {
    return Failed("cannot make a file in", folder, GetLastError());
  }
  temporary_ = Narrow(temporary);
  HANDLE handle =
      CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const unsigned long code = GetLastError();
    Discard();
    return Failed("cannot open", temporary, code);
  }
  handle_ = handle;
  return {};
}

std::string ReplacedFile::Commit(std::string_view text) {
  if (handle_ == nullptr) return "no file open for " + path_;
  const std::wstring temporary = Widen(temporary_);
  std::size_t written = 0;
  while (written < text.size()) {
    const std::size_t left = text.size() - written;
    const DWORD chunk =
        left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
    DWORD wrote = 0;
    const BOOL ok =
        WriteFile(handle_, text.data() + written, chunk, &wrote, nullptr);
    if (ok == 0 || wrote == 0) {
      // A write that succeeds with nothing written sets no error code: the
      // last one would be some earlier call's, often "completed
      // successfully". As on POSIX, it is taken for a full disk.
      const unsigned long code = ok == 0 ? GetLastError() : ERROR_DISK_FULL;
      Discard();
      return Failed("cannot write", temporary, code);
    }
    written += wrote;
  }
  // Flushed before the move: after a crash the name holds the whole new
  // text or the old file.
  if (FlushFileBuffers(handle_) == 0) {
    const unsigned long code = GetLastError();
    Discard();
    return Failed("cannot write", temporary, code);
  }
  HANDLE handle = handle_;
  handle_ = nullptr;
  if (CloseHandle(handle) == 0) {
    const unsigned long code = GetLastError();
    Discard();
    return Failed("cannot write", temporary, code);
  }
  if (MoveFileExW(temporary.c_str(), Widen(path_).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    const unsigned long code = GetLastError();
    Discard();
    return Failed("cannot replace", Widen(path_), code);
  }
  temporary_.clear();
  return {};
}

}  // namespace host
