/*
 * Tests the engine supervisor and its helper functions without a real sd-server. A fake launcher
 * takes the place of process spawning: each launch opens an HTTP server inside the test process on
 * the port found last in the argument list, and its end is reported through Wait as a child's exit
 * would be. The supervisor's idle clock is replaced by one that moves when a test advances it,
 * while loading, timeouts and state polling run in real time. The fixture ties these together and
 * must set the cache folder before it builds an engine and destroy the engine before it closes the
 * output files. The pure functions are tested first, then the life cycle from start to unload,
 * crash and PID record.
 */
#include "cmd/server/engine.h"
#include "internal/platform/process/pidfile.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "cmd/server/sys_unix.h"
#include "internal/config/config.h"
#include "internal/config/runfiles.h"
#include "tests/support/testing.h"

namespace kelvra::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---------- fakes ----------

// Time moves only when the test says so. WaitFor counts its callers, so a test can tell that
// the watcher has handled a tick and is waiting for the next one.
class fakeClock : public Clock {
 public:
  time_point Now() override {
    std::lock_guard lk(mu_);
    return base_ + offset_;
  }
  // The target is fixed on entry, relative to the fake time at that moment. A wait of 5 s entered
  // at offset 0 ends once the offset reaches 5 s, but one entered after a 4.5 s advance would end
  // at 9.5 s, so tests wait for the watcher to arrive here before they advance.
  bool WaitFor(std::stop_token stop, Duration d) override {
    std::unique_lock lk(mu_);
    waits_++;
    // Wakes WaitForWaits, which shares this condition variable with the waiting watcher.
    cv_.notify_all();
    const Duration target = offset_ + d;
    cv_.wait(lk, stop, [&] { return offset_ >= target; });
    // A stop request wins even if the target was reached as well.
    return !stop.stop_requested();
  }
  void Advance(Duration d) {
    std::lock_guard lk(mu_);
    offset_ += d;
    cv_.notify_all();
  }
  // Waits until WaitFor has been entered n times in all.
  bool WaitForWaits(int n) {
    // The limit is real time, so a watcher that never comes back makes the test fail after 5 s
    // instead of hanging.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return waits_ >= n; });
  }
  int Waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv_;
  time_point base_ = std::chrono::steady_clock::now();
  Duration offset_{0};
  int waits_ = 0;
};

// How a fake engine behaves.
struct behaviour {
  Duration readyAfter{0};        // answers /sdapi/v1/samplers with 200 after this
  bool neverReady = false;       // answers 503 forever
  std::optional<Duration> exitAfter;  // ends by itself after this ...
  int exitCode = 1;                   // ... with this status
  bool ignoreTerm = false;       // SIGTERM does nothing (SIGKILL still ends it)
};

behaviour readyAfter(Duration d) {
  behaviour b;
  b.readyAfter = d;
  return b;
}
behaviour neverReady() {
  behaviour b;
  b.neverReady = true;
  return b;
}
// Built on neverReady, so no probe can succeed in the time before the exit and the start has to
// fail.
behaviour exitsDuringLoad(Duration after, int code) {
  behaviour b = neverReady();
  b.exitAfter = after;
  b.exitCode = code;
  return b;
}
behaviour ignoresTerm() {
  behaviour b;
  b.ignoreTerm = true;
  return b;
}

