/*
 * Finds the TSC frequency in the kernel's log by running dmesg, then journalctl if that gave no
 * figure, and searching the text for two line forms. ParseCalibration works on text alone and runs
 * no command. Finding nothing is no error: mhz comes back empty, beside a text that says so.
 */
#include "KernelCalibration.h"

#include <charconv>
#include <cstdio>
#include <system_error>

#include "TextParsing.h"

namespace host {
namespace {

// The decimal `digits` (MHz) times 10^6, rounded once: exact wherever the
// result is a whole number below 2^53.
std::optional<double> Hertz(std::string_view digits) {
  // The exponent is added to the text, so that 2445.412 is read as 2445.412e6 and gives
  // 2445412000; multiplying an already rounded double would round a second time.
  const std::string scaled = std::string(digits) + "e6";
  double value = 0;
  const auto [end, error] =
      std::from_chars(scaled.data(), scaled.data() + scaled.size(), value);
  if (error != std::errc{} || end != scaled.data() + scaled.size()) {
    return std::nullopt;
  }
  return value;
}

// "tsc: <pattern><number> MHz..." anywhere in the log, the first such line.
std::optional<Calibration> Logged(std::string_view log,
                                  std::string_view pattern) {
  std::optional<Calibration> calibration;
  ForEachLine(log, [&](std::string_view line) {
    const std::size_t at = line.find(pattern);
    if (at == std::string_view::npos) return false;
    std::string_view rest = line.substr(at + pattern.size());
    std::string_view digits;
    const std::optional<double> mhz = LeadingNumber(rest, digits);
    // A line with the pattern but no number in MHz after it is passed over, and the search goes
    // on.
    if (!mhz || !rest.starts_with(" MHz")) return false;
    calibration = Calibration{mhz, Hertz(digits), std::string(line.substr(at))};
    return true;
  });
  return calibration;
}

// If the command cannot be started the output is empty, which the caller treats like a log without
// a TSC line.
std::string CommandOutput(const char* command) {
  std::string output;
  // Fixed commands of our own (KernelCalibration), never the user's text.
  if (FILE* pipe = popen(command, "r")) {  // NOLINT(cert-env33-c)
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      output.append(buffer, read);
    }
    pclose(pipe);
  }
  return output;
}

}  // namespace

Calibration ParseCalibration(std::string_view log) {
  // Each pattern searches the whole log before the next is tried, so a refined figure wins over a
  // detected one even when it was logged later.
  for (const std::string_view pattern :
       {"tsc: Refined TSC clocksource calibration: ", "tsc: Detected "}) {
    if (std::optional<Calibration> found = Logged(log, pattern)) return *found;
  }
  return {std::nullopt, std::nullopt, "no TSC calibration in the kernel log"};
}

Calibration KernelCalibration() {
  for (const char* command :
       {"dmesg 2>/dev/null", "journalctl -k -b -q --no-pager 2>/dev/null"}) {
    Calibration calibration = ParseCalibration(CommandOutput(command));
    if (calibration.mhz) return calibration;
  }
  return {std::nullopt, std::nullopt,
          "not readable (neither dmesg nor journalctl -k has a TSC line)"};
}

}  // namespace host
