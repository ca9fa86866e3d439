#include "Report.h"

#include <algorithm>
#include <cstdio>

namespace tool {
namespace {

// printf's %f: the C locale is in force, since the tool never calls
// setlocale, so the decimal mark is always a point.
std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string JsonArray(const std::vector<float>& resultsMHz) {
  std::string array = "[";
  for (std::size_t i = 0; i < resultsMHz.size(); ++i) {
    if (i > 0) array += ", ";
    array += Fixed(resultsMHz[i], 3);
  }
  return array + "]";
}

}  // namespace

Summary Summarize(std::vector<float> resultsMHz) {
  std::sort(resultsMHz.begin(), resultsMHz.end());
  Summary summary;
  const std::size_t n = resultsMHz.size();
  summary.count = n;
  summary.minimumMHz = resultsMHz.front();
  summary.maximumMHz = resultsMHz.back();
  summary.medianMHz =
      n % 2 == 1 ? static_cast<double>(resultsMHz[n / 2])
                 : (static_cast<double>(resultsMHz[n / 2 - 1]) +
                    static_cast<double>(resultsMHz[n / 2])) /
                       2;
  summary.spreadPpm =
      (summary.maximumMHz - summary.minimumMHz) / summary.medianMHz * 1e6;
  return summary;
}

std::string Mhz(double mhz) { return Fixed(mhz, 3) + " MHz"; }

std::string ResultText(float mhz) { return Mhz(mhz) + "\n"; }

std::string SummaryText(const std::vector<float>& resultsMHz) {
  const Summary summary = Summarize(resultsMHz);
  std::string text = "count    " + std::to_string(summary.count) + "\n";
  text += "median   " + Mhz(summary.medianMHz) + "\n";
  text += "minimum  " + Mhz(summary.minimumMHz) + "\n";
  text += "maximum  " + Mhz(summary.maximumMHz) + "\n";
  text += "spread   " + Fixed(summary.spreadPpm, 1) + " ppm\n";
  return text;
}

std::string SequenceJson(const std::vector<float>& resultsMHz) {
  const Summary summary = Summarize(resultsMHz);
  return "{\"results_mhz\": " + JsonArray(resultsMHz) +
         ", \"count\": " + std::to_string(summary.count) +
         ", \"median_mhz\": " + Fixed(summary.medianMHz, 3) +
         ", \"minimum_mhz\": " + Fixed(summary.minimumMHz, 3) +
         ", \"maximum_mhz\": " + Fixed(summary.maximumMHz, 3) +
         ", \"spread_ppm\": " + Fixed(summary.spreadPpm, 3) + "}\n";
}

std::string ThreadsText(const std::vector<float>& resultsMHz,
                        double wallSeconds) {
  const std::size_t width = std::to_string(resultsMHz.size()).size();
  std::string text;
  for (std::size_t i = 0; i < resultsMHz.size(); ++i) {
    const std::string number = std::to_string(i + 1);
    text += "thread " + std::string(width - number.size(), ' ') + number +
            "  " + Mhz(resultsMHz[i]) + "\n";
  }
  return text + "wall time " + Fixed(wallSeconds, 3) + " s\n";
}

std::string ThreadsJson(const std::vector<float>& resultsMHz,
                        double wallSeconds) {
  return "{\"threads\": " + std::to_string(resultsMHz.size()) +
         ", \"results_mhz\": " + JsonArray(resultsMHz) +
         ", \"wall_time_s\": " + Fixed(wallSeconds, 3) + "}\n";
}

}  // namespace tool
