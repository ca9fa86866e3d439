/*
 * Reduces a run of results to its median and extremes by sorting a copy, so the caller's values
 * keep their order; floats are first widened exactly to double.
 */
#include "Summary.h"

#include <algorithm>
#include <vector>

namespace host {

double Summary::SpreadOverMedianPpm() const {
  return (maximum - minimum) / median * 1e6;
}

double Summary::SpreadOverReferencePpm(double reference) const {
  return (maximum - minimum) / reference * 1e6;
}

Summary Summarize(std::span<const double> values) {
  Summary summary;
  summary.count = values.size();
  // Leaves the figures NaN; front() and back() below need at least one element.
  if (values.empty()) return summary;
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  summary.minimum = sorted.front();
  summary.maximum = sorted.back();
  // Sorted 2400, 2401, 2402, 2403: n is 4, so indices 1 and 2 average to 2401.5.
  summary.median =
      n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  return summary;
}

Summary Summarize(std::span<const float> values) {
  const std::vector<double> widened(values.begin(), values.end());
  return Summarize(std::span<const double>(widened));
}

double PartsPerMillion(double value, double reference) {
  return (value / reference - 1.0) * 1e6;
}

}  // namespace host
