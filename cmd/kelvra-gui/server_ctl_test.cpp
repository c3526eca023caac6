// The server control with stand-in server programs (shell scripts) in a temporary
// installation; the real kelvra-server is driven by the integration tests.
#include "cmd/kelvra-gui/server_ctl.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <future>

#include "cmd/kelvra-gui/app.h"
#include "cmd/kelvra-gui/models_catalog.h"
#include "internal/platform/files/files.h"
#include "internal/platform/process/process.h"
#include "internal/platform/process/processes.h"
#include "internal/platform/text/text.h"
#include "internal/platform/process/pidfile.h"
#include "tests/support/testing.h"

namespace kelvra::gui {
namespace {

namespace ts = kelvra::testsupport;
namespace pf = kelvra::platform;
using namespace std::chrono_literals;

// KELVRA_SOURCE_DIR names the source tree; when it is unset the path is relative, so the tests
// must then run from the root of that tree.
std::string sourceConfig(const std::string& name) {
  const char* root = std::getenv("KELVRA_SOURCE_DIR");
  return ts::readFile(std::string(root ? root : ".") + "/config/" + name);
}

// alpha needs three files, but its llm_url is empty, so it has one download fewer than required
// files. The order counts too: beta stands before delta, which makes it the first enabled model in
// the PickStartModel cases.
const char* kModels = R"({"models": [
  {"id": "alpha", "name": "Alpha", "file_name": "a.gguf", "hf_url": "https://h/a", "vae_file": "vae.st",
   "vae_url": "https://h/v", "llm_file": "llm.gguf", "llm_url": "", "enabled": false, "default_args": null},
  {"id": "beta", "name": "Beta", "file_name": "b.gguf", "hf_url": "https://h/b", "enabled": true, "default_args": null},
  {"id": "gamma", "name": "Gamma", "file_name": "g.gguf", "hf_url": "https://h/g", "enabled": false, "default_args": null},
  {"id": "delta", "name": "Delta", "file_name": "d.gguf", "hf_url": "https://h/d", "enabled": true, "default_args": null}
]})";

// The stand-in server: records its arguments, environment and working folder, announces an
// engine log, then behaves as FAKE_MODE says.
const char* kFakeServer = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_REC/args"
env > "$FAKE_REC/env"
pwd > "$FAKE_REC/cwd"
echo "log: $FAKE_LOG"
echo "to stderr" >&2
case "$FAKE_MODE" in
  ignore-term) trap '' TERM; echo "ignoring TERM"; while :; do sleep 0.1; done ;;
  grandchild) sleep 30 & echo "grandchild $!"; exit 0 ;;
  flood) head -c 2000000 /dev/zero | tr '\0' 'x' | fold -w 1000; head -c 2000000 /dev/zero | tr '\0' 'y' | fold -w 1000 >&2; echo done ;;
  exit3) exit 3 ;;
  *) exec sleep 30 ;;
esac
)";

// Members are built in this order and destroyed in reverse. The folder comes first because the
// environment paths point into it, and the environment is set before App is built. At the end the
// folder goes last, after the app that works in it.
struct Fixture {
  ts::TempDir dir{"kelvra-srvctl"};
  // The cache and home paths keep the app's files inside the temporary folder. The key "inherited"
  // lets a test tell a key passed on from this process from one taken from the settings.
  ts::EnvGuard env{{"XDG_CACHE_HOME", dir / "cache"},
                   {"HOME", dir / "home"},
                   {"FAKE_REC", dir / "rec"},
                   {"FAKE_LOG", dir / "cache/Kelvra/logs/sd-server.log"},
                   {"FAKE_MODE", std::nullopt},
                   {"KELVRA_API_KEY", "inherited"}};
  App app;
  // Subscribed before the constructor body and before any test step, so events of the first start
  // wait here until a test reads them.
  std::shared_ptr<Subscription> events = app.Events().Subscribe();

  // The script needs its executable bit to be spawned, and the rec folder must exist beforehand
  // because the script redirects into it without creating it.
  Fixture() {
    dir.write("inst/config/models.json", kModels);
    for (auto name : {"profiles.json", "settings.json"}) dir.write(std::string("inst/config/") + name, sourceConfig(name));
    dir.write("inst/bin/kelvra-server", kFakeServer, 0755);
    dir.mkdir("rec");
    dir.mkdir("inst/models");
    app.setDirs(dir / "inst", dir / "inst");
    app.server().drainLimit = 500ms;
  }
  ~Fixture() {
    app.server().stop();
    events->Close();
  }
  // The default content is not empty on purpose: a model file of zero bytes counts as missing.
  void have(const std::string& file, const std::string& content = "weights") { dir.write("inst/models/" + file, content); }
  // Events until (and including) the first one named `until`, or until the limit passed.
  std::vector<Event> eventsUntil(const std::string& until, std::chrono::milliseconds limit = 10s) {
    // Events are taken off the subscription, so a later call sees just what came after. If the
    // limit passes first, the list ends with some other event or is empty, which is why callers
    // check the last name. A name that is not sent, such as "never", collects for the whole limit.
    std::vector<Event> out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // Waiting in slices of 100 ms bounds how far the loop can overrun its deadline.
      auto ev = events->Next(100ms);
      if (!ev) continue;
      out.push_back(*ev);
      if (ev->name == until) break;
    }
    return out;
  }
  // Takes the same route by operation name and JSON arguments for each call. A success gives the
  // JSON text of the result, "null" where there is none; a failure gives the message after "error:
  // ". The arguments must be valid JSON, since the parse result is used unchecked.
  std::string call(const std::string& op, const std::string& args = "[]") {
    auto r = app.Operations().Call(op, *json::ParseValue(args));
    return r ? *r : "error: " + r.error().message();
  }
  // The script prints one argument a line, so this holds as long as no argument contains a line
  // break. Call it once rec/cwd exists: the script writes args, then env, then cwd.
  std::vector<std::string> recordedArgs() { return pf::Split(pf::TrimSpace(ts::readFile(dir / "rec/args")), "\n"); }
};

