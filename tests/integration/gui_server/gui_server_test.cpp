// The panel's server control with the real kelvra-server and the demo engine: in process
// through the App's operations, and through `kelvra-gui --serve` for the automatic start.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <algorithm>
#include <set>

#include "cmd/kelvra-gui/app.h"
#include "cmd/kelvra-gui/server_ctl.h"
#include "internal/platform/files/files.h"
#include "internal/platform/process/process.h"
#include "internal/platform/process/processes.h"
#include "tests/support/panel_bridge.h"
#include "tests/support/testing.h"

namespace kelvra::gui {
namespace {

namespace ts = kelvra::testsupport;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The same id is used in the catalogue entry, in the start requests, for the `-m` flag of the
// foreign server and in the expected `modelId`, so these change together.
const char* kModel = "demo-ckpt";

// The catalogue, profiles and settings of a temporary installation with the demo engine.
void prepare(const ts::TempInstall& in, int port) {
  // The file name has to match `file_name` in the catalogue below. `Panel` deletes this file again
  // to get an installation without a downloaded model.
  ts::writeFile(in.inst / "models" / "ckpt.safetensors", "KELVRA-TEST-CHECKPOINT fixture weights");
  // `generate()` sends no step count, and the progress check expects a total of 8, which matches
  // `--steps 8` here.
  in.writeModels({{"models",
                   {{{"id", kModel},
                     {"name", "Demo checkpoint"},
                     {"file_name", "ckpt.safetensors"},
                     {"hf_url", "http://127.0.0.1:9/ckpt"},
                     {"enabled", true},
                     {"default_args", {"--steps", "8"}}}}}});
  in.writeProfiles({"--eager-load"});
  in.writeSettings("");
  ts::writeFile(in.inst / "settings.json", json{{"server_port", port}}.dump());
  // The reset kills this installation's programs by their path, links resolved: links to the
  // build's programs would let it reach the servers of tests running beside this one.
  for (const auto& e : fs::directory_iterator(in.inst / "engine")) {
    // Regular files stay as they are. This also covers a fresh copy, should the iteration come
    // across it.
    if (!e.is_symlink()) continue;
    // The target is read while the link still exists, and the link goes before the copy, because
    // `copy_file` without options fails on an existing destination. A relative target would be
    // resolved against the working directory, not the engine directory.
    fs::path target = fs::read_symlink(e.path());
    fs::remove(e.path());
    fs::copy_file(target, e.path());
  }
}

// Events of one subscription, collected in the background.
struct Recorder {
  std::shared_ptr<Subscription> sub;
  std::mutex mu;
  std::vector<Event> events;
  std::jthread th;
  // The subscription is taken before the thread starts, so a test that creates the recorder ahead
  // of `StartServer` also gets the first lines of the start.
  explicit Recorder(App& app) : sub(app.Events().Subscribe()) {
    th = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The short wait lets the loop look at the stop request regularly even when no event
        // comes. The lock is taken after the wait, so readers are not held up by an idle stream.
        if (auto ev = sub->Next(50ms)) {
          std::lock_guard l(mu);
          events.push_back(*ev);
        }
      }
    });
  }
  // The thread uses `sub` until it ends, so it is joined before the subscription is closed.
  ~Recorder() {
    th.request_stop();
    th.join();
    sub->Close();
  }
  // Returns a copy made under the lock, so callers can walk through it while the thread goes on
  // appending.
  std::vector<Event> all() {
    std::lock_guard l(mu);
    return events;
  }
  // Keeps the order of arrival. Events are appended and not removed, so an index into an earlier
  // result still fits a later, longer one; the second start in the first test relies on that.
  std::vector<json> named(const std::string& name) {
    std::vector<json> out;
    for (const auto& e : all())
      if (e.name == name) out.push_back(json::parse(e.data));
    return out;
  }
  bool sawLine(const std::string& channel, const std::string& needle) {
    for (const auto& d : named("server:log"))
      if (d["channel"] == channel && d["line"].get<std::string>().find(needle) != std::string::npos) return true;
    return false;
  }
};

