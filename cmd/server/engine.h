#pragma once
// The engine supervisor: owns the one sd-server process of a running kelvra-server.
//
//   engineStopped --Acquire--> engineStarting --ready (+warm-up)--> engineReady
//        ^                          |  failLocked (lastErr)              |
//        +--------------------------+                                    | stopLocked (idle, keep 0,
//        +-------------- onExit of the current process ----------- engineStopping   Unload, Stop)
//
// One mutex (mu) guards every field; cond is broadcast on each change waiters care about.
// Only startLocked gives mu up, while the engine loads and warms up.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/error/error.h"
#include "internal/platform/json/json.h"
#include "internal/enginewire/enginewire.h"
#include "internal/platform/process/process.h"
#include "internal/platform/text/text.h"

namespace kelvra::server {

using platform::Duration;

enum engineState : int { engineStopped = 0, engineStarting = 1, engineReady = 2, engineStopping = 3 };
// "unloaded", "loading", "loaded", "unloading"; any other value "unloaded".
std::string String(engineState s);

// One engine's part of the status document of /kelvra/status (internal/enginewire).
using engineStatus = enginewire::EngineStatus;

struct Acquired {
  std::string url;     // base URL of the ready engine
  Duration load{0};    // time this call spent starting the engine; 0 if it found it ready
};

// What the image endpoint and the engine proxy see of the supervisor.
class engineLike {
 public:
  virtual ~engineLike() = default;
  // Blocks until the engine is ready and counts the caller as an active job.
  // Every success must be paired with exactly one Release.
  virtual Result<Acquired> Acquire(std::stop_token ctx) = 0;
  // Ends a job; keepSet false applies the server's default keep-alive.
  virtual void Release(Duration keep, bool keepSet) = 0;
};

// Time as the supervisor sees it. The idle watcher and the status countdown read Now();
// the watcher waits between ticks through WaitFor, so a test can drive it with a fake clock.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Waits d; false when stop was requested first.
  virtual bool WaitFor(std::stop_token stop, Duration d) = 0;
};
// The real clock (steady, so a wall-clock jump does not unload the engine).
std::shared_ptr<Clock> SystemClock();

// A started engine process. The real one is a platform::Child; tests put a fake in.
class engineProcess {
 public:
  virtual ~engineProcess() = default;
  virtual pid_t Pid() const = 0;
  // Blocks until the process has ended and been reaped; the exit-waiting task calls it.
  virtual Result<platform::ExitState> Wait() = 0;
  // To the engine's process group, while it is not yet reaped.
  virtual kelvra::Status Signal(int sig) = 0;
  // SIGTERM, up to grace for the end, then SIGKILL; returns once it has been reaped.
  virtual void Stop(Duration grace) = 0;
};
// Starts the engine (argv, working folder, output fd, own session). Error text as Spawn's.
using engineLauncher =
    std::function<Result<std::shared_ptr<engineProcess>>(const platform::SpawnOptions& opts)>;
engineLauncher SpawnLauncher();

struct engineOptions {
  Duration readyTimeout = std::chrono::seconds(180);  // waitReady's limit
  Duration readyPoll = std::chrono::milliseconds(100);  // pause between readiness probes
  Duration readyDot = std::chrono::seconds(2);          // one progress dot per this much waiting
  std::shared_ptr<Clock> clock;                       // null: SystemClock()
  engineLauncher launcher;                            // null: SpawnLauncher()
  std::FILE* out = nullptr;                           // progress lines; null: stdout
  std::FILE* err = nullptr;                           // warnings; null: stderr
  // The engine's PID record, locked from before the start until the process has ended and
  // inherited by the engine; empty: enginePIDPath(). One of several engines keeps its own
  // record (enginePIDPathFor), and only the server's default engine names itself in the engine
  // URL file (publishURL).
  std::string pidPath;
  bool publishURL = true;
  // Called with mu held after onExit saw a process end: it must only notify.
  std::function<void()> exited;
};

// The supervisor. Thread-safe: every public member takes mu. Lives as long as the server;
// the destructor stops the engine and joins the exit-waiting tasks (SIGKILL to a process
// still alive after 5 s), so no call may be in flight then.
class engine : public engineLike {
 public:
  // A stopped supervisor; keep = keepAlive, firstLog = true. args builds the engine's
  // argument list for a port (buildServerStartArgs bound to model, settings and profile).
  engine(std::string bin, std::string dir, std::string logPath, int port, Duration keepAlive,
         std::function<std::vector<std::string>(int port)> args, engineOptions opts = {});
  ~engine() override;
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  // Hooks; set them before the first Acquire.
  void setWarm(std::function<void(const std::string& baseURL)> warm);  // Metal warm-up
  void setStarted(std::function<void(pid_t pid)> started);             // each started process
  // Every start that ended: ready (loaded true) or failed, and how long it took. Called with
  // the supervisor's lock held: it must only record.
  void setStartEnded(std::function<void(bool loaded, Duration took)> ended);

  // ctx is only looked at before a start; a caller that joins a start in progress waits for
  // it. A failed start is returned to every caller that waited for it.
  Result<Acquired> Acquire(std::stop_token ctx) override;
  void Release(Duration keep, bool keepSet) override;
  // Ends a ready, idle engine at once; "es laeuft gerade ein Auftrag" while a job runs;
  // a no-op in every other state. On success *after (if given) is the status right after.
  kelvra::Status Unload(engineStatus* after = nullptr);
  // Ends the engine process whatever the state (port conflict).
  void Stop();
  // Ends the engine process and waits until every process it started has ended and been
  // reaped: SIGTERM, then SIGKILL once limit has passed (shutdown). From then on Acquire
  // fails with "context canceled" and no engine is started again.
  void StopAndWait(Duration limit);
  // Jobs waiting in the gateway's queue for their turn: they count as active for the status
  // document and the keep-alive rules, but hold no engine URL.
  void AddWaiting(int64_t delta);
  engineStatus Status();
  // The idle watcher: every `every`, unloads a ready engine idle for at least keep.
  // Runs until ctx is cancelled.
  void watchIdle(std::stop_token ctx, Duration every);