// Compares the whole JSON text, so the order of the keys and the escaping are part of what the
// tests fix.
bool hasLine(const std::vector<Event>& evs, const std::string& data) {
  for (const auto& e : evs)
    if (e.name == "server:log" && e.data == data) return true;
  return false;
}

TEST(Catalog, RequiredFilesMissingFilesAndUnknownModel) {
  Fixture f;
  f.have("a.gguf");
  f.have("vae.st", "");  // an empty file is not a model file
  auto entry = findModelEntry(f.app.dirs(), "alpha");
  ASSERT_TRUE(entry);
  EXPECT_EQ(requiredFiles(*entry), (std::vector<std::string>{"a.gguf", "vae.st", "llm.gguf"}));
  ASSERT_EQ(requiredDownloads(*entry).size(), 2u) << "the language model has no URL";
  // a.gguf has content and is left out; vae.st is present but empty and llm.gguf is absent. A file
  // without a URL is still reported as missing.
  EXPECT_EQ(*missingFilesFor(f.app.dirs(), "alpha"), (std::vector<std::string>{"vae.st", "llm.gguf"}));
  // The quotes in the ID show that the message escapes what it quotes.
  auto none = missingFilesFor(f.app.dirs(), "no \"such\"");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), R"(Modell "no \"such\"" nicht in models.json)");
}

// Counts the requests to close the window and opens nothing, so the guard can be tested without a
// desktop.
class fakeShell : public Shell {
 public:
  int closes = 0;
  void CloseMainWindow() override { ++closes; }
  Result<std::string> PickFolder(const std::string&) override { return std::string(); }
  Status OpenURL(const std::string&) override { return {}; }
};

TEST(CloseGuard, AsksOnlyWhileOwnServerRunsAndNamesRecentRemoteClients) {
  // Declared before the fixture so that it outlives the app, which is handed a pointer to it.
  fakeShell shell;
  Fixture f;
  f.app.SetShell(&shell);
  EXPECT_TRUE(f.app.onWindowClosing()) << "no own server: close without asking";

  f.have("b.gguf");
  ASSERT_EQ(f.call("StartServer", R"([{"modelId": "beta", "port": 1}])"), "null");
  EXPECT_FALSE(f.app.onWindowClosing());
  auto evs = f.eventsUntil("app:confirmClose");
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().name, "app:confirmClose");
  // Nobody answers on the port, so there are no clients to name and the field is null, not an
  // empty list.
  EXPECT_EQ(evs.back().data, R"({"remoteClients":null})");

  // The argument is the "do not ask again" choice: it is stored as SkipCloseConfirm, and the
  // window is asked to close exactly once before the call returns.
  f.app.ConfirmClose(true);
  EXPECT_EQ(shell.closes, 1);
  EXPECT_TRUE(f.app.GetSettings()->SkipCloseConfirm);
  EXPECT_TRUE(f.app.onWindowClosing()) << "released for good";
}

TEST(CloseGuard, SkipSettingClosesWithoutAsking) {
  Fixture f;
  f.have("b.gguf");
  ASSERT_EQ(f.call("StartServer", R"([{"modelId": "beta", "port": 1}])"), "null");
  // Set after the start, so the guard has to look at the current setting while its own server is
  // running.
  ASSERT_TRUE(f.app.UpdateSettings([](PanelSettings& s) { s.SkipCloseConfirm = true; }));
  EXPECT_TRUE(f.app.onWindowClosing());
}

TEST(StartServer, RefusalsStartNothing) {
  Fixture f;
  f.have("a.gguf");
  f.dir.write("cache/Kelvra/.kelvra-server.pid", "999999999");  // stale: no such process
  // Each case is stopped by a different check: no ID, an ID outside the catalog, and a known model
  // with files missing. For alpha just a.gguf is there, so the message lists the other two in
  // catalog order.
  struct Case {
    const char* args;
    std::string want;
  } cases[] = {
      {R"([{"modelId": ""}])", "error: Modell-ID fehlt"},
      {R"([{"modelId": "omega"}])", R"(error: Modell "omega" nicht in models.json)"},
      {R"([{"modelId": "alpha"}])",
       "error: alpha ist nicht vollstaendig geladen -- es fehlt noch: vae.st, llm.gguf\n\nIm Reiter \"Modelle\" "
       "herunterladen, dann erneut starten."},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call("StartServer", c.args), c.want) << c.args;
  EXPECT_TRUE(pf::Exists(f.dir / "cache/Kelvra/.kelvra-server.pid")) << "a refused start removes no PID file";
  EXPECT_FALSE(pf::Exists(f.dir / "rec/args"));

  // A live server that is not ours (it holds the PID file's lock, here held for it by the
  // test) keeps running and blocks the start.
  ts::TempDir out;
  // The process is recognised by the name of its program, so sleep is copied under the server's
  // name.
  std::filesystem::copy_file("/bin/sleep", f.dir / "kelvra-server");
  ts::Process other(f.dir / "kelvra-server", {"30"}, out.path(), out.path(), {});
  // Between fork and exec the new process does not yet bear the name; without the wait the start
  // could take it for another program.
  ASSERT_TRUE(ts::waitFor([&] { return pf::ProcessName(other.pid()) == "kelvra-server"; }, 5s));
  auto held = pf::PIDFileLock::Take(f.dir / "cache/Kelvra/.kelvra-server.pid", other.pid());
  ASSERT_TRUE(held) << held.error().message();
  // Now beta is complete, so the running server is the one reason left for a refusal.
  f.have("b.gguf");
  EXPECT_EQ(f.call("StartServer", R"([{"modelId": "beta"}])"),
            "error: Server laeuft bereits (PID " + std::to_string(other.pid()) + ") -- erst stoppen");
  EXPECT_TRUE(pf::Exists(f.dir / "cache/Kelvra/.kelvra-server.pid"));
  EXPECT_FALSE(pf::Exists(f.dir / "rec/args"));
}

