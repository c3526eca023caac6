#include "internal/platform/process/process.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <condition_variable>
#include <deque>
#include <functional>
#if !defined(__APPLE__)
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/platform/files/files.h"
#include "internal/platform/tasks/tasks.h"
#include "internal/platform/text/text.h"

extern char** environ;

namespace kelvra::platform {

struct Process::State {
  std::mutex mu;
  bool done = false;  // reaped (or about to be): the pid may belong to someone else now
};

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string envValue(const std::vector<std::string>& env, std::string_view key) {
  std::string value;
  for (const auto& kv : env)  // the last entry wins, as with getenv on a duplicated key
    if (kv.size() > key.size() && kv.starts_with(key) && kv[key.size()] == '=') value = kv.substr(key.size() + 1);
  return value;
}

// Go's exec.LookPath: the first regular executable file named `file` in the PATH folders.
Result<std::string> lookPath(const std::string& file, const std::optional<std::vector<std::string>>& env) {
  std::string path;
  bool fromEnv = false;
  if (env) {
    for (const auto& kv : *env)
      if (kv.starts_with("PATH=")) fromEnv = true;
    if (fromEnv) path = envValue(*env, "PATH");
  }
  if (!fromEnv) {
    const char* p = std::getenv("PATH");
    path = p ? p : "";
  }
  for (std::string dir : Split(path, ":")) {
    if (dir.empty()) dir = ".";
    std::string candidate = JoinPath(dir, file);
    struct stat st{};
    if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    if (!IsAbsPath(candidate))
      return Fail(Error("exec: " + Quote(file) + ": cannot run executable found relative to current directory"));
    return candidate;
  }
  return Fail(Error("exec: " + Quote(file) + ": executable file not found in $PATH", ErrorKind::NotFound));
}

struct SpawnResources {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  bool faInit = false, attrInit = false;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  ~SpawnResources() {
    if (faInit) posix_spawn_file_actions_destroy(&fa);
    if (attrInit) posix_spawnattr_destroy(&attr);
    for (int* fd : {&outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1]}) closeFd(*fd);
  }
};

int makePipe(int fds[2]) {
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
#endif
}

// Sets up one of the child's standard outputs; returns an errno value or 0.
int addOutput(SpawnResources& r, int target, OutputMode mode, int fd, int pipeFds[2]) {
  switch (mode) {
    case OutputMode::Inherit:
#if defined(__APPLE__)
      return posix_spawn_file_actions_addinherit_np(&r.fa, target);
#else
      return 0;
#endif
    case OutputMode::Null:
      return posix_spawn_file_actions_addopen(&r.fa, target, "/dev/null", O_WRONLY, 0);
    case OutputMode::Pipe:
      if (int e = makePipe(pipeFds)) return e;
      return posix_spawn_file_actions_adddup2(&r.fa, pipeFds[1], target);
    case OutputMode::Fd:
      if (fd < 0) return EBADF;
      return posix_spawn_file_actions_adddup2(&r.fa, fd, target);
  }
  return EINVAL;
}

}  // namespace

bool ExitState::Exited() const { return WIFEXITED(raw); }
int ExitState::ExitCode() const { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }
int ExitState::Signal() const { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }
std::string ExitState::String() const { return ExitStateText(raw); }

Process::Process(Process&& o) noexcept
    : pid_(o.pid_), stdoutFd_(o.stdoutFd_), stderrFd_(o.stderrFd_), state_(std::move(o.state_)) {
  o.pid_ = -1;
  o.stdoutFd_ = -1;
  o.stderrFd_ = -1;
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
    pid_ = o.pid_;
    stdoutFd_ = o.stdoutFd_;
    stderrFd_ = o.stderrFd_;
    state_ = std::move(o.state_);
    o.pid_ = -1;
    o.stdoutFd_ = -1;
    o.stderrFd_ = -1;
  }
  return *this;
}

Process::~Process() {
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
}

int Process::TakeStdout() {
  int fd = stdoutFd_;
  stdoutFd_ = -1;
  return fd;
}

int Process::TakeStderr() {
  int fd = stderrFd_;
  stderrFd_ = -1;
  return fd;
}

