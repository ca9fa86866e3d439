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

}  // namespace

void* Library::Open(const std::string& path) {
  // dlopen searches for a name without a slash; a user who names a file
  // means that file, so a bare name is one in the current directory.
  if (path.empty()) {
    tried_ = ModuleName();
  } else if (path.find('/') == std::string::npos) {
    tried_ = "./" + path;
  } else {
    tried_ = path;
  }
  void* handle = dlopen(tried_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) error_ = LoaderMessage();
  return handle;
}

void* Library::Find(const char* name) {
  dlerror();
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) {
    error_ = LoaderMessage();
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
