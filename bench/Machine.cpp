#include "Machine.h"

#include <sched.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>

namespace bench {
namespace {

// A plain decimal number at the start of `text`, whatever the locale; the
// rest of the text after it is left in `text`.
std::optional<double> LeadingNumber(std::string_view& text) {
  double value = 0;
  const auto [end, error] = std::from_chars(
      text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (error != std::errc{} || !(value > 0)) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Each line of `text` in turn, until `found` returns true.
template <typename Found>
void ForEachLine(std::string_view text, Found found) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (found(text.substr(0, end))) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

std::string FileText(const char* path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file),
          std::istreambuf_iterator<char>()};
}

}  // namespace

Advertised ParseAdvertised(std::string_view cpuinfo) {
  Advertised advertised{std::nullopt, "no model name in /proc/cpuinfo"};
  ForEachLine(cpuinfo, [&](std::string_view line) {
    if (!StartsWith(line, "model name")) return false;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view model = line.substr(colon + 1);
    while (!model.empty() && model.front() == ' ') model.remove_prefix(1);
    advertised.model = std::string(model);
    const std::size_t at = model.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view rest = model.substr(at + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      const std::optional<double> value = LeadingNumber(rest);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (value && StartsWith(rest, "GHz")) advertised.mhz = *value * 1e3;
      if (value && StartsWith(rest, "MHz")) advertised.mhz = *value;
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
    const std::size_t bytes = CPU_ALLOC_SIZE(processors);
    if (sched_getaffinity(0, bytes, set.get()) == 0) {
      const int count = CPU_COUNT_S(bytes, set.get());
      return count > 0 ? static_cast<unsigned>(count) : 1u;
    }
    if (errno != EINVAL) break;
  }
  return 1;
}

}  // namespace bench
