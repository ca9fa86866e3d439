#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>

#include "Interrupt.h"
#include "ReplacedFile.h"

namespace tool {
namespace {

constexpr int kSigint = 2;
// What a shell reports for a program that SIGINT ended: the tool's one
// status for an interruption, on every system.
constexpr UINT kInterrupted = 128 + kSigint;
std::atomic<int> caught{0};

// The progress line, if standard error is a console, cleared through the
// console itself: the C runtime's stream may be locked by the main thread.
void ClearProgress() {
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (error == nullptr || error == INVALID_HANDLE_VALUE ||
      GetConsoleMode(error, &mode) == 0) {
    return;
  }
  static const wchar_t kBlank[] =
      L"\r                                        \r";
  DWORD written = 0;
  WriteConsoleW(error, kBlank, static_cast<DWORD>(sizeof kBlank / 2 - 1),
                &written, nullptr);
}

// Runs on a thread of its own, which the system starts for the event.
BOOL WINAPI Record(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
    // The console closing, a log-off or a shutdown: the system ends the
    // process once this returns, and a file being written goes first.
    host::ReplacedFile::RemoveTemporary();
    return FALSE;
  }
  int none = 0;
  if (caught.compare_exchange_strong(none, kSigint)) return TRUE;
  // The second one ends the tool at once, as SIGINT's default does on
  // Linux: not the system's default handler, whose status differs between
  // Windows (STATUS_CONTROL_C_EXIT) and Wine (0). Standard output holds
  // what was finished; a JSON object is written only at the end, so
  // there is none. A file being written with --output goes with it.
  host::ReplacedFile::RemoveTemporary();
  ClearProgress();
  ExitProcess(kInterrupted);
}

}  // namespace

void CatchInterrupts() { SetConsoleCtrlHandler(Record, TRUE); }

int Interruption() { return caught.load(); }

}  // namespace tool
