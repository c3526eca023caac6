// The panel's image generation end to end: kelvra-gui --serve called over its bridge, with a
// kelvra-server that the test starts itself (a server the panel did not start) and
// kelvra-generate, both on the demo engine.
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <future>

#include <nlohmann/json.hpp>

#include "internal/platform/encoding/encoding.h"
#include "tests/support/panel_bridge.h"
#include "tests/support/pngtext.h"
#include "tests/support/testing.h"

namespace kelvra {
namespace {

namespace ts = kelvra::testsupport;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the panel, the server and the generator as real child processes inside a throwaway
// installation, calls the panel's operations over its bridge, and compares the answers with the
// files on disk and with the demo engine's own record. Install holds what a test shares: the
// folder, the port, the processes and the bridge. Its constructor writes the configuration before
// anything starts; startPanel must come before call or events, because it fills in the bridge.
// Tests that interrupt a run put the blocking call on a second thread and poll from the first
// until the engine is at work.
const Json kModels = Json::parse(R"({"models": [
  {"id": "demo", "name": "Demo", "file_name": "demo.safetensors", "hf_url": "", "enabled": true,
   "default_args": ["--steps", "4"]},
  {"id": "photomaker-v2", "name": "PhotoMaker", "file_name": "sdxl.safetensors", "hf_url": "",
   "photo_maker_file": "photomaker-v2.bin", "enabled": true, "default_args": null}
]})");

// An installation below a folder with a blank in its name, as the per-user data folder on the
// Mac is: the programs in bin/, the demo engine, two models, a folder of reference photos.
struct Install {
  // Declared first and therefore destroyed last: the installation outlives the Process objects
  // that run from it.
  ts::TempInstall t{"kelvra gui-generate"};
  // Picked once and used twice, in settings.json and as the server's -p argument, so the panel
  // looks for the server where startServer puts it.
  int serverPort = ts::freeLoopbackPort();
  std::unique_ptr<ts::Process> server, panel;
  ts::PanelBridge bridge;

  Install() {
    for (const char* prog : {"kelvra-gui", "kelvra-server", "kelvra-generate"}) {
      fs::create_directories(t.inst / "bin");
      // copy_file throws when the source does not exist, so a program that was not built ends the
      // test here, before any process runs.
      fs::copy_file(ts::buildBin() / prog, t.inst / "bin" / prog);
    }
    t.writeModels(kModels);
    t.writeProfiles(Json::array());
    // The paths are relative, and the tests expect pictures in inst/output. That folder is not
    // created here, because the cancel test takes its absence as proof that nothing was stored.
    // The default mode "server" is what the PhotoMaker run has to override.
    Json settings = {{"output_dir", "output"},         {"log_level", "info"},      {"models_dir", "models"},
                     {"sd_binary_path", "engine/sd-cli"}, {"hf_token", ""},       {"active_profile", "test-cpu"},
                     {"default_mode", "server"},        {"server_url", ""},        {"active_model", "demo"},
                     {"server_port", serverPort}};
    ts::writeFile(t.inst / "config/settings.json", settings.dump(2));
    // One small file for each file name in kModels, so both models count as downloaded; the demo
    // engine needs no real weights.
    ts::writeFile(t.inst / "models/demo.safetensors", "KELVRA-TEST-CHECKPOINT demo\n");
    ts::writeFile(t.inst / "models/sdxl.safetensors", "KELVRA-TEST-CHECKPOINT sdxl\n");
    ts::writeFile(t.inst / "models/photomaker-v2.bin", "photomaker weights\n");
    ts::writeFile(t.root / "faces/one.jpg", "not really a photo");
  }

  // Runs also when a failed ASSERT leaves the test early. Either pointer may be null, since some
  // tests start no server. The panel goes first, so it does not outlive the server it talks to.
  ~Install() {
    if (panel) panel->stop();
    if (server) server->stop();
  }

  std::string faces() const { return (t.root / "faces").string(); }

