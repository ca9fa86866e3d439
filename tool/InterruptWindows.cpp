#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>

#include "Interrupt.h"

namespace tool {
namespace {

constexpr int kSigint = 2;
std::atomic<int> caught{0};

// Runs on a thread of its own, which the system starts for the event.
BOOL WINAPI Record(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // The second one is not handled: the default handler ends the process.
  int none = 0;
  return caught.compare_exchange_strong(none, kSigint) ? TRUE : FALSE;
}

}  // namespace

void CatchInterrupts() { SetConsoleCtrlHandler(Record, TRUE); }

int Interruption() { return caught.load(); }

}  // namespace tool
