#include "KernelCalibration.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <system_error>

#include "TextParsing.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#endif  // !_WIN32

namespace host {
namespace {

constexpr std::string_view kRefined =
    "tsc: Refined TSC clocksource calibration: ";
constexpr std::string_view kDetected = "tsc: Detected ";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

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

// The kernel's messages, as they come: the first refined figure is the
// answer; else the first detected one; else why neither.
class Scan {
 public:
  explicit Scan(Source source) : source_(source) {}

  // One message that the kernel itself logged.
  void Message(std::string_view text) {
    if (refined_) return;
    if (text.starts_with(kRefined)) {
      Take(text, kRefined, refined_);
    } else if (text.starts_with(kDetected) && !detected_) {
      Take(text, kDetected, detected_);
    }
  }
  bool Final() const { return refined_.has_value(); }

  // The figure, or none and why: out of range if a line had such a figure,
  // else `otherwise`.
  Calibration Result(Reason otherwise) const {
    if (refined_) return *refined_;
    if (detected_) return *detected_;
    Calibration none;
    none.reason = outOfRange_ ? Reason::kOutOfRange : otherwise;
    none.line = outOfRange_ ? "a TSC line of the kernel's with no sane figure"
                            : "no TSC line of the kernel's in this boot";
    return none;
  }

 private:
  // "<digits>[.<digits>] MHz", then the line's end or a space.
  void Take(std::string_view text, std::string_view head,
            std::optional<Calibration>& into) {
    const std::string_view rest = text.substr(head.size());
    std::size_t end = 0;
    while (end < rest.size() && IsDigit(rest[end])) ++end;
    if (end == 0) return;
    if (end < rest.size() && rest[end] == '.') {
      const std::size_t point = end++;
      while (end < rest.size() && IsDigit(rest[end])) ++end;
      if (end == point + 1) return;
    }
    const std::string_view digits = rest.substr(0, end);
    const std::string_view unit = rest.substr(end);
    if (!unit.starts_with(" MHz") || (unit.size() > 4 && unit[4] != ' ')) {
      return;
    }
    double mhz = 0;
    const auto [last, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), mhz,
                        std::chars_format::fixed);
    if (error != std::errc{} || !(mhz >= kLowestMHz) || !(mhz <= kHighestMHz)) {
      outOfRange_ = true;
      return;
    }
    Calibration found;
    found.mhz = mhz;
    found.hertz = Hertz(digits);
    found.line = std::string(text);
    found.source = source_;
    found.reason = Reason::kNone;
    into = std::move(found);
  }

  Source source_;
  std::optional<Calibration> refined_;
  std::optional<Calibration> detected_;
  bool outOfRange_ = false;
};

// One line of /dev/kmsg: "<priority>,<sequence>,<usec>,<flags>[,...];text".
// The priority holds the facility above its low three bits: 0 is the
// kernel's own; what user space writes there gets another (user, 1, at
// least), so it is never taken for the kernel's.
void KernelRecord(std::string_view line, Scan& scan) {
  const std::size_t semicolon = line.find(';');
  const std::size_t comma = line.find(',');
  if (semicolon == std::string_view::npos || comma == 0 || comma > semicolon) {
    return;  // a continuation line (" KEY=value") or not a record
  }
  const std::string_view priority = line.substr(0, comma);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(
      priority.data(), priority.data() + priority.size(), value);
  if (error != std::errc{} || end != priority.data() + priority.size() ||
      (value >> 3U) != 0) {
    return;
  }
  scan.Message(line.substr(semicolon + 1));
}

// One field of `journalctl -o export` at `at` in `data`: "NAME=value\n",
// or, for a value with bytes a line cannot hold, "NAME\n", its size in 64
// bits little endian, the bytes and "\n". False if it is not whole yet.
bool Field(std::string_view data, std::size_t& at, std::string_view& name,
           std::string_view& value) {
  const std::size_t newline = data.find('\n', at);
  if (newline == std::string_view::npos) return false;
  const std::string_view head = data.substr(at, newline - at);
  const std::size_t equals = head.find('=');
  if (equals != std::string_view::npos) {
    name = head.substr(0, equals);
    value = head.substr(equals + 1);
    at = newline + 1;
    return true;
  }
  const std::size_t sizeAt = newline + 1;
  if (data.size() - sizeAt < 8) return false;
  std::uint64_t size = 0;
  for (std::size_t i = 8; i-- > 0;) {
    size = (size << 8U) | static_cast<unsigned char>(data[sizeAt + i]);
  }
  const std::size_t valueAt = sizeAt + 8;
  if (size >= data.size() - valueAt) return false;  // its "\n" too
  name = head;
  value = data.substr(valueAt, static_cast<std::size_t>(size));
  at = valueAt + static_cast<std::size_t>(size) + 1;
  return true;
}

// The entries of `journalctl -o export`, read as the text comes, each
// seen by `scan` if the kernel's transport and facility are its. `data`
// only grows, where it was: the reader goes on where it stopped, so an
// entry that never ends costs one pass, not one a read. A blank line ends
// an entry; at the end of the text, so does the text's end.
class JournalEntries {
 public:
  void Read(std::string_view data, Scan& scan, bool atEnd) {
    while (!scan.Final()) {
      if (at_ == data.size()) {
        if (atEnd && at_ != entry_) Finish(scan);
        return;
      }
      if (data[at_] == '\n') {
        ++at_;
        Finish(scan);
        continue;
      }
      // A line end is looked for once in each byte, however long the line.
      scanned_ = std::max(scanned_, at_);
      const std::size_t newline = data.find('\n', scanned_);
      if (newline == std::string_view::npos) {
        scanned_ = data.size();
        return;
      }
      std::string_view name;
      std::string_view value;
      if (!Field(data, at_, name, value)) return;  // not whole yet, or never
      if (name == "MESSAGE") message_ = value;
      if (name == "SYSLOG_FACILITY") facility_ = value;
      if (name == "_TRANSPORT") transport_ = value;
    }
  }

