/*
 * Runs sd-server as a child process that is started on demand, shared by jobs and unloaded after
 * an idle time. Acquire starts the engine or waits for it and counts a job in; Release counts it
 * out and sets the keep time; Release, watchIdle, Unload and the stop calls end it through
 * stopLocked. mu_ guards the state, and methods ending in Locked expect it held. A thread per
 * process waits for the exit and reports through exitSlot and onExit. The rest covers readiness,
 * warm-up, PID records, keep-alive texts and the command line.
 */
#include "cmd/server/engine.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include <fmt/format.h>
#include "internal/httpclient/httpclient.h"

#include "cmd/server/sys_unix.h"
#include "internal/config/config.h"
#include "internal/config/runfiles.h"
#include "internal/platform/process/child.h"
#include "internal/platform/files/files.h"
#include "internal/runner/dedupe.h"

namespace kelvra::server {

using namespace std::chrono_literals;

std::string String(engineState s) {
  switch (s) {
    case engineStarting:
      return "loading";
    case engineReady:
      return "loaded";
    case engineStopping:
      return "unloading";
    default:
      return "unloaded";
  }
}

// ---- clock ----

namespace {

class systemClock final : public Clock {
 public:
  time_point Now() override { return std::chrono::steady_clock::now(); }
  // Nobody notifies this private condition and its predicate stays false, so the wait ends by time
  // or by stop. The result is false after a stop, which is what ends the loop in watchIdle.
  bool WaitFor(std::stop_token stop, Duration d) override {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_for(lk, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};

// The real engine: a Child, which never signals a PID it has already reaped.
class spawnedProcess final : public engineProcess {
 public:
  explicit spawnedProcess(std::unique_ptr<platform::Child> c) : c_(std::move(c)) {}
  pid_t Pid() const override { return c_->Pid(); }
  Result<platform::ExitState> Wait() override { return c_->Wait(); }
  kelvra::Status Signal(int sig) override { return c_->Signal(sig); }
  void Stop(Duration grace) override {
    (void)c_->Stop(std::chrono::duration_cast<std::chrono::milliseconds>(grace));
  }

 private:
  std::unique_ptr<platform::Child> c_;
};

}  // namespace

// One clock shared by its users; the local static is created once, even with several threads
// calling.
std::shared_ptr<Clock> SystemClock() {
  static auto c = std::make_shared<systemClock>();
  return c;
}

// The launcher used when the options bring none; a failed start is passed on as an error, not as
// an empty handle.
engineLauncher SpawnLauncher() {
  return [](const platform::SpawnOptions& opts) -> Result<std::shared_ptr<engineProcess>> {
    platform::ChildOptions co;
    co.spawn = opts;
    auto c = platform::Child::Start(std::move(co));
    if (!c) return Fail(c.error());
    return std::make_shared<spawnedProcess>(std::move(*c));
  };
}

// ---- the supervisor ----

struct engine::proc {
  std::shared_ptr<engineProcess> handle;
  // Filled by the exit-waiting thread and polled by waitReady, so a death during loading is
  // noticed without holding mu_.
  exitSlot died;
  std::atomic<bool> finished{false};  // the exit-waiting task no longer touches the supervisor
};

// A negative keepAlive is stored as exactly -1, under which no idle unload happens. Clock,
// launcher and streams left empty in opts are filled in here, so the other methods use them
// without a check.
engine::engine(std::string bin, std::string dir, std::string logPath, int port, Duration keepAlive,
               std::function<std::vector<std::string>(int)> args, engineOptions opts)
    : bin_(std::move(bin)),
      dir_(std::move(dir)),
      logPath_(std::move(logPath)),
      pidPath_(opts.pidPath.empty() ? enginePIDPath() : opts.pidPath),
      args_(std::move(args)),
      keepAlive_(keepAlive < Duration(0) ? Duration(-1) : keepAlive),
      opts_(std::move(opts)),
      port_(port),
      keep_(keepAlive_) {
  if (!opts_.clock) opts_.clock = SystemClock();
  if (!opts_.launcher) opts_.launcher = SpawnLauncher();
  if (!opts_.out) opts_.out = stdout;
  if (!opts_.err) opts_.err = stderr;
}

engine::~engine() {
  // Not reached by the server (it exits through StopAndWait); tests must not leave a child
  // behind, even one that ignores SIGTERM.
  StopAndWait(5s);
  // A std::thread that is destroyed while joinable ends the program, and these threads use this
  // object, so they must be over before its members go.
  for (auto& [t, p] : waiters_) t.join();
}

// Reads waiters_, so the caller holds mu_; with no processes at all the answer is true.
bool engine::waitersDone() const {
  return std::all_of(waiters_.begin(), waiters_.end(), [](const auto& w) { return w.second->finished.load(); });
}

void engine::StopAndWait(Duration limit) {
  // Shared handles are copied under the lock, so they stay valid once it is dropped, whatever
  // becomes of waiters_.
  std::vector<std::shared_ptr<engineProcess>> live;
  {
    std::lock_guard lk(mu_);
    closed_ = true;  // a job still waiting must not start a new engine behind our back
    cond_.notify_all();
    stopLocked();
    for (auto& [t, p] : waiters_)
      if (!p->finished) live.push_back(p->handle);
  }
  // Every process at once, each as Stop ends it; their exit-waiting tasks need mu meanwhile.
  std::vector<std::thread> stops;
  // Run side by side, so two processes with a limit of 5 s share that time instead of adding it
  // up.
  for (auto& h : live) stops.emplace_back([h, limit] { h->Stop(limit); });
  for (auto& t : stops) t.join();
  std::unique_lock lk(mu_);
  // Bounded as well: after 5 s this returns even when an exit-waiting task is not done.
  cond_.wait_for(lk, 5s, [&] { return waitersDone(); });
}

void engine::AddWaiting(int64_t delta) {
  std::lock_guard lk(mu_);
  waiting_ += delta;
  // Kept at zero or above: with one waiting, a delta of -2 leaves 0.
  if (waiting_ < 0) waiting_ = 0;
}

std::unique_ptr<engine> newEngine(std::string bin, std::string dir, std::string logPath, int port,
                                  Duration keepAlive, std::function<std::vector<std::string>(int)> args,
                                  engineOptions opts) {
  return std::make_unique<engine>(std::move(bin), std::move(dir), std::move(logPath), port, keepAlive,
                                  std::move(args), std::move(opts));
}

// awaitReadyLocked copies the function when it begins to wait, so a change made during loading
// counts from the next start.
void engine::setWarm(std::function<void(const std::string&)> warm) {
  std::lock_guard lk(mu_);
  warm_ = std::move(warm);
}

// The function is called with mu_ held, so it must not call back into methods that take the lock.
void engine::setStarted(std::function<void(pid_t)> started) {
  std::lock_guard lk(mu_);
  started_ = std::move(started);
}

// Called from Acquire with mu_ held, after failed starts as well; the flag tells which it was, and
// the duration how long it took.
void engine::setStartEnded(std::function<void(bool, Duration)> ended) {
  std::lock_guard lk(mu_);
  startEnded_ = std::move(ended);
}

// Takes the lock because startLocked may move the engine to another port.
int engine::Port() {
  std::lock_guard lk(mu_);
  return port_;
}

// Loops over the state until the engine is ready, the start fails or the supervisor is closed. A
// success must be matched by one Release, or the engine counts as busy for good.
Result<Acquired> engine::Acquire(std::stop_token ctx) {
  std::unique_lock lk(mu_);
  Duration load{0};
  for (;;) {
    if (closed_) return Fail(Cancelled());
    switch (state_) {
      case engineStopped: {
        // The stop token is looked at here, before a start; a caller waiting in the other states
        // is woken through cond_ and not by its token.
        if (ctx.stop_requested()) return Fail(Cancelled());
        auto t0 = std::chrono::steady_clock::now();
        auto st = startLocked(lk);
        load = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - t0);
        if (startEnded_) startEnded_(static_cast<bool>(st), load);
        if (!st) return Fail(st.error());
        // Leaves the switch, not the loop: the next round finds the engine ready and counts the
        // job in.
        break;
      }
      case engineStarting:
        cond_.wait(lk);
        // The callers that waited share the error of the failed start, instead of each trying a
        // start of its own.
        if (state_ == engineStopped && lastErr_) return Fail(*lastErr_);
        break;
      case engineReady:
        active_++;
        // load is zero for a caller that found the engine ready or waited for another's start.
        return Acquired{url_, load};
      case engineStopping:
      default:
        cond_.wait(lk);
        break;
    }
  }
}

void engine::Release(Duration keep, bool keepSet) {
  std::lock_guard lk(mu_);
  if (active_ > 0) active_--;
  // A job's own keep time holds until a later release replaces it; a release without one goes back
  // to the configured time.
  if (keepSet) {
    keep_ = keep < Duration(0) ? Duration(-1) : keep;
  } else {
    keep_ = keepAlive_;
  }
  // The idle time runs from the latest release, so it is set even while other jobs are active.
  idleSince_ = opts_.clock->Now();
  // Zero means unload at once, but not while another job counts as busy; idleTickLocked leaves a
  // keep time of zero alone.
  if (busyLocked() == 0 && keep_ == Duration(0) && state_ == engineReady) {
    fmt::print(opts_.out, "Modell wird entladen (keep_alive 0)\n");
    std::fflush(opts_.out);
    stopLocked();
  }
}

// Fails while jobs are busy; in a state other than ready there is nothing to unload and the call
// succeeds.
kelvra::Status engine::Unload(engineStatus* after) {
  std::lock_guard lk(mu_);
  if (state_ == engineReady) {
    if (busyLocked() > 0) return Fail(Error("es laeuft gerade ein Auftrag"));
    fmt::print(opts_.out, "Modell wird entladen (auf Anforderung)\n");
    std::fflush(opts_.out);
    stopLocked();
  }
  // Taken under the same lock as the stop, so after an unload it reads "unloading" and not a later
  // state.
  if (after) *after = statusLocked();
  return {};
}

void engine::Stop() {
  std::lock_guard lk(mu_);
  stopLocked();
}

engineStatus engine::Status() {
  std::lock_guard lk(mu_);
  return statusLocked();
}

engineStatus engine::statusLocked() {
  engineStatus s;
  s.State = String(state_);
  s.KeepAlive = formatKeep(keep_);
  // -1 stands for no countdown: not ready, busy, or a keep time of zero or below.
  s.UnloadIn = -1;
  if (state_ == engineReady && busyLocked() == 0 && keep_ > Duration(0)) {
    auto left = keep_ - std::chrono::duration_cast<Duration>(opts_.clock->Now() - idleSince_);
    // The idle check runs at intervals, so the time may already be up while the engine is still
    // there; 0 is shown then.
    if (left < Duration(0)) left = Duration(0);
    s.UnloadIn = std::chrono::duration_cast<std::chrono::seconds>(left).count();
  }
  s.Active = busyLocked();
  if (lastErr_) s.LastError = lastErr_->message();
  return s;
}

void engine::watchIdle(std::stop_token ctx, Duration every) {
  // The interval sets how late an unload can come: checking every 30 s, a 5 minute keep time ends
  // after up to about 5.5 minutes.
  while (opts_.clock->WaitFor(ctx, every)) {
    std::lock_guard lk(mu_);
    idleTickLocked(opts_.clock->Now());
  }
}

void engine::idleTickLocked(Clock::time_point now) {
  // A keep time of -1 keeps the model loaded, and one of 0 is dealt with in Release.
  if (state_ != engineReady || busyLocked() != 0 || keep_ <= Duration(0)) return;
  if (now - idleSince_ < keep_) return;
  fmt::print(opts_.out, "Modell wird entladen ({} ohne Auftrag)\n", formatKeep(keep_));
  std::fflush(opts_.out);
  stopLocked();
}

Result<std::shared_ptr<engineProcess>> engine::launchLocked() {
  (void)platform::MkdirAll(platform::DirName(logPath_), 0755);
  // The first start empties the log and later ones append, so a restart keeps what the engine
  // wrote before it died. O_CLOEXEC keeps the descriptor out of unrelated children.
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (firstLog_ ? O_TRUNC : 0);
  int logFd = ::open(logPath_.c_str(), flags, 0644);
  if (logFd < 0) return Fail(Wrap(PathError("open", logPath_, errno), "opening log file {}", logPath_));
  // Cleared once the file is open, so a failed open leaves the emptying to the next try.
  firstLog_ = false;

  platform::SpawnOptions so;
  so.argv.push_back(bin_);
  // The arguments are built at launch, because the port may have changed since the supervisor was
  // made.
  for (auto& a : args_(port_)) so.argv.push_back(a);
  so.dir = dir_;
  so.stdoutMode = platform::OutputMode::Fd;
  so.stderrMode = platform::OutputMode::Fd;
  so.stdoutFd = logFd;
  so.stderrFd = logFd;
  // Own session: a terminal's Ctrl+C reaches only the server, which stops the engine itself.
  so.newSession = true;
  // A server that is killed takes its engine with it; the engine keeps its record's lock.
  so.parentDeathSignal = SIGTERM;
  so.inheritFd = runfiles::RecordFd(recordPath());
  so.env = engineEnvironment();
  // The descriptor is needed up to this call; our copy is closed right after it, whether the
  // launch worked or not.
  auto handle = opts_.launcher(so);
  ::close(logFd);
  if (!handle) return Fail(Wrap(handle.error(), "starting sd-server"));
  return std::move(*handle);
}

// Enters and returns with lk held, but the lock is released while the engine loads. The state is
// set to starting before that, so other callers of Acquire wait instead of launching a second
// engine.
kelvra::Status engine::startLocked(std::unique_lock<std::mutex>& lk) {
  state_ = engineStarting;
  lastErr_.reset();

  // Tasks of processes that have ended are done with us; do not let them pile up.
  std::erase_if(waiters_, [](auto& w) {
    if (!w.second->finished) return false;
    // finished is set under mu_, which is held here, so a task seen as finished has already let go
    // of the lock and the join cannot deadlock on it.
    w.first.join();
    return true;
  });

  // Kept from before the engine starts until it answers: no other server takes the port while
  // this engine is still loading and not yet listening.
  auto claim = runfiles::ClaimEnginePort(port_);
  if (!claim) return failLocked(claim.error());
  // The claim may name another port than the one asked for, so the address and arguments below use
  // this value.
  port_ = claim->port;
  const std::string url = fmt::format("http://localhost:{}", port_);

  auto handle = launchLocked();
  if (!handle) {
    claim->lock.Release();
    return failLocked(handle.error());
  }
  auto p = trackLocked(std::move(*handle));
  auto ready = awaitReadyLocked(lk, p, url);
  // Let go on failure as well as on success, since the wait is over either way.
  claim->lock.Release();
  if (!ready) return ready;
  becomeReadyLocked(url);
  return {};
}

std::shared_ptr<engine::proc> engine::trackLocked(std::shared_ptr<engineProcess> handle) {
  auto p = std::make_shared<proc>();
  p->handle = std::move(handle);
  // Set before the waiting thread exists, so onExit can recognise even a process that ends at once
  // as the current one.
  cmd_ = p;
  const pid_t pid = p->handle->Pid();
  // Without the record the engine still runs; the failure is reported and the start goes on.
  if (auto st = runfiles::HoldRecord(recordPath(), pid); !st) {
    fmt::print(opts_.err, "Engine-PID liess sich nicht festhalten: {}\n", st.error().message());
    std::fflush(opts_.err);
  }
  if (started_) started_(pid);
  fmt::print(opts_.out, "Modell wird geladen (sd-server PID {}, Port {}) ...\n", pid, port_);
  std::fflush(opts_.out);

  // Holds p by value, so the process entry lives as long as the thread, even after cmd_ has moved
  // on.
  std::thread waiter([this, p] {
    auto st = p->handle->Wait();
    std::string text = st ? st->String() : st.error().message();
    // Stored before mu_ is taken, so waitReady can see the death even while another thread holds
    // the lock.
    p->died.Put(text);
    std::lock_guard g(mu_);
    onExit(p, text);
    if (opts_.exited) opts_.exited();
    // Set last under the lock, after onExit and the callback, since others take it as leave to
    // join this thread.
    p->finished = true;
    cond_.notify_all();  // StopAndWait waits for this
  });
  waiters_.emplace_back(std::move(waiter), p);
  return p;
}

kelvra::Status engine::awaitReadyLocked(std::unique_lock<std::mutex>& lk, const std::shared_ptr<proc>& p,
                                        const std::string& url) {
  // Copied while the lock is held, as setWarm may replace the member during the wait.
  auto warm = warm_;
  // Loading can take long; without this, Status, Stop and the exit-waiting thread would be blocked
  // for the whole time.
  lk.unlock();
  auto ready = waitReady(url, opts_.readyTimeout, p->died, opts_.readyPoll, opts_.out, opts_.readyDot);
  // Warm-up comes before the state turns ready, so waiting jobs are not let in until it is over.
  if (ready && warm) warm(url);
  lk.lock();

  if (!ready) {
    (void)p->handle->Signal(SIGTERM);
    // failLocked clears cmd_, so when this process ends later, onExit no longer takes it for the
    // current one.
    return failLocked(Errorf("Engine wurde nicht bereit: {} (siehe {})", ready.error().message(), logPath_));
  }
  // The engine answered but ended before the lock was taken again: onExit has cleared cmd_, and
  // without this test a dead engine would be marked ready.
  if (cmd_ != p) return failLocked(Errorf("Engine hat sich beim Laden beendet (siehe {})", logPath_));
  return {};
}

void engine::becomeReadyLocked(const std::string& url) {
  url_ = url;
  state_ = engineReady;
  // The idle time starts with loading done, so an engine that no job takes up is unloaded too.
  loadedAt_ = idleSince_ = opts_.clock->Now();
  keep_ = keepAlive_;
  if (auto st = opts_.publishURL ? runfiles::WriteEngineURL(url_) : kelvra::Status{}; !st) {
    fmt::print(opts_.err, "Engine-Adresse liess sich nicht festhalten: {}\n", st.error().message());
    std::fflush(opts_.err);
  }
  fmt::print(opts_.out, "Modell geladen -- Engine bereit\n");
  std::fflush(opts_.out);
  // Wakes the callers of Acquire that waited for this start.
  cond_.notify_all();
}

// Asks the process to end and returns at once; the way to the stopped state is finished by onExit.
// With no current process it does nothing.
void engine::stopLocked() {
  if (!cmd_) return;
  stopping_ = true;
  // While starting, the state is left alone: awaitReadyLocked sees the process end and fails the
  // start.
  if (state_ == engineReady) state_ = engineStopping;
  (void)cmd_->handle->Signal(SIGTERM);
}

kelvra::Status engine::failLocked(Error err) {
  state_ = engineStopped;
  // Kept for the callers waiting in Acquire and for Status, until the next start clears it.
  lastErr_ = err;
  cmd_.reset();
  url_.clear();
  cond_.notify_all();
  return Fail(std::move(err));
}

void engine::onExit(const std::shared_ptr<proc>& p, const std::string& exitText) {
  // A process given up by failLocked may end much later; it must not disturb the state of its
  // successor.
  if (p != cmd_) return;
  // Read before it is reset: it tells an exit we asked for from a crash, which is reported below.
  const bool wanted = stopping_;
  stopping_ = false;
  cmd_.reset();
  url_.clear();
  // A process that dies while starting is left to startLocked, which learns of it through died.
  if (state_ == engineReady || state_ == engineStopping) state_ = engineStopped;
  if (opts_.publishURL) runfiles::RemoveEngineURL();
  // An engine that was just ended may still be letting its files go.
  runfiles::ReleaseRecord(recordPath(), 1s);
  if (!wanted) {
    fmt::print(opts_.err,
               "sd-server hat sich unerwartet beendet ({}) -- der naechste Auftrag startet ihn neu. Siehe {}\n",
               exitText, logPath_);
    std::fflush(opts_.err);
  }
  // Callers that waited for the old engine to go now find the stopped state, and one of them
  // starts a new one.
  cond_.notify_all();
}

// ---- readiness and warm-up ----

void exitSlot::Put(std::string exitText) {
  std::lock_guard lk(mu_);
  // The first text stays; a later Put changes nothing.
  if (!v_) v_ = std::move(exitText);
}

std::optional<std::string> exitSlot::Peek() {
  std::lock_guard lk(mu_);
  return v_;
}

namespace {

// A GET of the engine's sampler list, which it answers once the model is loaded.
bool samplersAnswer(httpclient::Session& session, const std::string& baseURL) {
  httpclient::Request req;
  req.url = baseURL + std::string(enginewire::SamplersPath);
  // Short limits, so an engine that accepts but does not answer holds up the exit and deadline
  // checks for a moment at most.
  req.connectTimeout = 2s;
  req.timeout = 2s;
  auto res = httpclient::Do(req, session);
  return res && res->Status() == 200;
}

}  // namespace

// Polls until the engine answers, has ended or the timeout is up. The deadline is looked at
// between rounds, so the call may overrun by one request and one pause.
kelvra::Status waitReady(const std::string& baseURL, Duration timeout, exitSlot& died, Duration poll,
                         std::FILE* out, Duration dot) {
  if (!out) out = stdout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::chrono::steady_clock::time_point> lastDot;
  httpclient::Session session;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before asking, so a dead engine is reported with its exit text instead of running
    // into the timeout.
    if (auto exit = died.Peek()) {
      return Fail(Errorf("die Engine hat sich beendet, bevor sie bereit war ({})", *exit));
    }
    if (samplersAnswer(session, baseURL)) return {};
    const auto now = std::chrono::steady_clock::now();
    if (!lastDot || now - *lastDot >= dot) {
      std::fputs(".", out);
      std::fflush(out);
      // Moves on by whole steps, so delays do not add up: with a step of 10 s, a dot printed at
      // 10.4 s counts as 10 and the next is due at 20.
      lastDot = lastDot ? *lastDot + dot : now;
    }
    std::this_thread::sleep_for(poll);
  }
  return Fail(Errorf("timeout after {}", platform::FormatDuration(timeout)));
}

// Has the engine make one tiny image in a single step, so that the first real job does not pay for
// the initial work; the image itself is not used.
kelvra::Status warmup(const std::string& baseURL) {
  static constexpr const char* body =
      R"({"prompt":"warmup","width":64,"height":64,"steps":1,"batch_size":1,"seed":0})";
  httpclient::Request req;
  req.method = "POST";
  req.url = baseURL + std::string(enginewire::Txt2ImgPath);
  req.headers = {"Content-Type: application/json"};
  req.body = body;
  req.connectTimeout = 300s;
  req.timeout = 300s;
  auto res = httpclient::Do(req, std::numeric_limits<size_t>::max());
  if (!res) return Fail(Errorf("Post {}: {}", platform::Quote(req.url), res.error().message()));
  if (res->Status() != 200) return Fail(Errorf("server returned {}", res->Status()));
  return {};
}

// ---- engine PID file ----

std::string enginePIDPath() { return enginePIDPathFor(""); }

void writeEnginePID(pid_t pid) { (void)runfiles::HoldRecord(enginePIDPath(), pid); }

pid_t readEnginePID() { return runfiles::LiveEngine(enginePIDPath()); }

void removeEnginePID() { runfiles::ReleaseRecord(enginePIDPath(), 1s); }

// The server's PID file path makes the folder; the records lie beside it.
std::string enginePIDPathFor(std::string_view modelID) {
  return runfiles::EnginePIDPath(platform::DirName(pidFilePath()), modelID);
}

std::vector<std::string> engineRecordPaths() {
  return runfiles::EngineRecords(platform::DirName(pidFilePath()));
}

// ---- keep-alive ----

Result<KeepAliveValue> parseKeepAlive(std::string_view text) {
  std::string t = platform::TrimSpace(text);
  // Outer quotes are removed, so a raw JSON value such as "5m" with its quotes reads like plain
  // 5m.
  const std::string trimmed = [&] {
    size_t b = t.find_first_not_of('"');
    if (b == std::string::npos) return std::string();
    size_t e = t.find_last_not_of('"');
    return t.substr(b, e - b + 1);
  }();
  // Nothing given: the result lacks the true mark that the values below carry.
  if (trimmed.empty() || trimmed == "null") return KeepAliveValue{};

  // A plain number counts seconds.
  {
    errno = 0;
    char* end = nullptr;
    double secs = std::strtod(trimmed.c_str(), &end);
    // A hexadecimal number counts only with its binary exponent ("0x1p4"), as the usual
    // float syntax has it; strtod would also take "0x10".
    const size_t digits = (trimmed[0] == '+' || trimmed[0] == '-') ? 1 : 0;
    const bool hex = trimmed.size() > digits + 1 && trimmed[digits] == '0' &&
                     (trimmed[digits + 1] == 'x' || trimmed[digits + 1] == 'X');
    const bool hexWithoutExponent = hex && trimmed.find_first_of("pP") == std::string::npos;
    // The number must fill the whole text: "5m" stops at the m and goes on to the duration parser.
    // NaN is refused, as is a blank left inside the quotes, which strtod would skip.
    if (end && *end == '\0' && end != trimmed.c_str() && !std::isnan(secs) && !hexWithoutExponent &&
        std::isspace(static_cast<unsigned char>(trimmed[0])) == 0) {
      if (secs < 0) return KeepAliveValue{Duration(-1), true};
      // "300" becomes 3e11 ns, five minutes, and "0.5" becomes 500000000 ns.
      double ns = secs * 1e9;
      // Far beyond any real idle time: treat as the longest duration rather than overflow.
      if (ns >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
        return KeepAliveValue{Duration(std::numeric_limits<int64_t>::max()), true};
      }
      // The cast is defined because larger values, "inf" among them, were caught above.
      return KeepAliveValue{Duration(static_cast<int64_t>(ns)), true};
    }
  }
  if (auto d = platform::ParseDuration(trimmed)) {
    // Negative durations such as "-5m" are folded to -1, like negative numbers.
    if (*d < Duration(0)) return KeepAliveValue{Duration(-1), true};
    return KeepAliveValue{*d, true};
  }
  return Fail(Errorf("keep_alive {}: erwartet z. B. \"5m\", 300, 0 oder -1", platform::Quote(trimmed)));
}

std::string formatKeep(Duration d) {
  if (d < Duration(0)) return "-1";
  if (d == Duration(0)) return "0";
  return platform::FormatDuration(d);
}

// ---- engine arguments ----

// The engine resolves a request's LoRA paths inside this folder only.
std::vector<std::string> loraArgs(const config::Settings& settings) {
  return {"--lora-model-dir", config::AbsPath(config::LoraDir(settings))};
}

std::vector<std::string> buildServerStartArgs(const config::Model& model, const config::Settings& settings,
                                              const config::Profile& profile, const std::string& port,
                                              const std::vector<std::string>& chosen) {
  auto path = [&](const std::string& name) {
    // Made absolute, as the engine runs in its own working directory (so.dir) and would look for a
    // relative path there.
    return config::AbsPath(config::FindModelFile(settings.ModelsDir, name));
  };
  std::vector<std::string> args;
  // A whole checkpoint carries its own text encoders and goes in with -m; --diffusion-model
  // names a bare diffusion model whose encoders come as separate files.
  const bool separateEncoders = !model.LLMFile.empty() || !model.ClipLFile.empty() || !model.T5XXLFile.empty();
  // One separate encoder file is enough to choose the first form; a model with just FileName and a
  // VAE goes in with -m.
  args.push_back(separateEncoders ? "--diffusion-model" : "-m");
  args.push_back(path(model.FileName));
  const std::pair<const std::string*, const char*> parts[] = {
      {&model.VAEFile, "--vae"},           {&model.LLMFile, "--llm"},
      {&model.ClipLFile, "--clip_l"},      {&model.T5XXLFile, "--t5xxl"},
      {&model.LLMVisionFile, "--llm_vision"}, {&model.TokenizerFile, "--tokenizer"},
  };
  for (auto& [file, flag] : parts) {
    // A part the model does not name is left out together with its flag.
    if (file->empty()) continue;
    args.push_back(flag);
    args.push_back(path(*file));
  }
  // The order is profile, then the chosen arguments, then the model's defaults; it is fixed before
  // duplicates are dealt with.
  for (auto& a : profile.BuildArgs()) args.push_back(a);
  args.insert(args.end(), chosen.begin(), chosen.end());
  if (model.DefaultArgs) {
    for (auto& a : *model.DefaultArgs) args.push_back(a);
  }
  args = runner::DedupeBoolFlags(args);
  // The LoRA folder and the port are added after the duplicates are handled, so that step does not
  // touch them.
  for (auto& a : loraArgs(settings)) args.push_back(a);
  args.push_back("--listen-port");
  args.push_back(port);
  return args;
}

}  // namespace kelvra::server
