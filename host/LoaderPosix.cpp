#include <dlfcn.h>
#include <link.h>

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
// file was tried whatever the current directory. Only "." components go:
// dropping "dir/.." would be wrong where dir is a link. Without a current
// directory, a bare name still means one there, not a search.
std::string AbsoluteFile(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return path.find('/') == std::string::npos ? "./" + path : path;
  std::filesystem::path result;
  for (const std::filesystem::path& part : absolute) {
    if (part != ".") result /= part;
  }
  return result.string();
}

}  // namespace

void* Library::Open(const std::string& path) {
  // dlopen searches for a name without a slash; a user who names a file
  // means that file, so a bare name is one in the current directory.
  tried_ = path.empty() ? ModuleName() : AbsoluteFile(path);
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
