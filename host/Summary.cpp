#include "Summary.h"

#include <algorithm>
#include <vector>

namespace host {

double Summary::SpreadOverMedianPpm() const {
  return (maximumMHz - minimumMHz) / medianMHz * 1e6;
}

double Summary::SpreadOverReferencePpm(double referenceMHz) const {
  return (maximumMHz - minimumMHz) / referenceMHz * 1e6;
}

Summary Summarize(std::span<const double> valuesMHz) {
  Summary summary;
  summary.count = valuesMHz.size();
  if (valuesMHz.empty()) return summary;
  std::vector<double> sorted(valuesMHz.begin(), valuesMHz.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t n = sorted.size();
  summary.minimumMHz = sorted.front();
  summary.maximumMHz = sorted.back();
  summary.medianMHz =
      n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  return summary;
}

Summary Summarize(std::span<const float> valuesMHz) {
  const std::vector<double> widened(valuesMHz.begin(), valuesMHz.end());
  return Summarize(std::span<const double>(widened));
}

double PartsPerMillion(double valueMHz, double referenceMHz) {
  return (valueMHz / referenceMHz - 1.0) * 1e6;
}

}  // namespace host
