// What loading means on both platforms; the loader's own calls are in
// LoaderPosix.cpp and LoaderWindows.cpp.
#include "Loader.h"

#include <utility>

namespace host {

// The source is left with a null handle, so its destructor closes nothing and the library keeps
// one owner.
Library::Library(Library&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      tried_(std::move(other.tried_)),
      error_(std::move(other.error_)) {}

Library& Library::operator=(Library&& other) noexcept {
  if (this != &other) {
    // Released first, since overwriting handle_ would leak the library held here; the check above
    // keeps a self-move from unloading it.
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
  handle_ = Open(path);
  if (handle_ == nullptr) return false;
  // Unload may have left a message, which must not outlive a successful load.
  error_.clear();
  return true;
}

void* Library::Symbol(const char* name) {
  if (handle_ == nullptr) {
    error_ = "no library is loaded";
    return nullptr;
  }
  return Find(name);
}

bool Library::Unload() {
  if (handle_ == nullptr) return true;
  const bool closed = Close();
  // Dropped even when Close refuses, so the destructor does not try again.
  handle_ = nullptr;
  return closed;
}

ProcSpeedCalcFn Library::Lookup() {
  return reinterpret_cast<ProcSpeedCalcFn>(Symbol("ProcSpeedCalc"));
}

}  // namespace host
