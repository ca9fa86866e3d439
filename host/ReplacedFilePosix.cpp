#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// The temporary name a handler removes: the folder's descriptor, published
// once the name beside it is written, and the name, which is a fixed
// length well within any file system's 255 bytes.
std::atomic<int> publishedFolder{-1};
char publishedName[NAME_MAX + 1];
static_assert(std::atomic<int>::is_always_lock_free);

// Handled signals wait while a name is made or changed, so that a
// handler never runs between a name's making and its publishing, or
// between a link and the rename that follows it.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_{};
};

// ".velkarin-" and 12 characters of 32, then ".tmp": a hidden name that a
// reader of "*.prom" passes over, and another on every call.
std::string RandomName() {
  unsigned char bytes[12] = {};
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) !=
      static_cast<ssize_t>(sizeof bytes)) {
    // Unlikely (no entropy yet at boot): any mix will do, since the name
    // is made exclusively and another is tried when it exists.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long mix = static_cast<unsigned long long>(now.tv_nsec) ^
                             (static_cast<unsigned long long>(getpid()) << 32);
    for (unsigned char& byte : bytes) {
      mix = mix * 6364136223846793005ULL + 1442695040888963407ULL;
      byte = static_cast<unsigned char>(mix >> 56);
    }
  }
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string name = ".velkarin-";
  for (const unsigned char byte : bytes) name += kDigits[byte & 31u];
  return name + ".tmp";
}

void Publish(int folder, const std::string& name) {
  name.copy(publishedName, sizeof publishedName - 1);
  publishedName[name.size()] = '\0';
  publishedFolder.store(folder);
}

void Unpublish() { publishedFolder.store(-1); }

const char* Kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// "" when `name` in `folder` is not there or is a regular file, itself or
// at the end of its symbolic links; else why it is not to be replaced: a
// rename over a device or a FIFO would put a plain file in its place for
// every user of it.
std::string NotAFile(int folder, const std::string& name,
                     const std::string& path) {
  struct stat own {};
  if (fstatat(folder, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Failed("cannot replace", path, errno);
  }
  if (S_ISREG(own.st_mode)) return {};
  if (!S_ISLNK(own.st_mode)) {
    return "cannot replace " + path + ": " + Kind(own.st_mode) +
           ", not a regular file";
  }
  struct stat target {};
  if (fstatat(folder, name.c_str(), &target, 0) != 0) {
    return "cannot replace " + path + ": a symbolic link to nothing (" +
           std::generic_category().message(errno) + ")";
  }
  if (S_ISREG(target.st_mode)) return {};
  return "cannot replace " + path + ": a symbolic link to " +
         Kind(target.st_mode) + ", not a regular file";
}

// A link to an unnamed file: by its descriptor where the process may
// (CAP_DAC_READ_SEARCH, as root), else through /proc.
int LinkUnnamed(int descriptor, int folder, const std::string& name) {
  if (linkat(descriptor, "", folder, name.c_str(), AT_EMPTY_PATH) == 0) {
    return 0;
  }
  if (errno != ENOENT && errno != EPERM) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(descriptor);
  return linkat(AT_FDCWD, self.c_str(), folder, name.c_str(),
                AT_SYMLINK_FOLLOW);
}

// Tries enough names that only a folder full of ours runs out.
constexpr int kNameTries = 100;

// 0, or the errno of the write that failed (ENOSPC for one that wrote
// nothing).
int WriteWhole(int descriptor, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t wrote =
        write(descriptor, text.data() + written, text.size() - written);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return wrote < 0 ? errno : ENOSPC;
    written += static_cast<std::size_t>(wrote);
  }
  return 0;
}

}  // namespace

ReplacedFile::~ReplacedFile() { Discard(); }

void ReplacedFile::RemoveTemporary() noexcept {
  const int folder = publishedFolder.exchange(-1);
  if (folder >= 0) unlinkat(folder, publishedName, 0);
}

void ReplacedFile::Discard() {
  if (descriptor_ >= 0) close(descriptor_);
  descriptor_ = -1;
  if (!temporary_.empty()) {
    const SignalsHeld held;
    Unpublish();
    unlinkat(folder_, temporary_.c_str(), 0);
    temporary_.clear();
  }
  if (folder_ >= 0) close(folder_);
  folder_ = -1;
}

