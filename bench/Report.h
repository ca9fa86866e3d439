// The figures of a run written out: a Markdown report for people, and with
// --csv, every call and the large-counter rows as CSV plus their plot.
// Nothing here measures.
#ifndef VELKARIN_BENCH_REPORT_H
#define VELKARIN_BENCH_REPORT_H

#include <string>

#include "Figures.h"

namespace bench {

std::string Markdown(const Figures& figures);

// calls.csv and uptime.csv in `dir`; throws Failure if they cannot be
// written.
void WriteCsv(const std::string& dir, const Figures& figures);

// uptime.png from uptime.csv in `dir` through gnuplot. False with a note on
// standard error where gnuplot is not installed; throws Failure where it
// ran and failed.
bool Plot(const std::string& dir);

// Makes `dir` if need be and checks that files can be written there, so
// that a bad directory fails before a minute of measuring. Returns what is
// wrong, or an empty string.
std::string PrepareDirectory(const std::string& dir);

}  // namespace bench

#endif  // VELKARIN_BENCH_REPORT_H