  // jobMs is how long the demo engine works on one job: 50 for a quick picture, 600000 for one
  // that is still running when the test cancels it. The function returns void because ASSERT_TRUE
  // needs that.
  void startServer(int jobMs) {
    fs::create_directories(t.root / "server-out");
    server = std::make_unique<ts::Process>(
        t.inst / "bin/kelvra-server",
        std::vector<std::string>{"start", "-m", "demo", "-p", std::to_string(serverPort), "-bind", "localhost"},
        t.inst, t.root / "server-out", t.env(jobMs, {"KELVRA_DEMO_WIDE=1"}));
    // Asks again every 100 ms with a new client. While nothing listens yet, the result r is empty
    // and counts as "not ready" rather than as a failure.
    bool ready = ts::waitFor(
        [&] {
          httplib::Client c("127.0.0.1", serverPort);
          auto r = c.Get("/v1/models");
          return r && r->status == 200;
        },
        60s, 100ms);
    ASSERT_TRUE(ready) << "server not ready; stderr: " << server->err();
  }

  // extraEnv holds KEY=VALUE strings for the panel's environment, which the generator and the
  // engine below it get to see too. Await waits for the address the panel prints; without it there
  // is no bridge to call.
  void startPanel(const std::vector<std::string>& extraEnv = {}) {
    fs::create_directories(t.root / "panel-out");
    panel = std::make_unique<ts::Process>(t.inst / "bin/kelvra-gui", std::vector<std::string>{"--serve"}, t.inst,
                                          t.root / "panel-out", t.env(100, extraEnv));
    auto found = ts::PanelBridge::Await(*panel, 20s);
    ASSERT_TRUE(found) << "no address printed; stderr: " << panel->err();
    bridge = *found;
  }

  // Calls an operation the way the page does; the answer's "result", or its error's message.
  struct Answer {
    Json result;
    std::string error;
  };
  // Blocks for up to 120 s. Silence and an error object both end up in error, with a null result;
  // on success error is empty. Tests therefore check error before they read result.
  Answer call(const std::string& method, const Json& args) const {
    auto a = bridge.Call(method, args, 120s);
    if (!a) return {nullptr, "no answer from the panel"};
    if (a->contains("error")) return {nullptr, (*a)["error"]["message"].get<std::string>()};
    return {(*a)["result"], ""};
  }

  // The events sent so far (the panel keeps them until a page listens).
  std::vector<Json> events(size_t want) const {
    std::vector<Json> out;
    // The callback returns false once enough events are in, which ends the reading: with want = 2
    // the first event gives 1 < 2 and goes on, the second gives 2 < 2 and stops.
    bridge.ReadEvents(
        [&](const std::string& e) {
          out.push_back(Json::parse(e));
          return out.size() < want;
        },
        10s);
    return out;
  }

  // The demo engine's record: one JSON document per start and per request.
  std::vector<Json> record() const {
    std::vector<Json> out;
    std::string text = ts::readFile(t.record());
    // Takes only lines that already end in a newline. The tests poll while the engine is writing,
    // and a half-written last line would not parse; it is picked up by a later call.
    for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
      out.push_back(Json::parse(text.substr(pos, end - pos)));
    }
    return out;
  }
};

Json generateRequest(const std::string& prompt) {
  // An operation takes its arguments as a JSON array, here with one object in it. Seed 0 leaves
  // the choice to the server, and "de" goes with the German rows expected in the .md file.
  return Json::array({{{"prompt", prompt},
                       {"steps", 4},
                       {"seed", 0},
                       {"width", 512},
                       {"height", 512},
                       {"negativePrompt", ""},
                       {"layout", nullptr},
                       {"lang", "de"}}});
}

// The width and height written in a PNG's header.
std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
  // PNG stores numbers with the high byte first: 00 00 02 00 is 2 * 256 = 512. The cast to uint8_t
  // comes first because char may be signed, and a byte from 0x80 up would otherwise fill the upper
  // bits with ones.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  // The signature takes bytes 0 to 7, the header chunk's length and type 8 to 15, the width 16 to
  // 19 and the height 20 to 23. Anything shorter or of another type gives 0 x 0, which matches no
  // expected size.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  return {be32(16), be32(20)};
}

