#include <windows.h>

#include <cstdio>
#include <string>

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

// A machine type as people know it: "64-bit (x86-64)"; empty for others.
std::string MachineName(WORD machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_I386: return "32-bit (x86)";
    case IMAGE_FILE_MACHINE_AMD64: return "64-bit (x86-64)";
    case IMAGE_FILE_MACHINE_ARMNT: return "32-bit (ARM)";
    case 0xAA64: return "64-bit (ARM64)";  // IMAGE_FILE_MACHINE_ARM64
    default: return {};
  }
}

// "a 64-bit (x86-64) DLL", or "a DLL of machine type 0x01C2".
std::string Described(WORD machine, const std::string& kind) {
  const std::string name = MachineName(machine);
  if (!name.empty()) return "a " + name + " " + kind;
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(machine));
  return "a " + kind + " of machine type 0x" + hex;
}

// The COFF header of a PE file: its Machine and Characteristics fields.
// False for a file that has none (not a PE file at all).
bool ReadFileHeader(const std::wstring& path, IMAGE_FILE_HEADER& header) {
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const auto read = [file](void* data, DWORD size) {
    DWORD got = 0;
    return ReadFile(file, data, size, &got, nullptr) != 0 && got == size;
  };
  IMAGE_DOS_HEADER dos{};
  DWORD signature = 0;
  LARGE_INTEGER at{};
  bool found = read(&dos, sizeof dos) && dos.e_magic == IMAGE_DOS_SIGNATURE;
  if (found) {
    at.QuadPart = dos.e_lfanew;
    found = dos.e_lfanew > 0 &&
            SetFilePointerEx(file, at, nullptr, FILE_BEGIN) != 0 &&
            read(&signature, sizeof signature) &&
            signature == IMAGE_NT_SIGNATURE && read(&header, sizeof header);
  }
  CloseHandle(file);
  return found;
}

// The machine type this program was built for, from its own PE header.
WORD ProgramMachine() {
  const auto* base =
      reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt =
      reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  return nt->FileHeader.Machine;
}

// Error 193 said plainly where the system's "not a valid Win32
// application" hides the cause: a DLL of another machine type, which no
// process of this one can load. Any other file keeps the system's words,
// with "it" for the file, which the message names already.
std::string BadFormat(const std::wstring& path) {
  IMAGE_FILE_HEADER header{};
  const WORD program = ProgramMachine();
  if (!ReadFileHeader(path, header) || header.Machine == program) {
    return SystemMessage(ERROR_BAD_EXE_FORMAT, L"it");
  }
  std::wstring name = ModuleFile(nullptr);
  name.erase(0, name.find_last_of(L"\\/") + 1);
  const char* kind =
      (header.Characteristics & IMAGE_FILE_DLL) != 0 ? "DLL" : "program";
  return "it is " + Described(header.Machine, kind) + ", and this " +
         Narrow(name) + " is " + MachineName(program) +
         ": a program loads only DLLs of its own machine type (error " +
         std::to_string(ERROR_BAD_EXE_FORMAT) + ")";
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
  if (module == nullptr) {
    const DWORD code = GetLastError();
    error_ = code == ERROR_BAD_EXE_FORMAT ? BadFormat(wide)
                                          : SystemMessage(code, wide);
  }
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