// Members are destroyed in reverse order: the App goes first, then the environment guard, then the
// installation. The App therefore never outlives the directories and variables it was set up with.
struct InProcess : ::testing::Test {
  ts::TempInstall in{"kelvra-gui-server"};
  int port = ts::freeLoopbackPort();
  std::unique_ptr<ts::EnvGuard> env;
  std::unique_ptr<App> app;

  void SetUp() override {
    ASSERT_TRUE(fs::exists(ts::buildBin() / "kelvra-server")) << "build kelvra-server first";
    ASSERT_TRUE(fs::exists(ts::buildBin() / "sd-server")) << "build the demo engine first";
    prepare(in, port);
    fs::create_directories(in.inst / "bin");
    fs::copy_file(ts::buildBin() / "kelvra-server", in.inst / "bin" / "kelvra-server");
    // The environment is in place before the App is created. The job time is much longer than the
    // load time, which gives the first test room to see progress and try an unload while a job is
    // still running.
    env = std::make_unique<ts::EnvGuard>(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
        {"HOME", (in.root / "home").string()},
        {"XDG_CACHE_HOME", (in.root / "cache").string()},
        {"XDG_CONFIG_HOME", (in.root / "config-home").string()},
        {"KELVRA_DEMO_LOAD_MS", "400"},
        {"KELVRA_DEMO_JOB_MS", "2400"},
        {"KELVRA_API_KEY", std::nullopt},
        {"KELVRA_KEEP_ALIVE", std::nullopt},
        {"KELVRA_GUI_RESET_WITHIN_INSTALL", "1"}});
    app = std::make_unique<App>(AppOptions{});
    app->setDirs(in.inst.string(), in.inst.string());
  }
  void TearDown() override {
    app->server().stop();
    // The recorded pid may be old and belong to another program by now, hence the name check. The
    // test for a positive pid matters as well: `kill` with 0 or a negative number addresses whole
    // process groups.
    if (pid_t engine = readEnginePID(app->dirs()); engine > 0 && platform::ProcessName(engine) == "sd-server") ::kill(engine, SIGKILL);
    in.keep = HasFailure();
  }

  // Arguments are positional, so an operation taking one object gets an array holding that object.
  // Success gives the raw JSON text ("null" for an operation without a result) and failure gives
  // "error: " plus the message, so tests can compare plain strings.
  std::string call(const std::string& op, const json& args = json::array()) {
    auto r = app->Operations().Call(op, *kelvra::json::ParseValue(args.dump()));
    return r ? *r : "error: " + r.error().message();
  }
  // An "error: ..." answer is not JSON, so the parse throws and the test fails at that point.
  json status() { return json::parse(call("ServerStatus")); }
  // Ready says that a server answers, not whose it is: a foreign server is reported as ready with
  // `running` false. Callers check `running` themselves.
  bool waitReady(std::chrono::seconds limit = 60s) {
    return ts::waitFor([&] { return status()["ready"] == true; }, limit, 200ms);
  }
  // Goes straight to the server's port instead of through the App and blocks until the answer or
  // the read timeout. The result is false when no answer came; an HTTP error status still counts
  // as an answer.
  httplib::Result generate() {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60, 0);
    return c.Post("/v1/images/generations", R"({"prompt":"a test","size":"256x256","n":1})", "application/json");
  }
};

