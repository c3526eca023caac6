/*
 * Checks the turn-taking of generation calls, the saving of images with their records, the
 * reference-photo run and the file manager calls. Most tests build a Panel, a whole App over a
 * temporary installation, and call its operations by name with JSON arguments. Its settings name
 * the port of a loopback server that either answers at once or holds each request until the test
 * releases it. Concurrent tests start calls on their own threads and wait for a visible sign, such
 * as an arrived request or a pid file, before they act. Shell scripts take the place of the
 * generator and the desktop tools.
 */
#include "cmd/kelvra-gui/generate_ctl.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <condition_variable>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "cmd/kelvra-gui/app.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/files/files.h"
#include "internal/platform/process/processes.h"
#include "tests/support/testing.h"

namespace kelvra::gui {
namespace {

namespace ts = kelvra::testsupport;
namespace pf = kelvra::platform;

TEST(Generation, CallsTakeTurnsAndACancelReachesOnlyItsOwnCall) {
  Generation line;
  auto a = line.enter("a");
  auto b = line.enter("b");
  // An empty ID is accepted as well; such a call can still be reached as the newest one.
  auto c = line.enter("");
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(line.awaitTurn(*a)) << "the first call has the turn at once";

  EXPECT_TRUE(line.cancel("b"));
  EXPECT_TRUE(b->token.stop_requested());
  EXPECT_FALSE(a->token.stop_requested()) << "a waiting call's cancel leaves the running one alone";
  // The answer comes although a still holds the turn: a cancelled call must not block here until
  // it reaches the front.
  EXPECT_FALSE(line.awaitTurn(*b)) << "a cancelled call never gets the turn";
  EXPECT_FALSE(line.cancel("nobody"));

  EXPECT_TRUE(line.cancel("")) << "no ID: the newest call";
  EXPECT_TRUE(c->token.stop_requested());
  EXPECT_FALSE(a->token.stop_requested());
  // A cancel only requests the stop; the calls stay in line until they leave. Left in place, b and
  // c would stand before d, and a's leave would not bring d to the front.
  line.leave(*b);
  line.leave(*c);

  // The next call waits until the running one leaves.
  auto d = line.enter("d");
  ASSERT_TRUE(d);
  auto turn = std::async(std::launch::async, [&] { return line.awaitTurn(*d); });
  // The timeout is the expected outcome. A slow machine cannot make this check fail falsely, since
  // a thread that has not started yet times out too.
  EXPECT_EQ(turn.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  line.leave(*a);
  EXPECT_TRUE(turn.get());

  // Shutdown cancels what remains and refuses new calls.
  auto closing = std::async(std::launch::async, [&] { line.close(std::chrono::seconds(10)); });
  // close blocks until d has left, so it runs on its own thread. Waiting for the stop request
  // before leaving proves that close cancelled d; leaving earlier would empty the line without
  // showing it.
  ASSERT_TRUE(ts::waitFor([&] { return d->token.stop_requested(); }, std::chrono::seconds(5)));
  line.leave(*d);
  closing.get();
  EXPECT_EQ(line.calls(), 0u);
  EXPECT_FALSE(line.enter("e"));
}

// A stand-in image server on loopback; each request is answered by the test's function.
struct FakeServer {
  httplib::Server srv;
  int port = 0;
  std::thread thread;
  // The handler runs on the server's threads, so what it shares with a test that is still running
  // needs a lock. Tests that capture the body without one read it only after the call has
  // returned.
  explicit FakeServer(std::function<void(const httplib::Request&, httplib::Response&)> answer) {
    srv.Post("/v1/images/generations", answer);
    // The listed ID differs from the active_model in the panel's settings. A file name that ends
    // in _sdxl-turbo-q4_99.png therefore shows that the model was taken from the settings and not
    // from this list.
    srv.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data":[{"id":"foreign-model"}]})", "application/json");
    });
    // The system picks a free port, and it is bound before the thread starts, so port is already
    // valid when the constructor returns.
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
  }
  ~FakeServer() {
    // stop makes listen_after_bind return; joining first would wait forever, and destroying the
    // thread unjoined would end the program.
    srv.stop();
    thread.join();
  }
};

