#include "Module.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif  // _WIN32

namespace tool {

#if defined(_WIN32)
namespace {

std::string SystemMessage(DWORD code) {
  char text[512] = {};
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' ||
          message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "Windows error";
  return message + " (error " + std::to_string(code) + ")";
}

}  // namespace

Module::~Module() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

bool Module::Open(const std::string& file, std::string& error) {
  // A missing or broken DLL is reported here, not in a message box.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = nullptr;
  if (file.empty()) {
    module = LoadLibraryA(kModuleName);
  } else {
    // A relative name would send LoadLibrary through its search path; the
    // user means this file, so make it absolute first.
    char full[MAX_PATH] = {};
    const DWORD length = GetFullPathNameA(file.c_str(), MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH) {
      error = SystemMessage(GetLastError());
      return false;
    }
    module = LoadLibraryExA(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  if (module == nullptr) {
    error = SystemMessage(GetLastError());
    return false;
  }
  handle_ = reinterpret_cast<void*>(module);
  return true;
}

ProcSpeedCalcFn Module::Lookup(const char* name, std::string& error) const {
  FARPROC function = GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (function == nullptr) {
    error = SystemMessage(GetLastError());
    return nullptr;
  }
  return reinterpret_cast<ProcSpeedCalcFn>(reinterpret_cast<void*>(function));
}
#else
namespace {

std::string LoaderMessage() {
  const char* message = dlerror();
  return message != nullptr ? message : "no message from the loader";
}

}  // namespace

Module::~Module() {
  if (handle_ != nullptr) dlclose(handle_);
}

bool Module::Open(const std::string& file, std::string& error) {
  // dlopen searches the loader's path for a name without a slash; the user
  // means a file, so a bare name is one in the current directory.
  std::string path = file.empty() ? kModuleName : file;
  if (!file.empty() && file.find('/') == std::string::npos) path = "./" + file;
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    error = LoaderMessage();
    return false;
  }
  return true;
}

ProcSpeedCalcFn Module::Lookup(const char* name, std::string& error) const {
  dlerror();
  void* symbol = dlsym(handle_, name);
  if (symbol == nullptr) {
    error = LoaderMessage();
    return nullptr;
  }
  return reinterpret_cast<ProcSpeedCalcFn>(symbol);
}
#endif  // _WIN32

}  // namespace tool
