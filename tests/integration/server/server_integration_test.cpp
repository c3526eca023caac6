// kelvra-server end to end: the real program, started in a temporary installation with the
// demo engine, its cache folder (PID, URL and log files) inside the same temporary folder.
#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <future>
#include <sstream>
#include <sys/wait.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/testing.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;
using kelvra::testsupport::buildBin;
using kelvra::testsupport::readFile;
using kelvra::testsupport::writeFile;

int freePort() { return kelvra::testsupport::freeLoopbackPort(); }

// Signal 0 delivers nothing and only asks whether the process can be signalled. The check for pid
// > 0 comes first because kill() reads 0 and negative numbers as process groups. A zombie still
// counts as present here, which is why ended() looks further.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Ended: gone, or a zombie that nobody has reaped yet (an orphan's new parent may never).
bool ended(pid_t pid) {
  if (!alive(pid)) return true;
  // The second field of /proc/<pid>/stat is the program name in brackets, and that name may itself
  // hold spaces or brackets. Searching for the last ')' finds its end whatever the name is.
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto rp = stat.rfind(')');
  // The state letter stands two places after the bracket: in "123 (sd-server) Z 1" the bracket is
  // followed by a space and then Z. Text without a bracket has no state to read and counts as
  // ended.
  return rp == std::string::npos || (rp + 2 < stat.size() && stat[rp + 2] == 'Z');
}

// Waits until pred holds; on timeout reports what was last seen.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit, const std::function<std::string()>& lastSeen) {
  // ADD_FAILURE is not fatal, so the test goes on after a timeout. Callers whose next steps depend
  // on the condition wrap the call in ASSERT_TRUE; the others can ignore the result, because the
  // failure is already recorded. lastSeen is called only after the timeout, so it may build a
  // costly text.
  if (kelvra::testsupport::waitFor(pred, limit)) return true;
  ADD_FAILURE() << "condition not met within " << limit.count() << " ms; last seen: " << lastSeen();
  return false;
}

// One run of kelvra-server with output in files.
class proc : public kelvra::testsupport::Process {
 public:
  proc(const fs::path& cwd, const fs::path& outDir, const std::vector<std::string>& args,
       const std::vector<std::string>& env)
      : Process(buildBin() / "kelvra-server", args, cwd, outDir, env) {
    // A constructor cannot return an error, so a failed spawn is recorded as a test failure here,
    // with its reason, and does not show up merely as a wait that times out.
    if (!spawnError().empty()) ADD_FAILURE() << "spawn: " << spawnError();
  }
  // Each look searches the output from its start, so a line printed before the call is found too.
  // To wait for a second occurrence of the same message, a test needs some other sign, such as
  // waitState() or a count of engine starts.
  bool waitOut(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return out().find(needle) != std::string::npos; }, limit,
                      [&] { return "stdout:\n" + out() + "\nstderr:\n" + err(); });
  }
  bool waitErr(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return err().find(needle) != std::string::npos; }, limit,
                      [&] { return "stdout:\n" + out() + "\nstderr:\n" + err(); });
  }
};

// What run() returns once the program has ended; code is the value waitExit() gave.
struct ran {
  int code;
  std::string out, err;
};