 private:
  void Finish(Scan& scan) {
    if (transport_ == "kernel" && facility_ == "0") scan.Message(message_);
    message_ = facility_ = transport_ = {};
    entry_ = at_;
  }

  std::size_t entry_ = 0;    // where the entry being read began
  std::size_t at_ = 0;       // where its next field begins
  std::size_t scanned_ = 0;  // no line end before here from at_ on
  std::string_view message_;
  std::string_view facility_;
  std::string_view transport_;
};

}  // namespace

const char* Token(Source source) {
  switch (source) {
    case Source::kDmesg: return "dmesg";
    case Source::kJournal: return "journal";
    case Source::kNone: break;
  }
  return "none";
}

const char* Token(Reason reason) {
  switch (reason) {
    case Reason::kNone: return "";
    case Reason::kUnsupported: return "unsupported";
    case Reason::kDenied: return "denied";
    case Reason::kNotFound: return "not_found";
    case Reason::kTimedOut: return "timed_out";
    case Reason::kTooLarge: return "too_large";
    case Reason::kOutOfRange: return "out_of_range";
  }
  return "";
}

Calibration ParseKernelRecords(std::string_view records) {
  Scan scan(Source::kDmesg);
  ForEachLine(records, [&](std::string_view line) {
    KernelRecord(line, scan);
    return scan.Final();
  });
  return scan.Result(Reason::kNotFound);
}

Calibration ParseJournalExport(std::string_view entries) {
  Scan scan(Source::kJournal);
  JournalEntries().Read(entries, scan, true);
  return scan.Result(Reason::kNotFound);
}

std::string ParseClocksource(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  const bool valid =
      !text.empty() && text.size() <= 32 &&
      std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '_' || c == '-';
      });
  return valid ? std::string(text) : "unknown";
}

#if defined(_WIN32)

Calibration KernelCalibration(const std::function<bool()>& /*stop*/) {
  Calibration none;
  none.reason = Reason::kUnsupported;
  none.line = "no kernel log on this system";
  return none;
}

#else