TEST(GuiGenerate, AnImageFromAServerThePanelDidNotStartIsStoredWithItsRecord) {
  Install in;
  in.startServer(50);
  in.startPanel();

  auto a = in.call("GenerateImage", generateRequest("a lighthouse at dusk"));
  ASSERT_EQ(a.error, "");
  const Json& r = a.result;
  EXPECT_FALSE(r["cancelled"].get<bool>());
  EXPECT_FALSE(r.contains("saveError")) << r.dump();
  const std::string b64 = r["b64"].get<std::string>();
  // Here "bytes" counts the base64 text, not the decoded picture; the PhotoMaker answer below
  // counts the file's own bytes.
  EXPECT_EQ(r["bytes"].get<int64_t>(), int64_t(b64.size()));
  const int64_t seed = r["seed"].get<int64_t>();
  EXPECT_GE(seed, 1) << "the server drew the seed";
  auto png = platform::Base64Decode(b64);
  ASSERT_TRUE(png);
  EXPECT_EQ(pngSize(*png), std::make_pair(512u, 512u));

  const std::string path = r["savedPath"].get<std::string>();
  EXPECT_EQ(fs::path(path).parent_path(), in.t.inst / "output");
  // The drawn seed is part of the name: seed 1234 gives a name ending in "_demo_1234.png".
  EXPECT_TRUE(path.ends_with("_demo_" + std::to_string(seed) + ".png")) << path;
  // The file is the server's picture with the settings inside: both texts once each, as an
  // independent reader sees them, and the pixels unchanged.
  EXPECT_EQ(ts::pngPixels(ts::readFile(path)), ts::pngPixels(*png));
  ts::PngTexts texts = ts::readPngTexts(path);
  ASSERT_TRUE(texts.ok) << texts.error;
  ASSERT_EQ(texts.texts["kelvra"].size(), 1u);
  ASSERT_EQ(texts.texts["parameters"].size(), 1u);
  const Json inside = Json::parse(texts.texts["kelvra"][0]);
  EXPECT_EQ(inside["prompt"], "a lighthouse at dusk");
  EXPECT_EQ(inside["model"], "demo");
  EXPECT_EQ(inside["seed"], seed);
  EXPECT_EQ(inside["steps"], 4);
  EXPECT_EQ(inside["width"], 512);
  EXPECT_EQ(inside["profile"], "test-cpu");
  EXPECT_EQ(inside["kelvra"], "0.4.0");
  EXPECT_EQ(texts.texts["parameters"][0],
            "a lighthouse at dusk\nSteps: 4, Seed: " + std::to_string(seed) +
                ", Size: 512x512, Model: demo, Version: Kelvra 0.4.0");
  // ... and they come back for the history and for "Use settings".
  auto page = in.call("ListImages", Json::array({0, 10}));
  // The installation is new, so the first item of the history can only be the picture just made.
  ASSERT_EQ(page.error, "");
  EXPECT_EQ(page.result["items"][0]["record"]["source"], "kelvra");
  EXPECT_EQ(page.result["items"][0]["record"]["seed"], seed);
  auto restored = in.call("SettingsOfImage", Json::array({path}));
  ASSERT_EQ(restored.error, "");
  EXPECT_TRUE(restored.result["found"].get<bool>());
  EXPECT_EQ(restored.result["catalogueModel"], "demo");
  EXPECT_EQ(restored.result["settings"]["prompt"], "a lighthouse at dusk");
  EXPECT_EQ(restored.result["settings"]["steps"], 4);
  // The description lies beside the picture under the same name: cutting the four characters of
  // ".png" and adding ".md" gives its path. rfind with position 0 tests only the start of the
  // text.
  const std::string md = ts::readFile(path.substr(0, path.size() - 4) + ".md");
  EXPECT_EQ(md.rfind("# a lighthouse at dusk\n\n![", 0), 0u) << md;
  for (std::string row : {"| Modell | demo |", "| Größe | 512 × 512 |", "| Schritte | 4 |",
                                 "| Hardware-Profil | test-cpu |", "| Kelvra | 0.4.0 |"}) {
    EXPECT_NE(md.find(row), std::string::npos) << row << "\n" << md;
  }
  EXPECT_NE(md.find("| Seed | " + std::to_string(seed) + " |"), std::string::npos) << md;

  // The engine received the panel's request as the server turned it into a job.
  bool seen = false;
  for (const Json& e : in.record()) {
    // The event is checked first because start entries carry argv and no body, and operator[] on a
    // const Json must not be used with a key that is absent.
    if (e.value("event", "") == "request" && e["body"].value("prompt", "") == "a lighthouse at dusk") {
      seen = true;
      EXPECT_EQ(e["body"]["steps"], 4);
      EXPECT_EQ(e["body"]["width"], 512);
    }
  }
  EXPECT_TRUE(seen);
}

