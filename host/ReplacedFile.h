// A file replaced whole, for readers that may look at any moment (a
// collector reading a folder of metrics): the text goes into a new file
// in the same folder, which is then renamed over the old one, so that a
// reader sees the old file or the new one, never a part of either. On any
// failure the old file stays as it was and the new one is removed.
//
//   host::ReplacedFile file;
//   std::string error = file.Open(path);     // "" or why not, before work
//   error = file.Commit(text);               // "" once in place
//
// The new file is readable by all and writable by its owner (0644 on
// POSIX, whatever the umask: a collector running as another user must
// read it); on Windows it takes the folder's inherited permissions. Its
// temporary name starts with a dot (POSIX) or ends in .tmp (Windows), so
// that a reader of "*.prom" files passes over it.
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

  // Makes the new, empty file beside `path` (UTF-8): "" or the reason it
  // cannot be made, so that a folder that will not take the file fails
  // before any work is done for it.
  std::string Open(const std::string& path);

  // Writes `text`, flushes it to the disk and renames the file over
  // `path`: "" once it is there, or what failed.
  std::string Commit(std::string_view text);

 private:
  std::string path_;
  std::string temporary_;
#if defined(_WIN32)
  void* handle_ = nullptr;  // INVALID_HANDLE_VALUE when closed
#else
  int descriptor_ = -1;
#endif  // _WIN32
  void Discard();
};

}  // namespace host

#endif  // VELKARIN_HOST_REPLACED_FILE_H
