// The library loaded at run time, as every host of it does: by its module
// name or from a file the user names, then searched for ProcSpeedCalc. A
// missing or wrong library is an error to report, with the loader's own
// message, not a program that fails to start.
//
//   host::Library library;                 // nothing loaded yet
//   bool            Load(const std::string& path = {});
//   ProcSpeedCalcFn Lookup();              // "ProcSpeedCalc"
//   void*           Symbol(const char* name);
//   bool            Unload();              // also done by the destructor
//   bool            IsLoaded() const;
//   void*           Handle() const;        // the dlopen handle or HMODULE
//   std::string     LoadedPath() const;    // the file the loader opened
//   const std::string& Tried() const;      // what was asked for
//   const std::string& Error() const;      // the loader's last message
//
// Strings are UTF-8 on both platforms; on Windows they become wide
// strings before any system call sees them.
#ifndef VELKARIN_HOST_LOADER_H
#define VELKARIN_HOST_LOADER_H

#include <string>

#include "Velkarin.h"

namespace host {

class Library {
 public:
  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  Library(Library&& other) noexcept;
  Library& operator=(Library&& other) noexcept;
  ~Library();

  // An empty `path` is the library by its module name (ModuleName.h):
  //  - Linux: the file of that name beside the running program (found
  //    from /proc/self/exe, not the caller's $ORIGIN, which a sanitizer's
  //    dlopen wrapper changes), then in its ../lib and the installation's
  //    library folder, each by full path; only if none is there, dlopen's
  //    own search (LD_LIBRARY_PATH, the cache, /usr/lib), so that
  //    LD_LIBRARY_PATH never beats the copy the program came with.
  //  - Windows: the file of that name in the running program's folder
  //    (from GetModuleFileNameW), and nowhere else: not the current
  //    folder, not PATH, so a DLL planted there is never loaded.
  // Otherwise `path` names a file, made absolute against the current
  // directory so that messages name the file tried:
  //  - Linux: so a name without a slash means ./name, not a search. The
  //    path is otherwise used as given ("lib.so/." is no file), and must
  //    open, without blocking, as a regular file: a FIFO, a device or a
  //    folder is refused before dlopen sees it.
  //  - Windows: loaded with LOAD_WITH_ALTERED_SEARCH_PATH, so its own
  //    dependencies are looked for beside it.
  // On Windows the current folder also leaves the process's DLL search
  // (SetDllDirectoryW(L"")), and no error box is shown; a DLL built for
  // another machine type (error 193) is named as such, with the program's.
  // A library already loaded by this object is unloaded first. Returns
  // false with Error() set; Tried() says what was asked for either way:
  // the absolute path, or the module name (on Windows, its full path
  // beside the program).
  bool Load(const std::string& path = {});

  // ProcSpeedCalc, or nullptr with Error() set.
  ProcSpeedCalcFn Lookup();
  // Any export, or nullptr with Error() set.
  void* Symbol(const char* name);

  // Returns false, with Error() set, if the loader refused.
  bool Unload();

  bool IsLoaded() const { return handle_ != nullptr; }
  void* Handle() const { return handle_; }

  // The file the loader actually opened, found through whatever search:
  // dlinfo's link map on Linux, GetModuleFileNameW on Windows. Empty when
  // nothing is loaded.
  std::string LoadedPath() const;

  const std::string& Tried() const { return tried_; }
  const std::string& Error() const { return error_; }

 private:
  // The platform's halves (LoaderPosix.cpp, LoaderWindows.cpp): each sets
  // error_ when the loader refuses; Open also sets tried_.
  void* Open(const std::string& path);
  void* Find(const char* name);
  bool Close();

  void* handle_ = nullptr;
  std::string tried_;
  std::string error_;
};

}  // namespace host

#endif  // VELKARIN_HOST_LOADER_H
