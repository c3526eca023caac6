// The panel's kelvra-server child: start, output and engine-log streaming, end, stop, reset,
// status and the engine's management routes.
#include "cmd/kelvra-gui/server_ctl.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "cmd/kelvra-gui/app.h"
#include "cmd/kelvra-gui/models_catalog.h"
#include "cmd/kelvra-gui/ops.h"
#include "internal/config/config.h"
#include "internal/config/runfiles.h"
#include "internal/logtail/logtail.h"
#include "internal/platform/child.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/pidfile.h"
#include "internal/platform/processes.h"
#include "internal/platform/slog.h"
#include "internal/platform/tasks.h"
#include "internal/platform/text.h"
#include "internal/sdlog/sdlog.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;
using namespace std::chrono_literals;

namespace {

// How long a stop waits for the output readers and log followers of ended children.
constexpr std::chrono::milliseconds kTaskLimit{10000};

void emitLog(App& app, std::string channel, std::string line) {
  LogLine rec{std::move(channel), std::move(line)};
  app.server().keepLog(rec);
  app.emitRecord(ev::ServerLog, rec);
}

// The folder of the engine executables: the settings' sd_binary_path, relative to the
// installation when not absolute.
std::string engineFolder(App& app) {
  auto s = app.GetSettings();
  if (!s || s->SDBinaryPath.empty()) return pf::JoinPath(app.installDir(), "engine");
  std::string bin = s->SDBinaryPath;
  if (!pf::IsAbsPath(bin)) bin = pf::JoinPath(app.installDir(), bin);
  return pf::DirName(bin);
}

// The status queries' limit, for the whole request.
constexpr std::chrono::milliseconds kStatusLimit{1500};

// A GET on 127.0.0.1 that ends within limit as a whole: the client's limits hold per phase
// (connect, send, each read), so a watchdog shuts the connection when the whole time is up.
httplib::Result getWithin(int port, const char* path, std::chrono::milliseconds limit) {
  httplib::Client c("127.0.0.1", port);
  const auto sec = static_cast<time_t>(limit.count() / 1000);
  const auto usec = static_cast<time_t>(limit.count() % 1000 * 1000);
  c.set_connection_timeout(sec, usec);
  c.set_read_timeout(sec, usec);
  c.set_write_timeout(sec, usec);
  pf::Watchdog watchdog(limit, [&c] { c.stop(); });
  return c.Get(path);
}

// A process named by a record: SIGTERM, up to 2 s, then SIGKILL if it still is the process
// it was (same()).
void endProcess(pid_t pid, const std::function<bool()>& same) { (void)pf::StopPID(pid, 2s, same); }

// The engines that the records beside the server PID file still prove (a server that was
// killed could not end them), each with whatever it started.
void endRecordedEngines(const App& app) {
  for (const auto& record : runfiles::EngineRecords(app.installDir())) {
    if (const pid_t engine = runfiles::LiveEngine(record); engine > 0)
      endProcess(engine, [&] { return runfiles::LiveEngine(record) == engine; });
  }
}

// Removes a PID file that no running program holds.
void removeStalePID(const std::string& path) {
  if (!pf::PIDFileHeld(path)) (void)pf::Remove(path);
}

}  // namespace

// ---- the child and its background tasks ----

struct serverChild {
  std::unique_ptr<pf::Child> proc;
  pid_t pid = 0;
  std::shared_ptr<oneShot> exited;
  std::optional<logtail::FileMark> logMark;  // the engine log as it was before the start
  oneShot started;  // the start was announced: its output may follow
};

void oneShot::close() {
  std::lock_guard lock(mu_);
  src_.request_stop();
  cv_.notify_all();
}

bool oneShot::waitFor(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return src_.stop_requested(); });
}

void oneShot::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return src_.stop_requested(); });
}