// A fake engine "process": an HTTP server on the port the supervisor chose, in this process.
class fakeProcess : public engineProcess {
 public:
  // Returns with the port bound and the server running, so the supervisor's first probe already
  // gets an answer. The handlers are registered before the server thread starts.
  fakeProcess(pid_t pid, int port, behaviour b) : pid_(pid), b_(b) {
    const auto readyAt = std::chrono::steady_clock::now() + b.readyAfter;
    srv_.Get("/sdapi/v1/samplers", [this, readyAt](const httplib::Request&, httplib::Response& res) {
      const bool ready = !b_.neverReady && std::chrono::steady_clock::now() >= readyAt;
      res.status = ready ? 200 : 503;
      res.set_content(ready ? "[]" : "loading", "text/plain");
    });
    srv_.Post("/sdapi/v1/txt2img", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"images":[]})", "application/json");
    });
    srv_.bind_to_port("127.0.0.1", port);
    server_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() before the server runs would be lost and leave listen() running forever.
    for (int i = 0; i < 2000 && !srv_.is_running(); i++) std::this_thread::sleep_for(1ms);
    // The timer sleeps on the same condition as Wait. If the process ends in another way first,
    // the predicate turns true and the timer thread leaves without setting a second status.
    if (b.exitAfter) {
      timer_ = std::thread([this, d = *b.exitAfter] {
        std::unique_lock lk(mu_);
        // The shift builds a wait status, which holds the exit code in its second byte: code 1
        // becomes 256 and is reported as "exit status 1". A death by signal is stored as the bare
        // signal number.
        if (!cv_.wait_for(lk, d, [&] { return ended_; })) endLocked(b_.exitCode << 8);
      });
    }
  }
  ~fakeProcess() override {
    {
      // The lock is held for this block alone: the timer thread needs mu_ to return from its wait,
      // so joining it with the lock held would deadlock.
      std::lock_guard lk(mu_);
      endLocked(SIGKILL);
    }
    if (timer_.joinable()) timer_.join();
    if (server_.joinable()) server_.join();
  }
  pid_t Pid() const override { return pid_; }
  Result<platform::ExitState> Wait() override {
    // Blocks the supervisor's exit-waiting task until endLocked has run; after that it returns the
    // stored status at once, however often it is called.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_; });
    return platform::ExitState{status_};
  }
  kelvra::Status Signal(int sig) override {
    std::lock_guard lk(mu_);
    // Recorded before the check for an ended process, so a signal that comes too late shows up in
    // Signals() too. A test that expects exactly one SIGTERM therefore also rules out a later
    // extra signal.
    signals_.push_back(sig);
    if (ended_) return Fail(Error("os: process already finished"));
    if (sig == SIGTERM && b_.ignoreTerm) return {};
    if (sig == SIGTERM || sig == SIGKILL) endLocked(sig);
    return {};
  }
  void Stop(Duration grace) override {
    (void)Signal(SIGTERM);
    {
      // The block gives mu_ up before the SIGKILL is sent, because Signal takes the lock itself.
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, grace, [&] { return ended_; })) return;
    }
    (void)Signal(SIGKILL);
  }
  // Simulates a crash.
  void Crash(int code) {
    std::lock_guard lk(mu_);
    endLocked(code << 8);
  }
  std::vector<int> Signals() {
    std::lock_guard lk(mu_);
    return signals_;
  }
  bool Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  // The caller holds mu_. The first end wins: a SIGKILL from the destructor after a crash leaves
  // the crash's status in place.
  void endLocked(int status) {
    if (ended_) return;
    ended_ = true;
    status_ = status;
    // Makes listen_after_bind return, which the join in the destructor depends on. The HTTP
    // handlers do not take mu_, so stopping the server under the lock cannot block on them.
    srv_.stop();
    cv_.notify_all();
  }
  const pid_t pid_;
  const behaviour b_;
  httplib::Server srv_;
  std::thread server_, timer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  int status_ = 0;
  std::vector<int> signals_;
};

// Launches fake processes and remembers what it was asked to start.
struct fakeLauncher {
  std::mutex mu;
  std::vector<behaviour> plan;  // behaviour of the n-th launch; the last one repeats
  std::vector<std::vector<std::string>> argvs;
  std::vector<std::shared_ptr<fakeProcess>> procs;
  std::optional<Error> failNext;

  // The returned function keeps a pointer to this object, so the launcher has to outlive each
  // engine that was given it.
  engineLauncher Fn() {
    return [this](const platform::SpawnOptions& so) -> Result<std::shared_ptr<engineProcess>> {
      std::lock_guard lk(mu);
      // Fails one launch and then clears itself. The return comes before argvs is filled, so a
      // failed launch is not counted by Launches().
      if (failNext) {
        auto e = *failNext;
        failNext.reset();
        return Fail(e);
      }
      // The engine's output goes to the log the supervisor opened.
      std::string line = "launch " + std::to_string(argvs.size() + 1) + "\n";
      EXPECT_GE(so.stdoutFd, 0);
      EXPECT_TRUE(so.newSession);
      // Stands in for the engine's own output: the numbered line lets a test read from the log
      // file which launches wrote to it and whether older text was kept.
      if (so.stdoutFd >= 0) {
        EXPECT_EQ(::write(so.stdoutFd, line.data(), line.size()), (ssize_t)line.size());
      }
      argvs.push_back(so.argv);
      // Relies on the port being the last argument, the order that buildServerStartArgs keeps as
      // well.
      int port = std::stoi(so.argv.back());
      // procs.size() is the index of this launch. With a plan of two entries the first launch
      // takes entry 0, the second entry 1, and a third takes min(2, 1) = 1 again.
      behaviour b = plan.empty() ? behaviour{} : plan[std::min(procs.size(), plan.size() - 1)];
      // PIDs count up from 4000000, so tests can name the first process as 4000000 and the second
      // as 4000001. No such process is started; signals go through the fake's Signal.
      auto p = std::make_shared<fakeProcess>(static_cast<pid_t>(4000000 + procs.size()), port, b);
      procs.push_back(p);
      return std::shared_ptr<engineProcess>(p);
    };
  }
  size_t Launches() {
    std::lock_guard lk(mu);
    return argvs.size();
  }
  std::shared_ptr<fakeProcess> Proc(size_t i) {
    std::lock_guard lk(mu);
    // Null for a launch that has not happened yet. The shared pointer keeps a process available
    // for checks after the supervisor has dropped it.
    return i < procs.size() ? procs[i] : nullptr;
  }
};

