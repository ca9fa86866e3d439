// One summary of a run of results, for the tool and the benchmark alike:
// median, minimum and maximum, and the spread (maximum less minimum) over
// whatever it is divided by, named so. The figures are in the values' own
// unit, whatever it is (MHz for rates, microseconds or seconds for times),
// so their names give none; the spreads are in parts per million.
//
//   host::Summary host::Summarize(std::span<const float> values);
//   host::Summary host::Summarize(std::span<const double> values);
//   double Summary::SpreadOverMedianPpm() const;
//   double Summary::SpreadOverReferencePpm(double reference) const;
//   double host::PartsPerMillion(double value, double reference);
#ifndef VELKARIN_HOST_SUMMARY_H
#define VELKARIN_HOST_SUMMARY_H

#include <cstddef>
#include <limits>
#include <span>

namespace host {

struct Summary {
  static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

  std::size_t count = 0;
  // In the values' unit; of no values, NaN. The median of an even count
  // is the mean of the middle two: exact in double for single-precision
  // results of one order of magnitude, which need a bit more than a
  // float's 24.
  double median = kNone;
  double minimum = kNone;
  double maximum = kNone;

  // (maximum - minimum) / median, in parts per million: how far the run
  // agrees with itself.
  double SpreadOverMedianPpm() const;
  // (maximum - minimum) / reference, in parts per million.
  double SpreadOverReferencePpm(double reference) const;
};

Summary Summarize(std::span<const float> values);
Summary Summarize(std::span<const double> values);

// (value / reference - 1), in parts per million: signed.
double PartsPerMillion(double value, double reference);

}  // namespace host

#endif  // VELKARIN_HOST_SUMMARY_H
