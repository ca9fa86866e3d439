// What the tool prints: the figures of a run, as text for people or as one
// JSON object for scripts. Pure formatting, so every mode prints alike.
#ifndef VELKARIN_TOOL_REPORT_H
#define VELKARIN_TOOL_REPORT_H

#include <cstddef>
#include <string>
#include <vector>

namespace tool {

struct Summary {
  std::size_t count = 0;
  double medianMHz = 0;  // the mean of the middle two for an even count
  double minimumMHz = 0;
  double maximumMHz = 0;
  double spreadPpm = 0;  // (maximum - minimum) / median, in parts per million
};

// Needs at least one result.
Summary Summarize(std::vector<float> resultsMHz);

// "2445.414 MHz": three decimals, whatever the locale.
std::string Mhz(double mhz);

// A run of measurements one after another: as text, each result is printed
// as it comes and the summary follows a run of more than one; as JSON, all
// of it at the end.
std::string ResultText(float mhz);
std::string SummaryText(const std::vector<float>& resultsMHz);
std::string SequenceJson(const std::vector<float>& resultsMHz);

// Each thread's result, in thread order, and the wall time of the whole run.
std::string ThreadsText(const std::vector<float>& resultsMHz,
                        double wallSeconds);
std::string ThreadsJson(const std::vector<float>& resultsMHz,
                        double wallSeconds);

}  // namespace tool

#endif  // VELKARIN_TOOL_REPORT_H
