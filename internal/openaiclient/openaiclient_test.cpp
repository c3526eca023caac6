/*
 * Checks the client's request body, its reading of answers, and how an exchange ends on failure,
 * stop or time limit. The body tests compare the exact JSON text from requestBody. Most of the
 * others start a FakeServer on a loopback port, call Generate against it and examine the result or
 * the error. The stop and time limit tests hold the server's handler on a condition variable, and
 * must release it before the server is destroyed.
 */
#include "internal/openaiclient/openaiclient.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/support/testing.h"

namespace kelvra::openaiclient {
namespace {

TEST(RequestBody, KeysInOrderAndOmissions) {
  layout::Draft draft;
  draft.Summary.Caption = "a poster";
  // The values land in label, caption, text and bbox in that order; the two empty braces leave no
  // key in the expected JSON.
  draft.Items.push_back({"text", "title", "HELLO", {}, {}, {0, 0, 512, 128}});

  struct Case {
    const char* name;
    Request req;
    std::string want;
  };
  // The requests are filled by position: prompt, steps, seed, width, height, negative prompt,
  // layout, model, then guidance and sampler. A field inserted into Request ahead of these would
  // shift the values that follow it. Trailing fields left out keep their defaults.
  const std::vector<Case> cases = {
      {"defaults fill the size; steps, seed and negative prompt left out",
       {"a fox", 0, 0, 0, 0, "", std::nullopt, ""},
       R"({"prompt":"a fox","response_format":"b64_json","size":"1024x1024"})"},
      {"everything set",
       {"a fox", 8, 42, 512, 768, "blurry", std::nullopt, ""},
       R"({"negative_prompt":"blurry","prompt":"a fox","response_format":"b64_json","seed":42,"size":"512x768","steps":8})"},
      {"negative steps are the model's default, a negative seed is sent",
       {"a fox", -3, -1, -5, 640, "", std::nullopt, ""},
       R"({"prompt":"a fox","response_format":"b64_json","seed":-1,"size":"1024x640"})"},
      {"a layout replaces the prompt",
       {"ignored prompt", 0, 0, 1024, 1024, "", draft, ""},
       R"({"layout":{"summary":{"caption":"a poster"},"items":[{"label":"text","caption":"title","text":"HELLO","bbox":[0,0,512,128]}]},"response_format":"b64_json","size":"1024x1024"})"},
      {"a chosen model is named",
       {"a fox", 0, 0, 0, 0, "", std::nullopt, "sdxl-turbo"},
       R"({"model":"sdxl-turbo","prompt":"a fox","response_format":"b64_json","size":"1024x1024"})"},
      {"guidance and sampler are sent when chosen",
       {"a fox", 0, 0, 0, 0, "", std::nullopt, "", 4.5, "dpm++2m"},
       R"({"cfg_scale":4.5,"prompt":"a fox","response_format":"b64_json","sampling_method":"dpm++2m","size":"1024x1024"})"},
      {"a guidance of 0 or below is the server's choice",
       {"a fox", 0, 0, 0, 0, "", std::nullopt, "", -2, ""},
       R"({"prompt":"a fox","response_format":"b64_json","size":"1024x1024"})"},
  };
  for (const Case& c : cases) {
    // The comparison is on text, so a changed key order fails as surely as a changed value.
    EXPECT_EQ(requestBody(c.req), c.want) << c.name;
  }
}

// An image route on loopback whose answer each test chooses.
struct FakeServer {
  httplib::Server srv;
  int port = 0;
  std::thread thread;
  // Written on a server thread under mu with the body of the latest request.
  std::string lastBody;
  std::mutex mu;

