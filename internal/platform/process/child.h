#pragma once
// A child process run, read and ended one way.
//
// The child leads a process group of its own (its own session), so that ending it ends
// whatever it started too. It is reaped by a thread of its own: Reaped, Wait and Stop may be
// called from any thread, any number of times, and no zombie is left. Output given to a line
// callback is read by threads the Child owns; they have finished before Wait or Stop returns,
// at the latest drainLimit after the child was reaped (a grandchild that keeps a pipe open
// does not hold the end).
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <sys/types.h>

#include "internal/platform/error/error.h"
#include "internal/platform/process/process.h"

namespace kelvra::platform {

struct ChildOptions {
  // argv, folder, environment, parent-death signal, inherited descriptor. newSession is
  // always set; an output with a line callback below becomes a pipe.
  SpawnOptions spawn;
  // Called on a reader thread for each line of the stream (see ReadLines).
  std::function<void(std::string line)> onStdout, onStderr;
  std::chrono::milliseconds drainLimit{3000};
  // When stop is requested, the child is ended as Stop(stopGrace) does.
  std::stop_token stop;
  std::chrono::milliseconds stopGrace{5000};
};

class Child {
 public:
  // Error text as Spawn's.
  static Result<std::unique_ptr<Child>> Start(ChildOptions opts);
  // A child still running is killed (SIGKILL to its group); every thread is joined.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const;
  // Sends sig to the child's process group; refused once the child has been reaped, so a
  // number given to another process by then is never signalled.
  Status Signal(int sig) const;
  // The child has ended and been reaped (its readers may still be finishing).
  bool Reaped() const;
  // Blocks until the child has been reaped and its readers have finished.
  Result<ExitState> Wait();
  // SIGTERM to the group, up to grace for the child to end, then SIGKILL to the group; returns
  // as Wait does.
  Result<ExitState> Stop(std::chrono::milliseconds grace);

 private:
  struct State;
  Child() = default;
  std::shared_ptr<State> st_;
};

// Ends a process that is not our child (its PID came from a file): SIGTERM, up to grace for
// it to end, then SIGKILL if still() says it is the process it was. True when it has ended
// (or is no longer the process it was); the error of SIGTERM when it cannot be signalled.
Result<bool> StopPID(pid_t pid, std::chrono::milliseconds grace, const std::function<bool()>& still);
// The process has ended: it no longer exists, or only its exit state waits to be collected
// by its parent (a zombie, which holds no memory and no port).
bool ProcessEnded(pid_t pid);
// Waits up to limit until ProcessEnded(pid).
bool WaitProcessEnd(pid_t pid, std::chrono::milliseconds limit);

}  // namespace kelvra::platform