TEST(StartServer, APIDFileNamingALiveProcessOfAnotherProgramIsStale) {
  Fixture f;
  f.have("b.gguf");
  ts::TempDir out;
  ts::Process stranger("/bin/sleep", {"30"}, out.path(), out.path(), {});
  // The number belongs to a living process, but its program is sleep and nobody holds the file's
  // lock, so the file must not block the start.
  f.dir.write("cache/Kelvra/.kelvra-server.pid", std::to_string(stranger.pid()));
  ASSERT_EQ(f.call("StartServer", R"([{"modelId": "beta"}])"), "null");
  EXPECT_FALSE(pf::Exists(f.dir / "cache/Kelvra/.kelvra-server.pid")) << "the stale file is removed for the new server";
  EXPECT_TRUE(f.app.server().status().Running);
  EXPECT_TRUE(pf::ProcessAlive(stranger.pid())) << "the other program is left alone";
}

TEST(StartServer, PortsThatContradictTheSettingsAreRefused) {
  Fixture f;
  f.have("b.gguf");
  // The port in ServerURL is the engine's. Asking for the proxy on 18555 as well would make both
  // want the same port.
  ASSERT_TRUE(f.app.UpdateSettings([](PanelSettings& s) { s.ServerURL = "http://localhost:18555"; }));
  EXPECT_EQ(f.call("StartServer", R"([{"modelId": "beta", "port": 18555}])"),
            "error: Engine-Port und OpenAI-Proxy-Port sind gleich (18555) -- bitte verschiedene Ports waehlen");
  // 65535 is the highest TCP port, so this is the first value past the range.
  EXPECT_EQ(f.call("StartServer", R"([{"modelId": "beta", "port": 65536}])"),
            "error: Port 65536 liegt ausserhalb von 1-65535");
  EXPECT_FALSE(pf::Exists(f.dir / "rec/args"));
  auto st = f.app.server().status();
  // The second refusal has replaced the message of the first.
  EXPECT_EQ(st.LastError, "Port 65536 liegt ausserhalb von 1-65535") << "the status names the failed start";
  EXPECT_FALSE(st.Starting);
}

TEST(ServerStatus, StartingLastErrorAndTheLogTail) {
  Fixture f;
  f.have("b.gguf");
  // Fails on purpose first, so that the empty LastError further down shows a message being cleared
  // and not one that was never set.
  EXPECT_EQ(f.call("StartServer", R"([{"modelId": "omega"}])"), R"(error: Modell "omega" nicht in models.json)");
  ASSERT_EQ(f.call("StartServer", R"([{"modelId": "beta", "port": 1}])"), "null");
  auto st = f.app.server().status();
  EXPECT_TRUE(st.Running);
  EXPECT_TRUE(st.Starting) << "running but not answering yet";
  EXPECT_EQ(st.LastError, "") << "a successful start clears the last error";

  // A page that opens now gets the lines it missed.
  ASSERT_TRUE(ts::waitFor([&] { return f.call("ServerLogTail").find("to stderr") != std::string::npos; }, 10s));
  auto tail = json::ParseValue(f.call("ServerLogTail"));
  ASSERT_TRUE(tail && tail->is_array());
  // stdout and stderr are separate pipes, so the order of their lines is not fixed; the record is
  // searched for instead of expected at an index.
  bool seen = false;
  for (const auto& rec : *tail) seen |= rec == json::Value{{"channel", "stderr"}, {"line", "to stderr"}};
  EXPECT_TRUE(seen) << json::WriteValue(*tail);

  // The server ends first, so that none of its own lines comes between the ones kept here.
  ASSERT_EQ(f.call("StopServer"), "null");
  for (int i = 0; i < 600; ++i) f.app.server().keepLog({"sd", std::to_string(i)});
  auto recent = f.app.server().recentLog();
  ASSERT_EQ(recent.size(), 500u);
  EXPECT_EQ(recent.front().Line, "100");
  EXPECT_EQ(recent.back().Line, "599");
}

TEST(StopServer, WithoutAChildDoesNotWaitForBackgroundTasks) {
  Fixture f;
  std::promise<void> release;
  // The task blocks until the promise is fulfilled. The shared future keeps the lambda copyable,
  // which a plain future would not.
  f.app.server().runTask([done = release.get_future().share()] { done.wait(); });
  auto stop = std::async(std::launch::async, [&] { return f.call("StopServer"); });
  const bool answered = stop.wait_for(10s) == std::future_status::ready;
  // Must come before the ASSERT: on a failure the test returns, and the destructor of the async
  // future would wait for a StopServer that waits for this very task.
  release.set_value();
  ASSERT_TRUE(answered) << "StopServer waited for a task that only the test ends";
  EXPECT_EQ(stop.get(), "null");
}

TEST(ServerStatus, TheLimitHoldsForTheWholeRequest) {
  // A server that answers a byte a second never trips a per-read limit.
  httplib::Server slow;
  std::atomic<bool> done{false};
  slow.Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      // 30 blanks at 500 ms each make about 15 seconds, well beyond the 6 seconds the probe is
      // given below. Blanks are valid before a JSON value, so the answer is slow and not
      // malformed.
      for (int i = 0; i < 30 && !done; ++i) {
        if (!sink.write(" ", 1)) return false;
        std::this_thread::sleep_for(500ms);
      }
      sink.done();
      return true;
    });
  });
  int port = slow.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { slow.listen_after_bind(); });
  auto probe = std::async(std::launch::async, [&] { return proxyModel(port); });
  const bool ended = probe.wait_for(6s) == std::future_status::ready;
  // Ends the sending loop at its next turn, so that stop and join do not wait for the remaining
  // blanks. This cleanup precedes the ASSERT because destroying a thread that is still joinable
  // terminates the program.
  done = true;
  slow.stop();
  serving.join();
  ASSERT_TRUE(ended) << "the query outlived its limit";
  // The second part of the answer says whether the server replied in full; a query cut off by its
  // limit counts as no reply.
  EXPECT_FALSE(probe.get().second);
}

