#pragma once
// The panel's own kelvra-server: start, stop, reset, status, the engine's status and unload,
// the live output of the child and of the engine log, and the automatic start.
//
// One serverProc per App, guarded by its mutex `mu_`. The mutex is held only briefly: a start
// claims the start under it (a second start waits for the first to end, a stop for the start
// to be done), then reads the settings and the catalogue, checks the PID file, starts the
// process and saves the settings without it, and records the child under it again. It is never
// held while waiting for the child, a timer or an HTTP request, while a file is written, while
// a process starts, while the settings are called, or while an event is emitted.
#include <atomic>
#include <chrono>
#include <deque>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <sys/types.h>
#include <tuple>
#include <vector>

#include "cmd/kelvra-gui/doors.h"
#include "cmd/kelvra-gui/events.h"
#include "cmd/kelvra-gui/registry.h"
#include "internal/config/types.h"
#include "internal/enginewire/enginewire.h"
#include "internal/platform/error/error.h"
#include "internal/platform/json/json.h"
#include "internal/platform/tasks/tasks.h"

namespace kelvra::gui {

struct StartServerReq {
  std::string ModelID;
  std::string ProfileID;
  int Port = 0;  // 0: the server's default
  bool BindAll = false;

  static constexpr auto jsonFields() {
    using json::field;
    using R = StartServerReq;
    return std::make_tuple(field("modelId", &R::ModelID), field("profileId", &R::ProfileID),
                           field("port", &R::Port), field("bindAll", &R::BindAll));
  }
};

struct ServerStatus {
  bool Running = false;
  bool Ready = false;
  int PID = 0;
  std::string ModelID;
  std::string ProfileID;
  int Port = 0;
  bool BindAll = false;
  int64_t StartedAt = 0;  // Unix seconds of the running child's start
  int64_t Uptime = 0;     // whole seconds since then
  bool Foreign = false;   // no child of ours runs, but a server answers
  // A start (automatic or by hand) is under way, or our child runs and does not answer yet.
  bool Starting = false;
  std::string LastError;  // the last failed start's error; "" after a successful start
  std::string LastErrorCode;               // its code (errcodes.h); "" without an error
  std::vector<std::string> LastErrorArgs;  // and the code's arguments

  static constexpr auto jsonFields() {
    using json::field;
    using S = ServerStatus;
    return std::make_tuple(field("running", &S::Running), field("ready", &S::Ready), field("pid", &S::PID),
                           field("modelId", &S::ModelID), field("profileId", &S::ProfileID),
                           field("port", &S::Port), field("bindAll", &S::BindAll),
                           field("startedAt", &S::StartedAt), field("uptime", &S::Uptime),
                           field("foreign", &S::Foreign), field("starting", &S::Starting),
                           field("lastError", &S::LastError),
                           field("lastErrorCode", &S::LastErrorCode, json::OmitEmpty),
                           field("lastErrorArgs", &S::LastErrorArgs, json::OmitEmpty));
  }
};


// The server's engine status document as the panel reads it: the default model's engine,
// and every model's (internal/enginewire).
using EngineEntry = enginewire::EngineEntry;
using EngineStatus = enginewire::StatusDocument;

// A signal that fires once and stays fired. Its token is the stop signal of a child's log
// followers.
class oneShot {
 public:
  void close();
  bool closed() const { return src_.stop_requested(); }
  std::stop_token token() const { return src_.get_token(); }
  // True when fired within the limit.
  bool waitFor(std::chrono::milliseconds limit) const;
  void wait() const;

 private:
  std::stop_source src_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
};

// Counts a start as under way for the status while it lives.
struct startingScope {
  std::atomic<int>& n;
  explicit startingScope(std::atomic<int>& counter) : n(counter) { ++n; }
  ~startingScope() { --n; }
  startingScope(const startingScope&) = delete;
  startingScope& operator=(const startingScope&) = delete;
};

struct serverChild;  // server_ctl.cpp: the process and its output readers

// The panel's own server: the child, its output and log followers, and the automatic start.
// Its state is private; other areas use the public calls (a snapshot, never the lock).
class serverProc {
 public:
  // Handed the directories, the settings (read for every start, and changed by a start and the
  // automatic start) and the sink of its events. Both outlive it; the directories are set
  // before the first call.
  serverProc(const Dirs& dirs, SettingsSource& settings, EventSink events);

  // Seams for the tests; the defaults are the real ones.
  std::chrono::milliseconds stopGrace{8000};   // SIGTERM to SIGKILL
  std::chrono::milliseconds drainLimit{3000};  // output readers after the child was reaped
  // Ends this installation's processes with that exact name (the reset): kelvra-server in
  // the program folder, engines in the engine folder.
  std::function<void(const std::string& name)> killByName;

  // Operations of the page (see registerServerOperations).
  Status start(const StartServerReq& req);
  void stop();
  void reset();
  ServerStatus status();
  EngineStatus engineStatus();
  // Unloads the engine of model; "" is the server's default model.
  Status unload(const std::string& model = "");
  // The recent server:log records, oldest first, for a page that opens later.
  std::vector<LogLine> recentLog();
  void keepLog(const LogLine& line);

  // What other areas may know of the child, read in one go: whether it runs, the port, and the
  // model and profile of the last start.
  ServerView snapshot();
  // Running: a child was started and has not been reaped yet.
  bool running();
  // The port of the panel's server: the last start request's, else the settings'
  // "server_port", else 18081. Status checks and readiness use this one rule.
  int port();

