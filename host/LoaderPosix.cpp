#include <dlfcn.h>
#include <link.h>

#include <utility>

#include "Loader.h"
#include "ModuleName.h"

namespace host {
namespace {

std::string LoaderMessage() {
  const char* message = dlerror();
  return message != nullptr ? message : "no message from the loader";
}

}  // namespace

Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      tried_(std::move(other.tried_)),
      error_(std::move(other.error_)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    Unload();
    handle_ = std::exchange(other.handle_, nullptr);
    tried_ = std::move(other.tried_);
    error_ = std::move(other.error_);
  }
  return *this;
}

Library::~Library() { Unload(); }

bool Library::Load(const std::string& path) {
  Unload();
  // dlopen searches for a name without a slash; a user who names a file
  // means that file, so a bare name is one in the current directory.
  if (path.empty()) {
    tried_ = ModuleName();
  } else if (path.find('/') == std::string::npos) {
    tried_ = "./" + path;
  } else {
    tried_ = path;
  }
  handle_ = dlopen(tried_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    error_ = LoaderMessage();
    return false;
  }
  error_.clear();
  return true;
}

void* Library::Symbol(const char* name) {
  if (handle_ == nullptr) {
    error_ = "no library is loaded";
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) {
    error_ = LoaderMessage();
    return nullptr;
  }
  return symbol;
}

ProcSpeedCalcFn Library::Lookup() {
  return reinterpret_cast<ProcSpeedCalcFn>(Symbol("ProcSpeedCalc"));
}

bool Library::Unload() {
  if (handle_ == nullptr) return true;
  const bool unloaded = dlclose(handle_) == 0;
  handle_ = nullptr;
  if (!unloaded) error_ = LoaderMessage();
  return unloaded;
}

std::string Library::LoadedPath() const {
  link_map* map = nullptr;
  if (handle_ == nullptr || dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 ||
      map == nullptr || map->l_name == nullptr) {
    return {};
  }
  return map->l_name;
}

}  // namespace host