// A temporary installation: config/, engine/ (the demo engine), models/ with fixture files.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(buildBin() / "kelvra-server")) << "build kelvra-server first";
    ASSERT_TRUE(fs::exists(buildBin() / "sd-server")) << "build the demo engine first";
    install_ = std::make_unique<kelvra::testsupport::TempInstall>("kelvra-server-it");
    root_ = install_->root;
    inst_ = install_->inst;
    kelvra_ = install_->kelvra;
    // A whole checkpoint (the demo engine refuses it as --diffusion-model) and a split model.
    writeFile(inst_ / "models" / "ckpt.safetensors", "KELVRA-TEST-CHECKPOINT fixture weights");
    writeFile(inst_ / "models" / "diff.gguf", "diffusion fixture");
    writeFile(inst_ / "models" / "llm.gguf", "llm fixture");
    writeFile(inst_ / "models" / "vae.safetensors", "vae fixture");
    // In these brace lists nlohmann::json makes an object of a list whose elements are all pairs
    // beginning with a string, and an array of other lists; the value of "models" is therefore an
    // array of two objects. Keep demo-ckpt first, since the LoRA test sets the family of entry 0.
    // demo-split names a VAE and an LLM file, which SplitModelStartsWithDiffusionModel expects to
    // find on the engine's command line.
    json models = {{"models",
                    {{{"id", "demo-ckpt"},
                      {"name", "Demo checkpoint"},
                      {"file_name", "ckpt.safetensors"},
                      {"hf_url", "http://127.0.0.1:9/ckpt"},
                      {"enabled", true},
                      {"default_args", {"--steps", "4"}}},
                     {{"id", "demo-split"},
                      {"name", "Demo split"},
                      {"file_name", "diff.gguf"},
                      {"hf_url", "http://127.0.0.1:9/diff"},
                      {"vae_file", "vae.safetensors"},
                      {"vae_url", "http://127.0.0.1:9/vae"},
                      {"llm_file", "llm.gguf"},
                      {"llm_url", "http://127.0.0.1:9/llm"},
                      {"enabled", true},
                      {"default_args", nullptr}}}}};
    install_->writeModels(models);
    install_->writeProfiles({"--eager-load"});
    writeSettings("");
    // Each test gets its own port; serve() passes it to the server and client() connects to it.
    // Tests that call start() have to pass -p themselves.
    port_ = freePort();
  }

  void TearDown() override {
    // The server objects go before the search for engines, since a server still at work could
    // start another engine after the loop had looked.
    procs_.clear();
    // No engine of this test may outlive it.
    for (pid_t pid : enginePids()) ::kill(pid, SIGKILL);
    if (install_) install_->keep = HasFailure();
  }

  void writeSettings(const std::string& serverURL) { install_->writeSettings(serverURL); }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) { return install_->env(50, extra); }

  // Returns at once, without waiting for any output, so it suits servers that are meant to fail or
  // to be interrupted while loading. The vector holds pointers, so a returned reference stays
  // valid when a later call makes procs_ grow.
  proc& start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    procs_.push_back(std::make_unique<proc>(inst_, root_ / "run", args, env(extraEnv)));
    return *procs_.back();
  }
  // For commands that end by themselves. The output is read after waitExit(), so it is complete,
  // and the process object is gone when the function returns.
  ran run(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    proc p(inst_, root_ / "run", args, env(extraEnv));
    int code = p.waitExit(30s);
    return {code, p.out(), p.err()};
  }
  // Starts a server and waits until it serves.
  proc& serve(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) {
    // The port goes behind the caller's own arguments, so callers leave -p out.
    args.insert(args.end(), {"-p", std::to_string(port_)});
    proc& p = start(args, extraEnv);
    // The server prints this line after "server ready", so the first load is over when serve()
    // returns and tests can look at PID files and engine starts at once. A timeout is recorded as
    // a failure, but the reference is still returned.
    p.waitOut("kelvra-server management layer active (Ctrl+C to stop everything)\n");
    return p;
  }

  fs::path record() const { return install_->record(); }
  fs::path pidFile() const { return kelvra_ / ".kelvra-server.pid"; }
  // This name without a model id belongs to the engine of the model given with -m. The record of
  // another model's engine carries the id, as in .kelvra-engine-m-other.pid.
  fs::path enginePidFile() const { return kelvra_ / ".kelvra-engine.pid"; }
  fs::path urlFile() const { return kelvra_ / "engine.url"; }
  fs::path logFile() const { return kelvra_ / "logs" / "sd-server.log"; }
  fs::path requestLog() const { return kelvra_ / "logs" / "requests.log"; }
  std::string model(const std::string& name) const { return (inst_ / "models" / name).string(); }

  // Engine start records of the demo engine, in order.
  std::vector<std::vector<std::string>> engineStarts() {
    // The record file grows over all server runs of one test, so the size of the result is a
    // total: a first load and one reload give 2. Element 0 of each entry is the program, so the
    // first real argument is at index 1.
    std::vector<std::vector<std::string>> out;
    std::istringstream in(readFile(record()));
    for (std::string line; std::getline(in, line);) {
      // With exceptions switched off, a line that does not parse gives a discarded value.
      // is_object() then drops it, so a line that is half written at the moment of reading does no
      // harm.
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "start" &&
          fs::path(j["argv"][0].get<std::string>()).filename() == "sd-server") {
        out.push_back(j["argv"].get<std::vector<std::string>>());
      }
    }
    return out;
  }

  // Live engine processes of this test: sd-server whose arguments point into our folder.
  std::vector<pid_t> enginePids() {
    // The search goes through /proc and not through the PID files, so it also finds an engine
    // whose record is missing or wrong. That makes it an independent check on what the server
    // writes about itself.
    std::vector<pid_t> pids;
    for (auto& d : fs::directory_iterator("/proc")) {
      const std::string name = d.path().filename();
      // Directories in /proc named with digits alone are processes; the rest, such as "meminfo" or
      // "self", are skipped.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string comm = readFile(d.path() / "comm");
      // The text in comm ends with a newline, so the name is compared as a prefix and not for
      // equality.
      if (comm.rfind("sd-server", 0) != 0) continue;
      std::string cmdline = readFile(d.path() / "cmdline");
      // The arguments in cmdline are separated by zero bytes, which find() on a std::string passes
      // over. An engine counts as ours when an argument holds the path of this test's temporary
      // folder, for instance in the model file it was given.
      if (cmdline.find(root_.string()) == std::string::npos) continue;
      // A zombie is no longer an engine.
      std::string stat = readFile(d.path() / "stat");
      auto rp = stat.rfind(')');
      if (rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] == 'Z') continue;
      pids.push_back(std::stoi(name));
    }
    return pids;
  }
  // eventually() records the failure itself, so most callers drop the result. With a limit of 0ms
  // the call demands that the engine is already gone, which is how the shutdown tests check that
  // it ended before its server.
  bool noEngineLeft(std::chrono::milliseconds limit = 5s) {
    return eventually([&] { return enginePids().empty(); }, limit, [&] {
      std::string s;
      for (auto p : enginePids()) s += std::to_string(p) + " ";
      return "engine processes: " + s;
    });
  }

  // Each call makes a new client, so jobs running in several threads share no connection. The read
  // timeout of 60 s has to cover a model load and the job after it, because the answer comes after
  // both.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5s);
    c.set_read_timeout(60s);
    return c;
  }
  json status() {
    auto c = client();
    auto r = c.Get("/kelvra/status");
    // A request that fails gives an object with the error text and no "state". value("state", "")
    // then yields "", so waitState() keeps polling, and the error appears in its failure message.
    if (!r) return json{{"error", httplib::to_string(r.error())}};
    return json::parse(r->body, nullptr, false);
  }
  bool waitState(const std::string& want, std::chrono::milliseconds limit = 10s) {
    // The predicate stores each answer here and the failure message prints it, so the report shows
    // the very document that was judged last and not a newer one.
    json last;
    return eventually(
        [&] {
          last = status();
          return last.value("state", "") == want;
        },
        limit, [&] { return last.dump(); });
  }
  httplib::Result generate(const json& extra = json::object()) {
    json body = {{"prompt", "a red fox"}, {"size", "64x64"}, {"response_format", "b64_json"}};
    // Keys in extra replace the defaults or are added to them: {"prompt": "a fox"} takes the place
    // of "a red fox", while {"keep_alive", 0} joins the three defaults. The LoRA test recognises
    // its refused request by the default prompt, so change the two together.
    body.update(extra);
    auto c = client();
    return c.Post("/v1/images/generations", body.dump(), "application/json");
  }

  std::unique_ptr<kelvra::testsupport::TempInstall> install_;
  fs::path root_, inst_, kelvra_;
  int port_ = 0;
  // Members are destroyed in reverse order, so the processes would go before the temporary
  // installation they run in. Keep this below install_.
  std::vector<std::unique_ptr<proc>> procs_;
};

// Compared with the program's stderr for equality, so a change to the usage text, even in its
// spacing, has to be made here too.
const char* kUsage =
    "Usage: kelvra-server <command> [flags]\n"
    "  start -m <model-id>    Start sd-server for a model\n"
    "  stop                   Stop the running server\n"
    "  status                 Show server status\n"
    "  restart -m <model-id>  Stop then start with a (new) model\n"
    "  --version              Print the version and exit\n";