TEST(GuiGenerate, CancelEndsTheWaitWhileTheEngineStillWorks) {
  Install in;
  in.startServer(600000);  // a job that outlasts the test
  in.startPanel();

  // GenerateImage blocks until the picture is there, so it runs on its own thread while this one
  // cancels. The future is declared after in and its destructor waits for the call, so the lambda
  // never outlives the installation it refers to.
  auto pending = std::async(std::launch::async, [&] { return in.call("GenerateImage", generateRequest("slow")); });
  // Cancelling before the request has reached the engine would test a different case, so the
  // engine's record has to show it first.
  bool arrived = ts::waitFor(
      [&] {
        for (const Json& e : in.record()) {
          if (e.value("event", "") == "request") return true;
        }
        return false;
      },
      60s, 50ms);
  ASSERT_TRUE(arrived);
  auto c = in.call("CancelGenerate", Json::array());
  EXPECT_EQ(c.error, "");
  // Shorter than the 120 s limit in call, so a call that merely ran into its own limit does not
  // pass for a cancelled one.
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready) << "the call did not end on cancel";
  auto a = pending.get();
  // A cancelled run is an ordinary result with empty picture fields, not an error.
  ASSERT_EQ(a.error, "");
  EXPECT_TRUE(a.result["cancelled"].get<bool>());
  EXPECT_EQ(a.result["b64"], "");
  EXPECT_EQ(a.result["savedPath"], "");
  EXPECT_GE(a.result["elapsedMs"].get<int64_t>(), 0);
  EXPECT_FALSE(fs::exists(in.t.inst / "output"));
}

// The port in the settings has no listener here, since startServer is not called.
TEST(GuiGenerate, WithoutAServerNothingIsSent) {
  Install in;
  // Nothing downloaded, so the panel cannot start a server by itself either.
  fs::remove_all(in.t.inst / "models");
  in.startPanel();
  auto a = in.call("GenerateImage", generateRequest("x"));
  EXPECT_EQ(a.error, "Server laeuft nicht -- bitte erst im Server-Tab starten");
}