using testsupport::readFile;

// Each test gets its own cache folder (engine URL and PID files) and output files.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvra-engine-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Has to come before make(), because the engine's PID record and URL file are placed under
    // this cache folder.
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    logPath_ = (dir_ / "cache" / "Kelvra" / "logs" / "sd-server.log").string();
    out_ = std::fopen((dir_ / "out.txt").c_str(), "w");
    err_ = std::fopen((dir_ / "err.txt").c_str(), "w");
    clock_ = std::make_shared<fakeClock>();
  }
  void TearDown() override {
    // Destroying the engine stops its process and joins the exit-waiting tasks, which may still
    // print. The files they print to are closed after that.
    eng_.reset();
    std::fclose(out_);
    std::fclose(err_);
    fs::remove_all(dir_);
  }
  // Builds the engine under test, with a probe every 20 ms to keep starts short. Calling it again
  // destroys the previous engine, so a reference from the earlier call must not be used any more.
  engine& make(Duration keepAlive = 5min, Duration timeout = 2s) {
    engineOptions o;
    o.readyTimeout = timeout;
    o.readyPoll = 20ms;
    o.clock = clock_;
    o.launcher = launcher_.Fn();
    o.out = out_;
    o.err = err_;
    // The wanted port is 0, so tests ask Port() for the one really used. An empty working folder
    // is passed, and no PID path is set, which selects enginePIDPath().
    eng_ = newEngine("/opt/engine/sd-server", "", logPath_, 0, keepAlive,
                     [](int port) { return std::vector<std::string>{"--x", "--listen-port", std::to_string(port)}; },
                     o);
    return *eng_;
  }
  std::string Out() {
    // The supervisor writes through stdio buffers; without the flush the file read next could lack
    // the latest lines.
    std::fflush(out_);
    return readFile(dir_ / "out.txt");
  }
  std::string Err() {
    std::fflush(err_);
    return readFile(dir_ / "err.txt");
  }
  // Polls the status until pred holds; fails with the last state seen.
  void waitState(const std::string& want) {
    std::string last;
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      last = eng_->Status().State;
      if (last == want) return;
      std::this_thread::sleep_for(5ms);
    }
    // FAIL ends this helper but not the calling test, which goes on to its next check.
    FAIL() << "state never became " << want << ", last seen " << last;
  }

  fs::path dir_;
  std::string logPath_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
  std::shared_ptr<fakeClock> clock_;
  fakeLauncher launcher_;
  std::unique_ptr<engine> eng_;
};

// ---------- pure functions ----------

TEST(ParseKeepAlive, Forms) {
  struct tc {
    std::string in;
    bool set;
    Duration want;
  };
  // A bare number counts as seconds, so "  300 " gives 5 min and "0.5" gives 500 ms. Negative
  // input of whatever size collapses to Duration(-1): "-0.25" does not become -250 ms. Null and
  // blank forms differ from "0" by set being false, which later selects the server's default
  // instead of an unload.
  for (const tc& c : std::vector<tc>{
           {"5m", true, 5min},
           {"\"5m\"", true, 5min},
           {"  300 ", true, 5min},
           {"0", true, 0s},
           {"0.5", true, 500ms},
           {"-1", true, Duration(-1)},
           {"-5m", true, Duration(-1)},
           {"-0.25", true, Duration(-1)},
           {"1h30m", true, 90min},
           {"90s", true, 90s},
           {"0x1p2", true, 4s},  // hexadecimal with its exponent
           {"null", false, 0s},
           {"\"null\"", false, 0s},
           {"", false, 0s},
           {"\"\"", false, 0s},
           {"  ", false, 0s},
       }) {
    auto r = parseKeepAlive(c.in);
    // Must be an ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->set, c.set) << c.in;
    EXPECT_EQ(r->d, c.want) << c.in;
  }
}

TEST(ParseKeepAlive, Errors) {
  auto r = parseKeepAlive("abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "keep_alive \"abc\": erwartet z. B. \"5m\", 300, 0 oder -1");
  // The quotes around a JSON string are stripped before the text is quoted in the message.
  r = parseKeepAlive(" \"5 minutes\" ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "keep_alive \"5 minutes\": erwartet z. B. \"5m\", 300, 0 oder -1");
  // Number parsers in the style of strtod accept "nan", but it is no length of time.
  EXPECT_FALSE(parseKeepAlive("nan"));
  EXPECT_FALSE(parseKeepAlive("5x"));
  EXPECT_FALSE(parseKeepAlive("0x10"));  // hexadecimal without exponent is no number
}

