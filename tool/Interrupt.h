// The signals that ask the tool to stop (SIGINT, SIGTERM, SIGHUP and
// SIGQUIT; Ctrl+C and Ctrl+Break on Windows) as a flag the tool checks
// between calls. A call in progress cannot be cut short: it is a second's
// wait inside the library, and its result is a whole measurement. So the
// handler only records the first signal; the run stops when the call in
// progress ends, reports what it has, and exits with 128 + the signal.
// A second signal ends the tool at once: on Linux as if nothing caught it,
// on Windows by the tool itself, with the status SIGINT gives (130); a
// file being written with --output leaves no temporary name (nor does a
// crash, where a handler can still run). On Linux, SIGXFSZ is ignored, so
// that a write past the size limit fails as a write error.
#ifndef VELKARIN_TOOL_INTERRUPT_H
#define VELKARIN_TOOL_INTERRUPT_H

namespace tool {

void CatchInterrupts();

// 0, or the number of the signal that asked the tool to stop: 2 (SIGINT,
// and Ctrl+C or Ctrl+Break on Windows), 15 (SIGTERM), 1 (SIGHUP) or 3
// (SIGQUIT).
int Interruption();

}  // namespace tool

#endif  // VELKARIN_TOOL_INTERRUPT_H