namespace {

void tailSDLog(App& app, const std::string& path, std::stop_token stop, std::optional<logtail::FileMark> mark) {
  std::optional<sdlog::Progress> last;
  sdlog::Reader reader;
  // A progress segment goes out as soon as it is written; the whole line repeats the last one.
  auto progress = [&](const std::string& text) {
    auto p = reader.Line(text);
    if (!p || p == last) return;
    last = p;
    app.emitRecord(ev::EngineProgress, *p);
  };
  logtail::Options opts{.skipIfUnchanged = mark, .segment = progress};
  auto st = logtail::Follow(path, stop, [&](const std::string& line) {
    emitLog(app, "sd", line);
    progress(line);
  }, opts);
  if (!st) pf::SlogWarn("sd-server log not readable", {{"path", path}, {"err", st.error().message()}});
}

void onOutputLine(App& app, const std::shared_ptr<serverChild>& child, const std::string& stream, std::string line) {
  if (line.starts_with("log: ")) {
    std::string path = pf::TrimSpace(std::string_view(line).substr(5));
    app.server().runTask([&app, path, stop = child->exited->token(), mark = child->logMark] {
      tailSDLog(app, path, stop, mark);
    });
  }
  emitLog(app, stream, std::move(line));
}

// Hands on each line of one output stream, once the start has been announced.
std::function<void(std::string)> outputLines(App& app, std::weak_ptr<serverChild> child, std::string stream) {
  return [&app, child = std::move(child), stream = std::move(stream)](std::string line) {
    auto c = child.lock();
    if (!c) return;
    c->started.wait();
    onOutputLine(app, c, stream, std::move(line));
  };
}

}  // namespace

// ---- operations ----

void serverProc::waitForExit(const std::shared_ptr<serverChild>& child) {
  // A grandchild that still holds a pipe does not keep the readers (and a stop) waiting:
  // the Child gives them drainLimit.
  auto state = child->proc->Wait();
  bool wasStopping = false;
  {
    std::lock_guard lock(mu_);
    if (cmd_ == child) cmd_.reset();
    wasStopping = stopping_;
    stopping_ = false;
  }
  std::string note;
  if (wasStopping) {
    note = "server gestoppt";
  } else if (state && state->Success()) {
    note = "server exited cleanly";
  } else {
    note = "server exited: " + (state ? state->String() : state.error().message());
  }
  emitLog(*app_, "lifecycle", note);
  app_->emit(ev::ServerStatus);
  child->exited->close();
}

bool serverProc::runningLocked() const { return cmd_ && !cmd_->proc->Reaped(); }

serverProc::serverProc(App& app) : app_(&app) {
  // Only this installation's programs: another installation's servers and engines, or any
  // other program that happens to have the name, are not ours to end.
  killByName = [this](const std::string& name) {
    std::string folder = name == "kelvra-server" ? app_->programDir() : engineFolder(*app_);
    (void)pf::KillNamedIn(name, folder);
  };
}

serverProc::Snapshot serverProc::snapshot() {
  std::lock_guard lock(mu_);
  return {runningLocked(), currentReq_.ModelID, currentReq_.ProfileID};
}

bool serverProc::running() {
  std::lock_guard lock(mu_);
  return runningLocked();
}

void serverProc::keepLog(const LogLine& line) {
  std::lock_guard lock(logMu_);
  if (logTail_.size() >= kLogTail) logTail_.pop_front();
  logTail_.push_back(line);
}

std::vector<LogLine> serverProc::recentLog() {
  std::lock_guard lock(logMu_);
  return {logTail_.begin(), logTail_.end()};
}

Status serverProc::start(const StartServerReq& req) {
  startingScope counted(starting_);
  std::unique_lock lock(mu_);
  auto st = startLocked(lock, req);
  // A failure returns with the lock held; a refused second start leaves the running server's
  // record alone.
  if (!st && lock.owns_lock() && !runningLocked()) lastError_ = st.error().message();
  return st;
}