TEST(StartServer, ArgumentsEnvironmentSettingsAndSecondStart) {
  Fixture f;
  f.have("b.gguf");
  f.dir.write("cache/Kelvra/.kelvra-server.pid", "999999999");
  // Both values carry blanks or a tab around them; the checks below expect "s3cret" and "15m", so
  // the start trims them.
  ASSERT_TRUE(f.app.UpdateSettings([](PanelSettings& s) {
    s.ServerAPIKey = "  s3cret \t";
    s.ServerKeepAlive = " 15m ";
  }));
  ASSERT_EQ(f.call("StartServer", R"([{"modelId": "beta", "profileId": "cpu-only", "port": 18555, "bindAll": true}])"), "null");
  // The shell creates the file before pwd fills it, so the wait is for content. As cwd is written
  // last, args and env are complete by then.
  ASSERT_TRUE(ts::waitFor([&] { return !pf::TrimSpace(ts::readFile(f.dir / "rec/cwd")).empty(); }, 10s));
  // The key is not among the arguments, where process listings would show it; it travels in the
  // environment.
  EXPECT_EQ(f.recordedArgs(), (std::vector<std::string>{"start", "-m", "beta", "-models-dir", f.dir / "inst/models",
                                                        "-profile", "cpu-only", "-p", "18555", "-bind", "0.0.0.0",
                                                        "-keep-alive", "15m"}));
  std::string env = ts::readFile(f.dir / "rec/env");
  EXPECT_NE(env.find("KELVRA_API_KEY=s3cret\n"), std::string::npos) << env;
  // The key from the settings replaces the inherited one instead of standing beside it.
  EXPECT_EQ(env.find("KELVRA_API_KEY=inherited"), std::string::npos);
  EXPECT_EQ(pf::TrimSpace(ts::readFile(f.dir / "rec/cwd")), f.dir / "inst");
  EXPECT_FALSE(pf::Exists(f.dir / "cache/Kelvra/.kelvra-server.pid")) << "the stale PID file is removed";

  // A successful start stores its choices, so model, profile, port and binding are read back from
  // the settings.
  auto s = f.app.GetSettings();
  EXPECT_EQ(s->ActiveModel, "beta");
  EXPECT_EQ(s->ActiveProfile, "cpu-only");
  EXPECT_EQ(s->ServerPort, 18555);
  EXPECT_EQ(s->ServerBindAll, true);
  EXPECT_EQ(f.app.serverPort(), 18555);

  auto st = f.app.server().status();
  EXPECT_TRUE(st.Running);
  EXPECT_GT(st.PID, 0);
  EXPECT_EQ(st.ModelID, "beta");
  EXPECT_FALSE(st.Ready);
  EXPECT_EQ(f.call("StartServer", R"([{"modelId": "beta"}])"),
            "error: Server laeuft bereits (PID " + std::to_string(st.PID) + ") -- erst stoppen");

  auto evs = f.eventsUntil("server:log");
  ASSERT_FALSE(evs.empty());
  // The status event of the start comes before the first line of output.
  EXPECT_EQ(evs.front().name, "server:status");
}

// The server area is handed its settings: a start saves them (another area's call) with the
// server's lock given up, so the server's state answers meanwhile.
TEST(StartServer, SavesTheSettingsWithoutTheServersLock) {
  Fixture f;
  f.have("b.gguf");
  // Passes everything on to the real settings, but holds Update until release is called. That
  // freezes a start in the middle of its save for as long as the test needs.
  struct heldSettings final : SettingsSource {
    SettingsSource& real;
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    explicit heldSettings(SettingsSource& s) : real(s) {}
    Result<PanelSettings> Get() const override { return real.Get(); }
    Result<std::vector<config::Profile>> ListProfiles() const override { return real.ListProfiles(); }
    Status Update(const std::function<void(PanelSettings&)>& change) override {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      // The wait gives up mu while it sleeps; otherwise neither the test's poll of entered nor
      // release could take the lock.
      cv.wait(lock, [&] { return released; });
      return real.Update(change);
    }
    void release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
  } settings(f.app.settings());
  // A server of its own beside the fixture's, with an empty event sink. It is declared after the
  // settings it refers to and so is destroyed before them.
  serverProc server(f.app.dirs(), settings, EventSink{});
  server.drainLimit = 500ms;

  auto start = std::async(std::launch::async, [&] { return server.start({"beta", "", 18556, false}); });
  // From here on the start is known to be inside Update, so the snapshot is taken during the save
  // and not before it.
  ASSERT_TRUE(ts::waitFor([&] { std::lock_guard lock(settings.mu); return settings.entered; }, 10s));
  auto view = std::async(std::launch::async, [&] { return server.snapshot(); });
  const bool answered = view.wait_for(10s) == std::future_status::ready;
  // Released before the ASSERT, because an early return would otherwise block in the destructor of
  // the start's future.
  settings.release();
  ASSERT_TRUE(answered) << "the snapshot waited for the settings save";
  ServerView v = view.get();
  // The child runs before the settings are saved, and the view takes model and port from the
  // server's own state, as the settings do not hold them yet.
  EXPECT_TRUE(v.running);
  EXPECT_EQ(v.model, "beta");
  EXPECT_EQ(v.port, 18556);
  ASSERT_TRUE(start.get());
  EXPECT_EQ(f.app.GetSettings()->ActiveModel, "beta");
  server.close();
  EXPECT_FALSE(server.running());
}