// Reads a configuration file of the source tree, taken from the current directory when
// KELVRA_SOURCE_DIR is not set.
std::string sourceConfig(const std::string& name) {
  const char* root = std::getenv("KELVRA_SOURCE_DIR");
  return ts::readFile(std::string(root ? root : ".") + "/config/" + name);
}

// An App over a temporary installation whose settings point at the given server port.
struct Panel {
  // The order of the members matters: env needs the paths of dir, and destruction runs backwards,
  // so the App goes first, while its environment and folder still stand.
  ts::TempDir dir{"kelvra-gen"};
  ts::EnvGuard env{{"XDG_CACHE_HOME", dir / "cache"}, {"HOME", dir / "home"}};
  App app;
  explicit Panel(int port) {
    for (auto name : {"models.json", "profiles.json"}) dir.write(std::string("inst/config/") + name, sourceConfig(name));
    // Everything but the port, the model and the profile stays as in the source tree. The model
    // name holds a space and a slash on purpose: in a file name both must turn into hyphens,
    // sdxl-turbo-q4.
    auto settings = json::ParseValue(sourceConfig("settings.json"));
    (*settings)["server_port"] = port;
    (*settings)["active_model"] = "sdxl turbo/q4";
    (*settings)["active_profile"] = "cpu-only";
    dir.write("inst/config/settings.json", json::WriteValue(*settings));
    app.setDirs(dir / "inst", dir / "inst");
  }
  // args is the text of a JSON array with one element per argument. An operation's error is passed
  // on unchanged, so tests can compare its message.
  Result<json::Value> call(const std::string& op, const std::string& args) {
    auto r = app.Operations().Call(op, *json::ParseValue(args));
    if (!r) return Fail(r.error());
    return json::ParseValue(*r);
  }
};

// Only the signature is that of a PNG; the rest is plain text, 18 bytes in all. The tests can use
// it because the bytes are stored as they come, without the picture being read.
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
  // bytes counts the base64 text here, 24 characters for the 18 bytes of kPNG. The call state and
  // the reference-photo run report the size of the PNG itself instead.
  EXPECT_EQ(res["bytes"].get<int64_t>(), int64_t(pf::Base64Encode(kPNG).size()));
  EXPECT_EQ(res["seed"].get<int64_t>(), 99) << "the server reported none: the request's seed";
  EXPECT_FALSE(res["cancelled"].get<bool>());
  EXPECT_FALSE(res.contains("saveError"));
  const std::string path = res["savedPath"].get<std::string>();
  EXPECT_EQ(pf::DirName(path), p.app.outputDir());
  EXPECT_TRUE(path.ends_with("_sdxl-turbo-q4_99.png")) << path;
  EXPECT_EQ(ts::readFile(path), kPNG);
  // The record lies beside the picture under the same name: the four characters of ".png" are cut
  // off and ".md" is added.
  std::string md = ts::readFile(path.substr(0, path.size() - 4) + ".md");
  // The request asked for 0 by 0 and 0 steps. The record resolves the size to real numbers but
  // names the steps only as the model's default.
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
  // With a layout, an empty prompt is left out of the body altogether instead of being sent as an
  // empty string.
  EXPECT_EQ(body.find("\"prompt\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"layout\":{\"summary\":{\"caption\":\"A travel poster\"}"), std::string::npos) << body;
  const std::string path = (*r)["savedPath"].get<std::string>();
  // The seed the server reports wins over the 0 of the request.
  EXPECT_EQ((*r)["seed"].get<int64_t>(), 5);
  std::string md = ts::readFile(path.substr(0, path.size() - 4) + ".md");
  // rfind with position 0 can match only at the start, so this checks that the record begins with
  // the caption, which stands in for the empty prompt as the heading.
  EXPECT_EQ(md.rfind("# A travel poster\n\n", 0), 0u) << md;
  // The record shows the layout indented by two spaces, while the request above carried the same
  // layout in compact form.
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
  // The page still gets the text as the server sent it; a failed save is reported in saveError and
  // does not turn the call into an error.
  EXPECT_EQ((*r)["b64"].get<std::string>(), "not*base64");
  EXPECT_EQ((*r)["savedPath"].get<std::string>(), "");
  EXPECT_NE((*r)["saveError"].get<std::string>().find("illegal base64"), std::string::npos);
  EXPECT_FALSE(pf::Exists(p.app.outputDir())) << "no file is written for an image that does not decode";

  FakeServer good([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[{"b64_json":"QUJD"}]})", "application/json");
  });
  Panel blocked(good.port);
  // A plain file at the folder's path makes the save fail for every user, whereas removed write
  // permission would not stop a test run as root.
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
  // The message joins the status and the body of the answer, so the server's own reason reaches
  // the page.
  EXPECT_EQ(r.error().message(), "server status 400: prompt und layout schliessen sich aus");

  // Nothing listens at this port, and the call must answer with the panel's own hint instead of a
  // connection error.
  Panel none(ts::freeLoopbackPort());
  auto n = none.call("GenerateImage", R"([{"prompt":"x"}])");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "Server laeuft nicht -- bitte erst im Server-Tab starten");
}

