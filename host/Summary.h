// One summary of a run of results, for the tool and the benchmark alike:
// median, minimum and maximum, and the spread (maximum less minimum) over
// whatever it is divided by, named so.
//
//   host::Summary host::Summarize(std::span<const float> valuesMHz);
//   host::Summary host::Summarize(std::span<const double> valuesMHz);
//   double Summary::SpreadOverMedianPpm() const;
//   double Summary::SpreadOverReferencePpm(double referenceMHz) const;
//   double host::PartsPerMillion(double valueMHz, double referenceMHz);
#ifndef VELKARIN_HOST_SUMMARY_H
#define VELKARIN_HOST_SUMMARY_H

#include <cstddef>
#include <limits>
#include <span>

namespace host {

struct Summary {
  static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

  std::size_t count = 0;
  // Of no values, NaN. The median of an even count is the mean of the
  // middle two: exact in double for single-precision results of one order
  // of magnitude, which need a bit more than a float's 24.
  double medianMHz = kNone;
  double minimumMHz = kNone;
  double maximumMHz = kNone;

  // (maximum - minimum) / median, in parts per million: how far the run
  // agrees with itself.
  double SpreadOverMedianPpm() const;
  // (maximum - minimum) / reference, in parts per million.
  double SpreadOverReferencePpm(double referenceMHz) const;
};

Summary Summarize(std::span<const float> valuesMHz);
Summary Summarize(std::span<const double> valuesMHz);

// (value / reference - 1), in parts per million: signed.
double PartsPerMillion(double valueMHz, double referenceMHz);

}  // namespace host

#endif  // VELKARIN_HOST_SUMMARY_H
