#include "cmd/kelvra-gui/generate_ctl.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "internal/platform/encoding.h"
#include "internal/platform/files.h"
#include "tests/support/testing.h"

namespace kelvra::gui {
namespace {

namespace ts = kelvra::testsupport;
namespace pf = kelvra::platform;

TEST(GenerateState, ALateEndNeverUnregistersTheNewerGeneration) {
  generateState state;
  auto older = state.begin();
  auto newer = state.begin();
  EXPECT_TRUE(older.token.stop_requested()) << "beginning a generation cancels the one still registered";
  EXPECT_FALSE(newer.token.stop_requested());

  state.end(older.id);  // the older call returns late
  EXPECT_TRUE(state.registered());
  EXPECT_FALSE(newer.token.stop_requested());

  state.cancel();  // CancelGenerate reaches the running generation
  EXPECT_TRUE(newer.token.stop_requested());
  EXPECT_FALSE(state.registered());
  state.end(newer.id);
  state.cancel();  // nothing registered: nothing happens
  EXPECT_FALSE(state.registered());

  auto last = state.begin();
  state.end(last.id);
  EXPECT_TRUE(last.token.stop_requested()) << "a generation's context ends with it";
  EXPECT_FALSE(state.registered());
}

// A stand-in image server on loopback; each request is answered by the test's function.
struct FakeServer {
  httplib::Server srv;
  int port = 0;
  std::thread thread;
  explicit FakeServer(std::function<void(const httplib::Request&, httplib::Response&)> answer) {
    srv.Post("/v1/images/generations", answer);
    srv.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":[{"id":"foreign-model"}]})", "application/json");
    });
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
  }
  ~FakeServer() {
    srv.stop();
    thread.join();
  }
};

std::string sourceConfig(const std::string& name) {
  const char* root = std::getenv("KELVRA_SOURCE_DIR");
  return ts::readFile(std::string(root ? root : ".") + "/config/" + name);
}

// An App over a temporary installation whose settings point at the given server port.
struct Panel {
  ts::TempDir dir{"kelvra-gen"};
  ts::EnvGuard env{{"XDG_CACHE_HOME", dir / "cache"}, {"HOME", dir / "home"}};
  App app;
  explicit Panel(int port) {
    for (auto name : {"models.json", "profiles.json"}) dir.write(std::string("inst/config/") + name, sourceConfig(name));
    auto settings = json::ParseValue(sourceConfig("settings.json"));
    (*settings)["server_port"] = port;
    (*settings)["active_model"] = "sdxl turbo/q4";
    (*settings)["active_profile"] = "cpu-only";
    dir.write("inst/config/settings.json", json::WriteValue(*settings));
    app.setDirs(dir / "inst", dir / "inst");
  }
  Result<json::Value> call(const std::string& op, const std::string& args) {
    auto r = app.Operations().Call(op, *json::ParseValue(args));
    if (!r) return Fail(r.error());
    return json::ParseValue(*r);
  }
};

const std::string kPNG = "\x89PNG\r\n\x1a\nfake image";

TEST(GenerateImage, StoresThePictureAndItsRecord) {
  FakeServer fake([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[{"b64_json":")" + pf::Base64Encode(kPNG) + R"("}]})", "application/json");
  });
  Panel p(fake.port);
  auto r = p.call("GenerateImage", R"([{"prompt":"a fox","steps":0,"seed":99,"width":0,"height":0,
                                        "negativePrompt":"","layout":null,"lang":"en"}])");
  ASSERT_TRUE(r) << r.error().message();
  const json::Value& res = *r;
  EXPECT_EQ(res["bytes"].get<int64_t>(), int64_t(pf::Base64Encode(kPNG).size()));
  EXPECT_EQ(res["seed"].get<int64_t>(), 99) << "the server reported none: the request's seed";
  EXPECT_FALSE(res["cancelled"].get<bool>());
  EXPECT_FALSE(res.contains("saveError"));
  const std::string path = res["savedPath"].get<std::string>();
  EXPECT_EQ(pf::DirName(path), p.app.outputDir());
  EXPECT_TRUE(path.ends_with("_sdxl-turbo-q4_99.png")) << path;
  EXPECT_EQ(ts::readFile(path), kPNG);
  std::string md = ts::readFile(path.substr(0, path.size() - 4) + ".md");
  EXPECT_NE(md.find("| Size | 1024 × 1024 |"), std::string::npos) << md;
  EXPECT_NE(md.find("| Steps | model default |"), std::string::npos);
  EXPECT_NE(md.find("| Hardware profile | cpu-only |"), std::string::npos);
  EXPECT_NE(md.find("| Kelvra | 0.4.0 |"), std::string::npos);
}