// The server holds every request until released; the test counts arrivals.
struct HeldServer {
  // The lock, the condition and the flags are declared before fake, because its handler uses them:
  // they exist before the server starts and outlive its thread, which is joined when fake is
  // destroyed.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool release = false;
  FakeServer fake{[this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Waiting gives up mu, so further requests can arrive and be counted while this one is held.
    cv.wait(lock, [this] { return release; });
    res.set_content(R"({"data":[{"b64_json":"QUJD"}]})", "application/json");
  }};
  void waitArrived(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return arrived >= n; });
  }
  // The body runs before fake is destroyed. Without the release, a handler still held would keep
  // the server from stopping, and the join would never return.
  ~HeldServer() {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
};

// The next call runs while an image is saved, so an earlier call's save may end after a later
// one's: the last image stays the later call's.
TEST(GenerateImage, AnEarlierCallsLateSaveDoesNotReplaceTheLastImage) {
  HeldServer held;
  Panel p(held.fake.port);
  Generation& line = p.app.generation();
  auto first = line.enter("a");
  auto second = line.enter("b");
  ASSERT_TRUE(first && second);
  GenerateResult later, earlier;
  later.SavedPath = "/o/later.png";
  earlier.SavedPath = "/o/earlier.png";
  // The earlier call's record carries the later time, 3 against 2, and still loses: the order of
  // the tickets decides, not the time of the save.
  line.setLast(*second, {later, 2});
  line.setLast(*first, {earlier, 3});
  ASSERT_TRUE(line.last());
  EXPECT_EQ(line.last()->Result.SavedPath, "/o/later.png");
  line.leave(*first);
  line.leave(*second);
  auto third = line.enter("c");
  ASSERT_TRUE(third);
  line.setLast(*third, {earlier, 4});
  EXPECT_EQ(line.last()->Result.SavedPath, "/o/earlier.png") << "a later call's image replaces it";
  line.leave(*third);
}

