// kelvra-server: keeps one engine process for one catalogue model and serves the OpenAI
// image API in front of it.
#include <atomic>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "cmd/server/engine.h"
#include "cmd/server/gateway.h"
#include "cmd/server/openai.h"
#include "cmd/server/registry.h"
#include "cmd/server/sys_unix.h"
#include "internal/config/config.h"
#include "internal/config/runfiles.h"
#include "internal/enginewire/enginewire.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpconn/httpconn.h"
#include "internal/modelmanager/modelmanager.h"
#include "internal/platform/process/child.h"
#include "internal/platform/files/files.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/platform/memory/memory.h"
#include "internal/platform/process/process.h"
#include "internal/platform/text/text.h"
#include "internal/progress/progress.h"
#include "internal/runner/engine_settings.h"
#include "internal/version/version.h"

namespace kelvra::server {
namespace {

using namespace std::chrono_literals;
using platform::Fatalf;

void usage() {
  std::fputs(
      "Usage: kelvra-server <command> [flags]\n"
      "  start -m <model-id>    Start sd-server for a model\n"
      "  stop                   Stop the running server\n"
      "  status                 Show server status\n"
      "  restart -m <model-id>  Stop then start with a (new) model\n"
      "  --version              Print the version and exit\n",
      stderr);
}

void out(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}
void errOut(const std::string& s) {
  std::fputs(s.c_str(), stderr);
  std::fflush(stderr);
}

// Ends the process at once, from any thread, without running destructors that other threads
// may still be using.
[[noreturn]] void exitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

struct stopResult {
  int pid = 0;  // server PID, -1 for a stale PID file, 0 for none (or the orphan engine's PID)
  std::optional<Error> err;
};

// How long stop waits for a server that got SIGTERM: its engine may take 5 s to end, its
// connections another 5 s.
constexpr auto serverStopLimit = 15s;

// Ends the server that holds the PID file (not this process); r names it. False when it
// could not be signalled: then nothing else is touched.
bool stopServerProcess(stopResult& r) {
  // Only a server that holds its PID file and runs our program is signalled: a stale file
  // may name any process by now.
  if (const pid_t pid = readPID(); pid > 0 && pid != getpid()) {
    r.pid = pid;
    auto ended = platform::StopPID(pid, serverStopLimit, [pid] { return readPID() == pid; });
    if (!ended) {
      runfiles::RemoveEngineURL();
      r.err = ended.error();
      return false;
    }
    // Success means the server is gone, not only told to go.
    if (!*ended) r.err = Errorf("server (PID {}) did not end", pid);
  } else if (stalePIDFile()) {
    r.pid = -1;
  }
  removePID();
  return true;
}

// Ends what engine records still prove (an orphan of a killed server); the stopping server
// ends its engines itself and gets the time to.
void stopRecordedEngines(stopResult& r) {
  for (const auto& record : engineRecordPaths()) {
    if (const pid_t epid = runfiles::LiveEngine(record); epid > 0 && !platform::WaitProcessEnd(epid, 5s)) {
      if (r.pid <= 0) r.pid = epid;
      auto ended = platform::StopPID(epid, 5s, [&] { return runfiles::LiveEngine(record) == epid; });
      if (ended && !*ended && !r.err) r.err = Errorf("engine (PID {}) did not end", epid);
    }
    runfiles::ReleaseRecord(record);
  }
}

stopResult stopSDServer() {
  stopResult r;
  if (!stopServerProcess(r)) return r;
  stopRecordedEngines(r);
  removeEnginePID();  // only when no engine holds it
  runfiles::RemoveEngineURL();
  return r;
}

int cmdStop() {
  auto r = stopSDServer();
  if (r.err) Fatalf("stopping server: {}", r.err->message());
  if (r.pid == 0) {
    out("no server running (no PID file)\n");
  } else if (r.pid < 0) {
    out("server not running (stale PID file removed)\n");
  } else {
    out(fmt::format("server stopped (PID {})\n", r.pid));
  }
  return 0;
}

// A GET on this machine that ends within 3 s; null when it failed or did not answer 200.
std::optional<std::string> localGet(const std::string& url) {
  httpclient::Request req;
  req.url = url;
  req.connectTimeout = 3s;
  req.timeout = 3s;
  auto res = httpclient::Do(req);
  if (!res || res->Status() != 200) return std::nullopt;
  return std::move(res->body);
}

// One engine of the status document as the status command shows it.
std::string engineLine(const enginewire::EngineEntry& e) {
  std::string line = fmt::format("  {}{}: {}", e.Model, e.Default ? " (Standard)" : "", e.State);
  if (e.Port > 0 && e.State != "unloaded") line += fmt::format(", Port {}", e.Port);
  line += fmt::format(", aktiv {}, keep_alive {}", e.Active, e.KeepAlive);
  if (e.UnloadIn >= 0) line += fmt::format(", entlaedt in {} s", e.UnloadIn);
  if (!e.LastError.empty()) line += ", Fehler: " + e.LastError;
  return line;
}

// The server's engines as its gateway reports them, one line each; "" when it does not answer.
std::string engineLines(const std::string& gatewayPort) {
  auto body = localGet(fmt::format("http://127.0.0.1:{}/kelvra/status", std::atoi(gatewayPort.c_str())));
  if (!body) return "";
  auto doc = json::ParseValue(*body);
  if (!doc || !doc->is_object() || !doc->contains("engines") || !(*doc)["engines"].is_array()) return "";
  std::string text = "engines:\n";
  for (const auto& e : (*doc)["engines"]) {
    enginewire::EngineEntry entry;
    entry.UnloadIn = 0;  // an entry without the key is not counting down, as its other keys read 0
    if (!e.is_object() || !json::DecodeValue(e, entry)) continue;
    text += engineLine(entry) + "\n";
  }
  return text;
}

int cmdStatus(const std::vector<std::string>& args) {
  platform::FlagSet fs("status");
  std::string* port = fs.String("p", std::to_string(config::DefaultProxyPort), "OpenAI Proxy Port of the server");
  fs.ParseOrExit(args);
  const pid_t pid = readPID();
  if (pid <= 0) {
    const bool stale = stalePIDFile();
    if (stale) removePID();
    out(stale ? "status: stopped (stale PID file removed)\n" : "status: stopped\n");
    // An engine whose server was killed still holds its PID file's lock.
    if (const pid_t orphan = readEnginePID(); orphan > 0) {
      out(fmt::format("engine: verwaist (PID {}) -- laeuft ohne Server; der naechste Start oder stop beendet sie\n",
                      orphan));
    }
    return 0;
  }
  const std::string url = runfiles::ReadEngineURL();
  if (url.empty()) {
    out(fmt::format("status: running (PID {}) \u2014 Modell entladen, laedt beim naechsten Auftrag\n", pid));
    out(engineLines(*port));
    return 0;
  }
  const bool ok = localGet(url + std::string(enginewire::SamplersPath)).has_value();
  if (ok) {
    out(fmt::format("status: running (PID {})\nserver: {}\n", pid, url));
  } else {
    out(fmt::format("status: running (PID {}) \u2014 Engine laedt noch oder antwortet nicht\n", pid));
  }
  out(engineLines(*port));
  return 0;
}

// Shared between start-up and the signal task.
std::atomic<httplib::Server*> gServer{nullptr};
std::atomic<engineRegistry*> gEngines{nullptr};
std::atomic<bool> gArmed{false};         // the signal task shuts down in order from here on
std::atomic<bool> gShuttingDown{false};  // a signal arrived; start-up must not race it to an exit
std::atomic<bool> gServed{false};        // serving has ended

// Waits for SIGINT/SIGTERM. Before the server is armed a signal ends the program as it would
// without a handler; afterwards it runs the shutdown in order.
void signalTask(std::stop_token stop, platform::SignalWaiter& waiter) {
  const int sig = waiter.Wait(stop);
  if (sig == 0) return;
  if (!gArmed) platform::DieBySignal(sig);
  gShuttingDown = true;
  out(fmt::format("\n{} empfangen -- sd-server wird beendet\n", platform::SignalName(sig)));
  // The engines are ended and reaped before the server may exit.
  if (engineRegistry* e = gEngines.load()) e->StopAndWait(5s);
  for (const auto& record : engineRecordPaths()) runfiles::ReleaseRecord(record);
  removePID();
  runfiles::RemoveEngineURL();

  httplib::Server* svr = gServer.load();
  if (!svr) exitNow(0);  // still in the first engine load: nothing to serve yet
  svr->stop();
  // Graceful shutdown gets 5 seconds; a connection that holds on longer does not keep us.
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    if (gServed) return;
    std::this_thread::sleep_for(20ms);
  }
  exitNow(0);
}

void metalWarm(const std::string& url) {
  out("warming up Metal shader pipelines...");
  auto t0 = std::chrono::steady_clock::now();
  auto st = warmup(url);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (st) {
    out(fmt::format(" done ({:.1f}s)\n", secs));
  } else {
    errOut(fmt::format("\nwarmup failed (non-fatal): {}\n", st.error().message()));
  }
}

// The flags of start and restart.
struct startFlags {
  std::string modelID, profile, port, bind, modelsDir, keepAlive, maxLoaded;
  bool allowLanWithoutKey = false;
};

startFlags parseStartFlags(const std::vector<std::string>& args, const std::string& envKeepAlive) {
  platform::FlagSet fs("start");
  std::string* modelID = fs.String("m", "", "Model ID (required)");
  std::string* profile = fs.String(
      "profile", "",
      "Hardware profile ID (overrides settings.json); \"auto\" = erkennen wie die GUI (fuer den Betrieb als Dienst)");
  std::string* port = fs.String("p", std::to_string(config::DefaultProxyPort), "OpenAI Proxy Port");
  std::string* bind = fs.String(
      "bind", "",
      "Bind address: leer/'localhost'/'127.0.0.1' = nur lokal (Standard), '0.0.0.0'/'all' = alle Interfaces (LAN, "
      "braucht KELVRA_API_KEY)");
  std::string* modelsDir = fs.String("models-dir", "", "Override models directory (default: settings.json models_dir)");
  std::string* keepAlive = fs.String(
      "keep-alive", envKeepAlive,
      "Modell nach dieser Zeit ohne Auftrag entladen (z. B. 5m, 300, 0 = sofort, -1 = nie; Standard 5m, auch per "
      "KELVRA_KEEP_ALIVE)");
  std::string* maxLoaded = fs.String(
      "max-loaded", "",
      "Modelle, deren Engines zugleich geladen bleiben (Standard 1 oder max_loaded_models aus settings.json)");
  bool* allowLan = fs.Bool("allow-lan-without-key", false,
                           "Auch ohne KELVRA_API_KEY aus dem Netzwerk erreichbar sein (jeder im Netz kann es nutzen)");
  fs.ParseOrExit(args);
  return {*modelID, *profile, *port, *bind, *modelsDir, *keepAlive, *maxLoaded, *allowLan};
}

// The served model, with its files present, and the configuration it runs under.
struct preparedModel {
  config::Model model;
  config::Settings settings;
  config::Profile profile;
};

// Loads the configuration, picks the profile, and makes sure the model's files are there
// (downloading what is missing). Every failure ends the program.
preparedModel prepareModel(const startFlags& f) {
  modelmanager::StartOptions opts{f.profile, {}, f.modelsDir};
  opts.onAutoProfile = [](const std::string& chosen, const modelmanager::Manager& m) {
    if (!chosen.empty()) {
      out(fmt::format("Profil automatisch gewaehlt: {}\n", chosen));
    } else {
      out(fmt::format("Profil-Erkennung ohne Ergebnis -- bleibe bei {}\n", m.profile().ID));
    }
  };
  auto mgrR = modelmanager::Start(opts);
  if (!mgrR) Fatalf("{}", mgrR.error().message());
  auto mgr = &*mgrR;
  auto modelR = mgr->Find(f.modelID);
  if (!modelR) Fatalf("{}", modelR.error().message());
  preparedModel pm{*modelR, {}, {}};
  if (auto st = mgr->Download(f.modelID); !st) Fatalf("download: {}", st.error().message());
  pm.settings = mgr->settings();
  pm.profile = mgr->profile();
  return pm;
}

// The engine settings for this start, measured anew each time (free memory changes between
// loads), announced in one line in both languages; the server view shows the panel's half.
std::vector<std::string> chooseEngineSettings(const config::Model& model, const config::Settings& settings,
                                              const config::Profile& profile) {
  auto chosen = runner::StartEngineSettings(profile, model, settings.ModelsDir, {}, 1024);
  for (const auto& why : chosen.logs) errOut(why + "\n");
  out(fmt::format("Engine-Einstellungen: {} | engine settings: {}\n", chosen.lineDE, chosen.lineEN));
  return chosen.args;
}

// Engines that a killed server left behind (their locked PID records prove them) are ended.
void reapOrphanEngines() {
  for (const auto& record : engineRecordPaths()) {
    if (const pid_t orphan = runfiles::LiveEngine(record); orphan > 0) {
      out(fmt::format("Verwaiste Engine aus einem frueheren Lauf (PID {}) wird beendet\n", orphan));
      (void)platform::StopPID(orphan, 5s, [&] { return runfiles::LiveEngine(record) == orphan; });
    }
    runfiles::ReleaseRecord(record, 1s);
  }
}

// How many engines stay loaded at once: the flag, else the setting, else 1. Anything but a
// whole number of at least 1 ends the start.
int maxLoadedModels(const startFlags& f, const config::Settings& settings) {
  if (!f.maxLoaded.empty()) {
    int64_t n = 0;
    const std::string t = platform::TrimSpace(f.maxLoaded);
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc{} || p != t.data() + t.size() || n < 1 || n > 64) {
      Fatalf("-max-loaded {}: erwartet eine ganze Zahl ab 1", platform::Quote(f.maxLoaded));
    }
    return static_cast<int>(n);
  }
  if (!settings.MaxLoadedModels) return 1;
  if (*settings.MaxLoadedModels < 1 || *settings.MaxLoadedModels > 64) {
    Fatalf("max_loaded_models {} in settings.json: erwartet eine ganze Zahl ab 1", *settings.MaxLoadedModels);
  }
  return static_cast<int>(*settings.MaxLoadedModels);
}