TEST(GenerateImage, LayoutDraftGivesTheRecordItsCaptionAndLayoutSection) {
  std::string body;
  FakeServer fake([&](const httplib::Request& req, httplib::Response& res) {
    body = req.body;
    res.set_content(R"({"data":[{"b64_json":")" + pf::Base64Encode(kPNG) + R"(","seed":5}]})", "application/json");
  });
  Panel p(fake.port);
  auto r = p.call("GenerateImage", R"([{"prompt":"","steps":8,"seed":0,"width":512,"height":512,"negativePrompt":"",
      "layout":{"summary":{"caption":"A travel poster"},"items":[{"label":"text","caption":"title","text":"GO",
      "bbox":[0,0,256,64]}]},"lang":"de"}])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(body.find("\"prompt\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"layout\":{\"summary\":{\"caption\":\"A travel poster\"}"), std::string::npos) << body;
  const std::string path = (*r)["savedPath"].get<std::string>();
  EXPECT_EQ((*r)["seed"].get<int64_t>(), 5);
  std::string md = ts::readFile(path.substr(0, path.size() - 4) + ".md");
  EXPECT_EQ(md.rfind("# A travel poster\n\n", 0), 0u) << md;
  EXPECT_NE(md.find("## Layout\n\n```json\n{\n  \"summary\": {\n    \"caption\": \"A travel poster\"\n  },"),
            std::string::npos)
      << md;
}

TEST(GenerateImage, BadImageOrUnwritableOutputStillAnswersWithTheReason) {
  FakeServer fake([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[{"b64_json":"not*base64"}]})", "application/json");
  });
  Panel p(fake.port);
  auto r = p.call("GenerateImage", R"([{"prompt":"x","lang":"de"}])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["b64"].get<std::string>(), "not*base64");
  EXPECT_EQ((*r)["savedPath"].get<std::string>(), "");
  EXPECT_NE((*r)["saveError"].get<std::string>().find("illegal base64"), std::string::npos);
  EXPECT_FALSE(pf::Exists(p.app.outputDir())) << "no file is written for an image that does not decode";

  FakeServer good([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[{"b64_json":"QUJD"}]})", "application/json");
  });
  Panel blocked(good.port);
  blocked.dir.write("inst/output", "a file where the folder belongs");
  auto s = blocked.call("GenerateImage", R"([{"prompt":"x"}])");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)["b64"].get<std::string>(), "QUJD");
  EXPECT_EQ((*s)["savedPath"].get<std::string>(), "");
  EXPECT_FALSE((*s)["saveError"].get<std::string>().empty());
}

TEST(GenerateImage, ServerErrorsAndNoServer) {
  FakeServer refusing([](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content("prompt und layout schliessen sich aus", "text/plain");
  });
  Panel p(refusing.port);
  auto r = p.call("GenerateImage", R"([{"prompt":"x"}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server status 400: prompt und layout schliessen sich aus");

  Panel none(ts::freeLoopbackPort());
  auto n = none.call("GenerateImage", R"([{"prompt":"x"}])");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "Server laeuft nicht -- bitte erst im Server-Tab starten");
}

