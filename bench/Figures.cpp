/*
 * Reduces the raw calls of a finished run to error figures and judges them against limits. Row
 * condenses one series of calls; Aims takes the worst distance in float steps from each series,
 * and AllMet folds the list into the verdict that main turns into an exit status. The reference
 * must be set and positive beforehand, as the distances are divided by it or by the float spacing
 * at it.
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
  row.worstErrorPpm =
      std::max(std::fabs(host::PartsPerMillion(summary.minimum, referenceMHz)),
               std::fabs(host::PartsPerMillion(summary.maximum, referenceMHz)));
  // The farthest result is the minimum or the maximum, so checking these two covers the whole row.
  row.worstSteps =
      std::max(std::fabs(FloatSteps(summary.minimum, referenceMHz)),
               std::fabs(FloatSteps(summary.maximum, referenceMHz)));
  return row;
}

double FloatStep(double mhz) {
  // A float has 24 significant bits: its step is 2^-23 of its binade.
  return std::ldexp(1.0, std::ilogb(mhz) - 23);
}

// The step is taken at the reference, so results on both sides of a power of two share one unit:
// 2400.001 against 2400 is 0.001 / 2^-12, about 4.1 steps.
double FloatSteps(double mhz, double reference) {
  return (mhz - reference) / FloatStep(reference);
}

bool Aim::Met() const {
  return !measuredSteps || std::fabs(*measuredSteps) <= limitSteps;
}

std::vector<Aim> Aims(const Figures& figures) {
  const double reference = figures.referenceMHz;
  // Left empty when the row was not run, which Met accepts; a zero would pass for a measured,
  // perfect result.
  std::optional<double> busyWorst;
  std::optional<double> oversubscribedWorst;
  if (figures.busy) {
    busyWorst = Row(figures.busy->calls, reference).worstSteps;
  }
  if (figures.oversubscribed) {
    oversubscribedWorst =
        Row(figures.oversubscribed->calls, reference).worstSteps;
  }
  // Scripted rows have an exact answer: the float nearest the true figure.
  double uptimeWorst = 0;
  // Rounded to float first because the limit is 0: against the unrounded double, even the nearest
  // float could be up to half a step off and miss.
  const auto nearest = static_cast<float>(kUptimeTrueMHz);
  for (const UptimeRow& row : figures.uptime) {
    uptimeWorst =
        std::max(uptimeWorst, std::fabs(FloatSteps(row.resultMHz, nearest)));
  }
  return {
      {"Every result within 1 float step of the reference, idle",
       Row(figures.idle, reference).worstSteps, 1},
      {"Every result within 1 float step, every other processor busy",
       busyWorst, 1},
      {"Every result within 1 float step, oversubscribed", oversubscribedWorst,
       1},
      {"Every concurrent result within 1 float step",
       Row(figures.together, reference).worstSteps, 1},
      {"Every large-counter row the float nearest the true figure", uptimeWorst,
       0},
  };
}

bool AllMet(const std::vector<Aim>& aims) {
  return std::all_of(aims.begin(), aims.end(),
                     [](const Aim& aim) { return aim.Met(); });
}

}  // namespace bench