// Whether every file the engine gets for the model is there.
bool modelPresent(const config::Settings& settings, const config::Model& m) {
  for (const std::string* file : {&m.FileName, &m.VAEFile, &m.LLMFile, &m.ClipLFile, &m.T5XXLFile, &m.LLMVisionFile,
                                  &m.TokenizerFile}) {
    if (!file->empty() && !platform::Exists(config::FindModelFile(settings.ModelsDir, *file))) return false;
  }
  return !m.FileName.empty();
}

// The catalogue file, read again when it changed (the panel and kelvra-models write it while
// the server runs); the last good reading stays when a new one fails.
class catalogueReader {
 public:
  catalogueReader(std::string path, std::string defaultID, config::Model defaultModel)
      : path_(std::move(path)), defaultID_(std::move(defaultID)) {
    last_.push_back(routedModel{std::move(defaultModel), catalogueHasQualitySteps(path_, defaultID_), true});
  }
  std::vector<routedModel> operator()() {
    std::lock_guard lk(mu_);
    std::error_code ec;
    const auto stamp = std::filesystem::last_write_time(path_, ec);
    const auto size = std::filesystem::file_size(path_, ec);
    if (ec || (read_ && stamp == stamp_ && size == size_)) return last_;
    auto cfg = config::LoadModels(path_);
    if (!cfg) return last_;
    read_ = true;
    stamp_ = stamp;
    size_ = size;
    std::vector<routedModel> list;
    for (const auto& m : cfg->Models) {
      routedModel r{m, catalogueHasQualitySteps(path_, m.ID), m.ID == defaultID_};
      if (r.isDefault) {
        list.insert(list.begin(), std::move(r));
      } else {
        list.push_back(std::move(r));
      }
    }
    last_ = std::move(list);
    return last_;
  }

