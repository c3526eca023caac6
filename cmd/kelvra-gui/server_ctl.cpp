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

#include <fmt/format.h>

#include "cmd/kelvra-gui/models_catalog.h"
#include "cmd/kelvra-gui/ops.h"
#include "internal/config/config.h"
#include "internal/config/runfiles.h"
#include "internal/httpclient/httpclient.h"
#include "internal/logtail/logtail.h"
#include "internal/platform/process/child.h"
#include "internal/platform/files/files.h"
#include "internal/platform/process/process.h"
#include "internal/platform/process/pidfile.h"
#include "internal/platform/process/processes.h"
#include "internal/platform/log/slog.h"
#include "internal/platform/tasks/tasks.h"
#include "internal/platform/text/text.h"
#include "internal/sdlog/sdlog.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;
using namespace std::chrono_literals;

namespace {

// How long a stop waits for the output readers and log followers of ended children.
constexpr std::chrono::milliseconds kTaskLimit{10000};

// The folder of the engine executables: the settings' sd_binary_path, relative to the
// installation when not absolute.
std::string engineFolderOf(const SettingsSource& settings, const Dirs& dirs) {
  auto s = settings.Get();
  if (!s || s->SDBinaryPath.empty()) return pf::JoinPath(dirs.install(), "engine");
  std::string bin = s->SDBinaryPath;
  if (!pf::IsAbsPath(bin)) bin = pf::JoinPath(dirs.install(), bin);
  return pf::DirName(bin);
}

// The status queries' limit, for the whole request.
constexpr std::chrono::milliseconds kStatusLimit{1500};

// A request to the server on 127.0.0.1 that ends within limit as a whole.
httpclient::Request localRequest(int port, std::string_view path, std::chrono::milliseconds limit) {
  httpclient::Request req;
  req.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  req.timeout = limit;
  req.connectTimeout = limit;
  return req;
}

Result<httpclient::Reply> getWithin(int port, const char* path, std::chrono::milliseconds limit) {
  return httpclient::Do(localRequest(port, path, limit));
}

// A process named by a record: SIGTERM, up to 2 s, then SIGKILL if it still is the process
// it was (same()).
void endProcess(pid_t pid, const std::function<bool()>& same) { (void)pf::StopPID(pid, 2s, same); }

// The engines that the records beside the server PID file still prove (a server that was
// killed could not end them), each with whatever it started.
void endRecordedEngines(const Dirs& dirs) {
  for (const auto& record : runfiles::EngineRecords(dirs.install())) {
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

void tailSDLog(serverProc& server, const std::string& path, std::stop_token stop, std::optional<logtail::FileMark> mark) {
  std::optional<sdlog::Progress> last;
  sdlog::Reader reader;
  // A progress segment goes out as soon as it is written; the whole line repeats the last one.
  auto progress = [&](const std::string& text) {
    auto p = reader.Line(text);
    if (!p || p == last) return;
    last = p;
    server.events().record(ev::EngineProgress, *p);
  };
  logtail::Options opts{.skipIfUnchanged = mark, .segment = progress};
  auto st = logtail::Follow(path, stop, [&](const std::string& line) {
    server.emitLog("sd", line);
    progress(line);
  }, opts);
  if (!st) pf::SlogWarn("sd-server log not readable", {{"path", path}, {"err", st.error().message()}});
}

void onOutputLine(serverProc& server, const std::shared_ptr<serverChild>& child, const std::string& stream,
                  std::string line) {
  if (line.starts_with("log: ")) {
    std::string path = pf::TrimSpace(std::string_view(line).substr(5));
    server.runTask([&server, path, stop = child->exited->token(), mark = child->logMark] {
      tailSDLog(server, path, stop, mark);
    });
  }
  server.emitLog(stream, std::move(line));
}

// Hands on each line of one output stream, once the start has been announced.
std::function<void(std::string)> outputLines(serverProc& server, std::weak_ptr<serverChild> child,
                                             std::string stream) {
  return [&server, child = std::move(child), stream = std::move(stream)](std::string line) {
    auto c = child.lock();
    if (!c) return;
    c->started.wait();
    onOutputLine(server, c, stream, std::move(line));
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
  emitLog("lifecycle", note);
  events_(ev::ServerStatus);
  child->exited->close();
}

bool serverProc::runningLocked() const { return cmd_ && !cmd_->proc->Reaped(); }

serverProc::serverProc(const Dirs& dirs, SettingsSource& settings, EventSink events)
    : dirs_(dirs), settings_(settings), events_(std::move(events)) {
  // Only this installation's programs: another installation's servers and engines, or any
  // other program that happens to have the name, are not ours to end.
  killByName = [this](const std::string& name) {
    std::string folder = name == "kelvra-server" ? dirs_.programs() : engineFolder();
    (void)pf::KillNamedIn(name, folder);
  };
}

std::string serverProc::engineFolder() const { return engineFolderOf(settings_, dirs_); }
pid_t serverProc::liveServer() const { return liveServerPID(dirs_); }
pid_t serverProc::liveEngine() const { return liveEnginePID(dirs_); }

ServerView serverProc::snapshot() {
  ServerView v;
  {
    std::lock_guard lock(mu_);
    v = {runningLocked(), 0, currentReq_.ModelID, currentReq_.ProfileID};
  }
  // The port rule reads the settings: outside the lock.
  v.port = port();
  return v;
}

int serverProc::port() {
  if (int p = lastStartPort_.load(); p > 0) return p;
  if (auto s = settings_.Get(); s && s->ServerPort > 0) return s->ServerPort;
  return config::DefaultProxyPort;
}

void serverProc::emitLog(std::string channel, std::string line) {
  LogLine rec{std::move(channel), std::move(line)};
  keepLog(rec);
  events_.record(ev::ServerLog, rec);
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

// ---- the start, in phases ----

// One start's command line and, once spawned, its child and output pipes.
struct serverProc::launch {
  std::string program;
  std::vector<std::string> args;  // after the program, as the log shows them
  pf::ChildOptions opts;
  std::shared_ptr<serverChild> child;
};

Status serverProc::start(const StartServerReq& req) {
  startingScope counted(starting_);
  // A refused start leaves the running server's record alone.
  if (auto st = claimStart(); !st) return st;
  Status st = launchClaimed(req);
  endClaim(st);
  return st;
}

Status serverProc::launchClaimed(const StartServerReq& req) {
  // Read once for the whole start; a start does not wait for the settings under the lock.
  const auto settings = settings_.Get();
  const PanelSettings* s = settings ? &*settings : nullptr;
  if (auto st = checkStartable(req, s); !st) return st;
  if (auto st = checkNoOtherServer(); !st) return st;
  auto l = commandFor(req, s);
  if (!l) return Fail(l.error());
  if (auto st = spawnChild(*l); !st) return st;
  recordChild(req, *l);
  rememberStart(req);
  announce(*l);
  return {};
}

void serverProc::awaitNoStart(std::unique_lock<std::mutex>& lock) {
  startCv_.wait(lock, [&] { return !startClaimed_; });
}

Status serverProc::claimStart() {
  std::unique_lock lock(mu_);
  // A second start waits for the first: it then finds its server running.
  awaitNoStart(lock);
  Status st = claimableLocked();
  // A refused second start leaves the running server's record alone.
  if (!st && !runningLocked()) lastError_ = st.error();
  if (st) startClaimed_ = true;
  return st;
}

Status serverProc::claimableLocked() const {
  // An automatic start still under way at shutdown must not leave a server behind.
  if (closed_) return Fail(Error("the panel is shutting down"));
  if (runningLocked()) return Fail(Coded(Code::ServerRunning, "Server laeuft bereits (PID {}) -- erst stoppen", cmd_->pid));
  return {};
}

void serverProc::endClaim(const Status& st) {
  {
    std::lock_guard lock(mu_);
    startClaimed_ = false;
    if (!st && !runningLocked()) lastError_ = st.error();
  }
  startCv_.notify_all();
}

Status serverProc::checkStartable(const StartServerReq& req, const PanelSettings* settings) {
  if (req.ModelID.empty()) return Fail(Coded(Code::ServerModelMissing, "Modell-ID fehlt"));
  if (settings != nullptr) {
    if (auto st = config::CheckPorts(settings->ServerURL, req.Port); !st) return st;
  }
  auto missing = missingFilesFor(dirs_, req.ModelID);
  if (!missing) return Fail(missing.error());
  if (!missing->empty()) {
    return Fail(Coded(Code::ModelIncomplete, "{} ist nicht vollstaendig geladen -- es fehlt noch: {}\n\nIm Reiter \"Modelle\" herunterladen, "
                       "dann erneut starten.",
                       req.ModelID, pf::Join(*missing, ", ")));
  }
  return {};
}

Status serverProc::checkNoOtherServer() {
  // A server started elsewhere keeps running: removing its PID file would let ours pass its
  // single-instance check and end the other one's engine as an orphan. A number that now
  // belongs to another program (after a crash and a reboot) is a stale file and goes.
  if (pid_t other = liveServer(); other > 0) {
    return Fail(Coded(Code::ServerRunning, "Server laeuft bereits (PID {}) -- erst stoppen", other));
  }
  removeStalePID(dirs_.serverPID());
  return {};
}

namespace {

// The process of a start: the program with its arguments, the access key in its environment
// (never on its command line), the keep-alive, the installation as its working folder.
pf::SpawnOptions spawnOptionsFor(const Dirs& dirs, const std::string& program, const std::vector<std::string>& args,
                                 const PanelSettings* s) {
  pf::SpawnOptions opts;
  opts.argv = {program};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  if (s) {
    if (std::string key = pf::TrimSpace(s->ServerAPIKey); !key.empty()) {
      std::vector<std::string> env;
      for (char** e = environ; *e != nullptr; ++e) {
        if (!std::string_view(*e).starts_with("KELVRA_API_KEY=")) env.emplace_back(*e);
      }
      env.push_back("KELVRA_API_KEY=" + key);
      opts.env = std::move(env);
    }
    if (std::string keep = pf::TrimSpace(s->ServerKeepAlive); !keep.empty()) {
      opts.argv.insert(opts.argv.end(), {"-keep-alive", keep});
    }
  }
  opts.dir = dirs.install();
  return opts;
}

}  // namespace

Result<serverProc::launch> serverProc::commandFor(const StartServerReq& req, const PanelSettings* s) {
  launch l;
  l.program = pf::JoinPath(dirs_.programs(), "kelvra-server");
  std::vector<std::string>& args = l.args;
  args = {"start", "-m", req.ModelID, "-models-dir", dirs_.models()};
  if (!req.ProfileID.empty()) args.insert(args.end(), {"-profile", req.ProfileID});
  if (req.Port >= 1) args.insert(args.end(), {"-p", std::to_string(req.Port)});
  args.insert(args.end(), {"-bind", req.BindAll ? "0.0.0.0" : "localhost"});
  if (s && req.BindAll && pf::TrimSpace(s->ServerAPIKey).empty()) {
    // The network without a key only on the user's explicit word; the server refuses it otherwise.
    if (!s->ServerLANWithoutKey) {
      return Fail(Coded(Code::ServerLANNeedsKey, "Im ganzen Netzwerk nur mit Zugriffsschluessel -- Schluessel erzeugen oder ausdruecklich "
                        "\"ohne Schluessel\" waehlen"));
    }
    args.push_back("-allow-lan-without-key");
  }
  l.opts.spawn = spawnOptionsFor(dirs_, l.program, args, s);
  l.opts.drainLimit = drainLimit;
  return l;
}


Status serverProc::spawnChild(launch& l) {
  const std::string& program = l.program;
  auto child = std::make_shared<serverChild>();
  child->logMark = logtail::Mark(pf::JoinPath(dirs_.logs(), config::EngineLogName));
  l.opts.onStdout = outputLines(*this, child, "stdout");
  l.opts.onStderr = outputLines(*this, child, "stderr");
  auto proc = pf::Child::Start(std::move(l.opts));
  if (!proc) return Fail(Wrap(proc.error(), "start {}", program));
  child->pid = (*proc)->Pid();
  child->proc = std::move(*proc);
  child->exited = std::make_shared<oneShot>();
  l.child = std::move(child);
  return {};
}

void serverProc::recordChild(const StartServerReq& req, const launch& l) {
  std::lock_guard lock(mu_);
  cmd_ = l.child;
  currentReq_ = req;
  ready_ = false;
  startedAt_ = std::chrono::system_clock::now();
  exited_ = l.child->exited;
  lastStartPort_.store(req.Port);
  lastError_.reset();
}

// The settings remember the start, so the next launch starts the same server.
void serverProc::rememberStart(const StartServerReq& req) {
  (void)settings_.Update([&](PanelSettings& s) {
    s.ActiveModel = req.ModelID;
    s.ActiveProfile = req.ProfileID;
    s.ServerPort = req.Port;
    s.ServerBindAll = req.BindAll;
  });
}

// The child's waiter starts; once the start is announced its output may follow.
void serverProc::announce(const launch& l) {
  std::shared_ptr<serverChild> child = l.child;
  runTask([this, child] { waitForExit(child); });
  pf::SlogInfo("server started", {{"pid", std::to_string(child->pid)}, {"args", pf::FormatList(l.args)}});
  events_(ev::ServerStatus);
  child->started.close();
}

void serverProc::stop() {
  std::shared_ptr<serverChild> child;
  std::shared_ptr<oneShot> done;
  {
    // A start under way is let finish: its child is stopped then.
    std::unique_lock lock(mu_);
    awaitNoStart(lock);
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
  const pid_t filePID = liveServer();
  auto ended = child->proc->Stop(stopGrace);
  done->wait();
  // A killed server could not end its engines.
  if (ended && ended->Signal() == SIGKILL) endRecordedEngines(dirs_);
  // Our own child has been reaped; its number may already belong to someone else. Another
  // server of this installation that held the file is ended too.
  if (filePID > 0 && filePID != child->pid && liveServer() == filePID &&
      pf::RunsProgramIn(filePID, "kelvra-server", dirs_.programs()))
    endProcess(filePID, [&] { return liveServer() == filePID; });
  removeStalePID(dirs_.serverPID());
  {
    std::lock_guard lock(mu_);
    if (cmd_ == child) cmd_.reset();
    ready_ = false;
  }
  events_(ev::ServerStatus);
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
  for (const auto& record : runfiles::EngineRecords(dirs_.install()))
    if (const pid_t pid = runfiles::LiveEngine(record); pid > 0) engines.emplace_back(record, pid);
  std::vector<std::string> names = {"kelvra-server", "sd-server"};
  killProcessesByName(names, killByName);
  // "sd" is a common name: only the one in the engine folder is the engine's.
  (void)pf::KillNamedIn("sd", engineFolder());
  for (const auto& [record, pid] : engines)
    if (runfiles::LiveEngine(record) == pid) (void)pf::SignalGroupOf(pid, SIGKILL);
  // A killed server lets go of its PID file's lock only once it has ended; a server of
  // another installation keeps holding it, and its file stays.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (pf::PIDFileHeld(dirs_.serverPID()) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  removeStalePID(dirs_.serverPID());
  {
    std::unique_lock lock(mu_);
    awaitNoStart(lock);
    cmd_.reset();
  }
  events_(ev::ServerStatus);
  emitLog("lifecycle", "ResetServerState: killed kelvra-server / sd-server / sd, removed .kelvra-server.pid");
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
    if (lastError_) {
      st.LastError = lastError_->message();
      st.LastErrorCode = CodeName(lastError_->code());
      st.LastErrorArgs = lastError_->args();
    }
  }
  st.Starting = starting_.load() > 0;
  if (wasReady && st.Running) {
    st.Ready = true;
    return st;
  }
  auto [model, reachable] = proxyModel(port());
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
  es.UnloadIn = 0;  // no answer reads as zeros
  auto res = getWithin(port(), "/kelvra/status", kStatusLimit);
  if (res && res->Status() == 200) (void)json::Decode(res->body, es);
  return es;
}

Status serverProc::unload(const std::string& model) {
  httpclient::Request req = localRequest(port(), "/kelvra/unload", std::chrono::seconds(5));
  req.method = "POST";
  req.headers = {model.empty() ? "Content-Type: text/plain" : "Content-Type: application/json"};
  if (!model.empty()) req.body = json::WriteValue(json::Value{{"model", model}});
  auto res = httpclient::Do(req);
  if (!res) return Fail(Errorf("Post {}: {}", pf::Quote(req.url), res.error().message()));
  if (res->Status() == 200) return {};
  return Fail(Coded(Code::ServerUnloadFailed, "entladen nicht moeglich: {}", pf::TrimSpace(res->body)));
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
  return {first, res->Status() == 200};
}

bool proxyReachable(int port) { return proxyModel(port).second; }

pid_t readServerPID(const Dirs& dirs) { return pf::PIDInFile(dirs.serverPID()); }

pid_t readEnginePID(const Dirs& dirs) { return pf::PIDInFile(dirs.enginePID()); }

pid_t liveServerPID(const Dirs& dirs) { return runfiles::LiveServer(dirs.serverPID()); }

pid_t liveEnginePID(const Dirs& dirs) { return runfiles::LiveEngine(dirs.enginePID()); }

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