// The stages build on each other in one server run: load, generate, refused unload, unload, engine
// crash, stop, then a second start. Moving one changes the state the next expects.
TEST_F(InProcess, StartGenerateWithLiveProgressUnloadAndStop) {
  std::string logPath = (in.kelvra / "logs" / "sd-server.log").string();
  ts::writeFile(logPath, "EARLIER RUN line that must not show\n");
  Recorder rec(*app);

  ASSERT_EQ(call("StartServer", {{{"modelId", kModel}, {"profileId", "test-cpu"}, {"port", port}, {"bindAll", false}}}), "null");
  ASSERT_TRUE(waitReady()) << "server never answered";
  json st = status();
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["foreign"], false);
  EXPECT_EQ(st["modelId"], kModel);
  EXPECT_GT(st["pid"].get<int>(), 0);
  // This wait comes before the check that the earlier line is absent, which would mean little
  // before any engine output had arrived.
  ASSERT_TRUE(ts::waitFor([&] { return rec.sawLine("sd", "model loaded"); }, 20s));
  EXPECT_TRUE(rec.sawLine("stdout", "log: " + logPath));
  EXPECT_TRUE(rec.sawLine("stdout", "server ready"));
  EXPECT_FALSE(rec.sawLine("sd", "EARLIER RUN"));
  // The engine loads its model with a bar of its own: loading progress.
  bool loading = false;
  for (const auto& p : rec.named("engine:progress")) loading |= p["kind"] == "loading";
  EXPECT_TRUE(loading);

  json es = json::parse(call("GetEngineStatus"));
  EXPECT_EQ(es["state"], "loaded");
  EXPECT_EQ(es["keep_alive"], "5m0s");
  // The keep-alive of 5m0s is 300 seconds, so the bound leaves a slow machine 100 seconds between
  // loading and this check.
  EXPECT_GT(es["unload_in"].get<int>(), 200);

  // A generation: sampling progress arrives step by step, long before the last step.
  std::thread job([&] {
    auto r = generate();
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : httplib::to_string(r.error()));
  });
  // One sampling event shows that the job has reached the engine, so the active count and the
  // refused unload below are checked during the run.
  ASSERT_TRUE(ts::waitFor([&] {
    for (const auto& p : rec.named("engine:progress"))
      if (p["kind"] == "sampling") return true;
    return false;
  }, 20s));
  EXPECT_EQ(json::parse(call("GetEngineStatus"))["active"], 1);
  std::string refused = call("UnloadModel");
  EXPECT_EQ(refused, R"(error: entladen nicht moeglich: {"error":{"message":"es laeuft gerade ein Auftrag","type":"busy"}})");
  // The job has to be over before the steps are counted and before the unload that is expected to
  // succeed.
  job.join();
  std::set<int> steps;
  int total = 0;
  for (const auto& p : rec.named("engine:progress")) {
    if (p["kind"] != "sampling") continue;
    total = p["steps"];
    // The final step is left out and the set drops repeats: with 8 steps, events for 1, 1, 2, 3, 4
    // and 8 count as four.
    if (p["step"] < p["steps"]) steps.insert(p["step"].get<int>());
  }
  EXPECT_EQ(total, 8);
  EXPECT_GE(steps.size(), 4u) << "progress before the last step";

  EXPECT_EQ(call("UnloadModel"), "null");
  // The limit is far below the five-minute keep-alive, so an unload by timeout cannot make this
  // pass.
  EXPECT_TRUE(ts::waitFor([&] { return json::parse(call("GetEngineStatus"))["state"] == "unloaded"; }, 10s));

  // An engine that dies under the server: the server says so on its standard error.
  ASSERT_TRUE(generate());
  pid_t engine = readEnginePID(app->dirs());
  // Guards the `kill` below. The generation just before it brought the engine back after the
  // unload, so there is a process to end.
  ASSERT_GT(engine, 0);
  ASSERT_EQ(::kill(engine, SIGKILL), 0);
  EXPECT_TRUE(ts::waitFor([&] { return rec.sawLine("stderr", "sd-server hat sich unerwartet beendet"); }, 10s));

  ASSERT_EQ(call("StopServer"), "null");
  // The note goes out before the stop returns; the recorder takes it from its queue after.
  EXPECT_TRUE(ts::waitFor([&] { return rec.sawLine("lifecycle", "server gestoppt"); }, 5s));
  EXPECT_EQ(status()["running"], false);
  EXPECT_FALSE(fs::exists(in.kelvra / ".kelvra-server.pid"));
  // Compares parsed objects, so the order of keys does not matter, but an added or missing field
  // fails.
  EXPECT_EQ(json::parse(call("GetEngineStatus")), json::parse(R"({"state":"","keep_alive":"","unload_in":0,"active":0})"));

  // A second start: its engine lines from the first one, none of the run before.
  size_t before = rec.named("server:log").size();
  ASSERT_EQ(call("StartServer", {{{"modelId", kModel}, {"profileId", "test-cpu"}, {"port", port}}}), "null");
  ASSERT_TRUE(waitReady());
  // `before` counts lines of every channel, so the index is applied first and the channel filter
  // second. With 40 lines before and 45 now, entries 40 to 44 are looked at.
  auto sdSince = [&] {
    auto lines = rec.named("server:log");
    std::vector<std::string> sd;
    for (size_t i = before; i < lines.size(); ++i)
      if (lines[i]["channel"] == "sd") sd.push_back(lines[i]["line"]);
    return sd;
  };
  auto loadedIn = [](const std::vector<std::string>& sd) {
    return std::count_if(sd.begin(), sd.end(), [](const std::string& l) { return l.find("model loaded") != std::string::npos; });
  };
  ASSERT_TRUE(ts::waitFor([&] { return loadedIn(sdSince()) > 0; }, 20s));
  std::this_thread::sleep_for(700ms);  // a replay of the first run would come now
  auto sd = sdSince();
  std::string firstLine = ts::readFile(logPath).substr(0, ts::readFile(logPath).find('\n'));
  // `front()` needs a non-empty list; the wait for a "model loaded" line above ensures that.
  EXPECT_EQ(sd.front(), firstLine) << "the new run's first line comes first";
  EXPECT_EQ(loadedIn(sd), 1) << "the first run's lines are not replayed";
}