 private:
  std::mutex mu_;
  const std::string path_, defaultID_;
  bool read_ = false;
  std::filesystem::file_time_type stamp_{};
  uintmax_t size_ = 0;
  std::vector<routedModel> last_;
};

// The registry of engines, one supervisor per model with its hooks; orphan engines of an
// earlier run are ended first.
std::unique_ptr<engineRegistry> newRegistry(const startFlags& f, const preparedModel& pm,
                                            std::shared_ptr<metrics> stats) {
  std::string bin = config::EngineBinary(pm.settings.SDBinaryPath, pm.profile.Backend, "sd-server");
  const std::string workDir = config::EngineWorkDir(bin, pm.profile.Backend);
  if (!workDir.empty()) {
    bin = config::AbsPath(bin);
    if (!platform::Exists(bin)) Fatalf("Profil {} braucht die Vulkan-Engine, sie fehlt: {}", pm.profile.ID, bin);
  }
  const int wantedPort = config::ServerPortOf(pm.settings.ServerURL);
  auto logPath = userLogPath();
  if (!logPath) Fatalf("resolving log path: {}", logPath.error().message());
  auto keepR = parseKeepAlive(f.keepAlive);
  if (!keepR) Fatalf("{}", keepR.error().message());
  const Duration keepAlive = keepR->d;
  const bool keepSet = keepR->set;
  reapOrphanEngines();

  registryOptions ro;
  ro.defaultID = f.modelID;
  ro.maxLoaded = maxLoadedModels(f, pm.settings);
  ro.maxSizeGB = pm.profile.MaxModelSizeGB;
  ro.catalogue = [cat = std::make_shared<catalogueReader>("config/models.json", f.modelID, pm.model)] {
    return (*cat)();
  };
  ro.present = [settings = pm.settings](const config::Model& m) { return modelPresent(settings, m); };
  ro.makeEngine = [=, logDir = platform::DirName(*logPath), logPath = *logPath](
                      const config::Model& model, bool isDefault, std::function<void()> exited) {
    engineOptions eo;
    eo.exited = std::move(exited);
    // The default model's engine keeps the files of a one-model server; the others their own.
    eo.publishURL = isDefault;
    eo.pidPath = isDefault ? "" : enginePIDPathFor(model.ID);
    const std::string log = isDefault ? logPath
                                      : platform::JoinPath(logDir, fmt::format("sd-server-{}.log",
                                                                               runfiles::FileSafeID(model.ID)));
    auto eng = newEngine(bin, workDir, log, isDefault ? wantedPort : 0,
                         keepSet ? keepAlive : Duration(std::chrono::minutes(5)),
                         [model, settings = pm.settings, profile = pm.profile](int port) {
                           auto chosen = chooseEngineSettings(model, settings, profile);
                           return buildServerStartArgs(model, settings, profile, std::to_string(port), chosen);
                         },
                         std::move(eo));
    eng->setStartEnded([stats, id = model.ID](bool loaded, Duration took) { stats->engineStarted(id, loaded, took); });
    if (pm.profile.Backend == "metal") eng->setWarm(metalWarm);
    if (!isDefault) out(fmt::format("Engine fuer {} eingerichtet (log: {})\n", model.ID, log));
    return eng;
  };
  if (ro.maxLoaded > 1) out(fmt::format("Modelle zugleich geladen: hoechstens {} (max_loaded_models)\n", ro.maxLoaded));
  return std::make_unique<engineRegistry>(std::move(ro));
}

