// A stand-in for the library that answers with the results a test scripts
// in VELKARIN_SCRIPTED_MHZ ("2400,2500": 2400, then 2500, then 2400
// again...), so the tool's summaries and its 0.0 path can be checked
// exactly. VELKARIN_SCRIPTED_DELAY_S makes each call last that many
// seconds instead of none, and VELKARIN_SCRIPTED_ANNOUNCE has each call
// write "scripted: call K" to standard error as it begins, so a test can
// signal the tool while a call is in progress; VELKARIN_SCRIPTED_CRASH_AT=K
// has call K crash (an illegal instruction), as a broken library would.
// On Windows the same stand-in plays a planted Velkarin.dll.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#define STANDIN_EXPORT __declspec(dllexport)
#else
#define STANDIN_EXPORT __attribute__((visibility("default")))
#endif  // _WIN32

namespace {

std::string Setting(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? text : "";
}

std::vector<float> Script() {
  std::vector<float> results;
  std::string rest = Setting("VELKARIN_SCRIPTED_MHZ");
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    results.push_back(std::strtof(rest.substr(0, comma).c_str(), nullptr));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  return results;
}

std::atomic<std::size_t> calls{0};

}  // namespace

extern "C" STANDIN_EXPORT float ProcSpeedCalc(void) {
  static const std::vector<float> script = Script();
  static const double delay =
      std::strtod(Setting("VELKARIN_SCRIPTED_DELAY_S").c_str(), nullptr);
  static const bool announce = !Setting("VELKARIN_SCRIPTED_ANNOUNCE").empty();
  const std::size_t call = calls.fetch_add(1);
  if (announce) {
    std::fprintf(stderr, "scripted: call %zu\n", call + 1);
    std::fflush(stderr);
  }
  if (delay > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
  static const unsigned long crashAt =
      std::strtoul(Setting("VELKARIN_SCRIPTED_CRASH_AT").c_str(), nullptr, 10);
  if (call + 1 == crashAt) __builtin_trap();
  if (script.empty()) return 0.0f;
  return script[call % script.size()];
}
