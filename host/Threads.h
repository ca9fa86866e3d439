// Threads of a host that call at once: each is started and held until all
// of them exist, then all are released together, so their calls overlap
// as much as the machine allows.
//
//   host::Together host::RunTogether(int count,
//                                    const std::function<void(int)>& body);
#ifndef VELKARIN_HOST_THREADS_H
#define VELKARIN_HOST_THREADS_H

#include <functional>
#include <string>

namespace host {

struct Together {
  int requested = 0;
  int started = 0;           // threads that could be started
  std::string error;         // why the first one that could not, could not
  double wallSeconds = 0.0;  // from the release to the end of the last
  bool AllStarted() const { return started == requested; }
};

// Runs body(i), i = 0..count-1, one on each of `count` new threads, and
// returns when all have ended. If any thread cannot be started, none runs
// body: the ones started end at once and the result says how many there
// were and why the next one failed.
Together RunTogether(int count, const std::function<void(int)>& body);

}  // namespace host

#endif  // VELKARIN_HOST_THREADS_H
