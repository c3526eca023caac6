/*
 * Runs Fetch and Do against a real httplib server on a loopback port and checks the answer, the
 * error text and the Failure a caller would classify by. A test adds its routes to a Loopback,
 * calls start(), and only then builds URLs, because the port is unknown until the bind. Held
 * routes and the test thread meet through one mutex and condition variable, so a stop or a time
 * limit hits an exchange already waiting for its answer. Leaving the test releases any held answer
 * and joins the server thread.
 */
#include "internal/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/testing.h"

namespace kelvra::httpclient {
namespace {

using namespace std::chrono_literals;

// A loopback server whose routes each test adds; `release` lets a held answer go.
struct Loopback {
  httplib::Server srv;
  int port = 0;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu and announced through cv: the held route sets the first,
  // release() the second.
  bool arrived = false, released = false;

  void start() {
    // Binding happens on the calling thread, so url() has the real port when start() returns;
    // before that it would give port 0.
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    testsupport::waitFor([this] { return srv.is_running(); }, 10s);
  }
  // A route that answers only once released (or after 10 s).
  void holdOn(const std::string& path) {
    srv.Get(path, [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lk(mu);
      arrived = true;
      cv.notify_all();
      // The wait gives up mu while it sleeps, so the test can lock it for waitArrived() or
      // release().
      cv.wait_for(lk, 10s, [this] { return released; });
      res.set_content("late", "text/plain");
    });
  }
  bool waitArrived() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [this] { return arrived; });
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  ~Loopback() {
    // Release comes before stop and join: a handler still held in holdOn would otherwise delay the
    // join until its 10 s wait ran out.
    release();
    srv.stop();
    if (thread.joinable()) thread.join();
  }
};

// Accepts the response head and refuses the first block, so the failure comes when the status is
// already known.
struct refusingSink final : Handler {
  Status OnResponse(const Response&) override { return {}; }
  Status OnData(const char*, size_t) override { return Fail(Error("write part: no space left on device")); }
};

TEST(Fetch, FailureKindsAndStatusForAClassifier) {
  Loopback lb;
  lb.srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such file", "text/plain");
  });
  lb.srv.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(4096, 'x'), "text/plain"); });
  lb.holdOn("/slow");
  lb.start();

  struct Case {
    const char* name;
    std::string url;
    std::chrono::milliseconds timeout;
    FailureKind kind;
    int status;
    bool ok;
  } cases[] = {
      {"an HTTP status is an answer, not a failure", lb.url("/missing"), 0ms, FailureKind::None, 404, true},
      {"nothing listens", "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()) + "/", 0ms,
       FailureKind::Connect, 0, false},
      {"the whole exchange has a limit", lb.url("/slow"), 300ms, FailureKind::Timeout, 0, false},
      {"another scheme", "ftp://127.0.0.1/x", 0ms, FailureKind::BadURL, 0, false},
  };
  // One run expects kind None together with status 404 and a reply; the others expect no reply and
  // status 0, as no response head arrived.
  for (const Case& c : cases) {
    Request req;
    req.url = c.url;
    req.timeout = c.timeout;
    Failure f;
    f.kind = FailureKind::Transfer;  // must be overwritten
    req.failure = &f;
    auto reply = Do(req);
    EXPECT_EQ(static_cast<bool>(reply), c.ok) << c.name;
    EXPECT_EQ(f.kind, c.kind) << c.name;
    EXPECT_EQ(f.status, c.status) << c.name;
    if (reply) {
      EXPECT_EQ(reply->body, "no such file") << c.name;
    }
  }

  // A sink that refuses a block ends the exchange with its own error.
  Request req;
  req.url = lb.url("/big");
  Failure f;
  req.failure = &f;
  refusingSink sink;
  auto resp = Fetch(req, &sink);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), "write part: no space left on device");
  EXPECT_EQ(f.kind, FailureKind::Sink);
  // The head arrived before the sink refused the block, so the failed exchange still reports 200.
  EXPECT_EQ(f.status, 200);
  // So does an answer larger than Do may hold.
  auto capped = Do(req, 1000);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "answer larger than 1000 bytes");
}

TEST(Fetch, StopEndsAWaitOnASilentPeer) {
  for (bool atOnce : {false, true}) {
    Loopback lb;
    lb.holdOn("/slow");
    lb.start();
    std::stop_source stop;
    // Stopping only after the route has been entered makes the stop hit the silent wait, not the
    // connect. Declared after lb and stop, this thread is joined before either is destroyed.
    std::jthread stopper([&] {
      if (lb.waitArrived()) stop.request_stop();
    });
    Request req;
    req.url = lb.url("/slow");
    req.stop = stop.get_token();
    req.stopAtOnce = atOnce;
    Failure f;
    req.failure = &f;
    auto reply = Do(req);
    ASSERT_FALSE(reply) << atOnce;
    EXPECT_TRUE(reply.error().cancelled()) << atOnce;
    EXPECT_EQ(reply.error().message(), "context canceled") << atOnce;
    EXPECT_EQ(f.kind, FailureKind::Cancelled) << atOnce;
    // Not answered yet: the stop, not the answer, ended the exchange.
    std::lock_guard lk(lb.mu);
    // The lock is declared after lb, so it is given up before the destructor's release() takes the
    // same mutex.
    EXPECT_FALSE(lb.released) << atOnce;
  }
}

TEST(Fetch, PostCarriesBodyAndHeadersAndLoopbackSkipsTheProxy) {
  Loopback lb;
  // Written on the server's thread and read after Do has the answer, which is sent once the
  // handler has returned.
  std::string got, type, expect;
  lb.srv.Post("/echo", [&](const httplib::Request& r, httplib::Response& res) {
    got = r.body;
    type = r.get_header_value("Content-Type");
    expect = r.get_header_value("Expect");
    res.set_header("X-Served", "yes");
    res.set_content("ok", "text/plain");
  });
  lb.start();
  // A proxy from the environment that does not exist: a request through it would fail.
  const int dead = testsupport::freeLoopbackPort();
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead);
  // no_proxy names another host, so the bypass has to come from the client's own loopback rule and
  // not from the environment.
  testsupport::EnvGuard env{{"http_proxy", proxy}, {"HTTP_PROXY", proxy}, {"no_proxy", "example.org"},
                            {"NO_PROXY", std::nullopt}};
  Request req;
  req.method = "POST";
  req.url = lb.url("/echo");
  req.headers = {"Content-Type: application/json"};
  req.body = std::string(200000, 'a') + "{}";  // large enough that curl would ask for 100-continue
  auto reply = Do(req);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Status(), 200);
  EXPECT_EQ(reply->body, "ok");
  EXPECT_EQ(reply->Header("x-served"), "yes");
  EXPECT_EQ(got, req.body);
  EXPECT_EQ(type, "application/json");
  // httplib gives an empty string for an absent header, so this shows that no Expect was sent.
  EXPECT_EQ(expect, "");
}

}  // namespace
}  // namespace kelvra::httpclient
