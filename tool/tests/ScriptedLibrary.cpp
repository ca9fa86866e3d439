// A stand-in for the library that answers at once, with the results a test
// scripts in VELKARIN_SCRIPTED_MHZ ("2400,2500": 2400, then 2500, then 2400
// again...), so the tool's summaries and its 0.0 path can be checked exactly.
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "Velkarin.h"

namespace {

std::vector<float> Script() {
  std::vector<float> results;
  const char* text = std::getenv("VELKARIN_SCRIPTED_MHZ");
  std::string rest = text != nullptr ? text : "";
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    results.push_back(std::strtof(rest.substr(0, comma).c_str(), nullptr));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  return results;
}

std::atomic<std::size_t> calls{0};

}  // namespace

extern "C" VELKARIN_API float ProcSpeedCalc(void) {
  static const std::vector<float> script = Script();
  if (script.empty()) return 0.0f;
  return script[calls.fetch_add(1) % script.size()];
}
