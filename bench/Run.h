// One run of the benchmark: every figure measured, nothing printed but
// progress on standard error.
#ifndef VELKARIN_BENCH_RUN_H
#define VELKARIN_BENCH_RUN_H

#include <string>

#include "Figures.h"
#include "Velkarin.h"

namespace bench {

struct Options {
  int calls = 10;    // in each row
  bool load = true;  // the rows with busy threads
  double referenceSeconds = 10;
  std::string csvDir;   // empty: no files
  std::string library;  // empty: the module name
};

// Throws Failure when a figure cannot be measured: NoFigure where
// ProcSpeedCalc returned 0.0, Failure where a thread could not be started.
Figures Run(const Options& options, ProcSpeedCalcFn calc,
            const std::string& libraryPath);

}  // namespace bench

#endif  // VELKARIN_BENCH_RUN_H
