// The three operations the measurement needs, for the platform being built.
// Each platform's layer is one small header whose operations inline into the
// measurement: no function pointers, no state, no global data.
#ifndef VELKARIN_PLATFORM_H
#define VELKARIN_PLATFORM_H

// The time-stamp counter is an x86 feature; other processors fail here, at
// compile time, rather than measuring something else at run time.
#if !defined(__i386__) && !defined(__x86_64__) && !defined(_M_IX86) && \
    !defined(_M_X64)
#error "Velkarin needs an x86 processor's time-stamp counter"
#endif

#if defined(_WIN32)
#include "PlatformWindows.h"
#elif defined(__linux__)
#include "PlatformLinux.h"
#else
#error "Velkarin has no platform layer for this operating system"
#endif  // _WIN32

#endif  // VELKARIN_PLATFORM_H
