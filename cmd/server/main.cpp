// kelvra-server: keeps one engine process for one catalogue model and serves the OpenAI
// image API in front of it.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
#include "cmd/server/sys_unix.h"
#include "internal/config/config.h"
#include "internal/modelmanager/modelmanager.h"
#include "internal/platform/files.h"
#include "internal/platform/flags.h"
#include "internal/platform/log.h"
#include "internal/platform/process.h"
#include "internal/platform/text.h"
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

// SIGTERM, then SIGKILL once limit has passed; true when the process has ended.
bool endProcess(pid_t pid, std::chrono::milliseconds limit) {
  if (waitProcessEnd(pid, limit)) return true;
  (void)platform::SignalPid(pid, SIGKILL);
  return waitProcessEnd(pid, 2s);
}

stopResult stopSDServer() {
  stopResult r;
  const pid_t pid = readPID();
  if (pid > 0) {
    if (checkProcess(pid)) {
      if (auto st = terminateProcess(pid); !st) {
        config::RemoveEngineURL();
        r.pid = pid;
        r.err = st.error();
        return r;
      }
      r.pid = pid;
      // Success means the server is gone, not only told to go.
      if (!endProcess(pid, serverStopLimit)) r.err = Errorf("server (PID {}) did not end", pid);
    } else {
      r.pid = -1;
    }
  }
  removePID();

  if (const pid_t epid = readEnginePID(); epid > 0) {
    // The stopping server ends its engine itself; give it the time to.
    (void)waitProcessEnd(epid, 5s);
    if (!processEnded(epid) && isEngineProcess(epid)) {
      (void)terminateProcess(epid);
      if (r.pid <= 0) r.pid = epid;
      if (!endProcess(epid, 5s) && !r.err) r.err = Errorf("engine (PID {}) did not end", epid);
    }
    removeEnginePID();
  }
  config::RemoveEngineURL();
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

int cmdStatus() {
  const pid_t pid = readPID();
  if (pid <= 0) {
    out("status: stopped\n");
    return 0;
  }
  if (!checkProcess(pid)) {
    removePID();
    out("status: stopped (stale PID file removed)\n");
    return 0;
  }
  const std::string url = config::ReadEngineURL();
  if (url.empty()) {
    out(fmt::format("status: running (PID {}) \u2014 Modell entladen, laedt beim naechsten Auftrag\n", pid));
    return 0;
  }
  bool ok = false;
  {
    httplib::Client cli(url);
    cli.set_connection_timeout(3s);
    cli.set_read_timeout(3s);
    cli.set_write_timeout(3s);
    if (cli.is_valid()) {
      auto res = cli.Get("/sdapi/v1/samplers");
      ok = res && res->status == 200;
    }
  }
  if (ok) {
    out(fmt::format("status: running (PID {})\nserver: {}\n", pid, url));
  } else {
    out(fmt::format("status: running (PID {}) \u2014 Engine laedt noch oder antwortet nicht\n", pid));
  }
  return 0;
}

// Shared between start-up and the signal task.
std::atomic<httplib::Server*> gServer{nullptr};
std::atomic<engine*> gEngine{nullptr};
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
  // The engine is ended and reaped before the server may exit.
  if (engine* e = gEngine.load()) e->StopAndWait(5s);
  removeEnginePID();
  removePID();
  config::RemoveEngineURL();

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
  std::string modelID, profile, port, bind, modelsDir, keepAlive;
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
      "Bind address: leer/'0.0.0.0'/'all' = alle Interfaces (LAN), 'localhost'/'127.0.0.1' = nur lokal");
  std::string* modelsDir = fs.String("models-dir", "", "Override models directory (default: settings.json models_dir)");
  std::string* keepAlive = fs.String(
      "keep-alive", envKeepAlive,
      "Modell nach dieser Zeit ohne Auftrag entladen (z. B. 5m, 300, 0 = sofort, -1 = nie; Standard 5m, auch per "
      "KELVRA_KEEP_ALIVE)");
  fs.ParseOrExit(args);
  return {*modelID, *profile, *port, *bind, *modelsDir, *keepAlive};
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
  if (auto st = config::LoadDotEnv(".env"); !st) Fatalf("loading .env: {}", st.error().message());
  auto mgrR = modelmanager::Manager::New("config/models.json", "config/settings.json", "config/profiles.json");
  if (!mgrR) Fatalf("config: {}", mgrR.error().message());
  auto mgr = &*mgrR;
  mgr->SetReporter(progress::ForOutput(stderr));
  if (f.profile == "auto") {
    std::string id = mgr->SetProfileAuto(platform::DirName(mgr->settings().SDBinaryPath));
    if (!id.empty()) {
      out(fmt::format("Profil automatisch gewaehlt: {}\n", id));
    } else {
      out(fmt::format("Profil-Erkennung ohne Ergebnis -- bleibe bei {}\n", mgr->profile().ID));
    }
  } else if (!f.profile.empty()) {
    if (auto st = mgr->SetProfile(f.profile); !st) Fatalf("profile: {}", st.error().message());
  }
  if (!f.modelsDir.empty()) mgr->settings().ModelsDir = f.modelsDir;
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

