#include <windows.h>

#include "ReplacedFile.h"
#include "WideText.h"

namespace host {
namespace {

// How long a replace is retried while another program holds the file
// open without sharing its deletion (a collector reading it), and how
// often.
constexpr ULONGLONG kHeldForMs = 5000;
constexpr DWORD kRetryEveryMs = 50;

// Tries enough names that only a folder full of ours runs out.
constexpr int kNameTries = 100;

constexpr wchar_t kLongPrefix[] = L"\\\\?\\";

std::string Failed(const char* what, const std::string& path,
                   unsigned long code) {
  return std::string(what) + " " + path + ": " + SystemMessage(code);
}

// `path` made absolute, of any length; "" with the error when it cannot.
std::wstring FullPath(const std::wstring& path) {
  std::wstring full;
  DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  while (size != 0) {
    full.resize(size);
    const DWORD length =
        GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (length < size) {
      full.resize(length);
      return full;
    }
    size = length;  // the path changed meanwhile (the current folder)
  }
  return {};
}

// A device (\\.\NUL, \\.\COM1) is named so by GetFullPathNameW.
bool IsDevice(const std::wstring& full) {
  return full.rfind(L"\\\\.\\", 0) == 0;
}

// The \\?\ form of an absolute path: no MAX_PATH limit, and no rewriting
// of names by the system.
std::wstring LongPath(const std::wstring& full) {
  if (full.rfind(kLongPrefix, 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return kLongPrefix + full;
}

// What a message shows: the path as Windows' own tools show it.
std::string Shown(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    return Narrow(L"\\\\" + path.substr(8));
  }
  if (path.rfind(kLongPrefix, 0) == 0) return Narrow(path.substr(4));
  return Narrow(path);
}

// "" when `path` is not there or is a regular file, itself or at the end
// of a symbolic link; else why it is not to be replaced.
std::string NotAFile(const std::wstring& path) {
  const DWORD own = GetFileAttributesW(path.c_str());
  if (own == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    // A missing folder is the new file's to report, by the folder's name.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
      return {};
    }
    return Failed("cannot replace", Shown(path), code);
  }
  const bool link = (own & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const char* kind = nullptr;
  // Attributes alone, which any handle that others hold allows.
  HANDLE handle =
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (link &&
        (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)) {
      return "cannot replace " + Shown(path) +
             ": a symbolic link to nothing, not a regular file";
    }
    if ((own & FILE_ATTRIBUTE_DIRECTORY) != 0) kind = "a folder";
  } else {
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      kind = "a device";
    } else if (GetFileInformationByHandle(handle, &information) != 0 &&
               (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      kind = "a folder";
    }
    CloseHandle(handle);
  }
  if (kind == nullptr) return {};
  return "cannot replace " + Shown(path) + ": " +
         (link ? "a symbolic link to " : "") + kind + ", not a regular file";
}

// ".velkarin-" and 16 hexadecimal digits, then ".tmp": a hidden name that
// a reader of "*.prom" passes over, and another on every call. Its being
// made with CREATE_NEW is what makes it the tool's own; the digits only
// keep tries few.
std::wstring RandomName() {
  static ULONGLONG state = 0;
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  ULONGLONG mix = state ^ static_cast<ULONGLONG>(counter.QuadPart) ^
                  (static_cast<ULONGLONG>(GetCurrentProcessId()) << 32) ^
                  GetCurrentThreadId();
  // splitmix64
  mix += 0x9E3779B97F4A7C15ULL;
  mix = (mix ^ (mix >> 30)) * 0xBF58476D1CE4E5B9ULL;
  mix = (mix ^ (mix >> 27)) * 0x94D049BB133111EBULL;
  mix ^= mix >> 31;
  state = mix;
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring name = L".velkarin-";
  for (int shift = 60; shift >= 0; shift -= 4) {
    name += kDigits[(mix >> shift) & 15u];
  }
  return name + L".tmp";
}

// The temporary file's name for RemoveTemporary, which a console
// handler's thread calls; the lock is never given back by a caller that
// ends the process.
SRWLOCK publishedLock = SRWLOCK_INIT;
std::wstring* published = nullptr;

void Publish(const std::wstring& name) {
  AcquireSRWLockExclusive(&publishedLock);
  delete published;
  published = new std::wstring(name);
  ReleaseSRWLockExclusive(&publishedLock);
}

void Unpublish() {
  AcquireSRWLockExclusive(&publishedLock);
  delete published;
  published = nullptr;
  ReleaseSRWLockExclusive(&publishedLock);
}

// While set, the system deletes the file when its last handle closes,
// however the process ends.
bool DeleteOnClose(HANDLE handle, bool on) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = on ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

bool HeldByAnother(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
         code == ERROR_LOCK_VIOLATION;
}

}  // namespace

ReplacedFile::~ReplacedFile() { Discard(); }

void ReplacedFile::RemoveTemporary() noexcept {
  AcquireSRWLockExclusive(&publishedLock);
  if (published != nullptr) DeleteFileW(published->c_str());
  // Not released: the caller ends the process, and no name may be made
  // after this.
}

void ReplacedFile::Discard() {
  if (handle_ != nullptr) CloseHandle(handle_);
  handle_ = nullptr;
  if (!temporary_.empty()) {
    Unpublish();
    DeleteFileW(temporary_.c_str());
    temporary_.clear();
  }
}

std::string ReplacedFile::Open(const std::string& path) {
  Discard();
  path_ = path;
  const std::wstring given = Widen(path);
  const std::size_t slash = given.find_last_of(L"\\/");
  if (given.empty() ||
      (slash != std::wstring::npos && slash + 1 == given.size())) {
    return "no file name in " + path;
  }
  const std::wstring full = FullPath(given);
  if (full.empty()) return Failed("cannot replace", path, GetLastError());
  if (IsDevice(full)) {
    return "cannot replace " + path + ": a device, not a regular file";
  }
  target_ = LongPath(full);
  if (std::string why = NotAFile(target_); !why.empty()) return why;
  const std::size_t last = target_.rfind(L'\\');
  const std::wstring folder = target_.substr(0, last + 1);
  // Named without its last backslash, as Windows' own tools name it.
  const std::string shownFolder = Shown(target_.substr(0, last));
  for (int k = 0; k < kNameTries; ++k) {
    const std::wstring temporary = folder + RandomName();
    HANDLE handle = CreateFileW(
        temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      return Failed("cannot make a file in", shownFolder, code);
    }
    handle_ = handle;
    temporary_ = temporary;
    Publish(temporary);
    // Deleted by the system if the process ends before the replace; where
    // that cannot be set, RemoveTemporary and Discard still remove it.
    DeleteOnClose(handle_, true);
    return {};
  }
  return Failed("cannot make a file in", shownFolder, ERROR_FILE_EXISTS);
}

std::string ReplacedFile::Commit(std::string_view text) {
  if (handle_ == nullptr) return "no file open for " + path_;
  const auto fail = [&](const char* what, unsigned long code) {
    std::string message = Failed(what, Shown(target_), code);
    Discard();
    return message;
  };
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
      return fail("cannot write", ok == 0 ? GetLastError() : ERROR_DISK_FULL);
    }
    written += wrote;
  }
  // Flushed before the move: after a crash the name holds the whole new
  // text or the old file.
  if (FlushFileBuffers(handle_) == 0) {
    return fail("cannot write", GetLastError());
  }
  if (std::string why = NotAFile(target_); !why.empty()) {
    Discard();
    return why;
  }
  // Kept from here: from the close until the move, only RemoveTemporary
  // or Discard removes it.
  DeleteOnClose(handle_, false);
  HANDLE handle = handle_;
  handle_ = nullptr;
  if (CloseHandle(handle) == 0) return fail("cannot write", GetLastError());
  const ULONGLONG started = GetTickCount64();
  for (;;) {
    if (MoveFileExW(temporary_.c_str(), target_.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) {
      break;
    }
    const DWORD code = GetLastError();
    if (!HeldByAnother(code)) return fail("cannot replace", code);
    if (GetTickCount64() - started >= kHeldForMs) {
      std::string message = Failed("cannot replace", Shown(target_), code) +
                            "; still so after " +
                            std::to_string(kHeldForMs / 1000) +
                            " s of retrying (another program may hold it "
                            "open)";
      Discard();
      return message;
    }
    Sleep(kRetryEveryMs);
  }
  Unpublish();
  temporary_.clear();
  return {};
}

}  // namespace host
