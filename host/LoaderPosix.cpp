#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "Loader.h"
#include "ModuleName.h"

namespace host {
namespace {

std::string LoaderMessage() {
  const char* message = dlerror();
  return message != nullptr ? message : "no message from the loader";
}

// The file a path names, made absolute, so that every message says which
// file was tried whatever the current directory, and otherwise as given:
// "lib.so/." names no file, and dropping "dir/.." would be wrong where dir
// is a link. Without a current directory, a bare name still means one
// there, not a search.
std::string AbsoluteFile(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return path.find('/') == std::string::npos ? "./" + path : path;
  return absolute.string();
}

// Empty if `path` is a regular file (or a link to one) that can be opened;
// else why not. Opened without blocking, so that a FIFO or a device is
// refused, not waited on, and never by dlopen, which would block there.
std::string NotALibraryFile(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return std::generic_category().message(errno);
  struct stat status {};
  std::string why;
  if (fstat(file, &status) != 0) {
    why = std::generic_category().message(errno);
  } else if (S_ISDIR(status.st_mode)) {
    why = std::generic_category().message(EISDIR);
  } else if (!S_ISREG(status.st_mode)) {
    why = "not a regular file";
  }
  close(file);
  return why;
}

// The folder of the running program, from the kernel's link to it: not
// the caller's $ORIGIN, which under a sanitizer's dlopen wrapper is the
// sanitizer runtime's.
std::filesystem::path ProgramFolder() {
  std::error_code error;
  const std::filesystem::path program =
      std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : program.parent_path();
}

}  // namespace

void* Library::Open(const std::string& path) {
  if (path.empty()) {
    // The copy the program was built or installed with, by full path:
    // beside it, then where an installation puts libraries beside its
    // bin; only then the loader's own search (LD_LIBRARY_PATH, the
    // cache, /usr/lib), by the module name.
    tried_ = ModuleName();
    const std::filesystem::path folder = ProgramFolder();
    for (const char* place : {".", "../lib", VELKARIN_BIN_TO_LIB}) {
      if (folder.empty()) break;
      const std::string file = (folder / place / ModuleName()).string();
      if (NotALibraryFile(file).empty()) {
        tried_ = file;
        break;
      }
    }
  } else {
    // dlopen searches for a name without a slash; a user who names a file
    // means that file, so a bare name is one in the current directory.
    tried_ = AbsoluteFile(path);
    error_ = NotALibraryFile(tried_);
    if (!error_.empty()) return nullptr;
  }
  void* handle = dlopen(tried_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    error_ = LoaderMessage();
    // glibc's message starts with the file tried, which ours give before
    // it; a library it needs ("libm.so.6: ...") keeps its name.
    const std::string file = tried_ + ": ";
    if (error_.starts_with(file)) error_.erase(0, file.size());
  }
  return handle;
}

void* Library::Find(const char* name) {
  dlerror();
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) {
    error_ = LoaderMessage();
    // glibc's message starts with the file's name ("FILE: undefined
    // symbol: ..."), which our messages give already, before it.
    link_map* map = nullptr;
    if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr &&
        map->l_name != nullptr) {
      const std::string file = std::string(map->l_name) + ": ";
      if (error_.starts_with(file)) error_.erase(0, file.size());
    }
    return nullptr;
  }
  return symbol;
}

bool Library::Close() {
  if (dlclose(handle_) == 0) return true;
  error_ = LoaderMessage();
  return false;
}

std::string Library::LoadedPath() const {
  link_map* map = nullptr;
  if (handle_ == nullptr || dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 ||
      map == nullptr || map->l_name == nullptr) {
    return {};
  }
  // The name as the loader built it ("$ORIGIN/../lib" gives ".../bin/../
  // lib/..."): its folder made canonical, the file's own name kept, so a
  // soname link still reads as the soname.
  const std::filesystem::path name = map->l_name;
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::canonical(
      name.parent_path().empty() ? std::filesystem::path(".")
                                 : name.parent_path(),
      error);
  return error ? name.string() : (folder / name.filename()).string();
}

}  // namespace host