// The supervisor for the model, with its hooks; an orphan engine of an earlier run is ended.
std::unique_ptr<engine> newSupervisor(const startFlags& f, const preparedModel& pm, metrics& stats) {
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
  const Duration keepAlive = keepR->set ? keepR->d : Duration(std::chrono::minutes(5));

  auto eng = newEngine(bin, workDir, *logPath, wantedPort, keepAlive,
                       [model = pm.model, settings = pm.settings, profile = pm.profile](int port) {
                         auto chosen = chooseEngineSettings(model, settings, profile);
                         return buildServerStartArgs(model, settings, profile, std::to_string(port), chosen);
                       });
  eng->setStarted([](pid_t pid) { writeEnginePID(pid); });
  eng->setStartEnded([&stats](bool loaded, Duration took) { stats.engineStarted(loaded, took); });
  if (pid_t orphan = readEnginePID(); orphan > 0 && checkProcess(orphan) && isEngineProcess(orphan)) {
    out(fmt::format("Verwaiste Engine aus einem frueheren Lauf (PID {}) wird beendet\n", orphan));
    (void)terminateProcess(orphan);
    std::this_thread::sleep_for(1s);
  }
  removeEnginePID();
  return eng;
}

// Parks a start-up path that a signal overtook: the signal task ends the program.
void awaitShutdownIfStopping() {
  if (!gShuttingDown) return;
  for (;;) std::this_thread::sleep_for(1h);
}

// The first load: the start fails (exit 1) if the engine cannot be made ready, or if it got
// the port the gateway wants.
int startEngine(engine& eng, const startFlags& f, const config::Profile& profile) {
  gEngine = &eng;
  gArmed = true;
  if (profile.Backend == "metal") eng.setWarm(metalWarm);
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

// The gateway's options: output folder, request log, access key and the model's defaults.
GatewayOptions gatewayOptions(engine& eng, const startFlags& f, const preparedModel& pm,
                              std::shared_ptr<metrics> stats) {
  GatewayOptions o;
  WithSupervisor(o, &eng);
  o.modelID = f.modelID;
  o.model = pm.model;
  const char* apiKey = std::getenv("KELVRA_API_KEY");
  o.apiKey = apiKey ? apiKey : "";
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
  o.stats = std::move(stats);
  return o;
}

// A server that cannot serve must not leave its engine running (it lives in its own session).
[[noreturn]] void failServing(engine& eng, const std::string& why) {
  eng.Stop();
  config::RemoveEngineURL();
  removeEnginePID();
  Fatalf("proxy server failed: {}", why);
}

// Binds the listen address: all interfaces as one IPv6 socket that takes IPv4 too (IPv4
// alone where the system has no IPv6), or the one host given.
void bindGateway(httplib::Server& svr, engine& eng, const std::string& host, const std::string& portText) {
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
int serve(engine& eng, const startFlags& f, const preparedModel& pm, std::shared_ptr<metrics> stats) {
  std::string host = f.bind;  // the host part of the listen address; empty: all interfaces
  std::string shownHost = host;
  if (host.empty() || host == "0.0.0.0" || host == "all") {
    host.clear();
    shownHost = "0.0.0.0";
  }
  // An IPv6 literal needs its brackets in a URL.
  if (shownHost.find(':') != std::string::npos && shownHost.front() != '[') shownHost = "[" + shownHost + "]";
  out(fmt::format("OpenAI Proxy: http://{}:{}/v1/images/generations\n", shownHost, f.port));
  auto opts = gatewayOptions(eng, f, pm, std::move(stats));
  if (!opts.apiKey.empty()) {
    out("Zugriffsschluessel aktiv: Anfragen von anderen Rechnern brauchen \"Authorization: Bearer "
        "<schluessel>\"\n");
  }
  auto svr = NewGatewayServer(std::move(opts));
  std::jthread idle([e = &eng](std::stop_token st) { e->watchIdle(st, 5s); });
  out("kelvra-server management layer active (Ctrl+C to stop everything)\n");
  bindGateway(*svr, eng, host, f.port);
  const bool ok = svr->listen_after_bind();
  gServed = true;
  if (!gShuttingDown) failServing(eng, ok ? "server closed" : "accept failed");
  idle.request_stop();
  idle.join();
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
  if (pid_t pid = readPID(); pid > 0 && checkProcess(pid)) {
    errOut(fmt::format("server already running (PID {}). Use 'kelvra-server restart -m {}' to reload.\n", pid,
                       f.modelID));
    return 1;
  }
  // Leftovers of an earlier run.
  removePID();
  config::RemoveEngineURL();

  const preparedModel pm = prepareModel(f);
  auto stats = std::make_shared<metrics>();
  auto eng = newSupervisor(f, pm, *stats);
  // The signal task must never see the supervisor after it is gone.
  struct forget {
    ~forget() {
      gArmed = false;
      gEngine = nullptr;
      gServer = nullptr;
    }
  } forgetOnReturn;
  if (int code = startEngine(*eng, f, pm.profile); code != 0) return code;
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
  if (cmd == "status") return cmdStatus();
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
