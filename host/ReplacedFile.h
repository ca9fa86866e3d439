// A file replaced whole, for readers that may look at any moment (a
// collector reading a folder of metrics): the text goes into a new file
// in the same folder, which then takes the old one's name in one step, so
// that a reader sees the old file or the new one, never a part of either.
// On any failure the old file stays as it was and the new one is gone.
//
//   host::ReplacedFile file;
//   std::string error = file.Open(path);     // "" or why not, before work
//   error = file.Commit(text);               // "" once in place
//
// Only a regular file is replaced, or a name that is not there yet: a
// device, FIFO, socket or folder, or a symbolic link to one of those or
// to nothing, is refused by Open. A symbolic link to a regular file is
// itself replaced, as rename does; the file it pointed to stays.
//
// The new file is readable by all and writable by its owner (0644 on
// POSIX, whatever the umask: a collector running as another user must
// read it); on Windows it takes the folder's inherited permissions. On
// Linux it has no name until it is complete (O_TMPFILE), so a process
// killed by any signal leaves nothing; where the file system cannot do
// that, and on Windows, it is a hidden temporary file (.velkarin-*.tmp,
// which a reader of "*.prom" passes over), removed on every exit the
// process sees: a failure, a second interruption, a crash (see
// RemoveTemporary), and on Windows any ending of the process.
#ifndef VELKARIN_HOST_REPLACED_FILE_H
#define VELKARIN_HOST_REPLACED_FILE_H

#include <string>
#include <string_view>

namespace host {

class ReplacedFile {
 public:
  ReplacedFile() = default;
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;
  // Removes a new file that was never committed.
  ~ReplacedFile();

  // Checks what `path` (UTF-8) names and makes the new, empty file beside
  // it: "" or the reason it cannot be replaced, so that a name or a
  // folder that will not take the file fails before any work is done.
  std::string Open(const std::string& path);

  // Writes `text`, flushes it to the disk and puts the file in `path`'s
  // place: "" once it is there, or what failed. On Windows a replace that
  // another program's open handle blocks is retried for a few seconds.
  std::string Commit(std::string_view text);

  // For a process about to end at once (a handler of a second signal or
  // of a crash): removes the temporary name of the file open, if it has
  // one. Async-signal-safe on POSIX; callable from a console handler's
  // thread on Windows. One file is open at a time in a process.
  static void RemoveTemporary() noexcept;

 private:
  std::string path_;  // as given, for messages
#if defined(_WIN32)
  std::wstring target_;     // \\?\ form
  std::wstring temporary_;  // \\?\ form; empty when there is none
  void* handle_ = nullptr;  // nullptr when closed
#else
  std::string name_;       // the last component of path_
  std::string temporary_;  // a name in the folder; empty when there is none
  int folder_ = -1;        // the folder, opened once
  int descriptor_ = -1;
  int LinkInPlace();
  int Rename();
#endif  // _WIN32
  void Discard();
};

}  // namespace host

#endif  // VELKARIN_HOST_REPLACED_FILE_H
