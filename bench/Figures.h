// Everything one run of the benchmark measured, before any of it is
// written out: Run fills it, Report turns it into Markdown, CSV and a plot.
#ifndef VELKARIN_BENCH_FIGURES_H
#define VELKARIN_BENCH_FIGURES_H

#include <optional>
#include <string>
#include <vector>

#include "KernelCalibration.h"
#include "Machine.h"
#include "Uptime.h"

namespace bench {

struct Call {
  float mhz = 0.0f;
  double wallSeconds = 0.0;  // CLOCK_MONOTONIC across the call
  double cpuSeconds = 0.0;   // CLOCK_THREAD_CPUTIME_ID across the call
};

// Calls one after another while `busyThreads` threads spin.
struct LoadedRow {
  unsigned busyThreads = 0;
  std::vector<Call> calls;
};

struct Figures {
  // The machine, and the library as the loader found it.
  std::string libraryPath;
  std::string clocksource;  // behind CLOCK_MONOTONIC_RAW
  unsigned processors = 1;  // in the affinity mask
  host::Calibration kernel;
  Advertised advertised;
  double benchmarkMHz = 0;  // Google Benchmark's CPUInfo::cycles_per_second

  // The reference: the TSC over CLOCK_MONOTONIC_RAW, in double precision.
  double referenceSeconds = 0;
  double referenceMHz = 0;

  int callsPerRow = 0;
  std::vector<Call> idle;
  // Absent with --no-load: every other processor busy, and twice as many
  // busy threads as processors.
  std::optional<LoadedRow> busy;
  std::optional<LoadedRow> oversubscribed;
  // As many calls at once as there are processors, and the wall time of
  // the whole.
  std::vector<Call> together;
  double togetherWallSeconds = 0;

  std::vector<UptimeRow> uptime;
};

// What the figures are meant to show, each against its limit, in float
// steps: the spacing of floats at the figure (2^-12 MHz, about 0.1 ppm, from
// 2048 to 4096 MHz), the finest a float result can resolve.
struct Aim {
  std::string what;
  std::optional<double> measuredSteps;  // none where the row was not measured
  double limitSteps = 0;
  bool Met() const;  // a row not measured misses nothing
};

// The spacing of floats at `mhz` (positive), in MHz.
double FloatStep(double mhz);
// (mhz - reference) in float steps at the reference: signed.
double FloatSteps(double mhz, double reference);

std::vector<Aim> Aims(const Figures& figures);
bool AllMet(const std::vector<Aim>& aims);

// The figures of one row of calls, against the reference.
struct RowFigures {
  std::size_t count = 0;
  double medianMHz = 0, minimumMHz = 0, maximumMHz = 0;
  double medianErrorPpm = 0;          // median against the reference
  double spreadOverReferencePpm = 0;  // (maximum - minimum) / reference
  double worstErrorPpm = 0;           // the farthest result from the reference
  double worstSteps = 0;              // the same in float steps, unsigned
};

RowFigures Row(const std::vector<Call>& calls, double referenceMHz);

}  // namespace bench

#endif  // VELKARIN_BENCH_FIGURES_H