// All negative values print as "-1", which parseKeepAlive reads back as never unload. Five minutes
// print as "5m0s", with the zero seconds kept.
TEST(FormatKeep, Forms) {
  EXPECT_EQ(formatKeep(Duration(-1)), "-1");
  EXPECT_EQ(formatKeep(-5min), "-1");
  EXPECT_EQ(formatKeep(0s), "0");
  EXPECT_EQ(formatKeep(5min), "5m0s");
  EXPECT_EQ(formatKeep(1500ms), "1.5s");
  EXPECT_EQ(formatKeep(250ms), "250ms");
}

TEST(EngineState, Text) {
  EXPECT_EQ(String(engineStopped), "unloaded");
  EXPECT_EQ(String(engineStarting), "loading");
  EXPECT_EQ(String(engineReady), "loaded");
  EXPECT_EQ(String(engineStopping), "unloading");
  // The enum has a fixed underlying type, so 7 is a valid value of it and has to land in the
  // fallback.
  EXPECT_EQ(String(static_cast<engineState>(7)), "unloaded");
}

// Compares whole argument lists, so a changed order fails as well as a missing switch. The models
// folder is never created: the builder has to work from names alone.
TEST(BuildServerStartArgs, ModelFileFlagAndComponents) {
  char tmpl[] = "/tmp/kelvra-args-test-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  config::Settings settings;
  settings.ModelsDir = (dir / "models").string();
  auto p = [&](const std::string& name) { return (dir / "models" / name).string(); };

  config::Profile profile;
  profile.RuntimeArgs = {"--vae-tiling", "--rng", "cpu"};
  profile.VAETiling.On = true;  // repeats a runtime switch: removed once
  profile.Threads = 4;

  // A whole checkpoint: -m, and nothing for the missing components.
  config::Model ckpt;
  ckpt.FileName = "sd15.safetensors";
  // "-1" begins with a dash but is a value. It has to stay behind --cfg-scale when repeated
  // switches are removed.
  ckpt.DefaultArgs = std::vector<std::string>{"--steps", "20", "--cfg-scale", "-1"};
  EXPECT_THAT(buildServerStartArgs(ckpt, settings, profile, "18080"),
              ElementsAre("-m", p("sd15.safetensors"), "--vae-tiling", "--rng", "cpu", "--threads", "4", "--steps",
                          "20", "--cfg-scale", "-1", "--lora-model-dir", p("loras"), "--listen-port", "18080"));

  // The settings chosen for the start come after the profile's and before the model's; a
  // switch the profile already holds stays once.
  EXPECT_THAT(buildServerStartArgs(ckpt, settings, profile, "18080", {"--diffusion-fa", "--vae-tiling"}),
              ElementsAre("-m", p("sd15.safetensors"), "--vae-tiling", "--rng", "cpu", "--threads", "4",
                          "--diffusion-fa", "--steps", "20", "--cfg-scale", "-1", "--lora-model-dir", p("loras"),
                          "--listen-port", "18080"));

  // A VAE alone does not make the file a bare diffusion model.
  config::Model withVAE = ckpt;
  withVAE.VAEFile = "vae.safetensors";
  // Drops the defaults copied from ckpt, which leaves the VAE as the one difference from a plain
  // checkpoint.
  withVAE.DefaultArgs.reset();
  config::Profile plain;
  EXPECT_THAT(buildServerStartArgs(withVAE, settings, plain, "1"),
              ElementsAre("-m", p("sd15.safetensors"), "--vae", p("vae.safetensors"), "--lora-model-dir", p("loras"), "--listen-port", "1"));

  // Separate text encoders: --diffusion-model, then the components in their fixed order.
  config::Model llm;
  // The fields are set in a different order from the expected switches, which shows that the order
  // comes from the builder.
  llm.FileName = "z.gguf";
  llm.TokenizerFile = "tok.json";
  llm.LLMVisionFile = "vis.gguf";
  llm.LLMFile = "qwen.gguf";
  llm.VAEFile = "ae.safetensors";
  EXPECT_THAT(buildServerStartArgs(llm, settings, plain, "9"),
              ElementsAre("--diffusion-model", p("z.gguf"), "--vae", p("ae.safetensors"), "--llm", p("qwen.gguf"),
                          "--llm_vision", p("vis.gguf"), "--tokenizer", p("tok.json"), "--lora-model-dir", p("loras"),
                          "--listen-port", "9"));

  config::Model flux;
  flux.FileName = "flux.gguf";
  flux.T5XXLFile = "t5.gguf";
  flux.ClipLFile = "clip_l.safetensors";
  flux.PhotoMakerFile = "pm.bin";         // not passed to the server
  flux.UpscaleModelFile = "esrgan.pth";   // not passed to the server
  EXPECT_THAT(buildServerStartArgs(flux, settings, plain, "9"),
              ElementsAre("--diffusion-model", p("flux.gguf"), "--clip_l", p("clip_l.safetensors"), "--t5xxl",
                          p("t5.gguf"), "--lora-model-dir", p("loras"), "--listen-port", "9"));
  fs::remove_all(dir);
}