TEST(GuiPhotoMaker, RunsTheGeneratorOnTheCommandLineEngineAndReturnsItsImage) {
  Install in;
  in.startPanel();
  // modelId is empty, so the panel has to choose; photomaker-v2 is the only entry with a
  // photo_maker_file.
  auto a = in.call("GenerateWithPhotoMaker",
                   Json::array({{{"prompt", "a portrait of img man"},
                                 {"refImagesDir", in.faces()},
                                 {"modelId", ""},
                                 {"steps", 6},
                                 {"seed", 7}}}));
  ASSERT_EQ(a.error, "");
  const std::string path = a.result["savedPath"].get<std::string>();
  EXPECT_EQ(fs::path(path).parent_path(), in.t.inst / "output") << "a path with a blank is taken whole";
  EXPECT_NE(path.find("kelvra gui-generate"), std::string::npos);
  const std::string png = ts::readFile(path);
  EXPECT_EQ(a.result["bytes"].get<int64_t>(), int64_t(png.size()));
  EXPECT_EQ(platform::Base64Decode(a.result["b64"].get<std::string>()).value_or(""), png);
  // The answer reports 0 although 7 was asked for; that the 7 got through is checked in the
  // engine's arguments below.
  EXPECT_EQ(a.result["seed"], 0);

  // sd-cli made it, although the settings' default mode is "server" (and the panel may have
  // started a server of its own meanwhile).
  bool cli = false;
  for (const Json& e : in.record()) {
    if (e.value("event", "") != "start") continue;
    // dump() writes the array without blanks, so an option and its value stand together as
    // "--steps","6". The folder's path must appear as one element, blank included; split in two,
    // it would not match.
    std::string argv = e["argv"].dump();
    if (argv.find("sd-cli") != std::string::npos) {
      cli = true;
      EXPECT_NE(argv.find(R"("--photo-maker")"), std::string::npos) << argv;
      EXPECT_NE(argv.find(R"("--pm-id-images-dir",")" + in.faces() + "\""), std::string::npos) << argv;
      EXPECT_NE(argv.find(R"("--steps","6")"), std::string::npos) << argv;
      EXPECT_NE(argv.find(R"("7")"), std::string::npos) << argv;
    }
  }
  EXPECT_TRUE(cli);

  // The generator's lines reached the page, its saved-image line among them.
  bool savedLine = false;
  // More events are asked for than the run is expected to send, so that reading does not stop
  // before the saved-image line.
  for (const Json& ev : in.events(1000)) {
    if (ev["name"] != "photomaker:log") continue;
    std::string line = ev["data"]["line"].get<std::string>();
    if (line.rfind("image saved: " + path + " (", 0) == 0) {
      savedLine = true;
      EXPECT_EQ(ev["data"]["channel"], "stdout");
    }
  }
  EXPECT_TRUE(savedLine);
}

TEST(GuiPhotoMaker, AFailingRunIsReported) {
  Install in;
  in.startPanel({"KELVRA_DEMO_EXIT=5"});
  auto a = in.call("GenerateWithPhotoMaker",
                   Json::array({{{"prompt", "img"}, {"refImagesDir", in.faces()}, {"modelId", "photomaker-v2"},
                                 {"steps", 0}, {"seed", 0}}}));
  // The engine ends with 5, but the panel names the status of the program it started itself, the
  // generator, which is 1.
  EXPECT_EQ(a.error, "kelvra-generate fehlgeschlagen: exit status 1");
}

// Processes whose command line mentions text.
std::vector<pid_t> processesWith(const std::string& text) {
  std::vector<pid_t> out;
  // Where there is no /proc the list stays empty.
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    // atoi gives 0 for names such as "self" or "meminfo", which leaves only the numbered process
    // folders.
    if (pid <= 0) continue;
    std::string cmd = ts::readFile(fs::path("/proc") / e->d_name / "cmdline");
    if (cmd.find(text) != std::string::npos) out.push_back(pid);
  }
  closedir(d);
  return out;
}

TEST(GuiPhotoMaker, ShuttingThePanelDownEndsTheRunAndItsEngine) {
  Install in;
  in.startPanel({"KELVRA_DEMO_HANG=1"});
  auto pending = std::async(std::launch::async, [&] {
    return in.call("GenerateWithPhotoMaker", Json::array({{{"prompt", "img"}, {"refImagesDir", in.faces()},
                                                           {"modelId", ""}, {"steps", 0}, {"seed", 0}}}));
  });
  // The engine is loading forever; both it and the generator name the reference folder.
  ASSERT_TRUE(ts::waitFor([&] { return processesWith(in.faces()).size() >= 2; }, 60s, 50ms));
  in.panel->signal(SIGTERM);
  // Status 0 means that the panel caught the signal and shut down in order; a process killed by
  // SIGTERM would not report it.
  EXPECT_EQ(in.panel->waitExit(30s), 0);
  EXPECT_TRUE(ts::waitFor([&] { return processesWith(in.faces()).empty(); }, 30s, 50ms))
      << "left running: " << processesWith(in.faces()).size();
  // The answer is not looked at, since the panel may be gone before it could send one.
  pending.wait();
}

}  // namespace
}  // namespace kelvra