TEST(StartServer, DefaultsLocalOnlyWithoutKeyAndFalseIsStored) {
  Fixture f;
  f.have("b.gguf");
  // Port 0 stands for "not given": no -p argument is passed and serverPort falls back to 18081.
  // bindAll false, on the other hand, is a choice and gets stored.
  ASSERT_EQ(f.call("StartServer", R"([{"modelId": "beta", "port": 0, "bindAll": false}])"), "null");
  ASSERT_TRUE(ts::waitFor([&] { return pf::Exists(f.dir / "rec/cwd"); }, 10s));
  EXPECT_EQ(f.recordedArgs(), (std::vector<std::string>{"start", "-m", "beta", "-models-dir", f.dir / "inst/models",
                                                        "-bind", "localhost"}));
  // With no key in the settings, the child simply keeps the environment of the panel.
  EXPECT_NE(ts::readFile(f.dir / "rec/env").find("KELVRA_API_KEY=inherited\n"), std::string::npos);
  EXPECT_NE(ts::readFile(f.dir / "inst/settings.json").find("\"server_bind_all\": false"), std::string::npos)
      << "a local-only choice is kept";
  EXPECT_EQ(f.app.serverPort(), 18081);
}

TEST(ServerOutput, StreamsLogFollowerLifecycleAndStop) {
  Fixture f;
  f.have("b.gguf");
  // Leftover content in the log the script will announce; the follower must not show it as output
  // of the new run.
  f.dir.write("cache/Kelvra/logs/sd-server.log", "line of an earlier run\n");
  ASSERT_EQ(f.call("StartServer", R"([{"modelId": "beta"}])"), "null");
  auto evs = f.eventsUntil("never", 1500ms);
  std::string logPath = f.dir / "cache/Kelvra/logs/sd-server.log";
  // This announced path is what tells the panel which engine log to follow.
  EXPECT_TRUE(hasLine(evs, R"({"channel":"stdout","line":"log: )" + logPath + "\"}"));
  EXPECT_TRUE(hasLine(evs, R"({"channel":"stderr","line":"to stderr"})"));
  EXPECT_FALSE(hasLine(evs, R"({"channel":"sd","line":"line of an earlier run"})"));
  // The new run truncates the log and writes its own lines, a progress bar among them.
  ts::writeFile(logPath, "[INFO ] new run\n\r  |=====>    | 2/8 - 1.50it/s\x1b[K");
  evs = f.eventsUntil("engine:progress");
  EXPECT_TRUE(hasLine(evs, R"({"channel":"sd","line":"[INFO ] new run"})"));
  ASSERT_EQ(evs.back().name, "engine:progress");
  // The bar has no line end, just a leading carriage return and a trailing erase sequence, and is
  // still reported: "2/8 - 1.50it/s" gives step 2 of 8 and the speed as text.
  EXPECT_EQ(evs.back().data, R"({"kind":"sampling","step":2,"steps":8,"speed":"1.50it/s"})");

  f.app.server().stop();
  evs = f.eventsUntil("never", 1s);
  std::vector<std::string> tail;
  for (const auto& e : evs) tail.push_back(e.name + " " + e.data);
  // The exact list is compared, so an added, missing or reordered event in the stop shows here.
  EXPECT_EQ(tail, (std::vector<std::string>{R"(server:log {"channel":"lifecycle","line":"server gestoppt"})",
                                            "server:status null", "server:status null"}));
  EXPECT_FALSE(f.app.server().running());
  f.app.server().stop();  // no child: nothing happens, no event
  EXPECT_TRUE(f.eventsUntil("never", 300ms).empty());

  // After the shutdown's stop, a late automatic start starts nothing.
  ASSERT_TRUE(f.app.ServiceShutdown());
  // The shutdown is final: the refusal comes although the model is complete and no server is
  // running.
  EXPECT_EQ(f.call("StartServer", R"([{"modelId": "beta"}])"), "error: the panel is shutting down");
  EXPECT_FALSE(f.app.server().running());
}

TEST(ServerOutput, ExitNotesAndFlood) {
  Fixture f;
  f.have("b.gguf");
  // The script reads the mode from the environment it inherits, so it must be set before the
  // start.
  f.env.set("FAKE_MODE", "exit3");
  ASSERT_EQ(f.call("StartServer", R"([{"modelId": "beta"}])"), "null");
  auto evs = f.eventsUntil("never", 2s);
  EXPECT_TRUE(hasLine(evs, R"({"channel":"lifecycle","line":"server exited: exit status 3"})"));
  // The script ends at once, yet what it had already written must still be read and passed on.
  EXPECT_TRUE(hasLine(evs, R"({"channel":"stderr","line":"to stderr"})"));

  // Both streams flooded: neither blocks the child, every line arrives.
  f.env.set("FAKE_MODE", "flood");
  // Starts again without a StopServer in between: a child that ended by itself must leave the way
  // free.
  ASSERT_EQ(f.call("StartServer", R"([{"modelId": "beta"}])"), "null");
  // Each stream carries 2,000,000 characters folded into lines of 1000, which makes 2000 lines.
  // That is far more than a pipe holds, so a stream left unread would stop the child.
  size_t xs = 0, ys = 0;
  bool clean = false;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!clean && std::chrono::steady_clock::now() < deadline) {
    auto ev = f.events->Next(100ms);
    if (!ev) continue;
    xs += ev->data.find(R"("channel":"stdout","line":"xxxx)") != std::string::npos;
    ys += ev->data.find(R"("channel":"stderr","line":"yyyy)") != std::string::npos;
    // The exit note ends the counting, so the totals also prove that the output is delivered
    // before the note.
    clean = ev->data == R"({"channel":"lifecycle","line":"server exited cleanly"})";
  }
  EXPECT_TRUE(clean);
  EXPECT_EQ(xs, 2000u);
  EXPECT_EQ(ys, 2000u);
}