// The engine is launched with a working folder of its own, where a relative models path could
// resolve to another place than it does for the server.
TEST(BuildServerStartArgs, RelativeModelsDirBecomesAbsolute) {
  config::Settings settings;
  settings.ModelsDir = "models";
  config::Model m;
  m.FileName = "a.safetensors";
  auto args = buildServerStartArgs(m, settings, config::Profile{}, "5");
  // Guards the fixed indexes below: -m, its path, --lora-model-dir, its path, --listen-port and
  // the port make six, so 1 and 3 are the two paths.
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[1], (fs::current_path() / "models" / "a.safetensors").string());
  // The LoRA folder: "loras" in the models folder, unless the settings name one.
  EXPECT_EQ(args[3], (fs::current_path() / "models" / "loras").string());
  settings.LoraDir = "/srv/my-loras";
  EXPECT_EQ(buildServerStartArgs(m, settings, config::Profile{}, "5")[3], "/srv/my-loras");
}

TEST(Warmup, SendsTheFixedBodyAndChecksTheStatus) {
  httplib::Server srv;
  // Filled in by the server thread before its answer goes out and read here after warmup has
  // returned.
  std::string body, type;
  int answer = 200;
  srv.Post("/sdapi/v1/txt2img", [&](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    type = req.get_header_value("Content-Type");
    res.status = answer;
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(warmup(url));
  EXPECT_EQ(body, R"({"prompt":"warmup","width":64,"height":64,"steps":1,"batch_size":1,"seed":0})");
  EXPECT_EQ(type, "application/json");
  // The server still answers, so this covers an HTTP status that is not 200, as opposed to the
  // transport error at the end.
  answer = 500;
  auto st = warmup(url);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "server returned 500");
  // listen_after_bind returns after stop(), so the join has to follow it. With the listener gone,
  // the last call finds nobody to connect to.
  srv.stop();
  t.join();
  EXPECT_FALSE(warmup(url));  // transport error
}

// ---------- the supervisor ----------

TEST_F(EngineTest, TwoJobsAtAStoppedEngineStartItOnce) {
  // The 200 ms keep the engine loading long enough for the second job to join the start that is
  // already under way.
  launcher_.plan = {readyAfter(200ms)};
  auto& e = make();
  auto first = std::async(std::launch::async, [&] { return e.Acquire({}); });
  waitState("loading");
  auto second = std::async(std::launch::async, [&] { return e.Acquire({}); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(launcher_.Launches(), 1u);
  // The load time belongs to the caller that started the engine; the one that merely joined gets
  // 0. The bound lies below the 200 ms delay to leave room for timing.
  EXPECT_GT(a->load, 150ms);
  EXPECT_EQ(b->load, Duration(0));
  const int port = e.Port();
  EXPECT_EQ(a->url, "http://localhost:" + std::to_string(port));
  EXPECT_EQ(b->url, a->url);
  // One launch, but both successful calls count as jobs, so two Releases follow.
  EXPECT_EQ(e.Status().Active, 2);
  EXPECT_THAT(launcher_.argvs[0],
              ElementsAre("/opt/engine/sd-server", "--x", "--listen-port", std::to_string(port)));
  EXPECT_THAT(Out(), HasSubstr(fmt::format("Modell wird geladen (sd-server PID 4000000, Port {}) ...\n", port)));
  EXPECT_THAT(Out(), HasSubstr("Modell geladen -- Engine bereit\n"));
  // Ready engine: its address is published for other programs.
  EXPECT_EQ(runfiles::ReadEngineURL(), a->url);
  e.Release(0s, false);
  e.Release(0s, false);
}

TEST_F(EngineTest, StartTimeoutIsReportedAndTheNextJobStartsAgain) {
  // The first process answers 503 until the 300 ms limit is over; the second is ready at once, for
  // the retry at the end.
  launcher_.plan = {neverReady(), behaviour{}};
  auto& e = make(5min, 300ms);
  auto first = std::async(std::launch::async, [&] { return e.Acquire({}); });
  waitState("loading");
  auto second = std::async(std::launch::async, [&] { return e.Acquire({}); });
  const std::string want = "Engine wurde nicht bereit: timeout after 300ms (siehe " + logPath_ + ")";
  auto a = first.get();
  auto b = second.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), want);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), want);
  auto st = e.Status();
  EXPECT_EQ(st.State, "unloaded");
  EXPECT_EQ(st.LastError, want);
  // A failed Acquire leaves no job behind, so neither of the two callers owes a Release.
  EXPECT_EQ(st.Active, 0);
  // The engine that never became ready got SIGTERM.
  EXPECT_THAT(launcher_.Proc(0)->Signals(), ElementsAre(SIGTERM));
  EXPECT_THAT(Out(), HasSubstr("."));
  EXPECT_EQ(runfiles::ReadEngineURL(), "");

  auto c = e.Acquire({});
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(launcher_.Launches(), 2u);
  EXPECT_EQ(e.Status().LastError, "");  // cleared when a start begins
  e.Release(0s, false);
}

