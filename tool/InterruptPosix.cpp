#include <signal.h>

#include <atomic>

#include "Interrupt.h"
#include "ReplacedFile.h"

namespace tool {
namespace {

std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

// What asks the tool to stop, each as SIGTERM does.
constexpr int kStops[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// What ends a process of itself: the library or the tool gone wrong.
constexpr int kCrashes[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
struct sigaction beforeCrash[sizeof kCrashes / sizeof kCrashes[0]];

// Async-signal-safe, as all below: atomics, unlinkat, sigaction, raise.
void Stop(int signal) {
  int none = 0;
  if (caught.compare_exchange_strong(none, signal)) return;
  // A second one ends the tool at once, as if nothing had caught it; a
  // file being written leaves no name behind.
  host::ReplacedFile::RemoveTemporary();
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  // Held until the handler returns, then delivered.
  raise(signal);
}

void Crash(int signal, siginfo_t* info, void* /*context*/) {
  host::ReplacedFile::RemoveTemporary();
  for (std::size_t k = 0; k < sizeof kCrashes / sizeof kCrashes[0]; ++k) {
    if (kCrashes[k] == signal) sigaction(signal, &beforeCrash[k], nullptr);
  }
  // A fault happens again as the handler returns, and meets whatever
  // handled it before (a sanitizer's report) or the default; a signal
  // sent by a process is sent again.
  if (info == nullptr || info->si_code <= 0) raise(signal);
}

}  // namespace

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = Stop;
  sigemptyset(&action.sa_mask);
  for (const int signal : kStops) sigaddset(&action.sa_mask, signal);
  // Writes under way resume.
  action.sa_flags = SA_RESTART;
  for (const int signal : kStops) sigaction(signal, &action, nullptr);

  struct sigaction crash {};
  crash.sa_sigaction = Crash;
  sigemptyset(&crash.sa_mask);
  crash.sa_flags = SA_SIGINFO;
  for (std::size_t k = 0; k < sizeof kCrashes / sizeof kCrashes[0]; ++k) {
    sigaction(kCrashes[k], &crash, &beforeCrash[k]);
  }

  // A file past the size limit (ulimit -f) fails to write, with its
  // message and status, instead of ending the tool without a word.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

int Interruption() { return caught.load(); }

}  // namespace tool