TEST(StopServer, ChildIgnoringTermIsKilledAndItsEngineEnded) {
  Fixture f;
  f.have("b.gguf");
  f.env.set("FAKE_MODE", "ignore-term");
  // The time a child has to obey SIGTERM before it is killed; shortened because this child will
  // use it up.
  f.app.server().stopGrace = 1s;
  // An engine process named sd-server, and an unrelated process, both in the engine PID file's
  // reach; only the engine may be ended.
  std::filesystem::copy_file("/bin/sleep", f.dir / "sd-server");
  ts::TempDir out;
  ts::Process engine(f.dir / "sd-server", {"60"}, out.path(), out.path(), {});
  ts::Process bystander("/bin/sleep", {"60"}, out.path(), out.path(), {});
  ASSERT_TRUE(ts::waitFor([&] { return pf::ProcessName(engine.pid()) == "sd-server"; }, 5s));
  ASSERT_EQ(f.call("StartServer", R"([{"modelId": "beta"}])"), "null");
  // The child says so once its trap is in place.
  std::vector<Event> started;
  // eventsUntil returns at each log line, so the lines are gathered over several calls. A SIGTERM
  // sent before the trap is set would end the shell normally and leave the kill untested.
  ASSERT_TRUE(ts::waitFor([&] {
    auto more = f.eventsUntil("server:log", 1s);
    started.insert(started.end(), more.begin(), more.end());
    return hasLine(started, R"({"channel":"stdout","line":"ignoring TERM"})");
  }, 10s));
  // A running engine holds its PID file's lock (here the test holds it for the engine).
  const std::string enginePID = f.dir / "cache/Kelvra/.kelvra-engine.pid";
  std::filesystem::create_directories(f.dir / "cache/Kelvra");
  auto held = pf::PIDFileLock::Take(enginePID, engine.pid());
  ASSERT_TRUE(held) << held.error().message();
  f.app.server().stop();
  auto evs = f.eventsUntil("never", 500ms);
  EXPECT_TRUE(hasLine(evs, R"({"channel":"lifecycle","line":"server gestoppt"})"));
  // An exit by signal is given as 128 plus its number, so the engine was ended by SIGTERM and did
  // not need SIGKILL.
  EXPECT_EQ(engine.waitExit(5s), 128 + SIGTERM);

  // Held, but naming a process that is no engine; then an engine's name in a stale file.
  ts::Process staleEngine(f.dir / "sd-server", {"60"}, out.path(), out.path(), {});
  // Each round meets one condition of two. In the first the lock is held but the named program is
  // sleep; in the second the program is called sd-server but the lock has been released. The
  // engine is ended only when both hold.
  for (pid_t named : {bystander.pid(), staleEngine.pid()}) {
    if (named == staleEngine.pid()) held->Release();
    f.dir.write("cache/Kelvra/.kelvra-engine.pid", std::to_string(named));
    ASSERT_EQ(f.call("StartServer", R"([{"modelId": "beta"}])"), "null");
    ASSERT_TRUE(ts::waitFor([&] { return f.app.server().status().Running; }, 5s));
    std::this_thread::sleep_for(300ms);
    f.app.server().stop();
  }
  EXPECT_TRUE(pf::ProcessAlive(bystander.pid())) << "not an engine by its program";
  EXPECT_TRUE(pf::ProcessAlive(staleEngine.pid())) << "a stale file proves nothing";
}

// The probe: the panel's stop sent SIGTERM and SIGKILL to whatever a stale PID file named.
TEST(StopServer, AStalePIDFileNamingALiveProcessIsLeftAlone) {
  Fixture f;
  f.have("b.gguf");
  ts::TempDir out;
  ts::Process stranger("/bin/sleep", {"60"}, out.path(), out.path(), {});
  ASSERT_EQ(f.call("StartServer", R"([{"modelId": "beta"}])"), "null");
  ASSERT_TRUE(ts::waitFor([&] { return pf::Exists(f.dir / "rec/cwd"); }, 10s));
  // Written after the start, which would have removed the stale file itself.
  f.dir.write("cache/Kelvra/.kelvra-server.pid", std::to_string(stranger.pid()));
  f.app.server().stop();
  EXPECT_FALSE(f.app.server().status().Running);
  EXPECT_TRUE(pf::ProcessAlive(stranger.pid()));
  EXPECT_FALSE(pf::Exists(f.dir / "cache/Kelvra/.kelvra-server.pid")) << "the stale file goes";
}

// The network without a key only on the user's explicit word.
TEST(StartServer, NetworkWithoutAKeyNeedsTheExplicitChoice) {
  Fixture f;
  f.have("b.gguf");
  const std::string req = R"([{"modelId": "beta", "bindAll": true}])";
  // The fixture's inherited KELVRA_API_KEY does not count here: the start is refused because the
  // settings hold no key.
  EXPECT_EQ(f.call("StartServer", req),
            "error: Im ganzen Netzwerk nur mit Zugriffsschluessel -- Schluessel erzeugen oder ausdruecklich \"ohne "
            "Schluessel\" waehlen");
  EXPECT_FALSE(pf::Exists(f.dir / "rec/args"));
  ASSERT_TRUE(f.app.UpdateSettings([](PanelSettings& s) { s.ServerLANWithoutKey = true; }));
  ASSERT_EQ(f.call("StartServer", req), "null");
  ASSERT_TRUE(ts::waitFor([&] { return pf::Exists(f.dir / "rec/cwd"); }, 10s));
  // The choice is handed on as a flag, so the server is told of it as well.
  EXPECT_EQ(f.recordedArgs(), (std::vector<std::string>{"start", "-m", "beta", "-models-dir", f.dir / "inst/models",
                                                        "-bind", "0.0.0.0", "-allow-lan-without-key"}));
}