TEST_F(EngineTest, EngineThatExitsDuringLoad) {
  // The exit after 50 ms comes well inside the 2 s limit, so the error must come from the
  // process's end and not from the timeout.
  launcher_.plan = {exitsDuringLoad(50ms, 1)};
  auto& e = make();
  auto a = e.Acquire({});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "Engine wurde nicht bereit: die Engine hat sich beendet, bevor sie bereit war "
                                 "(exit status 1) (siehe " +
                                     logPath_ + ")");
  EXPECT_EQ(e.Status().State, "unloaded");
}

TEST_F(EngineTest, StartErrors) {
  launcher_.failNext = Error("fork/exec /opt/engine/sd-server: no such file or directory");
  auto& e = make();
  auto a = e.Acquire({});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "starting sd-server: fork/exec /opt/engine/sd-server: no such file or directory");
  EXPECT_EQ(e.Status().LastError, a.error().message());

  // A log that cannot be opened.
  logPath_ = (dir_ / "no-dir-file").string();
  // Creates a regular file and then uses it as a folder in the log path, so opening the log has to
  // fail.
  std::ofstream(logPath_) << "x";
  logPath_ += "/sd-server.log";
  auto& e2 = make();
  auto b = e2.Acquire({});
  ASSERT_FALSE(b);
  EXPECT_THAT(b.error().message(), HasSubstr("opening log file " + logPath_ + ": open " + logPath_ + ": "));
  // The log is opened before the launcher is called, so this failure starts no process.
  EXPECT_EQ(launcher_.Launches(), 0u);

  // A cancelled request does not start an engine.
  std::stop_source cancelled;
  cancelled.request_stop();
  // This engine's log path is still unusable. Getting "context canceled" instead of the log error
  // shows that the token is checked before the start touches the file.
  auto c = e2.Acquire(cancelled.get_token());
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message(), HasSubstr("context canceled"));
  EXPECT_EQ(launcher_.Launches(), 0u);
}

TEST_F(EngineTest, LogIsTruncatedOnTheFirstStartAndAppendedAfter) {
  // The supervisor has not run yet, so the test has to create the log folder for the leftover file
  // itself.
  fs::create_directories(fs::path(logPath_).parent_path());
  std::ofstream(logPath_) << "from an earlier run\n";
  auto& e = make();
  ASSERT_TRUE(e.Acquire({}));
  EXPECT_EQ(readFile(logPath_), "launch 1\n");
  e.Release(0s, true);  // keep 0: unloads
  waitState("unloaded");
  ASSERT_TRUE(e.Acquire({}));
  // The same engine object starts again and appends. Truncating belongs to an object's first
  // start, so a fresh engine would empty the file.
  EXPECT_EQ(readFile(logPath_), "launch 1\nlaunch 2\n");
  e.Release(0s, false);
}

TEST_F(EngineTest, KeepZeroUnloadsAfterTheLastReleaseOnly) {
  auto& e = make();
  ASSERT_TRUE(e.Acquire({}));
  ASSERT_TRUE(e.Acquire({}));
  // Two jobs are active, so this leaves one. A keep-alive of 0 has no effect until the count
  // reaches zero.
  e.Release(0s, true);
  EXPECT_EQ(e.Status().State, "loaded");
  EXPECT_EQ(e.Status().Active, 1);
  EXPECT_THAT(Out(), ::testing::Not(HasSubstr("keep_alive 0")));
  e.Release(0s, true);
  EXPECT_THAT(Out(), HasSubstr("Modell wird entladen (keep_alive 0)\n"));
  waitState("unloaded");
  // A process that obeys SIGTERM must get that one signal and no SIGKILL after it.
  EXPECT_THAT(launcher_.Proc(0)->Signals(), ElementsAre(SIGTERM));
  // A wanted stop is not reported as a crash; the URL and PID files go with the process.
  EXPECT_THAT(Err(), ::testing::Not(HasSubstr("unerwartet")));
  EXPECT_EQ(runfiles::ReadEngineURL(), "");
}