// The listen host of the flags: loopback unless -bind asks for more; "" for all interfaces.
std::string listenHost(const startFlags& f) {
  if (f.bind.empty()) return "127.0.0.1";
  if (f.bind == "0.0.0.0" || f.bind == "all") return "";
  return f.bind;
}

// Serving other machines without an access key needs the user's explicit word.
void refuseLANWithoutKey(const startFlags& f) {
  (void)config::LoadDotEnv(".env");  // the key may come from there; its errors are reported later
  const char* key = std::getenv("KELVRA_API_KEY");
  if ((key && *key) || f.allowLanWithoutKey) return;
  const std::string host = listenHost(f);
  if (!host.empty()) {
    auto ip = listenIP(unbracketHost(host));
    if (!ip || httpconn::IsLoopbackIP(*ip)) return;  // a name that does not resolve fails at bind
  }
  Fatalf("-bind {} would serve the network without an access key: set KELVRA_API_KEY (clients then send "
         "\"Authorization: Bearer <key>\"), or add -allow-lan-without-key to serve it without one",
         host.empty() ? f.bind : host);
}

// Parks a start-up path that a signal overtook: the signal task ends the program.
void awaitShutdownIfStopping() {
  if (!gShuttingDown) return;
  for (;;) std::this_thread::sleep_for(1h);
}