TEST_F(InProcess, ForeignServerIsReportedAndNotDisturbed) {
  ts::TempDir out;
  // Declared after `out`, so the process is gone before its output directory is removed.
  ts::Process foreign(in.inst / "bin" / "kelvra-server", {"start", "-m", kModel, "-p", std::to_string(port), "-bind", "localhost"},
                      in.inst, out.path(), in.env(100, {"KELVRA_GUI_RESET_WITHIN_INSTALL=1"}));
  ASSERT_TRUE(ts::waitFor([&] { return proxyReachable(port); }, 60s)) << foreign.err();
  json st = status();
  // `running` and `pid` describe the App's own child, so they stay false and 0 although a server
  // answers on the port.
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["ready"], true);
  EXPECT_EQ(st["foreign"], true);
  EXPECT_EQ(st["modelId"], kModel);
  EXPECT_EQ(st["pid"], 0);

  // The start leaves the other server alone.
  EXPECT_EQ(call("StartServer", {{{"modelId", kModel}, {"port", port}}}),
            "error: Server laeuft bereits (PID " + std::to_string(foreign.pid()) + ") -- erst stoppen");
  // The refused start must leave the other server's pid file in place.
  EXPECT_TRUE(fs::exists(in.kelvra / ".kelvra-server.pid"));
  app->server().autoStart("");
  EXPECT_EQ(status()["running"], false) << "the automatic start leaves it alone too";
  EXPECT_TRUE(proxyReachable(port));

  // Reset ends it (only this installation's processes, as the tests ask).
  pid_t engine = readEnginePID(app->dirs());
  EXPECT_EQ(call("ResetServerState"), "null");
  // 128 plus SIGKILL (9) is 137: the server was killed and did not exit by itself.
  EXPECT_EQ(foreign.waitExit(10s), 128 + SIGKILL);
  if (engine > 0) {
    EXPECT_TRUE(ts::waitFor([&] { return !platform::ProcessAlive(engine); }, 5s));
  }
  EXPECT_FALSE(fs::exists(in.kelvra / ".kelvra-server.pid"));
  EXPECT_EQ(status()["ready"], false);
}

// kelvra-gui --serve in a temporary installation, with the events read over the bridge.
struct Panel {
  ts::TempInstall in{"kelvra-gui-autostart"};
  int port = ts::freeLoopbackPort();
  std::unique_ptr<ts::Process> proc;
  ts::PanelBridge bridge;