TEST_F(EngineTest, StatusCountdownAndIdleWatcherWithFakeClock) {
  auto& e = make(10s);
  ASSERT_TRUE(e.Acquire({}));
  auto st = e.Status();
  EXPECT_EQ(st.State, "loaded");
  EXPECT_EQ(st.KeepAlive, "10s");
  EXPECT_EQ(st.UnloadIn, -1);  // a job is active
  e.Release(0s, false);
  EXPECT_EQ(e.Status().UnloadIn, 10);

  // A local jthread requests stop and joins in its destructor, also when an ASSERT leaves the test
  // early, so the watcher is gone before TearDown destroys the engine.
  std::jthread watcher([&](std::stop_token t) { e.watchIdle(t, 5s); });
  // Without this the clock could move before the watcher has fixed its 5 s target, and the ticks
  // would fall later than the steps below assume.
  ASSERT_TRUE(clock_->WaitForWaits(1));
  clock_->Advance(4500ms);
  EXPECT_EQ(e.Status().UnloadIn, 5);  // 5.5 s left, truncated
  clock_->Advance(500ms);             // first tick at 5 s: idle for 5 s < 10 s
  ASSERT_TRUE(clock_->WaitForWaits(2));
  EXPECT_EQ(e.Status().State, "loaded");
  clock_->Advance(5s);  // second tick at 10 s: unload
  ASSERT_TRUE(clock_->WaitForWaits(3));
  EXPECT_THAT(Out(), HasSubstr("Modell wird entladen (10s ohne Auftrag)\n"));
  waitState("unloaded");
  EXPECT_EQ(e.Status().UnloadIn, -1);
  watcher.request_stop();
}

TEST_F(EngineTest, ReleaseKeepsTheEngineForTheRequestedTime) {
  auto& e = make(10s);
  std::jthread watcher([&](std::stop_token t) { e.watchIdle(t, 5s); });
  ASSERT_TRUE(clock_->WaitForWaits(1));
  ASSERT_TRUE(e.Acquire({}));
  // keep -1: never unloaded, however long idle.
  e.Release(-5min, true);
  auto st = e.Status();
  EXPECT_EQ(st.KeepAlive, "-1");
  EXPECT_EQ(st.UnloadIn, -1);
  // Read before the clock moves. The 24 h jump ends the one pending wait, so the watcher makes a
  // single tick and comes back once, not once per 5 s.
  int waits = clock_->Waits();
  clock_->Advance(24h);
  ASSERT_TRUE(clock_->WaitForWaits(waits + 1));
  EXPECT_EQ(e.Status().State, "loaded");

  // A later job with its own keep-alive replaces it; one without restores the default.
  ASSERT_TRUE(e.Acquire({}));
  e.Release(20s, true);
  EXPECT_EQ(e.Status().KeepAlive, "20s");
  EXPECT_EQ(e.Status().UnloadIn, 20);
  ASSERT_TRUE(e.Acquire({}));
  e.Release(0s, false);
  EXPECT_EQ(e.Status().KeepAlive, "10s");
  waits = clock_->Waits();
  // One jump passes the 5 s tick and the restored 10 s keep-alive together: the tick sees the
  // engine idle for 10 s, which is enough because the limit itself counts.
  clock_->Advance(10s);
  ASSERT_TRUE(clock_->WaitForWaits(waits + 1));
  waitState("unloaded");
  watcher.request_stop();
}

TEST_F(EngineTest, UnloadOnlyWhenIdle) {
  launcher_.plan = {readyAfter(150ms)};
  auto& e = make();
  EXPECT_TRUE(e.Unload());  // unloaded: nothing to do
  auto a = std::async(std::launch::async, [&] { return e.Acquire({}); });
  waitState("loading");
  EXPECT_TRUE(e.Unload());  // loading: nothing to do
  // The start succeeds, so the Unload during loading did not disturb it. From here a job is
  // active, which makes the next Unload fail.
  ASSERT_TRUE(a.get());
  auto st = e.Unload();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "es laeuft gerade ein Auftrag");
  EXPECT_EQ(e.Status().State, "loaded");
  e.Release(0s, false);
  EXPECT_TRUE(e.Unload());
  EXPECT_THAT(Out(), HasSubstr("Modell wird entladen (auf Anforderung)\n"));
  waitState("unloaded");
}