// The first load: the start fails (exit 1) if the engine cannot be made ready, or if it got
// the port the gateway wants.
int startEngine(engineRegistry& engines, const startFlags& f) {
  engine& eng = engines.Default();
  gEngines = &engines;
  gArmed = true;
  if (auto st = writePID(getpid()); !st) Fatalf("writing PID file: {}", st.error().message());
  out(fmt::format("log: {}\n", eng.LogPath()));
  auto acq = eng.Acquire(std::stop_token{});
  if (!acq) {
    awaitShutdownIfStopping();
    removePID();
    errOut(fmt::format("server did not become ready: {}\n", acq.error().message()));
    return 1;
  }
  // Released at once, so the idle timer starts now.
  eng.Release(Duration(0), false);
  out(fmt::format("sd-server started  model: {}\nserver ready\n", f.modelID));
  out(fmt::format("Modell wird nach {} ohne Auftrag entladen (keep_alive; -1 = nie)\n", formatKeep(eng.KeepAlive())));
  if (std::to_string(eng.Port()) == f.port) {
    errOut(fmt::format(
        "port-conflict: OpenAI-proxy port ({}) is the same as sd-server port ({}).\n"
        "  In the GUI Server-Tab use port 18081 (proxy default), not 18080 (sd-server internal).\n",
        f.port, eng.Port()));
    eng.Stop();
    removePID();
    return 1;
  }
  return 0;
}