Status serverProc::startLocked(std::unique_lock<std::mutex>& lock, const StartServerReq& req) {
  // An automatic start still under way at shutdown must not leave a server behind.
  if (closed_) return Fail(Error("the panel is shutting down"));
  if (runningLocked()) return Fail(Errorf("Server laeuft bereits (PID {}) -- erst stoppen", cmd_->pid));
  if (req.ModelID.empty()) return Fail(Error("Modell-ID fehlt"));
  if (auto settings = app_->GetSettings()) {
    if (auto st = config::CheckPorts(settings->ServerURL, req.Port); !st) return st;
  }
  auto missing = missingFilesFor(*app_, req.ModelID);
  if (!missing) return Fail(missing.error());
  if (!missing->empty()) {
    return Fail(Errorf("{} ist nicht vollstaendig geladen -- es fehlt noch: {}\n\nIm Reiter \"Modelle\" herunterladen, "
                       "dann erneut starten.",
                       req.ModelID, pf::Join(*missing, ", ")));
  }
  // A server started elsewhere keeps running: removing its PID file would let ours pass its
  // single-instance check and end the other one's engine as an orphan. A number that now
  // belongs to another program (after a crash and a reboot) is a stale file and goes.
  if (pid_t other = liveServerPID(*app_); other > 0) {
    return Fail(Errorf("Server laeuft bereits (PID {}) -- erst stoppen", other));
  }
  removeStalePID(app_->serverPIDPath());

  std::string program = pf::JoinPath(app_->programDir(), "kelvra-server");
  std::vector<std::string> args = {"start", "-m", req.ModelID, "-models-dir", app_->modelsDir()};
  if (!req.ProfileID.empty()) args.insert(args.end(), {"-profile", req.ProfileID});
  if (req.Port >= 1) args.insert(args.end(), {"-p", std::to_string(req.Port)});
  args.insert(args.end(), {"-bind", req.BindAll ? "0.0.0.0" : "localhost"});
  if (auto s = app_->GetSettings(); s && req.BindAll && pf::TrimSpace(s->ServerAPIKey).empty()) {
    // The network without a key only on the user's explicit word; the server refuses it otherwise.
    if (!s->ServerLANWithoutKey) {
      return Fail(Error("Im ganzen Netzwerk nur mit Zugriffsschluessel -- Schluessel erzeugen oder ausdruecklich "
                        "\"ohne Schluessel\" waehlen"));
    }
    args.push_back("-allow-lan-without-key");
  }

  pf::ChildOptions opts;
  opts.spawn.argv = {program};
  opts.spawn.argv.insert(opts.spawn.argv.end(), args.begin(), args.end());
  if (auto s = app_->GetSettings()) {
    if (std::string key = pf::TrimSpace(s->ServerAPIKey); !key.empty()) {
      std::vector<std::string> env;
      for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with("KELVRA_API_KEY=")) env.emplace_back(*e);
      }
      env.push_back("KELVRA_API_KEY=" + key);
      opts.spawn.env = std::move(env);
    }
    if (std::string keep = pf::TrimSpace(s->ServerKeepAlive); !keep.empty()) {
      opts.spawn.argv.insert(opts.spawn.argv.end(), {"-keep-alive", keep});
    }
  }
  opts.spawn.dir = app_->installDir();
  opts.drainLimit = drainLimit;

  auto child = std::make_shared<serverChild>();
  child->logMark = logtail::Mark(pf::JoinPath(app_->logsDir(), config::EngineLogName));
  opts.onStdout = outputLines(*app_, child, "stdout");
  opts.onStderr = outputLines(*app_, child, "stderr");
  auto proc = pf::Child::Start(std::move(opts));
  if (!proc) return Fail(Wrap(proc.error(), "start {}", program));
  child->pid = (*proc)->Pid();
  child->proc = std::move(*proc);
  child->exited = std::make_shared<oneShot>();

  cmd_ = child;
  currentReq_ = req;
  ready_ = false;
  startedAt_ = std::chrono::system_clock::now();
  exited_ = child->exited;
  app_->setLastStartPort(req.Port);

  (void)app_->UpdateSettings([&](PanelSettings& s) {
    s.ActiveModel = req.ModelID;
    s.ActiveProfile = req.ProfileID;
    s.ServerPort = req.Port;
    s.ServerBindAll = req.BindAll;
  });

  runTask([this, child] { waitForExit(child); });

  lastError_.clear();
  lock.unlock();
  pf::SlogInfo("server started", {{"pid", std::to_string(child->pid)}, {"args", pf::FormatList(args)}});
  app_->emit(ev::ServerStatus);
  child->started.close();
  return {};
}

