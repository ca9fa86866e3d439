// A platform for the measurement (Measurement.h) that replays scripted
// readings instead of reading clocks, so that a result can be checked bit for
// bit, and the order in which the measurement touches its platform with it.
// The measurement's tests drive it, and so do the benchmark's rows at large
// counter values. Header-only and standard C++ (no GoogleTest, no library),
// so that any program of ours can use it, whatever else the build has.
//
//   host::Script script{1000000000, {}, {}};  // 1 GHz
//   host::Chain chain(script, 0);             // the TSC before the first read
//   chain.Read(5, 10);                        // counter 5, then the TSC at 10
//   ...
//   host::ScriptedPlatform platform(script);
//   velkarin::MeasureClockRate(platform);  // platform.Trace() == "FTCTCT..."
//
// The platform replays a script that outlives it and copies nothing, so that
// a test can replay millions of short scripts through one Script without an
// allocation each.
//
// Each call is recorded as one letter: F frequency query, C counter read,
// T time-stamp read. A script that runs out answers, for each further
// counter read, the previous answer plus 2^61 (a counter racing ahead, which
// ends any wait and any end of the second within a few reads) and 0 for the
// time-stamp counter: a measurement that reads past where it should have
// stopped ends at the script's end instead of spinning on, and Overrun()
// says how far past it went.
#ifndef VELKARIN_HOST_SCRIPTED_PLATFORM_H
#define VELKARIN_HOST_SCRIPTED_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

// What the platform answers, in order.
struct Script {
  std::optional<std::int64_t> frequency;  // none: no high-resolution counter
  std::vector<std::uint64_t> counter;     // each counter read's value
  std::vector<std::uint64_t> tsc;         // each time-stamp read's value
};

// Appends to a script in the order the measurement reads: one time-stamp
// read, then a counter read and a time-stamp read, alternately.
class Chain {
 public:
  Chain(Script& script, std::uint64_t firstTsc) : script_(script) {
    script_.counter.clear();
    script_.tsc.assign(1, firstTsc);
  }
  // A counter read that answers `counter`, and the time-stamp read after it.
  Chain& Read(std::uint64_t counter, std::uint64_t tscAfter) {
    script_.counter.push_back(counter);
    script_.tsc.push_back(tscAfter);
    return *this;
  }

 private:
  Script& script_;
};

// A second whose ends the measurement pairs exactly as planned: `edges`
// counter edges at each end, the first of them the narrowest (the rest a
// cycle or two wider), so that the measurement keeps the first edge at each
// end: the start's at counter `counterStart`, bracketed by the TSC from
// `tscStart` to `tscStart + 2 * halfWidth`; the end's at `counterStart +
// ticks` (ticks >= frequency >= 2 * edges), bracketed from `tscStart +
// cycles` to `tscStart + cycles + 2 * halfWidth + oddHalf`. The cycles
// between the brackets' midpoints are thus cycles + oddHalf / 2. Counters
// and time-stamp readings wrap modulo 2^64.
struct PlannedSecond {
  std::int64_t frequency = 1000000000;
  std::uint64_t counterStart = 0;
  std::uint64_t ticks = 1000000000;
  std::uint64_t tscStart = 0;
  std::uint64_t cycles = 0;
  std::uint64_t halfWidth = 40;
  std::uint64_t oddHalf = 0;  // 0 or 1
};

