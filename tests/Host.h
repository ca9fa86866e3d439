// What a host of the library does, on either platform: load the module at
// run time, look the function up, start threads, read the clocks. Tests of
// the real library use only this, so the same tests run on Linux and under
// Wine.
#ifndef VELKARIN_TESTS_HOST_H
#define VELKARIN_TESTS_HOST_H

#include <x86intrin.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#endif  // _WIN32

#include "Velkarin.h"

namespace host {

#if defined(_WIN32)
inline constexpr const char* kModuleName = "Velkarin";

inline void* Load(const char* name = kModuleName) {
  return reinterpret_cast<void*>(LoadLibraryA(name));
}
inline bool Unload(void* module) {
  return FreeLibrary(static_cast<HMODULE>(module)) != 0;
}
inline void* Lookup(void* module, const char* name) {
  return reinterpret_cast<void*>(
      GetProcAddress(static_cast<HMODULE>(module), name));
}
inline std::string LastError() {
  return "Windows error " + std::to_string(GetLastError());
}

// The counter in ticks, and its ticks per second.
inline std::uint64_t CounterTicks() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<std::uint64_t>(now.QuadPart);
}
inline std::uint64_t CounterFrequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<std::uint64_t>(frequency.QuadPart);
}
#else
inline constexpr const char* kModuleName = "libVelkarin.so.1";

inline void* Load(const char* name = kModuleName) {
  return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}
inline bool Unload(void* module) { return dlclose(module) == 0; }
inline void* Lookup(void* module, const char* name) {
  return dlsym(module, name);
}
inline std::string LastError() {
  const char* message = dlerror();
  return message != nullptr ? message : "no loader error";
}

inline std::uint64_t CounterTicks() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}
inline std::uint64_t CounterFrequency() { return 1000000000; }
#endif  // _WIN32

inline ProcSpeedCalcFn Function(void* module) {
  return reinterpret_cast<ProcSpeedCalcFn>(Lookup(module, "ProcSpeedCalc"));
}

inline double Seconds(std::uint64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(CounterFrequency());
}

// Runs body(i) on `count` threads that start together, as separate threads
// of the host would; returns once all have ended, false if any of them
// could not be started.
bool RunThreads(int count, const std::function<void(int)>& body);

// An estimate of the time-stamp counter's rate in MHz that shares no code
// with the library: the counter against the same clock, over `seconds`, in
// double precision. Each end is the TSC reading whose two surrounding clock
// reads lie closest together, so descheduling cannot skew it.
double ReferenceMHz(double seconds);

}  // namespace host

#endif  // VELKARIN_TESTS_HOST_H
