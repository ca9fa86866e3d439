/*
 * Boils rows of calls down to a few figures in ppm and holds those against fixed limits. Row
 * summarises one list of calls, Aims applies it to the idle, loaded and concurrent rows and pairs
 * each result with its limit, and AllMet folds the verdicts into one. No state is kept between
 * calls.
 */
#include "Figures.h"

#include <algorithm>
#include <cmath>

#include "Summary.h"

namespace bench {

RowFigures Row(const std::vector<Call>& calls, double referenceMHz) {
  std::vector<float> results;
  results.reserve(calls.size());
  for (const Call& call : calls) results.push_back(call.mhz);
  const host::Summary summary = host::Summarize(results);
  RowFigures row;
  row.count = summary.count;
  row.medianMHz = summary.median;
  row.minimumMHz = summary.minimum;
  row.maximumMHz = summary.maximum;
  row.medianErrorPpm = host::PartsPerMillion(summary.median, referenceMHz);
  row.spreadOverReferencePpm = summary.SpreadOverReferencePpm(referenceMHz);
  // Checking the two ends is enough, since no result lies farther from the reference than one of
  // them. Against 3000 MHz, a minimum of 2999.997 (-1 ppm) and a maximum of 3000.006 (+2 ppm) give
  // 2 here and a spread of 3.
  row.worstErrorPpm =
      std::max(std::fabs(host::PartsPerMillion(summary.minimum, referenceMHz)),
               std::fabs(host::PartsPerMillion(summary.maximum, referenceMHz)));
  return row;
}

bool Aim::Met() const {
  // The median error is signed, so its size is compared: -0.4 meets a limit of 0.5, -0.6 does not.
  return !measuredPpm || std::fabs(*measuredPpm) <= limitPpm;
}

std::vector<Aim> Aims(const Figures& figures) {
  const double reference = figures.referenceMHz;
  const RowFigures idle = Row(figures.idle, reference);
  std::optional<double> busySpread;
  std::optional<double> oversubscribedWorst;
  if (figures.busy) {
    busySpread = Row(figures.busy->calls, reference).spreadOverReferencePpm;
  }
  if (figures.oversubscribed) {
    oversubscribedWorst =
        Row(figures.oversubscribed->calls, reference).worstErrorPpm;
  }
  double uptimeWorst = 0;
  for (const UptimeRow& row : figures.uptime) {
    uptimeWorst = std::max(uptimeWorst, std::fabs(host::PartsPerMillion(
                                            row.resultMHz, kUptimeTrueMHz)));
  }
  return {
      {"Median error within 0.5 ppm of the reference, idle",
       idle.medianErrorPpm, 0.5},
      {"Spread within 0.5 ppm of the reference, idle",
       idle.spreadOverReferencePpm, 0.5},
      {"Spread within 2 ppm of the reference, every other processor busy",
       busySpread, 2},
      {"Every result within 5 ppm, oversubscribed", oversubscribedWorst, 5},
      {"Every concurrent result within 1 ppm",
       Row(figures.together, reference).worstErrorPpm, 1},
      {"Every large-counter row within 0.5 ppm", uptimeWorst, 0.5},
  };
}

bool AllMet(const std::vector<Aim>& aims) {
  return std::all_of(aims.begin(), aims.end(),
                     [](const Aim& aim) { return aim.Met(); });
}

}  // namespace bench