std::string ReplacedFile::Open(const std::string& path) {
  Discard();
  path_ = path;
  const std::size_t slash = path.rfind('/');
  name_ = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name_.empty()) return "no file name in " + path;
  const std::string folder = FolderOf(path);
  // Every step after this one is relative to the folder itself, wherever
  // a rename may move it or its parents meanwhile.
  folder_ = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder_ < 0) return Failed("cannot make a file in", folder, errno);
  if (std::string why = NotAFile(folder_, name_, path); !why.empty()) {
    Discard();
    return why;
  }
#if defined(O_TMPFILE)
  descriptor_ = openat(folder_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (descriptor_ >= 0) return {};
  // EISDIR from a kernel without O_TMPFILE, EOPNOTSUPP from a file system
  // without it: a named file then.
  if (errno != EISDIR && errno != EOPNOTSUPP) {
    std::string error = Failed("cannot make a file in", folder, errno);
    Discard();
    return error;
  }
#endif  // O_TMPFILE
  for (int k = 0; k < kNameTries; ++k) {
    const std::string name = RandomName();
    const SignalsHeld held;
    const int descriptor =
        openat(folder_, name.c_str(),
               O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0 && errno == EEXIST) continue;
    if (descriptor < 0) {
      std::string error = Failed("cannot make a file in", folder, errno);
      Discard();
      return error;
    }
    descriptor_ = descriptor;
    temporary_ = name;
    Publish(folder_, name);
    return {};
  }
  Discard();
  return Failed("cannot make a file in", folder, EEXIST);
}

// The unnamed file linked in `name_`'s place: 0, or the errno. A link
// cannot replace a name, so where the name is taken the file is linked
// under a temporary name first and renamed over it; signals wait for the
// two steps, and only SIGKILL between them (microseconds) could leave
// that name behind.
int ReplacedFile::LinkInPlace() {
  const SignalsHeld held;
  if (LinkUnnamed(descriptor_, folder_, name_) == 0) return 0;
  if (errno != EEXIST) return errno;
  int error = EEXIST;
  for (int k = 0; k < kNameTries && error == EEXIST; ++k) {
    const std::string name = RandomName();
    error = LinkUnnamed(descriptor_, folder_, name) == 0 ? 0 : errno;
    if (error == 0) {
      temporary_ = name;
      Publish(folder_, name);
    }
  }
  if (error != 0) return error;
  return Rename();
}

// The named file renamed over `name_`: 0, or the errno.
int ReplacedFile::Rename() {
  const SignalsHeld held;
  if (renameat(folder_, temporary_.c_str(), folder_, name_.c_str()) != 0) {
    return errno;
  }
  Unpublish();
  temporary_.clear();
  return 0;
}

std::string ReplacedFile::Commit(std::string_view text) {
  if (descriptor_ < 0) return "no file open for " + path_;
  const auto fail = [&](const char* what, int error) {
    std::string message = Failed(what, path_, error);
    Discard();
    return message;
  };
  if (const int error = WriteWhole(descriptor_, text)) {
    return fail("cannot write", error);
  }
  // Made 0600; the collector reading it may be another user. fsync before
  // it takes the name: after a crash the name holds the whole new text or
  // the old file, not an empty one.
  if (fchmod(descriptor_, 0644) != 0 || fsync(descriptor_) != 0) {
    return fail("cannot write", errno);
  }
  // What the name holds now, which may have changed during the run.
  if (std::string why = NotAFile(folder_, name_, path_); !why.empty()) {
    Discard();
    return why;
  }
  if (temporary_.empty()) {
    if (const int error = LinkInPlace()) return fail("cannot replace", error);
  } else {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    if (close(descriptor) != 0) return fail("cannot write", errno);
    if (const int error = Rename()) return fail("cannot replace", error);
  }
  // The new name, made durable; a folder that cannot be synced (some file
  // systems refuse, or it cannot be read) leaves the file in place all the
  // same.
  const int folder = openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    fsync(folder);
    close(folder);
  }
  Discard();
  return {};
}

}  // namespace host