// The server holds every request until released; the test counts arrivals.
struct HeldServer {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool release = false;
  FakeServer fake{[this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [this] { return release; });
    res.set_content(R"({"data":[{"b64_json":"QUJD"}]})", "application/json");
  }};
  void waitArrived(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return arrived >= n; });
  }
  ~HeldServer() {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
};

TEST(GenerateImage, CancelReachesTheNewestGenerationAfterAnOlderOneEnded) {
  HeldServer held;
  Panel p(held.fake.port);
  auto first = std::async(std::launch::async, [&] { return p.call("GenerateImage", R"([{"prompt":"one"}])"); });
  held.waitArrived(1);
  auto second = std::async(std::launch::async, [&] { return p.call("GenerateImage", R"([{"prompt":"two"}])"); });
  held.waitArrived(2);

  // The second call cancelled the first one's wait; the first has returned and unregistered.
  auto r1 = first.get();
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_TRUE((*r1)["cancelled"].get<bool>());
  EXPECT_EQ((*r1)["b64"].get<std::string>(), "");
  EXPECT_EQ((*r1)["savedPath"].get<std::string>(), "");

  // The server still holds the second request: only the cancel can end it.
  ASSERT_TRUE(p.call("CancelGenerate", "[]"));
  auto r2 = second.get();
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_TRUE((*r2)["cancelled"].get<bool>());
  EXPECT_FALSE(pf::Exists(p.app.outputDir()));
}

TEST(PhotoMaker, ArgumentsAndChecks) {
  Panel p(1);
  PhotoMakerRequest req{"a portrait of img", "/refs", "", 0, 0};
  std::vector<std::string> want = {"-m",          "photomaker-v2",       "-p",          "a portrait of img",
                                   "-id",         "/refs",               "-mode",       "cli",
                                   "-models-dir", p.app.modelsDir(),     "-output-dir", p.app.outputDir()};
  EXPECT_EQ(photoMakerArgs(p.app, req), want);

  req = {" x ", "/refs", "photomaker-v1", 30, 7};
  auto args = photoMakerArgs(p.app, req);
  EXPECT_EQ(args[1], "photomaker-v1");
  EXPECT_EQ(args[3], " x ") << "the prompt goes untrimmed";
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"-seed", "7", "-args", "--steps 30"}));

  p.dir.mkdir("refs");
  struct Case {
    std::string args, want;
  };
  for (const Case& c : std::vector<Case>{
           {R"([{"prompt":" \n ","refImagesDir":"x"}])", "Prompt darf nicht leer sein"},
           {R"([{"prompt":"img","refImagesDir":""}])", "Referenz-Bilder-Verzeichnis muss gewaehlt sein"},
           {R"([{"prompt":"img","refImagesDir":"/no/such/dir"}])", "Referenz-Verzeichnis ungueltig: /no/such/dir"},
           {R"([{"prompt":"img","refImagesDir":")" + p.dir / "refs" + R"("}])",
            "kelvra-generate fehlt: " + p.dir / "inst/bin/kelvra-generate"},
       }) {
    auto r = p.call("GenerateWithPhotoMaker", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // No window in tests: the folder dialog is not there.
  EXPECT_FALSE(p.call("PickRefImagesDir", "[]"));
}

// A stand-in generator: a shell script in the installation's bin folder.
TEST(PhotoMaker, TheLastSavedLineOfEitherStreamWinsAndRelativePathsStartAtTheInstallation) {
  Panel p(1);
  p.dir.mkdir("refs");
  p.dir.write("inst/out/first.png", "FIRST");
  p.dir.write("inst/out/second image.png", "SECOND");
  const std::string refs = p.dir / "refs";
  const std::string args = R"([{"prompt":"img","refImagesDir":")" + refs + R"("}])";
  auto generator = [&](const std::string& body) { p.dir.write("inst/bin/kelvra-generate", "#!/bin/sh\n" + body, 0755); };

  generator("echo \"image saved: " + p.dir / "inst/out/first.png" +
            " (1.0s)\"\nsleep 0.2\necho 'image saved: out/second image.png (2.0s)' >&2\necho 'image saved: out/x.jpg'\n");
  auto r = p.call("GenerateWithPhotoMaker", args);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["savedPath"].get<std::string>(), p.dir / "inst/out/second image.png");
  EXPECT_EQ((*r)["b64"].get<std::string>(), pf::Base64Encode("SECOND"));
  EXPECT_EQ((*r)["bytes"].get<int64_t>(), 6) << "the file's size, not the base64 length";
  EXPECT_EQ((*r)["seed"].get<int64_t>(), 0);

  struct Case {
    std::string script, want;
  };
  for (const Case& c : std::vector<Case>{
           {"echo working\n", "Output-Pfad nicht gefunden -- 'image saved:'-Zeile fehlte im Log"},
           {"echo 'image saved: out/gone.png'\n", "PNG lesen " + p.dir / "inst/out/gone.png" + ": open " +
                                                     p.dir / "inst/out/gone.png" + ": no such file or directory"},
           {"echo 'image saved: out/first.png'\nexit 3\n", "kelvra-generate fehlgeschlagen: exit status 3"},
       }) {
    generator(c.script);
    auto f = p.call("GenerateWithPhotoMaker", args);
    ASSERT_FALSE(f) << c.script;
    EXPECT_EQ(f.error().message(), c.want);
  }
}