  // Everything is written to disk before the process is launched, because the automatic start acts
  // on what it finds there. A constructor cannot use ASSERT, so on failure `bridge` keeps its
  // default and the tests check its port first.
  explicit Panel(bool withModel, const std::string& activeProfile) {
    prepare(in, port);
    if (!withModel) fs::remove(in.inst / "models" / "ckpt.safetensors");
    // Detection may pick test-cpu (fits any machine) but never the fallback that needs more
    // memory than there is, nor the Metal profile of a Mac.
    json profiles = json::parse(ts::readFile(in.inst / "config" / "profiles.json"));
    json base = profiles["profiles"][0];
    // These are independent copies, so each profile can be changed without touching the others.
    json cpuOnly = base, metal = base;
    cpuOnly["id"] = "cpu-only";
    cpuOnly["memory"]["ram_gb"] = 100000;
    metal["id"] = "mac-8gb";
    metal["backend"] = "metal";
    // One gigabyte fits practically any machine, which leaves the backend as the reason to pass
    // this profile over.
    metal["memory"]["ram_gb"] = 1;
    profiles["profiles"][0]["memory"]["ram_gb"] = 1;
    profiles["profiles"].push_back(cpuOnly);
    profiles["profiles"].push_back(metal);
    ts::writeFile(in.inst / "config" / "profiles.json", profiles.dump(2));
    ts::writeFile(in.inst / "settings.json", json{{"server_port", port}, {"active_profile", activeProfile}}.dump());
    fs::create_directories(in.inst / "bin");
    fs::copy_file(ts::buildBin() / "kelvra-gui-testhost", in.inst / "bin" / "kelvra-gui");
    fs::copy_file(ts::buildBin() / "kelvra-server", in.inst / "bin" / "kelvra-server");
    fs::create_directories(in.root / "out");
    proc = std::make_unique<ts::Process>(in.inst / "bin" / "kelvra-gui", std::vector<std::string>{"--serve"}, in.inst,
                                         in.root / "out", in.env(100, {"KELVRA_GUI_RESET_WITHIN_INSTALL=1"}));
    auto found = ts::PanelBridge::Await(*proc, 20s);
    EXPECT_TRUE(found) << proc->err();
    if (found) bridge = *found;
  }
  // Each `Panel` test thereby also checks that the program ends with status 0 when stopped. `keep`
  // is set afterwards so that a failure here counts too.
  ~Panel() {
    if (proc) {
      EXPECT_EQ(proc->stop(30s), 0);
    }
    in.keep = ::testing::Test::HasFailure();
  }
  // A missing answer becomes an object without "result". Looking up fields in it gives null, so a
  // polling caller simply tries again.
  json call(const std::string& method, const json& args = json::array()) {
    return bridge.Call(method, args, 10s).value_or(json{{"error", "no answer"}});
  }
  // Event names from the stream (backlog first) until `want` arrived or the limit passed.
  std::vector<std::string> eventsUntil(const std::string& want, std::chrono::seconds limit) {
    // The callback returns false to stop reading. After a timeout the list lacks `want`, so
    // callers search it themselves.
    std::vector<std::string> names;
    bridge.ReadEvents(
        [&](const std::string& e) {
          names.push_back(json::parse(e)["name"]);
          return names.back() != want;
        },
        limit);
    return names;
  }
};

TEST(Autostart, WithADownloadedModelTheServerStartsAfterLaunch) {
  // The active profile asks for 100000 GB of memory, so the panel has to replace it with
  // `test-cpu` before the server can start.
  Panel p(true, "cpu-only");
  ASSERT_GT(p.bridge.port, 0);
  ASSERT_TRUE(ts::waitFor([&] { return p.call("ServerStatus")["result"]["ready"] == true; }, 60s, 200ms))
      << p.proc->err();
  json st = p.call("ServerStatus")["result"];
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["modelId"], kModel);
  EXPECT_EQ(st["profileId"], "test-cpu") << "the fallback profile gave way to the detected one";
  EXPECT_EQ(p.call("GetSettings")["result"]["active_profile"], "test-cpu");
  EXPECT_NE(p.proc->err().find("profile selected id=test-cpu"), std::string::npos) << p.proc->err();
  auto names = p.eventsUntil("server:status", 10s);
  EXPECT_NE(std::find(names.begin(), names.end(), "server:status"), names.end());
}

TEST(Autostart, WithoutAModelThePageLearnsItLater) {
  // The active profile already fits here, so unlike in the test above it must remain unchanged.
  Panel p(false, "test-cpu");
  ASSERT_GT(p.bridge.port, 0);
  // The page connects a while after the launch.
  std::this_thread::sleep_for(2s);
  auto names = p.eventsUntil("server:needsModel", 10s);
  EXPECT_NE(std::find(names.begin(), names.end(), "server:needsModel"), names.end());
  EXPECT_EQ(p.call("ServerStatus")["result"]["running"], false);
  EXPECT_EQ(p.call("GetSettings")["result"]["active_profile"], "test-cpu") << "a chosen profile stays";
}

}  // namespace
}  // namespace kelvra::gui