TEST(GenerateImage, ConcurrentCallsTakeTurnsAndEachImageIsSaved) {
  HeldServer held;
  Panel p(held.fake.port);
  EXPECT_TRUE(p.call("LastImage", "[]")->is_null());
  auto first = std::async(std::launch::async,
                          [&] { return p.call("GenerateImage", R"([{"prompt":"one","seed":1,"callId":"tab-1"}])"); });
  // Once its request has arrived, the first call surely has the turn; only then are the others
  // started. Which of those two enters first does not matter.
  held.waitArrived(1);
  auto second = std::async(std::launch::async,
                           [&] { return p.call("GenerateImage", R"([{"prompt":"two","seed":2,"callId":"tab-2"}])"); });
  auto third = std::async(std::launch::async,
                          [&] { return p.call("GenerateImage", R"([{"prompt":"three","seed":3,"callId":"tab-3"}])"); });
  // All three must be registered before the cancel, or tab-3 might not be found yet.
  ASSERT_TRUE(ts::waitFor([&] { return p.app.generation().calls() == 3; }, std::chrono::seconds(5)));

  // The third page cancels its own call while it waits; the others go on.
  ASSERT_TRUE(p.call("CancelGenerate", R"(["tab-3"])"));
  // This returns while the server still holds the first request, so a waiting call that is
  // cancelled answers without getting its turn. A cancel is a successful answer with cancelled
  // set, not an error.
  auto r3 = third.get();
  ASSERT_TRUE(r3) << r3.error().message();
  EXPECT_TRUE((*r3)["cancelled"].get<bool>());
  {
    std::lock_guard lock(held.mu);
    EXPECT_EQ(held.arrived, 1) << "the second call waits for its turn instead of cancelling the first";
    held.release = true;
  }
  held.cv.notify_all();

  auto r1 = first.get();
  auto r2 = second.get();
  ASSERT_TRUE(r1) << r1.error().message();
  ASSERT_TRUE(r2) << r2.error().message();
  {
    std::lock_guard lock(held.mu);
    // Two requests for three calls: the cancelled one never reached the server.
    EXPECT_EQ(held.arrived, 2);
  }
  for (const auto* r : {&*r1, &*r2}) {
    EXPECT_FALSE((*r)["cancelled"].get<bool>());
    EXPECT_EQ((*r)["b64"].get<std::string>(), "QUJD");
    EXPECT_EQ(ts::readFile((*r)["savedPath"].get<std::string>()), "ABC");
  }
  EXPECT_NE((*r1)["savedPath"], (*r2)["savedPath"]);

  auto last = p.call("LastImage", "[]");
  ASSERT_TRUE(last && last->is_object());
  EXPECT_EQ((*last)["savedPath"], (*r2)["savedPath"]) << "the image saved last";
  EXPECT_EQ((*last)["b64"].get<std::string>(), "QUJD");
  // The bound tells milliseconds from seconds: a present-day time in seconds is only about 1.7
  // billion and would fail.
  EXPECT_GT((*last)["savedAt"].get<int64_t>(), 1'700'000'000'000);

  EXPECT_FALSE(p.call("CancelGenerate", "[1]")) << "a call ID is a string";
}