TEST(PhotoMaker, SavedImageLine) {
  struct Case {
    std::string line, want;
  };
  for (const Case& c : std::vector<Case>{
           {"image saved: /out/a.png (3.2s)", "/out/a.png"},
           {"image saved:\t/Users/x/Library/Application Support/Kelvra/output/p_1.png (1.0s)",
            "/Users/x/Library/Application Support/Kelvra/output/p_1.png"},
           {"image saved: out/a.png.png", "out/a.png.png"},
           {"image saved: /out/a.jpg (3.2s)", ""},
           {"image saved:/out/a.png", ""},
           {"no image here.png", ""},
       }) {
    EXPECT_EQ(savedImagePath(c.line), c.want) << c.line;
  }
}

TEST(RevealFile, EmptyPathAndTheFileManagerCalls) {
  EXPECT_EQ(RevealFile("").error().message(), "kein Pfad angegeben");
#ifndef __APPLE__
  ts::TempDir dir;
  // Stand-ins record their arguments one per line; gdbus fails when told to.
  const std::string record = dir / "calls";
  for (const char* tool : {"gdbus", "xdg-open"}) {
    dir.write(std::string("bin/") + tool,
              std::string("#!/bin/sh\necho ") + tool + " >>" + record + "\nfor a in \"$@\"; do echo \"$a\" >>" +
                  record + "; done\n[ -e " + dir / "gdbus-fails" + " ] && [ \"$0\" != \"${0%gdbus}\" ] && exit 1\nexit 0\n",
              0755);
  }
  ts::EnvGuard env{{"PATH", dir / "bin"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere"}};
  ASSERT_TRUE(RevealFile("/data/my out/ä'b.png"));
  std::string calls = ts::readFile(record);
  EXPECT_NE(calls.find("org.freedesktop.FileManager1.ShowItems\n['file:///data/my%20out/%C3%A4%27b.png']\n\n"),
            std::string::npos)
      << calls;

  dir.write("gdbus-fails", "");
  pf::Remove(record);
  ASSERT_TRUE(RevealFile("/data/my out/x.png"));
  ASSERT_TRUE(ts::waitFor([&] { return ts::readFile(record).find("xdg-open\n/data/my out\n") != std::string::npos; },
                          std::chrono::seconds(10)))
      << ts::readFile(record);
#endif
}

}  // namespace
}  // namespace kelvra::gui
