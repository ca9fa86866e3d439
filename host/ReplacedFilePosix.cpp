#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "ReplacedFile.h"

namespace host {
namespace {

std::string Failed(const char* what, const std::string& path, int error) {
  // The C library's text, as strerror gives it, but safe on any thread.
  return std::string(what) + " " + path + ": " +
         std::generic_category().message(error);
}

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

ReplacedFile::~ReplacedFile() { Discard(); }

void ReplacedFile::Discard() {
  if (descriptor_ >= 0) close(descriptor_);
  descriptor_ = -1;
  if (!temporary_.empty()) unlink(temporary_.c_str());
  temporary_.clear();
}

std::string ReplacedFile::Open(const std::string& path) {
  Discard();
  path_ = path;
  const std::string folder = FolderOf(path);
  const std::size_t slash = path.rfind('/');
  const std::string name =
      slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return "no file name in " + path;
  std::string pattern = folder + "/." + name + ".XXXXXX";
  const int descriptor = mkostemp(pattern.data(), O_CLOEXEC);
  if (descriptor < 0) {
    return Failed("cannot make a file in", folder, errno);
  }
  descriptor_ = descriptor;
  temporary_ = pattern;
  return {};
}

std::string ReplacedFile::Commit(std::string_view text) {
  if (descriptor_ < 0) return "no file open for " + path_;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t wrote =
        write(descriptor_, text.data() + written, text.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      std::string error =
          Failed("cannot write", temporary_, wrote < 0 ? errno : ENOSPC);
      Discard();
      return error;
    }
    written += static_cast<std::size_t>(wrote);
  }
  // mkostemp made it 0600; the collector reading it may be another user.
  // fsync before the rename: after a crash the name holds the whole new
  // text or the old file, not an empty one.
  if (fchmod(descriptor_, 0644) != 0 || fsync(descriptor_) != 0) {
    std::string error = Failed("cannot write", temporary_, errno);
    Discard();
    return error;
  }
  const int descriptor = descriptor_;
  descriptor_ = -1;
  if (close(descriptor) != 0) {
    std::string error = Failed("cannot write", temporary_, errno);
    Discard();
    return error;
  }
  if (rename(temporary_.c_str(), path_.c_str()) != 0) {
    std::string error = Failed("cannot replace", path_, errno);
    Discard();
    return error;
  }
  temporary_.clear();
  // The rename itself, made durable; a folder that cannot be synced (some
  // file systems refuse) leaves the file in place all the same.
  const int folder = open(FolderOf(path_).c_str(), O_RDONLY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  return {};
}

}  // namespace host