  // The automatic start after launch (preferredModelID "") and after a download: ensures a
  // profile, picks a downloaded model and starts the server with it unless one answers.
  void autoStart(const std::string& preferredModelID);
  // The same for a model whose download just finished, unless the panel's own server runs.
  void autoStartIfIdle(const std::string& modelID);

  // The server's output and lifecycle lines: kept for recentLog and sent as server:log.
  void emitLog(std::string channel, std::string line);
  const EventSink& events() const { return events_; }
  // Counts a start as under way for the status while the result lives (the automatic start
  // counts from its first step).
  [[nodiscard]] startingScope countStart() { return startingScope(starting_); }

  // Background tasks: the children's readers, waiters and log followers, and the automatic
  // start. They refer to this object; close() joins them, and each ends on its own signal (the
  // child's end, closed pipes, time limits), so the join is bounded.
  template <class F>
  void runTask(F f) {
    (void)tasks_.Spawn(std::move(f));
  }
  void waitTasks(std::chrono::milliseconds limit) { (void)tasks_.WaitIdle(limit); }
  // Shutdown: no more starts, the child stopped, every task joined.
  void close();

 private:
  friend struct serverChild;
  struct launch;  // server_ctl.cpp: one start's command line and process
  // The phases of a start, in order (start() runs them).
  Status claimStart();
  Status claimableLocked() const;
  Status launchClaimed(const StartServerReq& req);
  Status checkStartable(const StartServerReq& req, const PanelSettings* settings);
  Status checkNoOtherServer();
  Result<launch> commandFor(const StartServerReq& req, const PanelSettings* settings);
  Status spawnChild(launch& l);
  void recordChild(const StartServerReq& req, const launch& l);
  void rememberStart(const StartServerReq& req);
  void announce(const launch& l);
  void endClaim(const Status& st);
  // Waits (the lock given up) until no start is under way.
  void awaitNoStart(std::unique_lock<std::mutex>& lock);

  bool runningLocked() const;
  // The child's waiter: reaps it, lets its readers finish, notes the end.
  void waitForExit(const std::shared_ptr<serverChild>& child);
  std::string engineFolder() const;
  pid_t liveServer() const;
  pid_t liveEngine() const;

  const Dirs& dirs_;
  SettingsSource& settings_;
  EventSink events_;
  std::mutex mu_;
  std::condition_variable startCv_;   // a claimed start ended
  bool startClaimed_ = false;         // guarded by mu_; a start is under way outside the lock
  std::shared_ptr<serverChild> cmd_;  // guarded by mu_; set from a successful start until the end is noticed
  StartServerReq currentReq_;         // guarded by mu_; kept after the child ended
  std::chrono::system_clock::time_point startedAt_;  // guarded by mu_
  bool ready_ = false;                // guarded by mu_
  std::shared_ptr<oneShot> exited_;   // guarded by mu_
  bool stopping_ = false;             // guarded by mu_
  bool closed_ = false;               // guarded by mu_; the panel is shutting down: no more starts
  std::optional<Error> lastError_;    // guarded by mu_; the last failed start's error

  std::atomic<int> starting_{0};  // starts under way; no lock
  std::atomic<int> lastStartPort_{0};

  static constexpr size_t kLogTail = 500;
  std::mutex logMu_;
  std::deque<LogLine> logTail_;  // guarded by logMu_

  platform::TaskGroup tasks_;  // last member: joined first when the object goes
};

// Registers StartServer, StopServer, ServerStatus, ResetServerState, GetEngineStatus,
// UnloadModel and ServerLogTail.
void registerServerOperations(Registry& ops, serverProc& server);

// The automatic start's parts: the profile detected for this machine when none fits (saved, and
// returned; "" when the settings keep theirs), and the model to start.
std::string ensureProfile(SettingsSource& settings, const Dirs& dirs);
// The same with the machine's profile detection given (profiles, engine folder -> profile ID).
std::string ensureProfile(SettingsSource& settings, const Dirs& dirs,
                          const std::function<std::string(const std::vector<config::Profile>&,
                                                          const std::string&)>& detect);
std::string pickStartModel(const SettingsSource& settings, const Dirs& dirs, const std::string& preferredModelID);

// Readiness of a server on 127.0.0.1 at port (0: 18081): GET /v1/models within 1.5 s.
// The first model ID it lists and whether it answered 200.
std::pair<std::string, bool> proxyModel(int port);
bool proxyReachable(int port);

// Process ID in the server PID file as platform::PIDInFile reads it (only a number above 0
// names a process), proven or not.
pid_t readServerPID(const Dirs& dirs);
// Same for the engine PID file beside it.
pid_t readEnginePID(const Dirs& dirs);
// The PID of a running kelvra-server (of any installation: the file is the user's) that
// holds the server PID file; 0 when none (a stale file names nobody, whatever runs under its
// number now).
pid_t liveServerPID(const Dirs& dirs);
// The same for the engine PID file, whose process must run an sd-server.
pid_t liveEnginePID(const Dirs& dirs);

// Process helper of the reset.
void killProcessesByName(const std::vector<std::string>& names, const std::function<void(const std::string&)>& kill);

}  // namespace kelvra::gui
