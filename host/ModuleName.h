// The library's file name, as the build makes it: "libVelkarin.so.1" (its
// soname) on Linux, "Velkarin.dll" on Windows. Defined once, from the
// library's target, for the tool, the benchmark and the tests.
//
//   const char* host::ModuleName();
#ifndef VELKARIN_HOST_MODULE_NAME_H
#define VELKARIN_HOST_MODULE_NAME_H

namespace host {

const char* ModuleName();

}  // namespace host

#endif  // VELKARIN_HOST_MODULE_NAME_H