TEST(StopServer, AGrandchildHoldingThePipesDoesNotHoldTheEnd) {
  Fixture f;
  f.have("b.gguf");
  f.env.set("FAKE_MODE", "grandchild");
  ASSERT_EQ(f.call("StartServer", R"([{"modelId": "beta"}])"), "null");
  // The first status event belongs to the start; the next one must come from the end. The
  // grandchild keeps the inherited pipes open for 30 seconds, so waiting for end of file would
  // miss the 10 second limit.
  auto evs = f.eventsUntil("server:status");  // started
  evs = f.eventsUntil("server:status", 10s);  // ended
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().name, "server:status");
  EXPECT_TRUE(hasLine(evs, R"({"channel":"lifecycle","line":"server exited cleanly"})"));
  for (const auto& e : evs) {
    auto pos = e.data.find("grandchild ");
    // "grandchild " has 11 characters, so the number starts at pos + 11; stoi stops at the closing
    // quote. The process is killed here so that it does not outlive the test.
    if (pos != std::string::npos) (void)pf::SignalPid(std::stoi(e.data.substr(pos + 11)), SIGKILL);
  }
  EXPECT_FALSE(f.app.server().running());
}

TEST(ResetServerState, KillsByNameClearsTheRecordAndTellsThePage) {
  Fixture f;
  f.have("b.gguf");
  std::vector<std::string> killed;
  // Records the names instead of killing, so the child survives the reset and its end can be
  // watched separately.
  f.app.server().killByName = [&](const std::string& name) { killed.push_back(name); };
  ASSERT_EQ(f.call("StartServer", R"([{"modelId": "beta"}])"), "null");
  // Uses up the events of the start, so that the ones read after the reset are its own.
  f.eventsUntil("server:status");
  f.dir.write("cache/Kelvra/.kelvra-server.pid", "1");
  // An "sd" in the engine folder is the engine's; one elsewhere is someone else's.
  f.dir.mkdir("inst/engine");
  std::filesystem::copy_file("/bin/sleep", f.dir / "inst/engine/sd");
  std::filesystem::create_directories(f.dir / "elsewhere");
  std::filesystem::copy_file("/bin/sleep", f.dir / "elsewhere/sd");
  ts::TempDir out;
  ts::Process ours(f.dir / "inst/engine/sd", {"60"}, out.path(), out.path(), {});
  ts::Process theirs(f.dir / "elsewhere/sd", {"60"}, out.path(), out.path(), {});
  ASSERT_TRUE(ts::waitFor([&] { return pf::ProcessName(theirs.pid()) == "sd" && pf::ProcessName(ours.pid()) == "sd"; }, 5s));

  // Taken before the reset, which clears the record and with it the PID needed below.
  pid_t child = f.app.server().status().PID;
  ASSERT_GT(child, 0);
  EXPECT_EQ(f.call("ResetServerState"), "null");
  // "sd" is not in this list: so short a name may belong to other programs, so those processes are
  // picked by their folder.
  EXPECT_EQ(killed, (std::vector<std::string>{"kelvra-server", "sd-server"}));
  EXPECT_EQ(ours.waitExit(5s), 128 + SIGKILL);
  EXPECT_TRUE(pf::ProcessAlive(theirs.pid()));
  EXPECT_FALSE(pf::Exists(f.dir / "cache/Kelvra/.kelvra-server.pid"));
  // The record is cleared although the child is still alive at this point.
  EXPECT_FALSE(f.app.server().status().Running);
  auto evs = f.eventsUntil("never", 500ms);
  EXPECT_TRUE(hasLine(evs, R"({"channel":"lifecycle","line":"ResetServerState: killed kelvra-server / sd-server / sd, removed .kelvra-server.pid"})"));
  // The recorder killed nothing; end the child as the real kill would, and see it noted.
  ASSERT_TRUE(pf::SignalPid(child, SIGKILL));
  // The forgotten child is still being waited for, so its end brings a note and a status event.
  evs = f.eventsUntil("server:status");
  EXPECT_TRUE(hasLine(evs, R"({"channel":"lifecycle","line":"server exited: signal: killed"})"));
}

// The probe: the reset ended every kelvra-server and sd-server of the user by name, other
// installations' included.
TEST(ResetServerState, EndsOnlyThisInstallationsPrograms) {
  // killByName stays as it is here, so the real search runs. The programs share their names and
  // differ just in their folder, and no server was started, so the reset must find the engine
  // without a record.
  Fixture f;
  ts::TempDir out;
  f.dir.mkdir("inst/engine");
  f.dir.mkdir("elsewhere");
  std::filesystem::copy_file("/bin/sleep", f.dir / "inst/engine/sd-server");
  for (auto name : {"sd-server", "kelvra-server"}) std::filesystem::copy_file("/bin/sleep", f.dir / ("elsewhere/" + std::string(name)));
  ts::Process ours(f.dir / "inst/engine/sd-server", {"60"}, out.path(), out.path(), {});
  ts::Process theirEngine(f.dir / "elsewhere/sd-server", {"60"}, out.path(), out.path(), {});
  ts::Process theirServer(f.dir / "elsewhere/kelvra-server", {"60"}, out.path(), out.path(), {});
  // Waits until each process has become its program; a reset before that could overlook the
  // engine.
  ASSERT_TRUE(ts::waitFor([&] { return pf::ProcessName(ours.pid()) == "sd-server" &&
                                       pf::ProcessName(theirEngine.pid()) == "sd-server" &&
                                       pf::ProcessName(theirServer.pid()) == "kelvra-server"; },
                          5s));
  EXPECT_EQ(f.call("ResetServerState"), "null");
  EXPECT_EQ(ours.waitExit(5s), 128 + SIGKILL);
  EXPECT_TRUE(pf::ProcessAlive(theirEngine.pid()));
  EXPECT_TRUE(pf::ProcessAlive(theirServer.pid()));
}