TEST(GenerateImage, ACallsStateIsLineUntilItEndsThenItsOutcome) {
  HeldServer held;
  Panel p(held.fake.port);
  // A refused call is turned into an object whose state is the error message, so a failed
  // comparison prints the reason.
  auto stateOf = [&](const std::string& id) {
    auto r = p.call("GenerateCallState", fmt::format(R"(["{}"])", id));
    return r ? *r : json::Value{{"state", r.error().message()}};
  };
  auto first = std::async(std::launch::async,
                          [&] { return p.call("GenerateImage", R"([{"prompt":"one","seed":5,"callId":"page-1"}])"); });
  held.waitArrived(1);
  auto second = std::async(std::launch::async,
                           [&] { return p.call("GenerateImage", R"([{"prompt":"two","seed":6,"callId":"page-2"}])"); });
  ASSERT_TRUE(ts::waitFor([&] { return p.app.generation().calls() == 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(stateOf("page-1")["state"], "line") << "being made";
  EXPECT_EQ(stateOf("page-2")["state"], "line") << "waiting for its turn";
  EXPECT_EQ(stateOf("of-an-earlier-run")["state"], "unknown");

  ASSERT_TRUE(p.call("CancelGenerate", R"(["page-2"])"));
  // The end of a call must be noted before the call answers, since its state is asked for right
  // afterwards.
  ASSERT_TRUE(second.get());
  EXPECT_EQ(stateOf("page-2")["state"], "cancelled");
  {
    std::lock_guard lock(held.mu);
    held.release = true;
  }
  held.cv.notify_all();
  auto r1 = first.get();
  ASSERT_TRUE(r1) << r1.error().message();
  const json::Value done = stateOf("page-1");
  EXPECT_EQ(done["state"], "done");
  EXPECT_EQ(done["savedPath"], (*r1)["savedPath"]);
  EXPECT_EQ(done["seed"].get<int64_t>(), 5);
  EXPECT_EQ(done["bytes"].get<int64_t>(), 3) << "the PNG's size, not its base64 text's";

  // A refused call keeps the server's reason.
  FakeServer refusing([](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content("bad size", "text/plain");
  });
  Panel q(refusing.port);
  ASSERT_FALSE(q.call("GenerateImage", R"([{"prompt":"x","callId":"page-3"}])"));
  auto failed = q.call("GenerateCallState", R"(["page-3"])");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["state"], "failed");
  EXPECT_EQ((*failed)["error"], "server status 400: bad size");
  EXPECT_EQ((*q.call("GenerateCallState", R"(["page-1"])"))["state"], "unknown") << "another panel's call";
  EXPECT_FALSE(q.call("GenerateCallState", "[]")) << "a call ID is needed";
}

TEST(GenerateImage, CancelWithoutIDReachesTheNewestCall) {
  HeldServer held;
  Panel p(held.fake.port);
  auto first = std::async(std::launch::async, [&] { return p.call("GenerateImage", R"([{"prompt":"one"}])"); });
  held.waitArrived(1);
  ASSERT_TRUE(p.call("CancelGenerate", "[]"));
  // The server is not released in this test, so only the cancel can end the call; the handler is
  // freed later by the destructor of held.
  auto r = first.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE((*r)["cancelled"].get<bool>());
  EXPECT_EQ((*r)["savedPath"].get<std::string>(), "");
  EXPECT_FALSE(pf::Exists(p.app.outputDir()));
  EXPECT_TRUE(p.call("LastImage", "[]")->is_null());
}

TEST(GenerateImage, NegativeSeedAsksForRandomAndTheReportedSeedIsRecorded) {
  struct Case {
    int64_t asked;
    std::string reply;  // the seed member of the server's answer
    int64_t want;
  };
  // With -1 the server draws 4242, and that is reported and used in the file name. With -7 the
  // server names no seed, so the result falls back to 0 and not to -7. A seed of 12 passes through
  // unchanged.
  for (const Case& c : std::vector<Case>{{-1, R"(,"seed":4242)", 4242}, {-7, "", 0}, {12, R"(,"seed":12)", 12}}) {
    std::string body;
    FakeServer fake([&](const httplib::Request& req, httplib::Response& res) {
      body = req.body;
      res.set_content(R"({"data":[{"b64_json":"QUJD")" + c.reply + "}]}", "application/json");
    });
    Panel p(fake.port);
    auto r = p.call("GenerateImage", fmt::format(R"([{{"prompt":"x","seed":{}}}])", c.asked));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(body.find("\"seed\":-"), std::string::npos) << "no negative seed reaches the server: " << body;
    EXPECT_EQ((*r)["seed"].get<int64_t>(), c.want) << c.asked;
    const std::string path = (*r)["savedPath"].get<std::string>();
    EXPECT_TRUE(path.ends_with(fmt::format("_{}.png", c.want))) << path;
    // A negative seed in the name would show as "_-", for example "_-7.png".
    EXPECT_EQ(path.find("_-"), std::string::npos) << path;
  }
}

TEST(GenerateImage, ShutdownEndsAGenerationAgainstAServerThatNeverAnswers) {
  HeldServer held;
  Panel p(held.fake.port);
  auto call = std::async(std::launch::async, [&] { return p.call("GenerateImage", R"([{"prompt":"slow"}])"); });
  held.waitArrived(1);
  // Shutdown and the call both run on their own threads so that each can be held to ten seconds;
  // the server never answers, so only the cancellation can end the call.
  auto shutdown = std::async(std::launch::async, [&] { return p.app.ServiceShutdown(); });
  ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = call.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE((*r)["cancelled"].get<bool>());
  auto late = p.call("GenerateImage", R"([{"prompt":"after"}])");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the panel is shutting down");
}

TEST(PhotoMaker, ArgumentsAndChecks) {
  // The port merely fills the settings: the reference-photo run starts a program and does not ask
  // the image server.
  Panel p(1);
  // The empty model ID becomes photomaker-v2, and the zeros for steps and seed add no arguments,
  // which leaves the choice to the generator.
  PhotoMakerRequest req{"a portrait of img", "/refs", "", 0, 0, ""};
  std::vector<std::string> want = {"-m",          "photomaker-v2",       "-p",          "a portrait of img",
                                   "-id",         "/refs",               "-mode",       "cli",
                                   "-models-dir", p.app.modelsDir(),     "-output-dir", p.app.outputDir()};
  EXPECT_EQ(photoMakerArgs(p.app.dirs(), req), want);

  req = {" x ", "/refs", "photomaker-v1", 30, 7, ""};
  auto args = photoMakerArgs(p.app.dirs(), req);
  EXPECT_EQ(args[1], "photomaker-v1");
  EXPECT_EQ(args[3], " x ") << "the prompt goes untrimmed";
  // The seed has a flag of its own, while the steps travel as one string behind -args: "--steps
  // 30" is a single argument, not two.
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"-seed", "7", "-args", "--steps 30"}));

  p.dir.mkdir("refs");
  p.dir.mkdir("no-images");
  p.dir.write("no-images/notes.txt", "not a picture");
  // The upper-case extension must count as an image too. The last case below relies on it: it
  // passes the folder check and fails only at the absent program.
  p.dir.write("refs/face.JPG", "a picture");
  struct Case {
    std::string args, want;
  };
  // The cases follow the order of the checks. Each passes those before it and fails at the next:
  // blank prompt, no folder chosen, folder not there, folder without an image, program absent.
  for (const Case& c : std::vector<Case>{
           {R"([{"prompt":" \n ","refImagesDir":"x"}])", "Prompt darf nicht leer sein"},
           {R"([{"prompt":"img","refImagesDir":""}])", "Referenz-Bilder-Verzeichnis muss gewaehlt sein"},
           {R"([{"prompt":"img","refImagesDir":"/no/such/dir"}])", "Referenz-Verzeichnis ungueltig: /no/such/dir"},
           {R"([{"prompt":"img","refImagesDir":")" + p.dir / "no-images" + R"("}])",
            "Referenz-Verzeichnis enthaelt kein Bild (png, jpg, webp, bmp): " + p.dir / "no-images"},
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
  p.dir.write("refs/face.png", "a picture");
  p.dir.write("inst/out/first.png", "FIRST");
  p.dir.write("inst/out/second image.png", "SECOND");
  const std::string refs = p.dir / "refs";
  const std::string args = R"([{"prompt":"img","refImagesDir":")" + refs + R"("}])";
  auto generator = [&](const std::string& body) { p.dir.write("inst/bin/kelvra-generate", "#!/bin/sh\n" + body, 0755); };

  // The two streams are separate pipes without a common order, so the pause makes sure that the
  // stderr line is read second. The final .jpg line must not replace it, since only .png paths
  // count. The winning path is relative and holds a space.
  generator("echo \"image saved: " + p.dir / "inst/out/first.png" +
            " (1.0s)\"\nsleep 0.2\necho 'image saved: out/second image.png (2.0s)' >&2\necho 'image saved: out/x.jpg'\n");
  auto r = p.call("GenerateWithPhotoMaker", args);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["savedPath"].get<std::string>(), p.dir / "inst/out/second image.png");
  EXPECT_EQ((*r)["b64"].get<std::string>(), pf::Base64Encode("SECOND"));
  // SECOND has 6 bytes, its base64 text 8 characters.
  EXPECT_EQ((*r)["bytes"].get<int64_t>(), 6) << "the file's size, not the base64 length";
  EXPECT_EQ((*r)["seed"].get<int64_t>(), 0);

  struct Case {
    std::string script, want;
  };
  // Without a saved line there is no path to read. A named but absent file is reported with its
  // full path under the installation. An exit status other than 0 outweighs a saved line, even
  // though first.png exists.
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

// Alive and not a zombie waiting for its reaper.
bool running(pid_t pid) {
  // Signal 0 delivers nothing; it only tells whether the process exists, and a zombie still does,
  // hence the look at its state.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = ts::readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // one is sought. In "42 (sleep) S 1" it is at index 9 and the state letter at 11. If the text is
  // too short for that, the answer of kill stands.
  size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat.size() < paren + 3 || stat[paren + 2] != 'Z';
}

TEST(PhotoMaker, CancelOrShutdownEndsTheRunsWholeProcessGroupAndAnswersCancelled) {
  for (const std::string how : {"cancel", "shutdown"}) {
    // Each round needs its own Panel, because after a shutdown the App refuses further runs.
    Panel p(1);
    p.dir.write("refs/face.png", "a picture");
    // The stand-in starts a grandchild, as the generator starts its engine, and waits for it.
    p.dir.write("inst/bin/kelvra-generate",
                "#!/bin/sh\nsleep 60 &\necho $! >" + p.dir / "engine.pid" + ".tmp\nmv " + p.dir / "engine.pid.tmp " +
                    p.dir / "engine.pid" + "\necho working\nwait\n",
                0755);
    const std::string args = R"([{"prompt":"img","refImagesDir":")" + p.dir / "refs" + R"("}])";
    auto run = std::async(std::launch::async, [&] { return p.call("GenerateWithPhotoMaker", args); });
    // The script writes the pid under a temporary name and then moves it, so once the file exists
    // it holds the whole number.
    ASSERT_TRUE(ts::waitFor([&] { return pf::Exists(p.dir / "engine.pid"); }, std::chrono::seconds(10))) << how;
    const pid_t engine = std::atoi(ts::readFile(p.dir / "engine.pid").c_str());
    ASSERT_TRUE(running(engine)) << how;

    if (how == "cancel") {
      ASSERT_TRUE(p.call("CancelPhotoMaker", "[]"));
    } else {
      ASSERT_TRUE(p.app.ServiceShutdown());
    }
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << how;
    auto r = run.get();
    ASSERT_TRUE(r) << how << ": " << r.error().message();
    EXPECT_TRUE((*r)["cancelled"].get<bool>()) << how;
    EXPECT_EQ((*r)["b64"].get<std::string>(), "") << how;
    // The grandchild is not a child of the test, which cannot wait for it directly and has to poll
    // until it is gone.
    EXPECT_TRUE(ts::waitFor([&] { return !running(engine); }, std::chrono::seconds(10)))
        << how << ": the grandchild is gone too";
    if (how == "cancel") {
      EXPECT_TRUE(p.call("CancelPhotoMaker", "[]")) << "nothing running: nothing to do";
    } else {
      auto late = p.call("GenerateWithPhotoMaker", args);
      ASSERT_FALSE(late);
      EXPECT_EQ(late.error().message(), "the panel is shutting down");
    }
  }
}

TEST(PhotoMaker, SavedImageLine) {
  struct Case {
    std::string line, want;
  };
  // The path runs from the blank after the colon, a space or a tab, to the last ".png", so spaces
  // inside it and a doubled ending survive. Without that blank, or with another ending, the result
  // is empty.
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
  EXPECT_EQ(pf::RevealFile("").error().message(), "kein Pfad angegeben");
#ifndef __APPLE__
  ts::TempDir dir;
  // Stand-ins record their arguments one per line; gdbus fails when told to.
  const std::string record = dir / "calls";
  // Each script writes its own name and then one line per argument. Stripping "gdbus" from the end
  // of $0 changes only that tool's path, so the marker file makes gdbus fail and leaves xdg-open
  // working.
  for (const char* tool : {"gdbus", "xdg-open"}) {
    dir.write(std::string("bin/") + tool,
              std::string("#!/bin/sh\necho ") + tool + " >>" + record + "\nfor a in \"$@\"; do echo \"$a\" >>" +
                  record + "; done\n[ -e " + dir / "gdbus-fails" + " ] && [ \"$0\" != \"${0%gdbus}\" ] && exit 1\nexit 0\n",
              0755);
  }
  // PATH holds nothing but the two scripts, and the bus address leads nowhere, so the test cannot
  // open a real file manager window.
  ts::EnvGuard env{{"PATH", dir / "bin"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nowhere"}};
  ASSERT_TRUE(pf::RevealFile("/data/my out/ä'b.png"));
  std::string calls = ts::readFile(record);
  // The path becomes a file URI with its UTF-8 bytes escaped. The apostrophe must become %27, or
  // it would end the quoted string in the list. The blank line after the list is a last, empty
  // argument.
  EXPECT_NE(calls.find("org.freedesktop.FileManager1.ShowItems\n['file:///data/my%20out/%C3%A4%27b.png']\n\n"),
            std::string::npos)
      << calls;

  dir.write("gdbus-fails", "");
  // The earlier record is removed so that the wait below can only see what the second call writes.
  pf::Remove(record);
  ASSERT_TRUE(pf::RevealFile("/data/my out/x.png"));
  // The fallback opens the containing folder, not the file. The record is polled, so the test does
  // not depend on xdg-open having finished when RevealFile returns.
  ASSERT_TRUE(ts::waitFor([&] { return ts::readFile(record).find("xdg-open\n/data/my out\n") != std::string::npos; },
                          std::chrono::seconds(10)))
      << ts::readFile(record);
#endif
}

}  // namespace
}  // namespace kelvra::gui
