#pragma once
// Child processes and signals.
//
// Every child starts with default signal dispositions and an empty signal mask, whatever the
// parent blocks for its own signal handling (a blocked SIGTERM would otherwise be inherited).
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <vector>

#include "internal/platform/error/error.h"

namespace kelvra::platform {

enum class OutputMode { Inherit, Null, Pipe, Fd };

struct SpawnOptions {
  std::vector<std::string> argv;            // argv[0] is the program (searched in PATH if no "/")
  std::string dir;                          // working folder; empty: inherit
  std::optional<std::vector<std::string>> env;  // "K=V" list; nullopt: inherit
  OutputMode stdoutMode = OutputMode::Inherit;
  OutputMode stderrMode = OutputMode::Inherit;
  int stdoutFd = -1;                        // for OutputMode::Fd (the caller keeps ownership)
  int stderrFd = -1;
  bool stdinNull = true;                    // stdin from /dev/null
  bool newSession = false;                  // setsid: own session and process group
  // Linux: the signal the child gets when this process ends, however it ends (0: none).
  // The child is started from a thread that lives as long as this process, since the
  // system sends it when the starting thread ends. Ignored on other systems.
  int parentDeathSignal = 0;
  // A descriptor the child keeps open as its descriptor 3 (-1: none); the caller keeps
  // ownership of its own copy.
  int inheritFd = -1;
};

// Exit state of a finished child.
struct ExitState {
  int raw = 0;  // wait status
  bool Exited() const;
  int ExitCode() const;   // -1 when ended by a signal
  int Signal() const;     // 0 when exited normally
  bool Success() const { return Exited() && ExitCode() == 0; }
  std::string String() const;  // "exit status 1", "signal: killed"; "exit status 0" on success
};

class Process {
 public:
  Process() = default;
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();  // closes pipe ends; does not wait or kill

  pid_t Pid() const { return pid_; }
  int StdoutFd() const { return stdoutFd_; }  // read ends for OutputMode::Pipe, else -1
  int StderrFd() const { return stderrFd_; }
  // Takes the pipe fd (the caller closes it).
  int TakeStdout();
  int TakeStderr();

  // Blocks until the child ends and reaps it. Call once. Signal may be called from another
  // thread meanwhile; once the child is reaped it fails with "os: process already finished".
  Result<ExitState> Wait();
  Status Signal(int sig) const;
  // The same for the child's whole process group (a child started with newSession leads it).
  Status SignalGroup(int sig) const;

 private:
  friend Result<Process> Spawn(const SpawnOptions& opts);
  struct State;  // guards Signal against a pid that Wait has already reaped
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::shared_ptr<State> state_;  // shared_ptr: State is incomplete here
};

// Error text on failure: "fork/exec <path>: <errno text>".
Result<Process> Spawn(const SpawnOptions& opts);

// Runs argv to completion and returns its standard output (its standard error is discarded);
// a non-zero exit is an error with the exit state's text.
Result<std::string> RunOutput(const std::vector<std::string>& argv);
// The same within a time limit: when it passes, the program is killed and the error is
// "<program>: no answer within <limit>".
Result<std::string> RunOutput(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Ends this process by sig with its default action (as if no handler had been installed), so
// the parent sees "signal: interrupt" and the like; stdio is flushed first.
[[noreturn]] void DieBySignal(int sig);

Status SignalPid(pid_t pid, int sig);
// The process's whole group when it leads one (a child started with newSession), else the
// process alone.
Status SignalGroupOf(pid_t pid, int sig);
// The one liveness test: the process exists and may be signalled (signal 0); a zombie counts
// (see ProcessEnded in child.h).
bool ProcessAlive(pid_t pid);

// Subscription to SIGINT and SIGTERM: blocks them in every thread (create it in main before
// starting threads) and hands them out through Wait.
class SignalWaiter {
 public:
  SignalWaiter();  // blocks SIGINT and SIGTERM in the calling thread (inherited by threads made after)
  ~SignalWaiter();
  // Waits for SIGINT or SIGTERM; returns the signal number, or 0 when stop is requested.
  int Wait(std::stop_token stop);

  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

 private:
  sigset_t old_;  // the calling thread's mask before, restored by the destructor
};

}  // namespace kelvra::platform

namespace kelvra::platform {

// Starts a helper program (a file manager, a browser) without waiting for it: no standard
// input or output, its own session, reaped in the background. Only a start failure is reported.
Status StartDetached(const std::vector<std::string>& argv);
// The system's command that opens a folder or a web address with the user's default program:
// "open" on macOS, "xdg-open" elsewhere.
std::string OpenCommand();

}  // namespace kelvra::platform