Result<ExitState> Process::Wait() {
  if (pid_ <= 0 || !state_) return Fail(Error("exec: not started"));
  // Wait for the end without reaping, mark the process done, then reap: a concurrent Signal
  // either reaches the zombie or is refused, never a recycled pid.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    break;  // reaped elsewhere or not our child: waitpid below reports it
  }
  {
    std::lock_guard lock(state_->mu);
    state_->done = true;
  }
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) >= 0) break;
    if (errno == EINTR) continue;
    return Fail(Error("wait: " + ErrnoText(errno)));
  }
  return ExitState{status};
}

Status Process::Signal(int sig) const {
  if (pid_ <= 0 || !state_) return Fail(Error("os: process not initialized"));
  std::lock_guard lock(state_->mu);
  if (state_->done) return Fail(Error("os: process already finished"));
  if (::kill(pid_, sig) != 0) return Fail(ErrnoError(errno));
  return {};
}

Status Process::SignalGroup(int sig) const {
  if (pid_ <= 0 || !state_) return Fail(Error("os: process not initialized"));
  std::lock_guard lock(state_->mu);
  if (state_->done) return Fail(Error("os: process already finished"));
  if (::kill(-pid_, sig) == 0) return {};
  // A child that has not yet made its own group (between fork and setsid) gets it alone.
  if (errno == ESRCH && ::kill(pid_, sig) == 0) return {};
  return Fail(ErrnoError(errno));
}

#if !defined(__APPLE__)
namespace {

// Runs jobs on one thread that is never ended, for children whose parent-death signal is
// tied to the thread that started them.
void onLastingThread(const std::function<void()>& job) {
  struct lasting {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>*> jobs;
  };
  static lasting* l = [] {
    auto* st = new lasting;  // lives as long as the process, like its thread
    std::thread([st] {
      for (;;) {
        std::function<void()>* j;
        {
          std::unique_lock lk(st->mu);
          st->cv.wait(lk, [st] { return !st->jobs.empty(); });
          j = st->jobs.front();
          st->jobs.pop_front();
        }
        (*j)();
        std::lock_guard lk(st->mu);
        *j = nullptr;
        st->cv.notify_all();
      }
    }).detach();
    return st;
  }();
  std::function<void()> mine = job;
  std::unique_lock lk(l->mu);
  l->jobs.push_back(&mine);
  l->cv.notify_all();
  l->cv.wait(lk, [&] { return !mine; });
}

// Sets up one standard output in a forked child; false on failure (errno set).
bool childOutput(int target, OutputMode mode, int fd, int pipeWrite) {
  switch (mode) {
    case OutputMode::Inherit: return true;
    case OutputMode::Null: {
      const int n = ::open("/dev/null", O_WRONLY);
      return n >= 0 && ::dup2(n, target) >= 0;
    }
    case OutputMode::Pipe: return ::dup2(pipeWrite, target) >= 0;
    case OutputMode::Fd: return fd >= 0 && ::dup2(fd, target) >= 0;
  }
  return false;
}

// fork and exec with the parent-death signal set in the child before it runs the program.
// Between fork and exec the child calls only async-signal-safe functions.
Result<pid_t> forkWithDeathSignal(const SpawnOptions& opts, const std::string& path, char* const argv[],
                                  char* const envp[], SpawnResources& r) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(PathError("fork/exec", path, errno));
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail(PathError("fork/exec", path, e));
  }
  if (pid == 0) {
    auto die = [&] {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
    if (opts.newSession && ::setsid() < 0) die();
    if (::prctl(PR_SET_PDEATHSIG, opts.parentDeathSignal) != 0) die();
    if (::getppid() != parent) ::_exit(127);  // the parent ended before the signal was set
    if (opts.stdinNull) {
      const int n = ::open("/dev/null", O_RDONLY);
      if (n < 0 || ::dup2(n, 0) < 0) die();
    }
    if (!childOutput(1, opts.stdoutMode, opts.stdoutFd, r.outPipe[1])) die();
    if (!childOutput(2, opts.stderrMode, opts.stderrFd, r.errPipe[1])) die();
    unsigned firstClosed = 3;
    if (opts.inheritFd >= 0) {
      if (opts.inheritFd == 3 ? ::fcntl(3, F_SETFD, 0) < 0 : ::dup2(opts.inheritFd, 3) < 0) die();
      firstClosed = 4;
    }
    // Whatever else is open here stays out of the program (the report pipe until exec).
    (void)::close_range(firstClosed, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!opts.dir.empty() && ::chdir(opts.dir.c_str()) != 0) die();
    ::execve(path.c_str(), argv, envp);
    die();
  }
  ::close(report[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(PathError("fork/exec", path, childErr));
  }
  return pid;
}

}  // namespace
#endif

