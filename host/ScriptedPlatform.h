// A platform for the measurement (Measurement.h) that replays scripted
// readings instead of reading clocks, so that a result can be checked bit for
// bit, and the order in which the measurement touches its platform with it.
// The measurement's tests drive it, and so do the benchmark's rows at large
// counter values. Header-only and standard C++ (no GoogleTest, no library),
// so that any program of ours can use it, whatever else the build has.
//
//   const host::Script script{1000000000, {0, 1000000000}, {0, 2400}};
//   host::ScriptedPlatform platform(script);
//   velkarin::MeasureClockRate(platform);  // platform.Trace() == "FCTCT"
//
// The platform replays a script that outlives it and copies nothing, so that
// a test can replay millions of short scripts through one Script without an
// allocation each.
//
// Each call is recorded as one letter: F frequency query, C counter read,
// T time-stamp read. A script that runs out answers UINT64_MAX for the
// counter, which ends any wait, and 0 for the time-stamp counter: a wait
// that polls past where it should have ended stops at the script's end
// instead of spinning on, and Overrun() says how far past it went.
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

  // The counter read numbered `failingRead` (0 is the one that sets the stop
  // value) fails: it stores the largest value, as the Linux layer does, and
  // is remembered.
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
    *nCtr = read < script_.counter.size() ? script_.counter[read] : UINT64_MAX;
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
           " scripted): the wait polled past its stop value, and only the "
           "script's end (UINT64_MAX) ended it";
  }

 private:
  static constexpr std::size_t kNoFailure = SIZE_MAX;

  const Script& script_;
  std::size_t failingRead_ = kNoFailure;
  std::size_t counterReads_ = 0;
  std::size_t tscReads_ = 0;
  bool failed_ = false;
  std::string trace_;
};

}  // namespace host

#endif  // VELKARIN_HOST_SCRIPTED_PLATFORM_H
