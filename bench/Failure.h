// A measurement that could not be made: nothing to load, no counter, a
// thread, the files or the plot failed. Distinct from a missed aim, which
// is a measurement that was made and fell short.
#ifndef VELKARIN_BENCH_FAILURE_H
#define VELKARIN_BENCH_FAILURE_H

#include <stdexcept>

namespace bench {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ProcSpeedCalc gave no figure (0.0: no counter, or a read of it failed),
// the failure the tool has a status of its own for.
struct NoFigure : Failure {
  using Failure::Failure;
};

}  // namespace bench

#endif  // VELKARIN_BENCH_FAILURE_H