namespace {

using Clock = std::chrono::steady_clock;

// Far more than a boot's kernel messages up to the refined figure, which
// comes a second or so after the start; a log past this is no log of ours
// to read through.
constexpr std::size_t kMostBytes = std::size_t{16} << 20U;
constexpr auto kLongest = std::chrono::seconds(3);
constexpr auto kPollSlice = std::chrono::milliseconds(100);
constexpr std::size_t kChunk = 65536;

struct Deadline {
  Clock::time_point end = Clock::now() + kLongest;
  const std::function<bool()>& stop;
  bool Passed() const { return (stop && stop()) || Clock::now() >= end; }
};

// /dev/kmsg: the ring buffer dmesg reads, with each record's facility,
// and only this boot's. Each read gives one record; EAGAIN is the end of
// the buffer, EPIPE a record overwritten while reading.
Reason ReadRecords(Scan& scan, const Deadline& deadline) {
  const int file = open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return Reason::kDenied;
  struct stat status {};
  Reason reason = Reason::kNotFound;
  if (fstat(file, &status) != 0 || !S_ISCHR(status.st_mode)) {
    reason = Reason::kDenied;
  }
  std::string record(std::size_t{16} << 10U, '\0');
  std::size_t total = 0;
  while (reason == Reason::kNotFound && !scan.Final()) {
    if (deadline.Passed()) {
      reason = Reason::kTimedOut;
      break;
    }
    const ssize_t got = read(file, record.data(), record.size());
    if (got < 0 && (errno == EPIPE || errno == EINTR)) continue;
    if (got < 0 && errno != EAGAIN && total == 0) reason = Reason::kDenied;
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
    if (total > kMostBytes) {
      reason = Reason::kTooLarge;
      break;
    }
    ForEachLine(std::string_view(record.data(), static_cast<std::size_t>(got)),
                [&](std::string_view line) {
                  KernelRecord(line, scan);
                  return true;  // the record's own line; the rest is its dict
                });
  }
  close(file);
  return reason;
}

// journalctl by its fixed place, never from PATH.
const char* Journalctl() {
  for (const char* path : {"/usr/bin/journalctl", "/bin/journalctl"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// journalctl with `output` as its standard output, nothing else of ours.
pid_t Spawn(const char* path, int output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Every signal as the system has it, none blocked: what this program
  // ignores (SIGPIPE, SIGXFSZ) is not the child's to ignore.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const char* arguments[] = {
      path,         "-k",
      "-b",         "-q",
      "--no-pager", "-o",
      "export",     "--output-fields=MESSAGE,SYSLOG_FACILITY,_TRANSPORT",
      nullptr};
  const char* environment[] = {"LC_ALL=C", nullptr};
  pid_t child = -1;
  // posix_spawn takes non-const arrays of strings it does not change.
  if (posix_spawn(&child, path, &actions, &attributes,
                  const_cast<char* const*>(arguments),    // NOLINT
                  const_cast<char* const*>(environment))  // NOLINT
      != 0) {
    child = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

int Wait(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The journal's kernel messages of this boot, read as they come.
Reason ReadJournal(Scan& scan, const Deadline& deadline) {
  const char* path = Journalctl();
  int pipe[2];
  if (path == nullptr || pipe2(pipe, O_CLOEXEC) != 0) return Reason::kDenied;
  const pid_t child = Spawn(path, pipe[1]);
  close(pipe[1]);
  if (child < 0) {
    close(pipe[0]);
    return Reason::kDenied;
  }
  Reason reason = Reason::kNotFound;
  // Room for all it may read, so that what the reader holds of it stays
  // where it is.
  std::string text;
  text.reserve(kMostBytes + kChunk);
  JournalEntries entries;
  bool ended = false;
  char chunk[kChunk];
  while (!scan.Final()) {
    if (deadline.Passed()) {
      reason = Reason::kTimedOut;
      break;
    }
    pollfd ready{pipe[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<Clock::duration>(kPollSlice, deadline.end - Clock::now()));
    if (poll(&ready, 1,
             static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
      continue;  // a slice passed, or a signal came: the deadline says
    }
    const ssize_t got = read(pipe[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;
      break;
    }
    if (text.size() + static_cast<std::size_t>(got) > kMostBytes) {
      reason = Reason::kTooLarge;
      break;
    }
    text.append(chunk, static_cast<std::size_t>(got));
    entries.Read(text, scan, false);
  }
  close(pipe[0]);
  if (!ended) kill(child, SIGKILL);
  const int status = Wait(child);
  if (ended) {
    entries.Read(text, scan, true);
    if (text.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
      reason = Reason::kDenied;
    }
  }
  return reason;
}

std::string Clocksource() {
  const int file =
      open("/sys/devices/system/clocksource/clocksource0/current_clocksource",
           O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file < 0) return "unknown";
  char text[64];
  struct stat status {};
  ssize_t got = -1;
  if (fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
    got = read(file, text, sizeof text);
  }
  close(file);
  return got > 0 ? ParseClocksource(
                       std::string_view(text, static_cast<std::size_t>(got)))
                 : "unknown";
}

}  // namespace

Calibration KernelCalibration(const std::function<bool()>& stop) {
  const Deadline deadline{Clock::now() + kLongest, stop};
  Scan records(Source::kDmesg);
  const Reason fromRecords = ReadRecords(records, deadline);
  Calibration calibration = records.Result(fromRecords);
  if (!calibration.mhz && !deadline.Passed()) {
    // The journal keeps what the ring buffer may have lost since boot,
    // and may be readable where /dev/kmsg is not.
    const Deadline again{Clock::now() + kLongest, stop};
    Scan journal(Source::kJournal);
    const Reason fromJournal = ReadJournal(journal, again);
    Calibration fromThere = journal.Result(fromJournal);
    if (fromThere.mhz || fromThere.reason > calibration.reason) {
      calibration = std::move(fromThere);
    }
  }
  calibration.clocksource = Clocksource();
  return calibration;
}

#endif  // _WIN32

}  // namespace host