TEST(Processes, Names) {
  // This is the file name of the test program, so renaming the test target means changing it here.
  EXPECT_EQ(pf::ProcessName(getpid()), "gui_test");
  EXPECT_EQ(pf::ProcessName(0), "");
  // For kill, 0 means the caller's process group and -1 every process it may signal, so a plain
  // probe with signal 0 would call both alive.
  EXPECT_FALSE(pf::ProcessAlive(0));
  EXPECT_FALSE(pf::ProcessAlive(-1));
}

TEST(Processes, ChildrenGetTheirPipesOnly) {
  // A descriptor this process opened without close-on-exec, as another thread might.
  int stray = ::dup(STDERR_FILENO);
  // dup gives the lowest free number, and the copy does not have close-on-exec set, so a plain
  // exec would pass it on.
  ASSERT_GE(stray, 3);
  pf::SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "ls /proc/$$/fd"};
  opts.stdoutMode = pf::OutputMode::Pipe;
  opts.stderrMode = pf::OutputMode::Pipe;
  auto p = pf::Spawn(opts);
  ASSERT_TRUE(p) << p.error().message();
  std::string out;
  char buf[256];
  // Reads to the end of the stream before Wait; the other way round, a child blocked on a full
  // pipe would never exit.
  for (ssize_t n; (n = ::read(p->StdoutFd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ASSERT_TRUE(p->Wait());
  ::close(stray);
  EXPECT_EQ(pf::Split(pf::TrimSpace(out), "\n"), (std::vector<std::string>{"0", "1", "2"})) << out;
}

// The passes run in this order and the first hit wins; a model counts as downloaded only when its
// required files are all there. In the last case alpha lacks llm.gguf, so the result is empty.
TEST(PickStartModel, FourPasses) {
  struct Case {
    std::vector<std::string> present;
    std::string preferred, active, want;
  } cases[] = {
      {{"b.gguf", "g.gguf", "d.gguf"}, "gamma", "delta", "gamma"},  // the preferred model
      {{"b.gguf", "g.gguf", "d.gguf"}, "alpha", "delta", "delta"},  // preferred not downloaded: the active one
      {{"b.gguf", "g.gguf", "d.gguf"}, "", "alpha", "beta"},        // the first downloaded and enabled
      {{"g.gguf"}, "", "", "gamma"},                                // any downloaded one
      {{"a.gguf", "vae.st"}, "alpha", "alpha", ""},                 // nothing complete
  };
  for (const auto& c : cases) {
    // A fresh installation for each case, so the files of one case do not complete a model in the
    // next.
    Fixture f;
    for (const auto& p : c.present) f.have(p);
    ASSERT_TRUE(f.app.UpdateSettings([&](PanelSettings& s) { s.ActiveModel = c.active; }));
    EXPECT_EQ(pickStartModel(f.app.settings(), f.app.dirs(), c.preferred), c.want) << c.preferred << "/" << c.active;
  }
}

// The result is the profile switched to, or empty when nothing changes. An active ID that
// profiles.json does not list is treated like none at all.
TEST(EnsureProfile, SwitchRules) {
  struct Case {
    std::string active, detected, want;
  } cases[] = {
      {"cpu-only", "mac-16gb", "mac-16gb"},  // the fallback gives way to what the machine has
      {"cuda-8gb", "mac-16gb", ""},          // a chosen profile stays
      {"", "vulkan-8gb", "vulkan-8gb"},
      {"gone-profile", "cpu-only", "cpu-only"},
      {"cpu-only", "cpu-only", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.app.UpdateSettings([&](PanelSettings& s) { s.ActiveProfile = c.active; }));
    std::string seenFolder;
    // The detector is passed in, so the cases do not depend on the hardware of the machine.
    auto got = ensureProfile(f.app.settings(), f.app.dirs(), [&](const std::vector<config::Profile>& ps, const std::string& folder) {
      EXPECT_FALSE(ps.empty());
      seenFolder = folder;
      return c.detected;
    });
    EXPECT_EQ(got, c.want) << c.active << " / " << c.detected;
    // On an empty result the stored profile must be untouched; otherwise the new one has been
    // saved and not merely returned.
    EXPECT_EQ(f.app.GetSettings()->ActiveProfile, c.want.empty() ? c.active : c.want);
    // Checked in each case, so the detector is asked even where a chosen profile stays.
    EXPECT_EQ(seenFolder, f.dir / "inst/engine") << "the folder of the settings' engine";
  }
}

#ifndef __APPLE__
TEST(EnsureProfile, OnThisMachineOnlyABackEndItCanRun) {
  Fixture f;
  ASSERT_TRUE(f.app.UpdateSettings([](PanelSettings& s) { s.ActiveProfile = ""; }));
  // Without a detector argument the real detection runs, so the result depends on the machine and
  // the checks below only rule out back ends it cannot have.
  std::string got = ensureProfile(f.app.settings(), f.app.dirs());
  auto profiles = f.app.ListProfiles();
  // Stays empty when no profile was chosen, which satisfies the checks below.
  std::string backend;
  for (const auto& p : *profiles)
    if (p.ID == got) backend = p.Backend;
  EXPECT_NE(backend, "metal");
  // No value means that nvidia-smi is not there or failed; either way a CUDA profile would be
  // wrong.
  bool nvidia = pf::RunOutput({"nvidia-smi", "-L"}).has_value();
  if (!nvidia) {
    EXPECT_NE(backend, "cuda");
  }
  // The fixture installs no engine, so a Vulkan profile must not be chosen whatever the graphics
  // card can do.
  if (!pf::Exists(f.dir / "inst/engine/vulkan/sd-server")) {
    EXPECT_NE(backend, "vulkan");
  }
}
#endif

}  // namespace
}  // namespace kelvra::gui