namespace {

// The program to run: argv[0] as given when it names a path, else found along PATH; the
// working folder checked before anything is started.
Result<std::string> resolveProgram(const SpawnOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Fail(Error("exec: no command"));
  std::string path = opts.argv[0];
  if (path.find('/') == std::string::npos) {
    auto found = lookPath(path, opts.env);
    if (!found) return Fail(found.error());
    path = *found;
  }
  if (!opts.dir.empty()) {
    struct stat st{};
    if (::stat(opts.dir.c_str(), &st) != 0) return Fail(PathError("chdir", opts.dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(PathError("chdir", opts.dir, ENOTDIR));
  }
  return path;
}

// The child gets an empty mask and default dispositions for every signal, whatever this
// process blocks or ignores for itself; a new session when asked for. 0 or an errno value;
// -1 when this system cannot start a new session.
int prepareAttributes(SpawnResources& r, const SpawnOptions& opts) {
  if (int e = posix_spawnattr_init(&r.attr)) return e;
  r.attrInit = true;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only the descriptors set up below are inherited
#endif
  if (opts.newSession) {
#ifdef POSIX_SPAWN_SETSID
    flags |= POSIX_SPAWN_SETSID;
#else
    return -1;
#endif
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int e = posix_spawnattr_setsigmask(&r.attr, &none)) return e;
  if (int e = posix_spawnattr_setsigdefault(&r.attr, &all)) return e;
  return posix_spawnattr_setflags(&r.attr, flags);
}

// The child's descriptors: standard input, the two outputs, the one inherited descriptor (as
// 3), nothing else; and its working folder. 0 or an errno value.
int prepareFileActions(SpawnResources& r, const SpawnOptions& opts) {
  if (int e = posix_spawn_file_actions_init(&r.fa)) return e;
  r.faInit = true;
  if (opts.stdinNull) {
    if (int e = posix_spawn_file_actions_addopen(&r.fa, 0, "/dev/null", O_RDONLY, 0)) return e;
  } else {
#if defined(__APPLE__)
    if (int e = posix_spawn_file_actions_addinherit_np(&r.fa, 0)) return e;
#endif
  }
  if (int e = addOutput(r, 1, opts.stdoutMode, opts.stdoutFd, r.outPipe)) return e;
  if (int e = addOutput(r, 2, opts.stderrMode, opts.stderrFd, r.errPipe)) return e;
  if (opts.inheritFd >= 0) {
    if (int e = posix_spawn_file_actions_adddup2(&r.fa, opts.inheritFd, 3)) return e;
  }
#if !defined(__APPLE__)
  // Whatever else is open here (sockets, log files of other threads) stays out of the child.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&r.fa, opts.inheritFd >= 0 ? 4 : 3)) return e;
#endif
  if (!opts.dir.empty()) {
    if (int e = posix_spawn_file_actions_addchdir_np(&r.fa, opts.dir.c_str())) return e;
  }
  return 0;
}

// The NUL-terminated pointer arrays execve takes; they point into opts.
struct ExecArrays {
  std::vector<char*> argv;
  std::vector<char*> envp;
  char** env = environ;
  explicit ExecArrays(const SpawnOptions& opts) {
    argv.reserve(opts.argv.size() + 1);
    for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (opts.env) {
      envp.reserve(opts.env->size() + 1);
      for (const auto& kv : *opts.env) envp.push_back(const_cast<char*>(kv.c_str()));
      envp.push_back(nullptr);
      env = envp.data();
    }
  }
};

}  // namespace

Result<Process> Spawn(const SpawnOptions& opts) {
  auto program = resolveProgram(opts);
  if (!program) return Fail(program.error());
  const std::string& path = *program;

  SpawnResources r;
  if (int e = prepareFileActions(r, opts)) return Fail(PathError("fork/exec", path, e));
  if (int e = prepareAttributes(r, opts)) {
    if (e < 0) return Fail(Error("fork/exec " + path + ": new session not supported"));
    return Fail(PathError("fork/exec", path, e));
  }
  ExecArrays exec(opts);

  pid_t pid = -1;
#if !defined(__APPLE__)
  if (opts.parentDeathSignal != 0) {
    Result<pid_t> forked = Fail(Error(""));
    onLastingThread([&] { forked = forkWithDeathSignal(opts, path, exec.argv.data(), exec.env, r); });
    if (!forked) return Fail(forked.error());
    pid = *forked;
  } else
#endif
  if (int e = posix_spawn(&pid, path.c_str(), &r.fa, &r.attr, exec.argv.data(), exec.env)) {
    return Fail(PathError("fork/exec", path, e));
  }
  Process p;  // owning the read ends of the child's output pipes
  p.pid_ = pid;
  p.state_ = std::make_shared<Process::State>();
  closeFd(r.outPipe[1]);
  closeFd(r.errPipe[1]);
  p.stdoutFd_ = r.outPipe[0];
  p.stderrFd_ = r.errPipe[0];
  r.outPipe[0] = -1;
  r.errPipe[0] = -1;
  return p;
}

Result<std::string> RunOutput(const std::vector<std::string>& argv) {
  return RunOutput(argv, std::chrono::milliseconds::zero());
}

Result<std::string> RunOutput(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  SpawnOptions opts;
  opts.argv = argv;
  opts.stdoutMode = OutputMode::Pipe;
  opts.stderrMode = OutputMode::Null;
  auto proc = Spawn(opts);
  if (!proc) return Fail(proc.error());
  // The watchdog kills through the Process, which never signals a number already reaped.
  std::optional<Watchdog> watchdog;
  if (limit > std::chrono::milliseconds::zero()) watchdog.emplace(limit, [&] { (void)proc->Signal(SIGKILL); });
  std::string out;
  char buf[65536];
  int fd = proc->StdoutFd();
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  auto state = proc->Wait();
  if (watchdog) watchdog->Disarm();
  if (watchdog && watchdog->Fired()) {
    return Fail(Error(fmt::format("{}: no answer within {}ms", argv.empty() ? "" : argv[0], limit.count())));
  }
  if (!state) return Fail(state.error());
  if (!state->Success()) return Fail(Error(state->String()));
  return out;
}

Status SignalPid(pid_t pid, int sig) {
  // 0 and negative values address whole process groups; never what a caller with a pid means.
  if (pid <= 0) return Fail(Error("invalid pid " + std::to_string(pid)));
  if (::kill(pid, sig) != 0) return Fail(ErrnoError(errno));
  return {};
}

Status SignalGroupOf(pid_t pid, int sig) {
  if (pid <= 0) return Fail(Error("invalid pid " + std::to_string(pid)));
  if (::getpgid(pid) == pid && ::kill(-pid, sig) == 0) return {};
  return SignalPid(pid, sig);
}

bool ProcessAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

namespace {

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalWaiter::SignalWaiter() {
  sigset_t set = interruptSignals();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

SignalWaiter::~SignalWaiter() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

int SignalWaiter::Wait(std::stop_token stop) {
  sigset_t set = interruptSignals();
  // Short timed waits, so that a stop request is seen promptly.
  while (!stop.stop_requested()) {
#if defined(__APPLE__)
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) || sigismember(&pending, SIGTERM))) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) return sig;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
#else
    timespec timeout{0, 100 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &timeout);
    if (sig > 0) return sig;
#endif
  }
  return 0;
}

void DieBySignal(int sig) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(sig);
  _exit(128 + sig);  // only reached for a signal whose default action is to be ignored
}

}  // namespace kelvra::platform

#include <thread>

namespace kelvra::platform {

Status StartDetached(const std::vector<std::string>& argv) {
  SpawnOptions opts;
  opts.argv = argv;
  opts.stdoutMode = OutputMode::Null;
  opts.stderrMode = OutputMode::Null;
  opts.newSession = true;
  auto p = Spawn(opts);
  if (!p) return Fail(p.error());
  std::thread([proc = std::move(*p)]() mutable { (void)proc.Wait(); }).detach();
  return {};
}

std::string OpenCommand() {
#ifdef __APPLE__
  return "open";
#else
  return "xdg-open";
#endif
}

}  // namespace kelvra::platform