  int Port();                   // the port last used (the wanted one before the first start)
  Duration KeepAlive() const { return keepAlive_; }  // the server's default keep-alive
  const std::string& LogPath() const { return logPath_; }

 private:
  struct proc;  // one started process: handle + its one-slot exit queue
  kelvra::Status startLocked(std::unique_lock<std::mutex>& lk);
  // The phases of a start: the launched process recorded and watched, and the wait until it
  // is ready (mu given up meanwhile).
  std::shared_ptr<proc> trackLocked(std::shared_ptr<engineProcess> handle);
  kelvra::Status awaitReadyLocked(std::unique_lock<std::mutex>& lk, const std::shared_ptr<proc>& p,
                                  const std::string& url);
  void becomeReadyLocked(const std::string& url);
  const std::string& recordPath() const { return pidPath_; }
  // Opens the engine log (emptied by the first start of this run) and starts the process
  // with its output going there.
  Result<std::shared_ptr<engineProcess>> launchLocked();
  void stopLocked();
  kelvra::Status failLocked(Error err);
  void onExit(const std::shared_ptr<proc>& p, const std::string& exitText);
  void idleTickLocked(Clock::time_point now);
  engineStatus statusLocked();
  int64_t busyLocked() const { return active_ + waiting_; }
  bool waitersDone() const;

  const std::string bin_, dir_, logPath_;
  std::string pidPath_;  // the PID record (opts.pidPath or enginePIDPath())
  const std::function<std::vector<std::string>(int)> args_;
  const Duration keepAlive_;
  engineOptions opts_;
  std::function<void(const std::string&)> warm_;
  std::function<void(pid_t)> started_;
  std::function<void(bool, Duration)> startEnded_;

  std::mutex mu_;
  std::condition_variable cond_;
  std::shared_ptr<proc> cmd_;
  int port_ = 0;
  std::string url_;
  engineState state_ = engineStopped;
  std::optional<Error> lastErr_;
  int64_t active_ = 0;
  int64_t waiting_ = 0;  // queued jobs (AddWaiting)
  Duration keep_{0};
  Clock::time_point idleSince_{}, loadedAt_{};
  bool stopping_ = false;
  bool firstLog_ = true;
  bool closed_ = false;  // StopAndWait ran: no further start
  // One exit-waiting task per started process; finished ones are joined at the next start.
  std::vector<std::pair<std::thread, std::shared_ptr<proc>>> waiters_;
};

// Convenience constructor, as the server's start-up uses it.
std::unique_ptr<engine> newEngine(std::string bin, std::string dir, std::string logPath, int port,
                                  Duration keepAlive, std::function<std::vector<std::string>(int)> args,
                                  engineOptions opts = {});

// The one-slot queue a start waits on: the exit of the process it started, if any.
class exitSlot {
 public:
  void Put(std::string exitText);
  std::optional<std::string> Peek();  // without waiting
 private:
  std::mutex mu_;
  std::optional<std::string> v_;
};

// Polls baseURL/sdapi/v1/samplers until 200 ("ready"), the process's exit shows in died
// ("die Engine hat sich beendet, bevor sie bereit war (%v)") or timeout passes
// ("timeout after %s"). Probes every poll; prints "." after the first failed probe and then
// once per dot interval, so the progress line keeps its pace whatever the probe rate.
kelvra::Status waitReady(const std::string& baseURL, Duration timeout, exitSlot& died,
                         Duration poll = std::chrono::milliseconds(100), std::FILE* out = nullptr,
                         Duration dot = std::chrono::seconds(2));
// One tiny txt2img job so the first real job does not pay for shader compilation.
kelvra::Status warmup(const std::string& baseURL);

// The engine PID records beside the server PID file (internal/config/runfiles.h).
std::string enginePIDPath();
void writeEnginePID(pid_t pid);  // locks the default engine's record for this process
pid_t readEnginePID();           // the running engine it proves; 0 when none
void removeEnginePID();          // this process's record removed; another's once stale
// The PID record of a model's engine when several run: modelID empty (the server's default
// model) is enginePIDPath(); any other ".kelvra-engine-<model>.pid" beside it.
std::string enginePIDPathFor(std::string_view modelID);
// Every engine PID record beside the server PID file, the default's first.
std::vector<std::string> engineRecordPaths();

// A keep-alive value. Any negative value is stored as Duration(-1): never unload.
struct KeepAliveValue {
  Duration d{0};
  bool set = false;
};
// Accepts "5m", "\"5m\"", 300, 0, -1, -5m, null, "" (not set); else
// `keep_alive "abc": erwartet z. B. "5m", 300, 0 oder -1`.
Result<KeepAliveValue> parseKeepAlive(std::string_view text);
// below 0 "-1", 0 "0", else the duration text form.
std::string formatKeep(Duration d);

// --lora-model-dir with the LoRA folder of the settings.
std::vector<std::string> loraArgs(const config::Settings& settings);
// Engine arguments for a model: model file, components, profile args, the settings chosen for
// this start (runner::ServerEngineSettings), model default args, repeated switches removed,
// "--listen-port" and the port last.
std::vector<std::string> buildServerStartArgs(const config::Model& model, const config::Settings& settings,
                                              const config::Profile& profile, const std::string& port,
                                              const std::vector<std::string>& chosen = {});

}  // namespace kelvra::server