void serverProc::stop() {
  std::shared_ptr<serverChild> child;
  std::shared_ptr<oneShot> done;
  {
    std::lock_guard lock(mu_);
    child = cmd_;
    if (child) {
      stopping_ = true;
      done = exited_;
    }
  }
  // Nothing to stop: the page gets its answer at once.
  if (!child) return;
  if (!done) {
    done = std::make_shared<oneShot>();
    done->close();
  }
  // The server removes its PID file when it ends, so read it first.
  const pid_t filePID = liveServerPID(*app_);
  auto ended = child->proc->Stop(stopGrace);
  done->wait();
  // A killed server could not end its engines.
  if (ended && ended->Signal() == SIGKILL) endRecordedEngines(*app_);
  // Our own child has been reaped; its number may already belong to someone else. Another
  // server of this installation that held the file is ended too.
  if (filePID > 0 && filePID != child->pid && liveServerPID(*app_) == filePID &&
      pf::RunsProgramIn(filePID, "kelvra-server", app_->programDir()))
    endProcess(filePID, [&] { return liveServerPID(*app_) == filePID; });
  removeStalePID(app_->serverPIDPath());
  {
    std::lock_guard lock(mu_);
    if (cmd_ == child) cmd_.reset();
    ready_ = false;
  }
  app_->emit(ev::ServerStatus);
  waitTasks(kTaskLimit);
}

void serverProc::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  stop();
  tasks_.Close();
}

void serverProc::reset() {
  // An engine that a server of ours started, wherever its program lies (a profile may use
  // another engine build).
  std::vector<std::pair<std::string, pid_t>> engines;
  for (const auto& record : runfiles::EngineRecords(app_->installDir()))
    if (const pid_t pid = runfiles::LiveEngine(record); pid > 0) engines.emplace_back(record, pid);
  std::vector<std::string> names = {"kelvra-server", "sd-server"};
  killProcessesByName(names, killByName);
  // "sd" is a common name: only the one in the engine folder is the engine's.
  (void)pf::KillNamedIn("sd", engineFolder(*app_));
  for (const auto& [record, pid] : engines)
    if (runfiles::LiveEngine(record) == pid) (void)pf::SignalGroupOf(pid, SIGKILL);
  // A killed server lets go of its PID file's lock only once it has ended; a server of
  // another installation keeps holding it, and its file stays.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (pf::PIDFileHeld(app_->serverPIDPath()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  removeStalePID(app_->serverPIDPath());
  {
    std::lock_guard lock(mu_);
    cmd_.reset();
  }
  app_->emit(ev::ServerStatus);
  emitLog(*app_, "lifecycle", "ResetServerState: killed kelvra-server / sd-server / sd, removed .kelvra-server.pid");
}

ServerStatus serverProc::status() {
  ServerStatus st;
  std::shared_ptr<serverChild> child;
  bool wasReady = false;
  {
    std::lock_guard lock(mu_);
    st.ModelID = currentReq_.ModelID;
    st.ProfileID = currentReq_.ProfileID;
    st.Port = currentReq_.Port;
    st.BindAll = currentReq_.BindAll;
    if (runningLocked()) {
      child = cmd_;
      st.Running = true;
      st.PID = cmd_->pid;
      st.StartedAt = std::chrono::duration_cast<std::chrono::seconds>(startedAt_.time_since_epoch()).count();
      st.Uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - startedAt_).count();
    }
    wasReady = ready_;
    st.LastError = lastError_;
  }
  st.Starting = starting_.load() > 0;
  if (wasReady && st.Running) {
    st.Ready = true;
    return st;
  }
  auto [model, reachable] = proxyModel(app_->serverPort());
  if (!reachable) {
    st.Starting = st.Starting || st.Running;
    return st;
  }
  st.Ready = true;
  if (st.Running) {
    std::lock_guard lock(mu_);
    if (cmd_ == child) ready_ = true;
  } else {
    st.Foreign = true;
    st.ModelID = model;
  }
  return st;
}