// The LoRA folder the engine was started with, and the catalogue's LoRA entries.
void setLoras(GatewayOptions& o, const config::Settings& settings) {
  o.loraDir = config::AbsPath(config::LoraDir(settings));
  if (auto cfg = config::LoadModels("config/models.json"))
    for (const auto& m : cfg->Models)
      if (m.IsLora()) o.loras.push_back(m);
}

// The gateway's options: output folder, request log, access key and the model's defaults.
GatewayOptions gatewayOptions(engineRegistry& engines, const startFlags& f, const preparedModel& pm,
                              std::shared_ptr<metrics> stats) {
  GatewayOptions o;
  WithSupervisor(o, &engines.Default());
  o.router = std::shared_ptr<modelRouter>(&engines, [](modelRouter*) {});  // lives as long as the server
  o.modelID = f.modelID;
  o.model = pm.model;
  const char* apiKey = std::getenv("KELVRA_API_KEY");
  o.apiKey = apiKey ? apiKey : "";
  o.allowedHosts = pm.settings.AllowedHosts;
  o.allowedOrigins = pm.settings.AllowedOrigins;
  const auto cache = cacheFolder();
  if (platform::IsAbsPath(pm.settings.OutputDir)) {
    o.outputDir = pm.settings.OutputDir;
  } else if (cache) {
    o.outputDir = platform::JoinPath(*cache, "output");
  } else {
    o.outputDir = pm.settings.OutputDir;
  }
  if (cache) o.requestLogPath = platform::JoinPath(platform::JoinPath(*cache, "logs"), config::RequestLogName);
  o.qualityStepsSet = catalogueHasQualitySteps("config/models.json", f.modelID);
  setLoras(o, pm.settings);
  o.cliBinary = config::AbsPath(config::EngineBinary(pm.settings.SDBinaryPath, pm.profile.Backend, "sd-cli"));
  o.modelsDir = pm.settings.ModelsDir;
  o.stats = std::move(stats);
  return o;
}

// A server that cannot serve must not leave its engine running (it lives in its own session).
[[noreturn]] void failServing(engineRegistry& eng, const std::string& why) {
  eng.StopAll();
  runfiles::RemoveEngineURL();
  for (const auto& record : engineRecordPaths()) runfiles::ReleaseRecord(record);
  Fatalf("proxy server failed: {}", why);
}

// Binds the listen address: all interfaces as one IPv6 socket that takes IPv4 too (IPv4
// alone where the system has no IPv6), or the one host given.
void bindGateway(httplib::Server& svr, engineRegistry& eng, const std::string& host, const std::string& portText) {
  auto port = listenPort(portText);
  if (!port) failServing(eng, "listen tcp: " + port.error().message());
  const bool allInterfaces = host.empty();
  std::string bindIP = allInterfaces ? "::" : "";
  if (!allInterfaces) {
    auto ip = listenIP(unbracketHost(host));
    if (!ip) failServing(eng, "listen tcp: " + ip.error().message());
    bindIP = *ip;
  }

  // Address reuse for a quick restart, but no port sharing: a second server on the same
  // port must fail to bind rather than split the traffic.
  svr.set_socket_options([allInterfaces](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (allInterfaces) {
      int no = 0;
      (void)::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);  // fails harmlessly on IPv4
    }
  });
  gServer = &svr;
  awaitShutdownIfStopping();
  bool bound = svr.bind_to_port(bindIP, *port);
  int e = errno;
  if (!bound && allInterfaces && e != EADDRINUSE && e != EACCES) {
    bindIP = "0.0.0.0";
    bound = svr.bind_to_port(bindIP, *port);
    e = errno;
  }
  if (bound) return;
  awaitShutdownIfStopping();
  // Named as the address that was bound: ":18081" for all interfaces, else IP and port.
  const std::string shown = allInterfaces                         ? fmt::format(":{}", *port)
                            : bindIP.find(':') != std::string::npos ? fmt::format("[{}]:{}", bindIP, *port)
                                                                    : fmt::format("{}:{}", bindIP, *port);
  failServing(eng, fmt::format("listen tcp {}: bind: {}", shown, e ? ErrnoText(e) : "failed"));
}

