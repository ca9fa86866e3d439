/*
 * Velkarin: the clock rate of the processor the calling thread runs on.
 *
 * The library exports exactly one function, ProcSpeedCalc. Hosts either link
 * the import library (Windows) or the shared object (Linux) at build time, or
 * load the module at run time and look "ProcSpeedCalc" up by name (or, on
 * Windows, by ordinal 1) into a ProcSpeedCalcFn. On Linux, load it as
 * "libVelkarin.so.1". On Windows, load Velkarin.dll by its full path, e.g.
 * the one beside the program (GetModuleFileNameW, then LoadLibraryExW), never
 * by a bare name: a bare name is searched for in several folders, the current
 * one among them, where a planted Velkarin.dll would be loaded instead
 * (examples/load.c, examples\load.c in the Windows zip, shows how).
 *
 * These comments are the rules for hosts: the loading above, the calling
 * convention (VELKARIN_CALL) and the loader lock (ProcSpeedCalc below).
 * The docs point here rather than repeat them.
 *
 * Programs that link the static archive (Linux, libVelkarin.a) define
 * VELKARIN_STATIC before including this header; the CMake target
 * Velkarin::Static and pkg-config --static do that for them.
 */
#ifndef VELKARIN_H
#define VELKARIN_H

#if defined(_WIN32)
/* cdecl, exported undecorated. With no arguments it passes and cleans up
   exactly like stdcall, so a host that looks it up by name may call it as
   either. A 32-bit C or C++ program that links the import library must
   declare it as here: declared __stdcall, it asks the linker for the
   decorated _ProcSpeedCalc@0, which the import library does not have. */
#  define VELKARIN_CALL __cdecl
#  if defined(VELKARIN_BUILDING)
/* The module-definition file decides the export table. */
#    define VELKARIN_API
#  elif defined(VELKARIN_STATIC)
#    define VELKARIN_API
#  else
#    define VELKARIN_API __declspec(dllimport)
#  endif
#else
#  define VELKARIN_CALL
/* Linked from the static archive, the function is the program's own: it
   stays out of the dynamic symbol table of whatever it is linked into. */
#  if defined(__GNUC__) && !defined(VELKARIN_STATIC)
#    define VELKARIN_API __attribute__((visibility("default")))
#  else
#    define VELKARIN_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * ProcSpeedCalc - measure the processor's clock rate.
 *
 * Counts the cycles of the processor's time-stamp counter while the
 * operating system's high-resolution counter (QueryPerformanceCounter on
 * Windows, CLOCK_MONOTONIC_RAW on Linux) advances by one second's worth of
 * ticks, scales the count by the ticks that actually passed, and divides by
 * one million.
 *
 * Accuracy: each end of the second is an edge of the counter (the moment it
 *          ticked over), placed between two time-stamp reads; of eight
 *          such brackets at each end the narrowest is kept, and one wider
 *          than 2048 cycles (an interrupt, a preemption) counts for none of
 *          the eight. Each end is then within half its bracket of the edge:
 *          on a 2.4 GHz machine about 100 cycles on Linux and 400 under
 *          Wine, where floats near the result lie 244 cycles (2^-12 MHz,
 *          0.1 ppm) apart. The result is the float nearest the exact ratio
 *          of cycles to ticks, rounded once, so a call lands within one
 *          float step of the rate over its second, idle, loaded or
 *          preempted near either end (docs/benchmark.md has the figures
 *          measured). A call lasts one second and about 10 microseconds.
 *
 * Returns: the rate in MHz as a single-precision float, or +0.0 where the
 *          platform has no high-resolution counter or (Linux) a read of it
 *          failed during the call, as under a system-call filter that
 *          refuses the clock. No other error is reported; the result is not
 *          checked for plausibility.
 *
 * Blocking: a call keeps its thread busy, polling, for about one second
 *          (it neither sleeps nor yields, so it occupies a processor for that
 *          time). Without a high-resolution counter it returns at once.
 *
 * Threads: no state is kept between or shared across calls. Any thread may
 *          call it, any number of times, several at once; nothing needs to
 *          be set up before the first call or released after the last. It
 *          leaves the thread's priority, affinity and floating-point
 *          control settings as they were.
 *
 * Loader lock: never call it from DllMain, from a constructor or static
 *          initialiser of a DLL (these run inside DllMain) or from a TLS
 *          callback. The loader lock is held there, and the call would
 *          hold it for its whole second: every other thread's LoadLibrary
 *          and FreeLibrary, and the start and end of every thread, wait
 *          until it returns. On Linux, a constructor run by dlopen holds
 *          the loader's lock likewise, and other threads' dlopen and
 *          dlclose wait.
 *
 * Floating point: none. The result is worked out in integers and its bits
 *          assembled directly, so it is the same whatever the caller's x87
 *          precision control, rounding mode or exception masks, and the
 *          call raises no floating-point exception and sets no status flag.
 *
 * Why the figure can differ from the processor's advertised clock:
 *   1. On processors with an invariant time-stamp counter (nearly all since
 *      about 2008) the counter ticks at a fixed rate, close to the base
 *      clock, whatever the turbo or power state: the result is that rate,
 *      not the momentary core clock.
 *   2. On older processors without an invariant counter, the counter follows
 *      the core clock, so the result depends on the power state during the
 *      second measured.
 *   3. In a virtual machine the counter may be scaled or offset by the
 *      hypervisor and can jump when the guest migrates between hosts.
 *   4. If the thread moves between cores whose counters are not in step,
 *      the difference of the two readings includes that offset.
 */
VELKARIN_API float VELKARIN_CALL ProcSpeedCalc(void);

/* For hosts that look the function up at run time. GetProcAddress returns
   a FARPROC: cast it through void (*)(void) to keep -Wcast-function-type
   quiet. */
typedef float(VELKARIN_CALL *ProcSpeedCalcFn)(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELKARIN_H */