EngineStatus serverProc::engineStatus() {
  EngineStatus es;
  auto res = getWithin(app_->serverPort(), "/kelvra/status", kStatusLimit);
  if (res && res->status == 200) (void)json::Decode(res->body, es);
  return es;
}

Status serverProc::unload(const std::string& model) {
  int port = app_->serverPort();
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(5, 0);
  c.set_write_timeout(5, 0);
  auto res = model.empty() ? c.Post("/kelvra/unload", "", "text/plain")
                           : c.Post("/kelvra/unload", json::WriteValue(json::Value{{"model", model}}), "application/json");
  if (!res) {
    return Fail(Errorf("Post \"http://127.0.0.1:{}/kelvra/unload\": {}", port, httplib::to_string(res.error())));
  }
  if (res->status == 200) return {};
  return Fail(Errorf("entladen nicht moeglich: {}", pf::TrimSpace(res->body)));
}

// ---- helpers ----

std::pair<std::string, bool> proxyModel(int port) {
  auto res = getWithin(port > 0 ? port : config::DefaultProxyPort, "/v1/models", kStatusLimit);
  if (!res) return {"", false};
  std::string first;
  if (auto doc = json::ParseValue(res->body); doc && doc->is_object()) {
    auto it = doc->find("data");
    if (it != doc->end() && it->is_array() && !it->empty() && (*it)[0].is_object()) {
      auto id = (*it)[0].find("id");
      if (id != (*it)[0].end() && id->is_string()) first = id->get<std::string>();
    }
  }
  return {first, res->status == 200};
}

bool proxyReachable(int port) { return proxyModel(port).second; }

pid_t readServerPID(const App& app) { return pf::PIDInFile(app.serverPIDPath()); }

pid_t readEnginePID(const App& app) { return pf::PIDInFile(runfiles::EnginePIDPath(app.installDir())); }

pid_t liveServerPID(const App& app) { return runfiles::LiveServer(app.serverPIDPath()); }

pid_t liveEnginePID(const App& app) { return runfiles::LiveEngine(runfiles::EnginePIDPath(app.installDir())); }

void killProcessesByName(const std::vector<std::string>& names, const std::function<void(const std::string&)>& kill) {
  for (const auto& name : names) kill(name);
}

// ---- operations ----

void registerServerOperations(Registry& ops, serverProc& server) {
  ops.Op(op::StartServer, [&server](StartServerReq req) { return server.start(req); });
  ops.Op(op::StopServer, [&server] { server.stop(); });
  ops.Op(op::ServerStatus, [&server] { return server.status(); });
  ops.Op(op::ResetServerState, [&server] { server.reset(); });
  ops.Op(op::GetEngineStatus, [&server] { return server.engineStatus(); });
  // No argument: the default model's engine; a model's ID: that model's.
  ops.Add(op::UnloadModel, [&server](const json::Value& args) -> Result<std::string> {
    if (!args.is_array() || args.size() > 1 || (args.size() == 1 && !args[0].is_string())) {
      return Fail(Errorf("{}: expects no argument or a model ID", op::UnloadModel));
    }
    if (auto st = server.unload(args.empty() ? "" : args[0].get<std::string>()); !st) return Fail(st.error());
    return std::string("null");
  });
  ops.Op(op::ServerLogTail, [&server] { return server.recentLog(); });
}

}  // namespace kelvra::gui
