/*
 * Start spawns the process and shares its State with background threads: a reader for each stream
 * that has a callback, one that reaps, and one that watches for a stop request if the token can
 * carry one. They meet on one mutex and condition variable, where reaped is set first and result
 * last. Stop measures its grace time by the first, while Wait returns on the second. The functions
 * at the end take a bare PID that need not be a child, so they poll instead.
 */
#include "internal/platform/process/child.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/platform/files/files.h"
#include "internal/platform/process/lines.h"
#include "internal/platform/text/text.h"

namespace kelvra::platform {

struct Child::State {
  Process proc;
  pid_t pid = -1;
  mutable std::mutex mu;
  // The _any variant is needed because the stop watcher waits with a stop_token.
  std::condition_variable_any cv;
  bool reaped = false;                     // guarded by mu
  int readers = 0;                         // readers not finished yet; guarded by mu
  std::optional<Result<ExitState>> result;  // set once readers are done; guarded by mu
  std::atomic<bool> abortReaders{false};
  std::vector<std::thread> threads;  // started by Start, joined by ~Child

  void read(int fd, const std::function<void(std::string)>& onLine) {
    ReadLines(fd, onLine, [this] { return abortReaders.load(); });
    std::lock_guard lk(mu);
    --readers;
    cv.notify_all();
  }

  // Reaps the child, then gives its readers up to drainLimit before they are told to stop.
  void reap(std::chrono::milliseconds drainLimit) {
    auto state = proc.Wait();
    std::unique_lock lk(mu);
    reaped = true;
    cv.notify_all();
    if (!cv.wait_for(lk, drainLimit, [this] { return readers == 0; })) {
      // Readers look at this flag without taking mu, at least every 200 ms while their pipe is
      // quiet, so the second wait is short unless a callback is slow.
      abortReaders = true;
      cv.wait(lk, [this] { return readers == 0; });
    }
    result = std::move(state);
    cv.notify_all();
  }
};

namespace {

// Turns an output with a line callback into a pipe.
void pipeIfRead(OutputMode& mode, const std::function<void(std::string)>& onLine) {
  if (onLine) mode = OutputMode::Pipe;
}

}  // namespace

Result<std::unique_ptr<Child>> Child::Start(ChildOptions opts) {
  opts.spawn.newSession = true;
  pipeIfRead(opts.spawn.stdoutMode, opts.onStdout);
  pipeIfRead(opts.spawn.stderrMode, opts.onStderr);
  auto proc = Spawn(opts.spawn);
  if (!proc) return Fail(proc.error());
  std::unique_ptr<Child> c(new Child);
  c->st_ = std::make_shared<State>();
  auto st = c->st_;
  st->pid = proc->Pid();
  const int outFd = opts.onStdout ? proc->TakeStdout() : -1;
  const int errFd = opts.onStderr ? proc->TakeStderr() : -1;
  st->proc = std::move(*proc);
  // Set before any thread starts, since a reader that finishes at once already counts it down.
  st->readers = (outFd >= 0 ? 1 : 0) + (errFd >= 0 ? 1 : 0);
  if (outFd >= 0) st->threads.emplace_back([st, outFd, f = std::move(opts.onStdout)] { st->read(outFd, f); });
  if (errFd >= 0) st->threads.emplace_back([st, errFd, f = std::move(opts.onStderr)] { st->read(errFd, f); });
  st->threads.emplace_back([st, limit = opts.drainLimit] { st->reap(limit); });
  if (opts.stop.stop_possible()) {
    Child* self = c.get();
    st->threads.emplace_back([self, st, stop = opts.stop, grace = opts.stopGrace] {
      std::unique_lock lk(st->mu);
      // False means a stop was requested before the result came. The lock must then be dropped,
      // because Stop takes mu itself and the reaper needs it to report the end.
      if (st->cv.wait(lk, stop, [&] { return st->result.has_value(); })) return;
      lk.unlock();
      (void)self->Stop(grace);
    });
  }
  return c;
}

Child::~Child() {
  if (!st_) return;
  // Without the kill, the joins below would last as long as the child chooses to run.
  if (!Reaped()) (void)Signal(SIGKILL);
  for (auto& t : st_->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the last owner let go from one of our own callbacks
    } else {
      t.join();
    }
  }
}

pid_t Child::Pid() const { return st_->pid; }

Status Child::Signal(int sig) const { return st_->proc.SignalGroup(sig); }

bool Child::Reaped() const {
  std::lock_guard lk(st_->mu);
  return st_->reaped;
}

Result<ExitState> Child::Wait() {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [this] { return st_->result.has_value(); });
  return *st_->result;
}

Result<ExitState> Child::Stop(std::chrono::milliseconds grace) {
  (void)Signal(SIGTERM);
  bool ended;
  {
    std::unique_lock lk(st_->mu);
    // Waits for reaped, not result: a grandchild that keeps a pipe open must not use up the grace
    // time of a child that has already ended.
    ended = st_->cv.wait_for(lk, grace, [this] { return st_->reaped; });
  }
  if (!ended) (void)Signal(SIGKILL);
  return Wait();
}

bool ProcessEnded(pid_t pid) {
  if (!ProcessAlive(pid)) return true;
#ifdef __APPLE__
  auto out = RunOutput({"ps", "-p", std::to_string(pid), "-o", "stat="});
  return out && TrimSpace(*out).starts_with("Z");
#else
  // "PID (comm) S ...": the state follows the last closing parenthesis.
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return !ProcessAlive(pid);
  // The name may itself contain parentheses: in "7 (a) S) Z 1" the last one is at index 7, so
  // index 9 gives Z, while the first would give S.
  auto rp = stat->rfind(')');
  return rp != std::string::npos && rp + 2 < stat->size() && (*stat)[rp + 2] == 'Z';
#endif
}

bool WaitProcessEnd(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ProcessEnded(pid)) {
    // Checked after the process, so a limit of zero still gets one look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Result<bool> StopPID(pid_t pid, std::chrono::milliseconds grace, const std::function<bool()>& still) {
  if (auto st = SignalPid(pid, SIGTERM); !st) return Fail(st.error());
  if (WaitProcessEnd(pid, grace)) return true;
  if (!still()) return true;
  (void)SignalPid(pid, SIGKILL);
  // SIGKILL cannot be refused; the wait only covers the system tearing the process down.
  return WaitProcessEnd(pid, std::chrono::seconds(2));
}

}  // namespace kelvra::platform