  explicit FakeServer(std::function<void(const httplib::Request&, httplib::Response&)> answer) {
    // The handler keeps this, so the object has to stay where it was built. The answer function is
    // copied, because the constructor's parameter is gone by the time a request arrives.
    srv.Post("/v1/images/generations", [this, answer](const httplib::Request& req, httplib::Response& res) {
      {
        // The lock ends with this block, before answer runs, since an answer may block for as long
        // as its test wants.
        std::lock_guard lock(mu);
        lastBody = req.body;
      }
      answer(req, res);
    });
    // Binding happens before the thread starts, so the port is already known when the constructor
    // returns and base() can be used at once.
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
  }
  ~FakeServer() {
    // Stopping makes the listening call return so that join can finish; destroying a thread that
    // is still joinable would end the program. Join also waits for a handler that is still
    // running.
    srv.stop();
    thread.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST(Generate, ReturnsTheFirstImageAndItsSeed) {
  FakeServer fake([](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Kelvra-Model", "demo-b");
    // The two entries differ in data and seed, so a client that took the second would be caught by
    // "REVG" or 78.
    res.set_content(R"({"created":1,"data":[{"b64_json":"QUJD","seed":77},{"b64_json":"REVG","seed":78}]})",
                    "application/json");
  });
  auto r = Generate({}, fake.base(), {"a fox", 4, 0, 512, 512, "", std::nullopt, ""});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Model, "demo-b");
  EXPECT_EQ(r->B64, "QUJD");
  EXPECT_EQ(r->Bytes, 4);
  EXPECT_EQ(r->Seed, 77);
  EXPECT_GE(r->Elapsed.count(), 0);
  // The seed of 0 is absent from the body while the 4 steps are present.
  EXPECT_EQ(fake.lastBody, R"({"prompt":"a fox","response_format":"b64_json","size":"512x512","steps":4})");
}

TEST(Generate, ServerAnswersBecomeTheirErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // the error's text, or its beginning when it ends in "*"
  };
  // Bodies that are not in the error form are expected back whole, including the trailing newline
  // of the first case. The 200 cases separate an unreadable answer from a readable one without an
  // image; a null data list counts as the latter.
  const std::vector<Case> cases = {
      {400, "layout: items darf nicht leer sein\n", "server status 400: layout: items darf nicht leer sein\n"},
      {503, "Engine not available: boom", "server status 503: Engine not available: boom"},
      // the gateway's errors in OpenAI's form: their message
      {400, R"({"error":{"code":"invalid_size","message":"size 9x9 is not available","param":"size","type":"invalid_request_error"}})",
       "server status 400: size 9x9 is not available"},
      {200, "<html>not json</html>", "Antwort konnte nicht geparst werden: *"},
      {200, R"({"data":null})", "Server-Antwort enthaelt kein Bild"},
      {200, R"({"data":[]})", "Server-Antwort enthaelt kein Bild"},
      {200, R"({"data":[{"b64_json":"","seed":3}]})", "Server-Antwort enthaelt kein Bild"},
  };
  for (const Case& c : cases) {
    // Each case gets its own server. The handler refers to c by reference, which holds because the
    // server is destroyed at the end of the same round.
    FakeServer fake([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/plain");
    });
    auto r = Generate({}, fake.base(), {"x", 0, 0, 0, 0, "", std::nullopt, ""});
    ASSERT_FALSE(r) << c.body;
    if (c.want.back() == '*') {
      // rfind from position 0 tests for a prefix. The parser's own wording after the colon is thus
      // left open.
      EXPECT_EQ(r.error().message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// The code picks the panel's text: the engine's refusal (the gateway's "engine_error") by its
// status alone, any other refusal with the server's own message.
TEST(Generate, ServerRefusalsAreCoded) {
  struct Case {
    int status;
    std::string body;
    Code code;
    std::vector<std::string> args;
  };
  // The engine case expects the status as its only argument although the body carries a message.
  // The third case shows that a body that is not JSON still gets ServerStatus, with the entire
  // text as its second argument.
  const std::vector<Case> cases = {
      {500, R"({"error":{"code":"engine_error","message":"sd-server error (500): oom","type":"server_error"}})",
       Code::ServerEngine, {"500"}},
      {400, R"({"error":{"code":"invalid_size","message":"size 9x9 is not available","type":"invalid_request_error"}})",
       Code::ServerStatus, {"400", "size 9x9 is not available"}},
      {503, "Engine not available: boom", Code::ServerStatus, {"503", "Engine not available: boom"}},
      {200, R"({"data":[]})", Code::ServerNoImage, {}},
  };
  for (const Case& c : cases) {
    FakeServer fake([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    auto r = Generate({}, fake.base(), {"x", 0, 0, 0, 0, "", std::nullopt, ""});
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().code(), c.code) << c.body;
    EXPECT_EQ(r.error().args(), c.args) << c.body;
  }
}

TEST(Generate, EmptyPromptWithoutLayoutIsRefusedBeforeSending) {
  // No server is started. Had the request been sent, the error would begin with "POST", so the
  // exact text below shows that the check came first.
  auto r = Generate({}, "http://127.0.0.1:1", {"", 0, 0, 0, 0, "", std::nullopt, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Prompt darf nicht leer sein");
}

TEST(Generate, TransportFailureNamesTheURL) {
  // Nothing is started on this port by the test, so the exchange fails in transport rather than
  // with a status.
  const int port = testsupport::freeLoopbackPort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto r = Generate({}, base, {"x", 0, 0, 0, 0, "", std::nullopt, ""});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().cancelled());
  const std::string url = base + "/v1/images/generations";
  // Only the prefix added by post is compared; what follows is the transport's own message.
  EXPECT_EQ(r.error().message().rfind("POST " + url + ": Post \"" + url + "\": ", 0), 0u) << r.error().message();
}

TEST(Generate, StopEndsAWaitingExchangeWhileTheServerStillWorks) {
  // Declared before fake and so destroyed after it: the handler uses these variables until the
  // server's thread has been joined.
  std::mutex mu;
  std::condition_variable cv;
  bool arrived = false, release = false;
  FakeServer fake([&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mu);
    arrived = true;
    cv.notify_all();
    // Holds the reply back until the test sets release; the predicate also covers spurious
    // wakeups.
    cv.wait(lock, [&] { return release; });
    res.set_content(R"({"data":[{"b64_json":"QUJD"}]})", "application/json");
  });

  std::stop_source stop;
  // Generate blocks until the exchange ends, so it runs on a second thread while this one waits
  // for the request and then asks for the stop.
  auto pending = std::async(std::launch::async, [&] { return Generate(stop.get_token(), fake.base(), {"x", 0, 0, 0, 0, "", std::nullopt, ""}); });
  {
    std::unique_lock lock(mu);
    // Without this wait the stop could come before the request was sent, and the test would not
    // cover an exchange in progress.
    cv.wait(lock, [&] { return arrived; });
  }
  stop.request_stop();
  // The server has not answered (it waits for release), so only the stop can end the call.
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().cancelled());
  EXPECT_EQ(r.error().message(), "context canceled");
  {
    std::lock_guard lock(mu);
    // Set before fake goes out of scope, as its destructor would otherwise wait for a handler that
    // still waits for release.
    release = true;
  }
  cv.notify_all();
}

TEST(Generate, TimeLimitEndsTheExchange) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  FakeServer fake([&](const httplib::Request&, httplib::Response&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  // The handler does not answer before release, so the limit of 200 ms is what ends the call.
  auto r = Generate({}, fake.base(), {"x", 0, 0, 0, 0, "", std::nullopt, ""}, std::chrono::milliseconds(200));
  ASSERT_FALSE(r);
  // Running out of time is not a cancellation, so post wraps the error and the URL appears in its
  // message.
  EXPECT_FALSE(r.error().cancelled());
  EXPECT_NE(r.error().message().find("POST " + fake.base()), std::string::npos) << r.error().message();
  {
    std::lock_guard lock(mu);
    // Lets the handler return so that the server can be joined.
    release = true;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace kelvra::openaiclient
