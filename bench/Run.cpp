/*
 * Takes a run's figures in stages: the reference clock and the frequencies to set beside it, then
 * ProcSpeedCalc idle, under load and on several threads at once, and last the scripted uptime
 * rows. The ProcSpeedCalc rows go through Measure, which throws on a zero result, so such a run
 * ends without figures. The reference and the idle row come before the busy threads are started,
 * so that this load cannot disturb them.
 */
#include "Run.h"

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <exception>
#include <string>

#include "Failure.h"
#include "Format.h"
#include "KernelCalibration.h"
#include "Load.h"
#include "Machine.h"
#include "ReferenceClock.h"
#include "Threads.h"

namespace bench {
namespace {

double Seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) * 1e-9;
}

void Progress(const std::string& text) {
  std::fprintf(stderr, "velkarin-bench: %s\n", text.c_str());
}

// The wall readings enclose the CPU readings. The CPU clock is the calling thread's own, so calc
// has to run on this same thread, and busy threads elsewhere add nothing to cpuSeconds.
Call Measure(ProcSpeedCalcFn calc) {
  Call call;
  const double wall = Seconds(CLOCK_MONOTONIC);
  const double cpu = Seconds(CLOCK_THREAD_CPUTIME_ID);
  call.mhz = calc();
  call.cpuSeconds = Seconds(CLOCK_THREAD_CPUTIME_ID) - cpu;
  call.wallSeconds = Seconds(CLOCK_MONOTONIC) - wall;
  if (call.mhz == 0.0f) {
    throw NoFigure("ProcSpeedCalc returned 0.0: no high-resolution counter");
  }
  return call;
}

std::vector<Call> InSequence(ProcSpeedCalcFn calc, int count) {
  std::vector<Call> calls;
  // A negative count cast to size_t would be huge and make reserve throw; here it gives an empty
  // row.
  calls.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
  for (int i = 0; i < count; ++i) calls.push_back(Measure(calc));
  return calls;
}

// Calls one after another while `busyThreads` threads spin; they stop on
// their own after `boundSeconds` whatever happens here.
LoadedRow Loaded(ProcSpeedCalcFn calc, int count, unsigned busyThreads,
                 double boundSeconds) {
  // Named, so that it lives until the returned row is built; a temporary would be gone before the
  // first call.
  const BusyLoad load(busyThreads, boundSeconds);
  return {busyThreads, InSequence(calc, count)};
}

}  // namespace

Figures Run(const Options& options, ProcSpeedCalcFn calc,
            const std::string& libraryPath) {
  Figures figures;
  figures.libraryPath = libraryPath;
  figures.processors = UsableProcessors();
  figures.clocksource = Clocksource();
  figures.callsPerRow = options.calls;
  figures.referenceSeconds = options.referenceSeconds;
  const unsigned processors = figures.processors;
  const int k = options.calls;

  Progress(Format("reference, %g s", options.referenceSeconds));
  figures.referenceMHz = host::ReferenceMHz(options.referenceSeconds);
  figures.kernel = host::KernelCalibration();
  figures.advertised = AdvertisedFrequency();
  figures.benchmarkMHz = benchmark::CPUInfo::Get().cycles_per_second / 1e6;

  const std::string calls =
      Count(static_cast<unsigned>(k), "call", "calls") + ", ";
  Progress(calls + "idle");
  figures.idle = InSequence(calc, k);

  if (options.load) {
    // Two seconds for each call plus 30 to spare: 10 calls give 50 s.
    const double bound = 2.0 * k + 30.0;
    Progress(calls +
             Count(processors - 1, "other processor", "other processors") +
             " busy");
    figures.busy = Loaded(calc, k, processors - 1, bound);
    Progress(calls + Count(2 * processors, "busy thread", "busy threads"));
    figures.oversubscribed = Loaded(calc, k, 2 * processors, bound);
  }

  Progress(Count(processors, "call", "calls") + " at once");
  // Sized before the threads start: each writes its own element, so no lock is needed and nothing
  // moves.
  figures.together.resize(processors);
  // Each thread's failure as it was thrown, so that it keeps its kind.
  std::vector<std::exception_ptr> errors(processors);
  const host::Together together =
      host::RunTogether(static_cast<int>(processors), [&](int i) {
        const auto at = static_cast<std::size_t>(i);
        try {
          figures.together[at] = Measure(calc);
        } catch (const Failure&) {
          errors[at] = std::current_exception();
        }
      });
  // Checked before the errors: a slot whose thread never ran holds no exception and would pass for
  // a measured call.
  if (!together.AllStarted()) {
    throw Failure("cannot start a calling thread: " + together.error);
  }
  figures.togetherWallSeconds = together.wallSeconds;
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }

  figures.uptime = UptimeRows();
  return figures;
}

}  // namespace bench