TEST_F(ServerTest, CommandLineWithoutAServer) {
  // No command, an unknown one and one with a wrong capital are treated alike: commands are
  // case-sensitive, and the usage goes to stderr while stdout stays empty.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"bogus"}, {"Start"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
  for (const char* v : {"version", "-version", "--version"}) {
    auto r = run({v});
    EXPECT_EQ(r.code, 0) << v;
    EXPECT_EQ(r.out, "kelvra-server v0.4.0\n") << v;
  }

  // Without -m nothing is touched: a stale engine URL file stays.
  writeFile(urlFile(), "http://localhost:1\n");
  auto r = run({"start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: -m <model-id> required\n");
  EXPECT_TRUE(fs::exists(urlFile()));

  // The exit codes differ by the kind of mistake: an unknown flag gives 2, a missing or unusable
  // value gives 1, and asking for help gives 0 although the text also goes to stderr.
  r = run({"start", "-m", "demo-ckpt", "-nope"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("flag provided but not defined: -nope\nUsage of start:\n"));
  r = run({"start", "-h"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, HasSubstr("Model ID (required)"));
  EXPECT_THAT(r.err, HasSubstr("OpenAI Proxy Port (default \"18081\")"));

  const std::string badKeep = "keep_alive \"abc\": erwartet z. B. \"5m\", 300, 0 oder -1\n";
  r = run({"start", "-m", "demo-ckpt", "-keep-alive", "abc"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr(badKeep));
  // The same wrong value through the environment must give the same message as the flag, so both
  // ways have to end in one check.
  r = run({"start", "-m", "demo-ckpt"}, {"KELVRA_KEEP_ALIVE=abc"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr(badKeep));
  r = run({"start", "-m", "no-such-model"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("model \"no-such-model\" not found in config\n"));
  // None of the refused starts above may leave a PID file or an engine behind, so the arguments
  // have to be judged before anything is started.
  EXPECT_FALSE(fs::exists(pidFile()));
  EXPECT_TRUE(enginePids().empty());

  // stop and status without a server, then with a PID file of a dead process.
  r = run({"stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "no server running (no PID file)\n");
  r = run({"status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "status: stopped\n");

  // A child that ends at once and is reaped by waitpid() gives a number that was a real process
  // and now belongs to none. _exit() keeps the child from running the exit handlers and flushing
  // the output buffers it inherited from the test program.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ::waitpid(dead, nullptr, 0);
  writeFile(pidFile(), std::to_string(dead));
  r = run({"status"});
  EXPECT_EQ(r.out, "status: stopped (stale PID file removed)\n");
  EXPECT_FALSE(fs::exists(pidFile()));
  // The status command has just removed the file, so it is written again to give stop the same
  // starting point.
  writeFile(pidFile(), std::to_string(dead));
  r = run({"stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "server not running (stale PID file removed)\n");
  EXPECT_FALSE(fs::exists(pidFile()));
}

TEST_F(ServerTest, StartServeStatusAndStop) {
  // A leftover PID file of a dead process does not block the start.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ::waitpid(dead, nullptr, 0);
  writeFile(pidFile(), std::to_string(dead));

  // One call covers several paths: restart has to get past the dead PID file, -1 switches idle
  // unloading off, and binding to all addresses needs -allow-lan-without-key because no key is
  // given.
  proc& s = serve({"restart", "-m", "demo-ckpt", "-keep-alive", "-1", "-bind", "all", "-allow-lan-without-key"});
  const std::string out = s.out();
  EXPECT_THAT(out, HasSubstr("server not running (stale PID file removed)\n"));
  EXPECT_THAT(out, HasSubstr("log: " + logFile().string() + "\n"));
  EXPECT_THAT(out, HasSubstr("Modell wird geladen (sd-server PID "));
  EXPECT_THAT(out, HasSubstr("Modell geladen -- Engine bereit\n"));
  // The lines stand in one search text, so their order and the fact that nothing comes between
  // them are checked as well.
  EXPECT_THAT(out, HasSubstr("sd-server started  model: demo-ckpt\nserver ready\n"
                             "Modell wird nach -1 ohne Auftrag entladen (keep_alive; -1 = nie)\n"));
  EXPECT_THAT(out, HasSubstr(fmt::format("OpenAI Proxy: http://0.0.0.0:{}/v1/images/generations\n", port_)));

  // A whole checkpoint goes to the engine with -m (the demo engine refuses --diffusion-model).
  auto starts = engineStarts();
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_GE(starts[0].size(), 3u);
  EXPECT_EQ(starts[0][1], "-m");
  EXPECT_EQ(starts[0][2], model("ckpt.safetensors"));
  // The flag is last but one, so the engine's port is the last argument. The URL below and
  // portOf() in the two-server test both rely on that.
  EXPECT_EQ(starts[0][starts[0].size() - 2], "--listen-port");

  auto engines = enginePids();
  ASSERT_EQ(engines.size(), 1u);
  // The comparison is exact: the PID files hold the digits alone, while the URL file ends with a
  // newline.
  EXPECT_EQ(readFile(pidFile()), std::to_string(s.pid()));
  EXPECT_EQ(readFile(enginePidFile()), std::to_string(engines[0]));
  const std::string url = "http://localhost:" + starts[0].back();
  EXPECT_EQ(readFile(urlFile()), url + "\n");
  EXPECT_THAT(readFile(logFile()), HasSubstr("listening on"));

  auto r = run({"status"});
  EXPECT_EQ(r.out, fmt::format("status: running (PID {})\nserver: {}\n", s.pid(), url));
  // A different, free port is used here, so a taken gateway port cannot be the reason for the
  // refusal; the running server has to be recognised by its PID file.
  r = run({"start", "-m", "demo-split", "-p", std::to_string(freePort())});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, fmt::format("server already running (PID {}). Use 'kelvra-server restart -m demo-split' to reload.\n",
                               s.pid()));

  json st = status();
  EXPECT_EQ(st.value("state", ""), "loaded") << st;
  EXPECT_EQ(st.value("keep_alive", ""), "-1") << st;
  EXPECT_EQ(st.value("unload_in", 0), -1) << st;
  EXPECT_EQ(st.value("active", -1), 0) << st;
  // Without an error the key is absent, not null or empty.
  EXPECT_FALSE(st.contains("last_error")) << st;

  r = run({"stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, fmt::format("server stopped (PID {})\n", s.pid()));
  // The server ends with 0 because the stop signal is an orderly end for it. Its output names the
  // signal: "terminated" for SIGTERM here, "interrupt" for SIGINT in other tests.
  EXPECT_EQ(s.waitExit(10s), 0) << s.out() << s.err();
  EXPECT_THAT(s.out(), HasSubstr("\nterminated empfangen -- sd-server wird beendet\n"));
  noEngineLeft();
  EXPECT_FALSE(fs::exists(pidFile()));
  EXPECT_FALSE(fs::exists(enginePidFile()));
  EXPECT_FALSE(fs::exists(urlFile()));
}

TEST_F(ServerTest, SplitModelStartsWithDiffusionModel) {
  proc& s = serve({"start", "-m", "demo-split", "-bind", "localhost"});
  EXPECT_THAT(s.out(), HasSubstr(fmt::format("OpenAI Proxy: http://localhost:{}/v1/images/generations\n", port_)));
  auto starts = engineStarts();
  ASSERT_EQ(starts.size(), 1u);
  const auto& a = starts[0];
  ASSERT_GE(a.size(), 7u);
  // Index 0 is the program, so the range from 1 up to but not including 7 holds the six arguments,
  // three flags each followed by its file. Their order is checked too.
  EXPECT_EQ(std::vector<std::string>(a.begin() + 1, a.begin() + 7),
            (std::vector<std::string>{"--diffusion-model", model("diff.gguf"), "--vae", model("vae.safetensors"),
                                      "--llm", model("llm.gguf")}));
  s.signal(SIGINT);
  EXPECT_EQ(s.waitExit(10s), 0);
  EXPECT_THAT(s.out(), HasSubstr("\ninterrupt empfangen -- sd-server wird beendet\n"));
  noEngineLeft();
}

// The engine starts with the LoRA folder; a request's LoRA reaches it as a path in that folder,
// and one that does not fit the model never does.
TEST_F(ServerTest, LorasGoToTheEngineAsPathsInItsFolder) {
  writeFile(inst_ / "models" / "loras" / "ink.safetensors", "lora fixture");
  writeFile(inst_ / "models" / "loras" / "xl.safetensors", "lora fixture");
  json models = json::parse(readFile(inst_ / "config" / "models.json"));
  models["models"][0]["family"] = "sd1";
  // The catalogue gives this LoRA the family sdxl while demo-ckpt was just set to sd1, so the two
  // do not match. The file exists on disk, so a missing file cannot cause the refusal below.
  // ink.safetensors has no catalogue entry at all and is still usable.
  models["models"].push_back({{"id", "xl-lora"}, {"name", "XL detail"}, {"kind", "lora"},
                              {"file_name", "xl.safetensors"}, {"hf_url", "http://127.0.0.1:9/xl"},
                              {"families", {"sdxl"}}, {"enabled", false}, {"default_args", nullptr}});
  install_->writeModels(models);
  proc& s = serve({"start", "-m", "demo-ckpt", "-bind", "localhost"});
  auto starts = engineStarts();
  ASSERT_EQ(starts.size(), 1u);
  const auto dirFlag = std::find(starts[0].begin(), starts[0].end(), "--lora-model-dir");
  ASSERT_NE(dirFlag, starts[0].end());
  EXPECT_EQ(*(dirFlag + 1), model("loras"));

  // The gateway has to take the tag out of the prompt and pass it on as data: the engine should
  // see the prompt "a fox" and one LoRA with path ink.safetensors and multiplier 0.8.
  auto r = generate({{"prompt", "a fox <lora:ink:0.8>"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // The braces make {"loras": [{"name": "xl"}]}. The prompt is left at its default "a red fox", by
  // which the loop below would recognise this request in the engine's record.
  auto refused = generate({{"loras", {{{"name", "xl"}}}}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << refused->body;
  EXPECT_EQ(json::parse(refused->body)["error"]["code"], "lora_not_for_model");

  std::vector<json> jobs;
  std::istringstream in(readFile(record()));
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "request" && j.value("path", "") == "/sdapi/v1/txt2img")
      jobs.push_back(j["body"]);
  }
  // Without at least one recorded job, back() would have nothing to return and the loop over the
  // jobs would pass without checking anything.
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(jobs.back()["prompt"], "a fox");
  EXPECT_EQ(jobs.back()["lora"], json::parse(R"([{"path":"ink.safetensors","multiplier":0.8}])"));
  for (const auto& j : jobs) EXPECT_NE(j.value("prompt", ""), "a red fox") << "the refused request reached the engine";
  s.signal(SIGINT);
  EXPECT_EQ(s.waitExit(10s), 0);
  noEngineLeft();
}

TEST_F(ServerTest, KeepAliveIdleUnloadAndTwoJobsStartOnce) {
  proc& s = serve({"start", "-m", "demo-ckpt", "-keep-alive", "1s"});
  // The clock starts when the test sees the ready line, a little after the server began to count.
  // The lower bound below is therefore 900 ms and not the full second.
  const auto readyAt = Clock::now();
  EXPECT_THAT(s.out(), HasSubstr("Modell wird nach 1s ohne Auftrag entladen (keep_alive; -1 = nie)\n"));

  // The idle watcher unloads between keep and keep + 5 s after the last release.
  ASSERT_TRUE(s.waitOut("Modell wird entladen (1s ohne Auftrag)\n", 10s));
  const auto idle = Clock::now() - readyAt;
  // One second of keep-alive plus a watcher tick of up to 5 s makes 6 s at the latest; the other
  // 500 ms are slack for a busy machine.
  EXPECT_LT(idle, 6500ms);
  EXPECT_GT(idle, 900ms);
  ASSERT_TRUE(waitState("unloaded"));
  noEngineLeft();
  EXPECT_FALSE(fs::exists(urlFile()));
  auto r = run({"status"});
  EXPECT_EQ(r.out, fmt::format("status: running (PID {}) \u2014 Modell entladen, laedt beim naechsten Auftrag\n",
                               s.pid()));

  // Two jobs at the stopped engine start it once; only the first reports the load.
  auto a = std::async(std::launch::async, [&] { return generate(); });
  auto b = std::async(std::launch::async, [&] { return generate(); });
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->status, 200) << ra->body;
  EXPECT_EQ(rb->status, 200) << rb->body;
  EXPECT_EQ(engineStarts().size(), 2u);
  // The request log gets its lines as the handlers end.
  int withLoad = 0, lines = 0;
  std::string log;
  // A client can have its answer before the handler has written its log line, so the file is
  // polled until both lines are there.
  eventually(
      [&] {
        log = readFile(requestLog());
        // Each look reads the whole file again, so the counters start from zero each time;
        // otherwise lines seen by an earlier look would be counted twice.
        withLoad = lines = 0;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);) {
          if (line.empty() || line[0] == '#') continue;  // the file's heading
          lines++;
          if (line.find("(Modell geladen in ") != std::string::npos) withLoad++;
        }
        return lines == 2;
      },
      5s, [&] { return log; });
  EXPECT_EQ(withLoad, 1) << log;

  // keep_alive 0 unloads right after the last job.
  auto rz = generate({{"keep_alive", 0}});
  ASSERT_TRUE(rz);
  EXPECT_EQ(rz->status, 200);
  EXPECT_TRUE(s.waitOut("Modell wird entladen (keep_alive 0)\n", 5s));
  ASSERT_TRUE(waitState("unloaded"));

  // keep_alive -1 keeps it past the server's default and a watcher tick.
  auto rn = generate({{"keep_alive", -1}});
  ASSERT_TRUE(rn);
  EXPECT_EQ(rn->status, 200);
  json st = status();
  EXPECT_EQ(st.value("state", ""), "loaded") << st;
  EXPECT_EQ(st.value("keep_alive", ""), "-1") << st;
  EXPECT_EQ(st.value("unload_in", 0), -1) << st;
  // The server's own 1s and a full watcher tick of 5 s are over after 6 s. If the request's -1 had
  // been ignored, the engine would be unloaded by now.
  std::this_thread::sleep_for(6500ms);
  st = status();
  EXPECT_EQ(st.value("state", ""), "loaded") << st;

  s.signal(SIGTERM);
  EXPECT_EQ(s.waitExit(10s), 0);
  noEngineLeft();
  EXPECT_FALSE(fs::exists(pidFile()));
  EXPECT_FALSE(fs::exists(urlFile()));
}

TEST_F(ServerTest, UnloadDuringAJobIsRefused) {
  // Keep-alive -1 leaves the unload request as the one thing here that can end the engine, and a
  // job of 2.5 s leaves time to see it active and to send that request.
  proc& s = serve({"start", "-m", "demo-ckpt", "-keep-alive", "-1"}, {"KELVRA_DEMO_JOB_MS=2500"});
  auto job = std::async(std::launch::async, [&] { return generate(); });
  json last;
  // The unload must arrive while the job runs, so the test waits until the server itself counts
  // one active job.
  ASSERT_TRUE(eventually(
      [&] {
        last = status();
        return last.value("active", 0) == 1;
      },
      5s, [&] { return last.dump(); }));
  auto c = client();
  auto r = c.Post("/kelvra/unload", "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  // The whole body is compared, so an extra or missing key fails as well.
  EXPECT_EQ(json::parse(r->body, nullptr, false),
            json({{"error", {{"message", "es laeuft gerade ein Auftrag"}, {"type", "busy"}}}}));
  // A refused unload must leave the model loaded, and the job then has to finish with 200.
  EXPECT_EQ(status().value("state", ""), "loaded");
  auto jr = job.get();
  ASSERT_TRUE(jr);
  EXPECT_EQ(jr->status, 200);
  r = c.Post("/kelvra/unload", "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(s.waitOut("Modell wird entladen (auf Anforderung)\n", 5s));
  EXPECT_TRUE(waitState("unloaded"));
  noEngineLeft();
}

TEST_F(ServerTest, FailedStartIsReportedAndTheNextJobStartsAgain) {
  // The engine here is a wrapper that fails its load while a control file exists.
  fs::remove(inst_ / "engine" / "sd-server");
  const fs::path ctl = root_ / "fail-load";
  // exec replaces the shell with the demo engine, so the PID the server started is the engine's
  // own and signals reach it directly. "$@" passes the arguments on unchanged. The control file is
  // looked for at each start, which lets the test switch the failure on and off while the server
  // keeps running.
  writeFile(inst_ / "engine" / "sd-server",
            fmt::format("#!/bin/sh\nif [ -e '{}' ]; then export KELVRA_DEMO_EXIT_DURING_LOAD=1; fi\nexec '{}' \"$@\"\n",
                        ctl.string(), fs::absolute(buildBin() / "sd-server").string()));
  // owner_all includes the right to execute, without which the server could not start the script.
  fs::permissions(inst_ / "engine" / "sd-server", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

  // With keep-alive 0 the engine is unloaded right after the first load, so the next request has
  // to start it again and meets the control file.
  proc& s = serve({"start", "-m", "demo-ckpt", "-keep-alive", "0"});
  ASSERT_TRUE(s.waitOut("Modell wird entladen (keep_alive 0)\n", 5s));
  ASSERT_TRUE(waitState("unloaded"));

  writeFile(ctl, "");
  // The same text is expected in the 503 answer, after "Engine not available: ", and in last_error
  // of the status.
  const std::string want = "Engine wurde nicht bereit: die Engine hat sich beendet, bevor sie bereit war (exit status 1) "
                           "(siehe " + logFile().string() + ")";
  auto r = generate();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_THAT(r->body, HasSubstr("Engine not available: " + want));
  json st = status();
  EXPECT_EQ(st.value("state", ""), "unloaded") << st;
  EXPECT_EQ(st.value("last_error", ""), want) << st;
  EXPECT_THAT(readFile(logFile()), HasSubstr("KELVRA_DEMO_EXIT_DURING_LOAD"));

  fs::remove(ctl);
  // A load that works must clear last_error. The -1 keeps the model loaded, so that the status
  // below can still see it.
  r = generate({{"keep_alive", -1}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  st = status();
  EXPECT_EQ(st.value("state", ""), "loaded") << st;
  EXPECT_FALSE(st.contains("last_error")) << st;
  // The first load, the failed one and the last one: a failed load counts too, because the demo
  // engine records its start before it gives up.
  EXPECT_EQ(engineStarts().size(), 3u);
  // The log is appended to after the first start of the run.
  const std::string log = readFile(logFile());
  // The first and last positions differ only if the text occurs at least twice, so the log still
  // holds the lines of the first load besides those of the last.
  EXPECT_NE(log.find("listening on"), log.rfind("listening on"));
}

TEST_F(ServerTest, EngineThatDiesWhileLoadedIsStartedByTheNextJob) {
  // Readiness is probed every 2 s; the engine ends 4 s after it began to listen.
  proc& s = serve({"start", "-m", "demo-ckpt", "-keep-alive", "-1"}, {"KELVRA_DEMO_EXIT_AFTER_MS=4000"});
  ASSERT_TRUE(s.waitErr("sd-server hat sich unerwartet beendet (exit status 3) -- der naechste Auftrag startet ihn "
                        "neu. Siehe " + logFile().string() + "\n",
                        10s));
  EXPECT_TRUE(waitState("unloaded"));
  EXPECT_FALSE(fs::exists(urlFile()));
  EXPECT_FALSE(fs::exists(enginePidFile()));
  auto r = generate();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The first start and the one caused by the job; a server that restarted the engine on its own
  // after the crash would show more.
  EXPECT_EQ(engineStarts().size(), 2u);
}

TEST_F(ServerTest, SigintDuringTheFirstLoad) {
  // The engine takes a while to end after SIGTERM, as a real one releasing its memory does.
  proc& s = start({"start", "-m", "demo-ckpt", "-p", std::to_string(port_)},
                  {"KELVRA_DEMO_LOAD_MS=60000", "KELVRA_DEMO_TERM_MS=1500"});
  ASSERT_TRUE(s.waitOut("Modell wird geladen (sd-server PID "));
  // The message alone does not prove that the process can be found under its own name yet, so the
  // test waits for that before it sends the signal.
  ASSERT_TRUE(eventually([&] { return enginePids().size() == 1; }, 5s, [] { return std::string("no engine"); }));
  EXPECT_TRUE(fs::exists(pidFile()));
  s.signal(SIGINT);
  EXPECT_EQ(s.waitExit(15s), 0) << s.out() << s.err();
  // Looked at the moment the server is gone: its engine went first.
  noEngineLeft(0ms);
  EXPECT_THAT(s.out(), HasSubstr("\ninterrupt empfangen -- sd-server wird beendet\n"));
  EXPECT_THAT(s.out(), Not(HasSubstr("server ready")));
  // An interrupted load is not a failed one, so the message of a failed start must not appear.
  EXPECT_THAT(s.err(), Not(HasSubstr("did not become ready")));
  EXPECT_FALSE(fs::exists(pidFile()));
  EXPECT_FALSE(fs::exists(enginePidFile()));
  EXPECT_FALSE(fs::exists(urlFile()));
}

TEST_F(ServerTest, ShutdownDuringJobsReapsTheEngineFirst) {
  struct Case {
    const char* name;
    int sig;
    const char* termMs;  // how long the engine takes to end after SIGTERM
  };
  // The first engine ends 1.5 s after SIGTERM, so waiting for it is enough. The second would take
  // 600 s, far beyond the 20 s allowed below, so the server has to kill it.
  for (const auto& c : {Case{"SIGINT, engine slow to end", SIGINT, "1500"},
                        Case{"SIGTERM, engine that ends only when killed", SIGTERM, "600000"}}) {
    SCOPED_TRACE(c.name);
    proc& s = serve({"start", "-m", "demo-ckpt"},
                    {"KELVRA_DEMO_JOB_MS=30000", std::string("KELVRA_DEMO_TERM_MS=") + c.termMs});
    std::vector<std::future<httplib::Result>> jobs;
    // Each thread makes its own client inside generate(), so the three jobs arrive on connections
    // of their own.
    for (int i = 0; i < 3; ++i) jobs.push_back(std::async(std::launch::async, [&] { return generate(); }));
    json last;
    ASSERT_TRUE(eventually(
        [&] {
          last = status();
          return last.value("active", 0) == 3;
        },
        10s, [&] { return last.dump(); }));
    s.signal(c.sig);
    // One job lasts 30 s, so a server that let its jobs finish before ending would miss this limit
    // of 20 s.
    EXPECT_EQ(s.waitExit(20s), 0) << s.out() << s.err();
    noEngineLeft(0ms);
    // The answers are not checked, since the shutdown may cut them off. The wait makes sure that
    // no request of this round is still running when the next server takes the same port.
    for (auto& j : jobs) j.wait();
    EXPECT_FALSE(fs::exists(enginePidFile()));
  }
}

TEST_F(ServerTest, StopReturnsOnlyWhenServerAndEngineAreGone) {
  // The engine needs 1.5 s to end, which leaves a window in which a stop that returned too early
  // would still find it running.
  proc& s = serve({"start", "-m", "demo-ckpt"}, {"KELVRA_DEMO_TERM_MS=1500"});
  ASSERT_EQ(enginePids().size(), 1u);
  auto r = run({"stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("server stopped (PID {})\n", s.pid()));
  EXPECT_EQ(s.waitExit(1ms), 0) << "the server still ran when stop reported success";  // one look, no wait
  noEngineLeft(0ms);
}

// The probe: kill -9 of the server used to leave its engine running with its port.
TEST_F(ServerTest, KilledServerTakesItsEngine) {
  proc& s = serve({"start", "-m", "demo-ckpt"});
  auto engines = enginePids();
  ASSERT_EQ(engines.size(), 1u);
  // SIGKILL cannot be caught, so the server's own shutdown code does not run and the engine has to
  // end without it.
  s.signal(SIGKILL);
  s.waitExit();
  // ended() and not !alive(): the engine lost its parent, and as a zombie it would still answer
  // signal 0.
  EXPECT_TRUE(eventually([&] { return ended(engines[0]); }, 2s, [] { return std::string("engine still alive"); }));
  auto r = run({"status"});
  EXPECT_EQ(r.out, "status: stopped (stale PID file removed)\n");
  proc& again = serve({"start", "-m", "demo-ckpt"});
  // The engine is gone, so its leftover record must not be reported as an orphan.
  EXPECT_THAT(again.out(), Not(HasSubstr("Verwaiste Engine")));
  EXPECT_EQ(enginePids().size(), 1u);
}

// An engine that outlives its server (it takes long to end on SIGTERM) keeps its PID file's
// lock: status names it, and the next start and stop end it.
TEST_F(ServerTest, OrphanEngineOfAKilledServer) {
  const std::vector<std::string> slowEnd = {"KELVRA_DEMO_TERM_MS=60000"};
  proc& first = serve({"start", "-m", "demo-ckpt"}, slowEnd);
  auto engines = enginePids();
  ASSERT_EQ(engines.size(), 1u);
  first.signal(SIGKILL);
  first.waitExit();
  // The rest of the test proves something only while the old engine outlives its server, so this
  // one is an ASSERT.
  ASSERT_TRUE(alive(engines[0]));

  // status removes the server's stale PID file but leaves the orphan running and names it.
  auto r = run({"status"});
  EXPECT_EQ(r.out, fmt::format("status: stopped (stale PID file removed)\nengine: verwaist (PID {}) -- laeuft ohne "
                               "Server; der naechste Start oder stop beendet sie\n",
                               engines[0]));

  // The orphan would take 60 s to end on SIGTERM, while serve() waits 20 s for the ready line. The
  // new start therefore has to use more than a polite request.
  proc& second = serve({"start", "-m", "demo-ckpt"}, slowEnd);
  EXPECT_THAT(second.out(), HasSubstr(fmt::format("Verwaiste Engine aus einem frueheren Lauf (PID {}) wird beendet\n",
                                                  engines[0])));
  EXPECT_TRUE(ended(engines[0]));
  auto now = enginePids();
  ASSERT_EQ(now.size(), 1u);
  // Exactly one engine with another PID shows that the new server started its own and did not take
  // over the orphan.
  EXPECT_NE(now[0], engines[0]);

  // A killed server again: stop finds only the orphan engine and names it.
  second.signal(SIGKILL);
  second.waitExit();
  r = run({"stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, fmt::format("server stopped (PID {})\n", now[0]));
  noEngineLeft();
  EXPECT_FALSE(fs::exists(pidFile()));
  EXPECT_FALSE(fs::exists(enginePidFile()));
  EXPECT_FALSE(fs::exists(urlFile()));
}

// The probe: a stale PID file naming an unrelated live process (here one that even runs a
// program called kelvra-server) made status say "running", start refuse and stop kill it.
TEST_F(ServerTest, StalePIDFileNamingALiveProcessIsLeftAlone) {
  const fs::path fake = root_ / "other" / "kelvra-server";
  fs::create_directories(fake.parent_path());
  // A copy of sleep under the server's name is a live process with the right program name, so
  // neither a living PID nor the name is enough for the server to recognise its own.
  fs::copy_file("/bin/sleep", fake);
  kelvra::testsupport::Process innocent(fake, {"60"}, root_, root_ / "run", {});
  ASSERT_TRUE(innocent.spawnError().empty()) << innocent.spawnError();
  writeFile(pidFile(), std::to_string(innocent.pid()));
  // The engine's record names the same process, so the commands below are also tested against a
  // wrong engine PID.
  writeFile(enginePidFile(), std::to_string(innocent.pid()));

  auto r = run({"status"});
  EXPECT_EQ(r.out, "status: stopped (stale PID file removed)\n");
  // Each command removes the stale file, so it is written again before the next one.
  writeFile(pidFile(), std::to_string(innocent.pid()));
  r = run({"stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "server not running (stale PID file removed)\n");
  writeFile(pidFile(), std::to_string(innocent.pid()));
  proc& s = serve({"start", "-m", "demo-ckpt"});
  EXPECT_THAT(s.out(), HasSubstr("server ready\n"));
  r = run({"stop"});
  EXPECT_EQ(r.out, fmt::format("server stopped (PID {})\n", s.pid()));
  EXPECT_TRUE(alive(innocent.pid())) << "an unrelated process was signalled";
  innocent.signal(SIGKILL);
}

// The probe: 30,000 header lines of 4 KB grew the gateway by 223 MiB before any answer.
// The same for the record of another model's engine: a process that runs a program called
// sd-server but holds no lock on the record is no engine of ours, for stop and for start.
TEST_F(ServerTest, StaleRecordOfAnotherModelsEngineNamingALiveProcessIsLeftAlone) {
  // Outside the test's folder, so that it is not taken for one of the test's engines.
  kelvra::testsupport::TempDir other{"kelvra-innocent"};
  const fs::path fake = other / "sd-server";
  fs::copy_file("/bin/sleep", fake);
  kelvra::testsupport::Process innocent(fake, {"60"}, root_, root_ / "run", {});
  ASSERT_TRUE(innocent.spawnError().empty()) << innocent.spawnError();
  // No model of this catalogue is called m-other, so the server has to find leftover records by
  // looking at the files and not by going through its models.
  const fs::path record = kelvra_ / ".kelvra-engine-m-other.pid";
  writeFile(record, std::to_string(innocent.pid()));

  auto r = run({"stop"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no server running (no PID file)\n");
  EXPECT_FALSE(fs::exists(record)) << "a stale record goes";
  // stop removed the record, so it is written again to put start to the same test.
  writeFile(record, std::to_string(innocent.pid()));
  proc& s = serve({"start", "-m", "demo-ckpt"});
  EXPECT_THAT(s.out(), Not(HasSubstr("Verwaiste Engine")));
  EXPECT_FALSE(fs::exists(record));
  r = run({"stop"});
  EXPECT_EQ(r.out, fmt::format("server stopped (PID {})\n", s.pid()));
  EXPECT_TRUE(alive(innocent.pid())) << "an unrelated process was signalled";
  innocent.signal(SIGKILL);
}

TEST_F(ServerTest, AFloodOfHeaderLinesIsRefusedWithinBoundedMemory) {
  proc& s = serve({"start", "-m", "demo-ckpt"});
  const uint64_t before = kelvra::testsupport::ResidentBytes(s.pid());
  ASSERT_GT(before, 0u);
  // "X-Pad: " has 7 characters and the line end 2, so 4096 - 9 letters fill the line to exactly
  // 4096 bytes.
  const std::string line = "X-Pad: " + std::string(4096 - 9, 'a') + "\r\n";
  // Also a single line beyond the line limit.
  for (auto [piece, count] : {std::pair{line, size_t{30000}}, std::pair{std::string(1 << 20, 'b'), size_t{64}}}) {
    const std::string answer = kelvra::testsupport::FloodExchange(
        port_, "GET /v1/models HTTP/1.1\r\nHost: localhost\r\nX-Long: ", piece, count);
    // The text up to the first line end is the status line. If there is none, substr() takes the
    // whole answer, so the failure shows what came.
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large") << answer;
  }
  const uint64_t after = kelvra::testsupport::ResidentBytes(s.pid());
  std::printf("gateway resident memory: %.1f MiB before, %.1f MiB after the floods\n", before / 1048576.0,
              after / 1048576.0);
  // 16u << 20 is 16 MiB. That allows for ordinary growth but not for holding either flood in
  // memory.
  EXPECT_LT(after, before + (16u << 20));
}

// Serving the network needs a key or the user's explicit word.
TEST_F(ServerTest, NetworkWithoutAKeyIsRefused) {
  // Both spellings of the open address must be refused, with a message that names the two ways to
  // allow it: a key or the flag.
  for (const std::string bind : {"all", "0.0.0.0"}) {
    auto r = run({"start", "-m", "demo-ckpt", "-p", std::to_string(port_), "-bind", bind});
    EXPECT_EQ(r.code, 1) << bind;
    EXPECT_THAT(r.err, HasSubstr("KELVRA_API_KEY")) << bind;
    EXPECT_THAT(r.err, HasSubstr("-allow-lan-without-key")) << bind;
    EXPECT_TRUE(enginePids().empty()) << "refused before any engine starts";
  }
  // Without -bind the server listens on the loopback address, so it needs neither.
  proc& s = serve({"start", "-m", "demo-ckpt"});
  EXPECT_THAT(s.out(), HasSubstr(fmt::format("OpenAI Proxy: http://127.0.0.1:{}/v1/images/generations\n", port_)));
}

// Two servers (two installations) asked for the same engine port at the same moment: the
// engines load before they listen, so both would find the port free. Each server must get an
// engine of its own on its own port, not the other's engine answering there.
TEST_F(ServerTest, TwoServersStartingAtOnceGiveTheirEnginesTheirOwnPorts) {
  // Both installations name this port in their settings, so the two engines compete for it.
  const std::string enginePort = std::to_string(freePort());
  writeSettings("http://localhost:" + enginePort);
  kelvra::testsupport::TempInstall other("kelvra-server-it2");
  writeFile(other.inst / "models" / "ckpt.safetensors", "KELVRA-TEST-CHECKPOINT fixture weights");
  other.writeModels(json{{"models",
                          {{{"id", "demo-ckpt"},
                            {"name", "Demo checkpoint"},
                            {"file_name", "ckpt.safetensors"},
                            {"hf_url", "http://127.0.0.1:9/ckpt"},
                            {"enabled", true}}}}});
  other.writeProfiles({"--eager-load"});
  other.writeSettings("http://localhost:" + enginePort);
  const int otherPort = freePort();
  // A load long enough that both starts look at the port before either engine listens.
  const std::vector<std::string> slow = {"KELVRA_DEMO_LOAD_MS=1500"};
  // Neither constructor waits for the server to be ready, so both are loading at the same time.
  // serve() would let the first one finish and so remove the race.
  proc a(inst_, root_ / "run", {"start", "-m", "demo-ckpt", "-p", std::to_string(port_)}, env(slow));
  proc b(other.inst, other.root / "run", {"start", "-m", "demo-ckpt", "-p", std::to_string(otherPort)},
         other.env(50, slow));
  const std::string ready = "kelvra-server management layer active (Ctrl+C to stop everything)\n";
  // The order of the two waits does not matter, because the ready line stays in each server's
  // output.
  a.waitOut(ready);
  b.waitOut(ready);
  auto portOf = [](const fs::path& record) {
    std::istringstream in(readFile(record));
    std::string port;
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line, nullptr, false);
      // Each start record overwrites the one before, so the result is the port of the last start.
      // If a server had to start its engine again on another port, that later port is the one that
      // counts.
      if (j.is_object() && j.value("event", "") == "start") port = j["argv"].back().get<std::string>();
    }
    return port;
  };
  const std::string pa = portOf(record()), pb = portOf(other.record());
  ASSERT_FALSE(pa.empty());
  ASSERT_FALSE(pb.empty());
  EXPECT_NE(pa, pb) << "both engines were started on port " << pa;
  // Different ports alone would also be met if both servers had moved away; one of them has to
  // keep the port from the settings.
  EXPECT_TRUE(pa == enginePort || pb == enginePort) << "one of them keeps the asked-for port";
  // Both gateways must still serve a job, each through its own engine.
  for (int port : {port_, otherPort}) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60s);
    auto r = c.Post("/v1/images/generations", R"({"prompt":"a fox","size":"64x64","response_format":"b64_json"})",
                    "application/json");
    ASSERT_TRUE(r) << port;
    EXPECT_EQ(r->status, 200) << r->body;
  }
  EXPECT_THAT(readFile(other.root / "cache/Kelvra/logs/sd-server.log"), HasSubstr("listening on"));
  EXPECT_EQ(run({"stop"}).code, 0);
  // run() works in the first installation, so the second server needs a stop process with its own
  // folder and environment.
  proc stopB(other.inst, other.root / "run", {"stop"}, other.env(50));
  EXPECT_EQ(stopB.waitExit(30s), 0);
  EXPECT_EQ(a.waitExit(20s), 0);
  EXPECT_EQ(b.waitExit(20s), 0);
}

TEST_F(ServerTest, PortConflictWithTheEngine) {
  // The settings give the engine the port that -p gives the gateway, so the two collide.
  writeSettings("http://localhost:" + std::to_string(port_));
  // A keep-alive given only in .env is no default for -keep-alive (read before .env).
  writeFile(inst_ / ".env", "KELVRA_KEEP_ALIVE=1s\n");
  proc& s = start({"start", "-m", "demo-ckpt", "-p", std::to_string(port_)});
  EXPECT_EQ(s.waitExit(20s), 1) << s.out() << s.err();
  EXPECT_THAT(s.out(), HasSubstr("Modell wird nach 5m0s ohne Auftrag entladen (keep_alive; -1 = nie)\n"));
  EXPECT_THAT(s.err(), HasSubstr(fmt::format(
                           "port-conflict: OpenAI-proxy port ({0}) is the same as sd-server port ({0}).\n"
                           "  In the GUI Server-Tab use port 18081 (proxy default), not 18080 (sd-server internal).\n",
                           port_)));
  // The conflict is reported after the engine has loaded, so this failing start has an engine to
  // end, which the next check looks for.
  EXPECT_THAT(s.out(), HasSubstr("server ready\n"));
  noEngineLeft();
  EXPECT_FALSE(fs::exists(pidFile()));
}

TEST_F(ServerTest, EngineThatNeverGetsReadyEndsTheStart) {
  // The demo engine ends with code 4 during its load, and that number has to reach the user in the
  // server's message.
  proc& s = start({"start", "-m", "demo-ckpt", "-p", std::to_string(port_)}, {"KELVRA_DEMO_EXIT_DURING_LOAD=4"});
  EXPECT_EQ(s.waitExit(20s), 1) << s.out() << s.err();
  EXPECT_THAT(s.err(), HasSubstr("server did not become ready: Engine wurde nicht bereit: die Engine hat sich beendet, "
                                 "bevor sie bereit war (exit status 4) (siehe " +
                                 logFile().string() + ")\n"));
  // A start that fails must clean up after itself, so that the next one finds neither a PID file
  // nor an engine.
  EXPECT_FALSE(fs::exists(pidFile()));
  noEngineLeft();
}

TEST_F(ServerTest, GatewayPortTakenEndsTheServerAndItsEngine) {
  // Another program listens on the gateway port. It offers port sharing (SO_REUSEPORT), so
  // only a server that does not ask for sharing gets the conflict.
  int other = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other, 4), 0);
  // start() because the server is expected to end with 1 and the ready line would not come.
  proc& s = start({"start", "-m", "demo-ckpt", "-p", std::to_string(port_)});
  EXPECT_EQ(s.waitExit(20s), 1) << s.out() << s.err();
  EXPECT_THAT(s.err(), HasSubstr(fmt::format("proxy server failed: listen tcp 127.0.0.1:{}: bind: address already in use", port_)));
  noEngineLeft();
  EXPECT_FALSE(fs::exists(urlFile()));
  ::close(other);
}

TEST_F(ServerTest, StuckConnectionDoesNotHoldTheShutdown) {
  proc& s = serve({"start", "-m", "demo-ckpt"});
  // A client that sends half a request and then nothing.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The header promises 1000 bytes but 10 follow, so the server's handler is left waiting for the
  // other 990.
  const std::string partial =
      "POST /v1/images/generations HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n{\"prompt\":";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  // Gives the server time to accept the connection and begin to read; otherwise the signal could
  // arrive before any handler is stuck.
  std::this_thread::sleep_for(300ms);

  const auto t0 = Clock::now();
  s.signal(SIGTERM);
  EXPECT_EQ(s.waitExit(15s), 0) << s.out() << s.err();
  // The socket stays open until the end of the test, so the server cannot be released by the
  // client hanging up. It has to give up the connection by itself within this limit.
  EXPECT_LT(Clock::now() - t0, 7s);
  noEngineLeft();
  EXPECT_FALSE(fs::exists(pidFile()));
  ::close(fd);
}

}  // namespace