inline void Plan(Script& script, const PlannedSecond& plan, int edges) {
  script.frequency = plan.frequency;
  const auto second = static_cast<std::uint64_t>(plan.frequency);
  const std::uint64_t h = plan.halfWidth;
  // The start: a read before the edge, then `edges` edges one tick apart.
  Chain chain(script, plan.tscStart);
  chain.Read(plan.counterStart - 1, plan.tscStart + h);
  std::uint64_t tsc = plan.tscStart + 2 * h;
  for (int edge = 0; edge < edges; ++edge) {
    chain.Read(plan.counterStart + static_cast<std::uint64_t>(edge), tsc);
    tsc += h + 1;
  }
  // Two reads just short of the second, then the end's edges.
  const std::uint64_t end = plan.tscStart + plan.cycles;
  chain.Read(plan.counterStart + second - 2, end);
  chain.Read(plan.counterStart + second - 1, end + h);
  tsc = end + 2 * h + plan.oddHalf;
  for (int edge = 0; edge < edges; ++edge) {
    chain.Read(
        plan.counterStart + plan.ticks + static_cast<std::uint64_t>(edge), tsc);
    tsc += h + 1;
  }
}

// Whether a counter read can fail once the frequency query has succeeded, as
// Linux's can and Windows's cannot. Only a platform whose reads can fail has
// CounterReadFailed(), which the measurement asks once its wait has ended.
enum class Reads { CannotFail, CanFail };

template <Reads kReads = Reads::CannotFail>
class ScriptedPlatform {
 public:
  explicit ScriptedPlatform(const Script& script) : script_(script) {}
  // Not a temporary: it would be gone before the first read.
  explicit ScriptedPlatform(const Script&& script) = delete;

  // The counter read numbered `failingRead` (0 is the first) fails: it stores
  // the largest value, as the Linux layer does, and is remembered.
  ScriptedPlatform(const Script& script,
                   std::size_t failingRead) requires(kReads == Reads::CanFail)
      : script_(script), failingRead_(failingRead) {}
  ScriptedPlatform(const Script&& script, std::size_t failingRead) = delete;

  int QueryPerformanceFrequency(std::int64_t* nFreq) {
    trace_ += 'F';
    if (!script_.frequency) return 0;
    *nFreq = *script_.frequency;
    return 1;
  }

  int QueryPerformanceCounter(std::uint64_t* nCtr) {
    trace_ += 'C';
    const std::size_t read = counterReads_++;
    last_ = read < script_.counter.size() ? script_.counter[read]
                                          : last_ + kRunOutStep;
    *nCtr = last_;
    if (read != failingRead_) return 1;
    *nCtr = UINT64_MAX;
    failed_ = true;
    return 0;
  }

  std::uint64_t RDTSC() {
    trace_ += 'T';
    const std::size_t read = tscReads_++;
    return read < script_.tsc.size() ? script_.tsc[read] : 0;
  }

  [[nodiscard]] bool CounterReadFailed() const
      requires(kReads == Reads::CanFail) {
    return failed_;
  }

  const std::string& Trace() const { return trace_; }
  std::size_t CounterReads() const { return counterReads_; }
  std::size_t TscReads() const { return tscReads_; }

  // Empty while every read stayed within the script; otherwise how many
  // reads there were against how many were scripted: a wait that did not
  // end where it should have, which only the script's end ended.
  std::string Overrun() const {
    if (counterReads_ <= script_.counter.size() &&
        tscReads_ <= script_.tsc.size()) {
      return {};
    }
    return "read the counter " + std::to_string(counterReads_) + " times (" +
           std::to_string(script_.counter.size()) +
           " scripted) and the time-stamp counter " +
           std::to_string(tscReads_) + " times (" +
           std::to_string(script_.tsc.size()) +
           " scripted): the measurement read past the script, and only the "
           "script's end (a counter racing ahead) ended it";
  }

 private:
  static constexpr std::size_t kNoFailure = SIZE_MAX;
  static constexpr std::uint64_t kRunOutStep = std::uint64_t{1} << 61;

  const Script& script_;
  std::size_t failingRead_ = kNoFailure;
  std::size_t counterReads_ = 0;
  std::size_t tscReads_ = 0;
  std::uint64_t last_ = 0;  // the last counter answer
  bool failed_ = false;
  std::string trace_;
};

}  // namespace host

#endif  // VELKARIN_HOST_SCRIPTED_PLATFORM_H