// Serves until a signal ends it; the idle watcher runs alongside.
int serve(engineRegistry& eng, const startFlags& f, const preparedModel& pm, std::shared_ptr<metrics> stats) {
  const std::string host = listenHost(f);
  std::string shownHost = host.empty() ? std::string("0.0.0.0") : host;
  // An IPv6 literal needs its brackets in a URL.
  if (shownHost.find(':') != std::string::npos && shownHost.front() != '[') shownHost = "[" + shownHost + "]";
  out(fmt::format("OpenAI Proxy: http://{}:{}/v1/images/generations\n", shownHost, f.port));
  auto opts = gatewayOptions(eng, f, pm, std::move(stats));
  if (!opts.apiKey.empty()) {
    out("Zugriffsschluessel aktiv: Anfragen von anderen Rechnern brauchen \"Authorization: Bearer "
        "<schluessel>\"\n");
  }
  auto svr = NewGatewayServer(std::move(opts));
  std::stop_source idle;
  eng.Watch(idle.get_token());
  out("kelvra-server management layer active (Ctrl+C to stop everything)\n");
  bindGateway(*svr, eng, host, f.port);
  const bool ok = svr->listen_after_bind();
  gServed = true;
  if (!gShuttingDown) failServing(eng, ok ? "server closed" : "accept failed");
  idle.request_stop();
  return 0;
}

int cmdStart(const std::vector<std::string>& args, const std::string& envKeepAlive) {
  // Block SIGINT/SIGTERM before any thread exists so that every thread inherits the mask and
  // only the signal task receives them. Children get a clean mask from Spawn.
  platform::SignalWaiter waiter;
  std::jthread sigThread([&waiter](std::stop_token st) { signalTask(st, waiter); });

  const startFlags f = parseStartFlags(args, envKeepAlive);
  if (f.modelID.empty()) {
    errOut("error: -m <model-id> required\n");
    return 1;
  }
  if (pid_t pid = readPID(); pid > 0) {
    errOut(fmt::format("server already running (PID {}). Use 'kelvra-server restart -m {}' to reload.\n", pid,
                       f.modelID));
    return 1;
  }
  refuseLANWithoutKey(f);
  // Leftovers of an earlier run.
  removePID();
  runfiles::RemoveEngineURL();

  const preparedModel pm = prepareModel(f);
  auto stats = std::make_shared<metrics>();
  auto eng = newRegistry(f, pm, stats);
  // The signal task must never see the supervisor after it is gone.
  struct forget {
    ~forget() {
      gArmed = false;
      gEngines = nullptr;
      gServer = nullptr;
    }
  } forgetOnReturn;
  if (int code = startEngine(*eng, f); code != 0) return code;
  const int code = serve(*eng, f, pm, stats);
  sigThread.join();
  return code;
}

}  // namespace
}  // namespace kelvra::server

int main(int argc, char** argv) {
  using namespace kelvra::server;
  // A client that hangs up mid-answer must not end the server; children get SIGPIPE back.
  std::signal(SIGPIPE, SIG_IGN);
  // A body or image held by one connection is given back once it is done with.
  kelvra::platform::ReturnLargeAllocations();
  // Read before .env is loaded: only the real environment sets the default keep-alive.
  const char* ka = std::getenv("KELVRA_KEEP_ALIVE");
  const std::string envKeepAlive = ka ? ka : "";

  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    usage();
    return 1;
  }
  const std::string cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "start") return cmdStart(rest, envKeepAlive);
  if (cmd == "stop") return cmdStop();
  if (cmd == "status") return cmdStatus(rest);
  if (cmd == "restart") {
    cmdStop();
    return cmdStart(rest, envKeepAlive);
  }
  if (cmd == "version" || cmd == "-version" || cmd == "--version") {
    std::printf("kelvra-server v%s\n", kelvra::version::Version);
    return 0;
  }
  usage();
  return 1;
}
