#include <signal.h>

#include "Interrupt.h"

namespace tool {
namespace {

volatile sig_atomic_t caught = 0;

// Async-signal-safe: one store.
void Record(int signal) { caught = signal; }

}  // namespace

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = Record;
  sigemptyset(&action.sa_mask);
  // Writes under way resume; the handler goes after the first signal.
  action.sa_flags = static_cast<int>(SA_RESTART | SA_RESETHAND);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int Interruption() { return caught; }

}  // namespace tool
