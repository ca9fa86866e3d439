#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "Loader.h"
#include "ModuleName.h"
#include "WideText.h"

namespace host {
namespace {

// GetModuleFileNameW truncates silently to the buffer: grow it until the
// name fits, for paths past MAX_PATH.
std::wstring ModuleFile(HMODULE module) {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, name.data(),
                                            static_cast<DWORD>(name.size()));
    if (length == 0) return {};
    if (length < name.size()) {
      name.resize(length);
      return name;
    }
    name.resize(name.size() * 2);
  }
}

// The module name in the running program's own folder.
std::wstring BesideProgram() {
  std::wstring program = ModuleFile(nullptr);
  const std::size_t slash = program.find_last_of(L"\\/");
  if (program.empty() || slash == std::wstring::npos) return {};
  program.resize(slash + 1);
  return program + Widen(ModuleName());
}

std::wstring Absolute(const std::wstring& path) {
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return {};
  std::wstring full(size, L'\0');
  const DWORD length =
      GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return {};
  full.resize(length);
  return full;
}

}  // namespace

void* Library::Open(const std::string& path) {
  // A missing or broken DLL is reported here, not in a message box; and
  // whatever the library needs is never looked for in the current folder.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  SetDllDirectoryW(L"");

  const std::wstring wide =
      path.empty() ? BesideProgram() : Absolute(Widen(path));
  if (wide.empty()) {
    const DWORD code = GetLastError();
    tried_ = path.empty() ? ModuleName() : path;
    error_ =
        SystemMessage(code != 0 ? code : ERROR_BAD_PATHNAME, Widen(tried_));
    return nullptr;
  }
  tried_ = Narrow(wide);
  // A full path: the loader opens that file and searches for nothing.
  HMODULE module =
      LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) error_ = SystemMessage(GetLastError(), wide);
  return reinterpret_cast<void*>(module);
}

void* Library::Find(const char* name) {
  FARPROC function = GetProcAddress(static_cast<HMODULE>(handle_), name);
  if (function == nullptr) {
    error_ = SystemMessage(GetLastError(), Widen(name));
    return nullptr;
  }
  return reinterpret_cast<void*>(function);
}

bool Library::Close() {
  if (FreeLibrary(static_cast<HMODULE>(handle_)) != 0) return true;
  error_ = SystemMessage(GetLastError(), Widen(tried_));
  return false;
}

std::string Library::LoadedPath() const {
  if (handle_ == nullptr) return {};
  return Narrow(ModuleFile(static_cast<HMODULE>(handle_)));
}

}  // namespace host
