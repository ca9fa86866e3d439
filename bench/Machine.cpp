/*
 * Gathers facts about the machine from /proc, /sys and the scheduler. Failures are not reported as
 * errors: each reader falls back to a value the report can print, be it a reason in place of the
 * model name, "unknown" or 1. No state is kept, so the readers can be called in any order.
 */
#include "Machine.h"

#include <sched.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>

#include "TextParsing.h"

namespace bench {
namespace {

// A file that cannot be opened reads as empty text, which is what leads the callers to their
// fallbacks.
std::string FileText(const char* path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file),
          std::istreambuf_iterator<char>()};
}

}  // namespace

Advertised ParseAdvertised(std::string_view cpuinfo) {
  Advertised advertised{std::nullopt, "no model name in /proc/cpuinfo"};
  host::ForEachLine(cpuinfo, [&](std::string_view line) {
    if (!line.starts_with("model name")) return false;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view model = line.substr(colon + 1);
    while (!model.empty() && model.front() == ' ') model.remove_prefix(1);
    advertised.model = std::string(model);
    const std::size_t at = model.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view rest = model.substr(at + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      const std::optional<double> value = host::LeadingNumber(rest);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      // "@ 3.00GHz" is stored as 3000. With any other unit, or no number, mhz stays empty while
      // the model name is kept.
      if (value && rest.starts_with("GHz")) advertised.mhz = *value * 1e3;
      if (value && rest.starts_with("MHz")) advertised.mhz = *value;
    }
    return true;
  });
  return advertised;
}

Advertised AdvertisedFrequency() {
  return ParseAdvertised(FileText("/proc/cpuinfo"));
}

std::string Clocksource() {
  std::string name = FileText(
      "/sys/devices/system/clocksource/clocksource0/"
      "current_clocksource");
  // The report compares the name with "tsc", which a trailing newline would defeat.
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) {
    name.pop_back();
  }
  return name.empty() ? "unknown" : name;
}

unsigned UsableProcessors() {
  // The mask may be wider than cpu_set_t on machines with many processors:
  // the kernel says EINVAL until the set is large enough.
  for (std::size_t processors = CPU_SETSIZE; processors <= (1u << 20);
       processors *= 2) {
    const auto set = std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)>(
        CPU_ALLOC(processors), [](cpu_set_t* s) { CPU_FREE(s); });
    if (set == nullptr) break;
    // The size in bytes, rounded up to whole mask words; the system call and the count must both
    // use it.
    const std::size_t bytes = CPU_ALLOC_SIZE(processors);
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
      const int count = CPU_COUNT_S(bytes, set.get());
      return count > 0 ? static_cast<unsigned>(count) : 1u;
    }
    // Any other error would not be cured by a larger set.
    if (errno != EINVAL) break;
  }
  return 1;
}

}  // namespace bench