TEST_F(EngineTest, EngineThatDiesWhileReadyIsStartedAgain) {
  auto& e = make();
  int startedPID = 0;
  // Set before the first Acquire, as hooks must be. It fires for each started process, so the
  // restart below changes the PID.
  e.setStarted([&](pid_t pid) { startedPID = pid; });
  ASSERT_TRUE(e.Acquire({}));
  EXPECT_EQ(startedPID, 4000000);
  e.Release(0s, false);
  // Nobody asked for this end, so the supervisor warns and drops the URL. Code 2 is stored as 512
  // and reads as "exit status 2".
  launcher_.Proc(0)->Crash(2);
  waitState("unloaded");
  EXPECT_THAT(Err(), HasSubstr("sd-server hat sich unerwartet beendet (exit status 2) -- der naechste Auftrag "
                               "startet ihn neu. Siehe " +
                               logPath_ + "\n"));
  EXPECT_EQ(runfiles::ReadEngineURL(), "");
  auto b = e.Acquire({});
  ASSERT_TRUE(b);
  EXPECT_EQ(launcher_.Launches(), 2u);
  EXPECT_EQ(startedPID, 4000001);
  e.Release(0s, false);
}

TEST_F(EngineTest, StopDuringLoadFailsTheStart) {
  launcher_.plan = {neverReady()};
  // The 10 s limit keeps the timeout out of the way, so the failure can be put down to Stop.
  auto& e = make(5min, 10s);
  auto a = std::async(std::launch::async, [&] { return e.Acquire({}); });
  waitState("loading");
  e.Stop();
  auto r = a.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("die Engine hat sich beendet, bevor sie bereit war (signal: terminated)"));
  EXPECT_EQ(e.Status().State, "unloaded");
  EXPECT_THAT(Err(), ::testing::Not(HasSubstr("unerwartet")));
}

TEST_F(EngineTest, ExitDuringWarmupFailsTheStart) {
  auto& e = make();
  // The hook runs while the supervisor has given up its lock. Port() takes that lock, and so does
  // the handling of the exit awaited below; with the lock held both would deadlock.
  e.setWarm([&](const std::string& url) {
    EXPECT_EQ(url, "http://localhost:" + std::to_string(e.Port()));
    launcher_.Proc(0)->Crash(1);
    // The exit reaches the supervisor before warm-up ends: it has said so.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Bounded, so a warning that never comes ends in a failed check and not in a hang.
    while (Err().find("unerwartet beendet") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
  });
  auto r = e.Acquire({});
  ASSERT_FALSE(r);
  // The text differs from a death during the readiness wait: the probe had already succeeded, so
  // the exit is noticed after the warm-up.
  EXPECT_EQ(r.error().message(), "Engine hat sich beim Laden beendet (siehe " + logPath_ + ")");
  EXPECT_EQ(e.Status().State, "unloaded");
}

TEST_F(EngineTest, StopWhileReadyGoesThroughUnloading) {
  launcher_.plan = {ignoresTerm(), behaviour{}};
  auto& e = make();
  ASSERT_TRUE(e.Acquire({}));
  e.Release(0s, false);
  // Returns after sending SIGTERM without waiting for the end, which is why "unloading" can be
  // observed next.
  e.Stop();
  // The process ignores SIGTERM: the state stays "unloading" and a new job waits.
  EXPECT_EQ(e.Status().State, "unloading");
  auto next = std::async(std::launch::async, [&] { return e.Acquire({}); });
  // Still blocked after 100 ms: the new job may not start a second engine while the old process
  // lives.
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout);
  // Ends the stubborn process. The stop was already requested, so this exit counts as wanted,
  // prints no warning and lets the waiting job start launch 2.
  launcher_.Proc(0)->Crash(0);
  auto r = next.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(launcher_.Launches(), 2u);
  EXPECT_THAT(Err(), ::testing::Not(HasSubstr("unerwartet")));
  e.Release(0s, false);
}

TEST_F(EngineTest, EnginePIDFile) {
  EXPECT_EQ(readEnginePID(), 0);
  // The test process writes and locks the record itself, with no engine object involved. A held
  // lock alone is not enough for readEnginePID, which also wants the PID to belong to an engine.
  writeEnginePID(4242);
  EXPECT_EQ(enginePIDPath(), (dir_ / "cache" / "Kelvra" / ".kelvra-engine.pid").string());
  EXPECT_EQ(readFile(enginePIDPath()), "4242");
  EXPECT_TRUE(platform::PIDFileHeld(enginePIDPath()));
  EXPECT_EQ(readEnginePID(), 0) << "held, but 4242 is no engine";
  removeEnginePID();
  EXPECT_EQ(readEnginePID(), 0);
  EXPECT_FALSE(fs::exists(enginePIDPath()));
}

}  // namespace
}  // namespace kelvra::server
