#pragma once
// Fakes for the gateway's unit tests: an engine supervisor, an engine HTTP server and a gateway
// on a loopback port.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "cmd/server/gateway.h"
#include "cmd/server/routes.h"
#include "internal/httpconn/connections.h"
#include "internal/platform/files/files.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "tests/support/testing.h"

namespace kelvra::server::testing {

// An engineLike that hands out a fixed URL (or an error) and counts jobs.
class fakeEngine : public engineLike {
 public:
  std::string url;
  std::optional<Error> acquireErr;
  Duration load{0};
  std::function<void()> onAcquire;  // runs inside Acquire (e.g. to block it)

  Result<Acquired> Acquire(std::stop_token) override {
    if (onAcquire) onAcquire();
    std::lock_guard lk(mu);
    ++acquires;
    if (acquireErr) return Fail(*acquireErr);
    ++active;
    return Acquired{url, load};
  }
  void Release(Duration keep, bool keepSet) override {
    std::lock_guard lk(mu);
    --active;
    releases.push_back({keep, keepSet});
    cv.notify_all();
  }
  int activeNow() {
    std::lock_guard lk(mu);
    return active;
  }
  // Waits until no job is held; the release of a streamed answer comes after the client saw it.
  bool waitIdle(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return active == 0; });
  }

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  int acquires = 0;
  std::vector<std::pair<Duration, bool>> releases;
};

// An httplib server on 127.0.0.1 with a free port, served on its own thread.
class loopbackServer {
 public:
  // The fakes take a burst of clients like a real server, each connection on its own thread.
  explicit loopbackServer(std::unique_ptr<httplib::Server> s = std::make_unique<httpconn::ThreadedServer>())
      : srv(std::move(s)) {}
  ~loopbackServer() { stop(); }
  void start() {
    port = srv->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    thread = std::thread([this] { srv->listen_after_bind(); });
  }
  void stop() {
    if (thread.joinable()) {
      srv->stop();
      thread.join();
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::seconds(30));
    c.set_url_encode(false);
    return c;
  }

  std::unique_ptr<httplib::Server> srv;
  int port = 0;
  std::thread thread;
};

// Captures the standard logger's lines for one test.
class logCapture {
 public:
  logCapture() : f_(std::tmpfile()) { platform::SetLogOutput(f_); }
  ~logCapture() {
    platform::SetLogOutput(nullptr);
    std::fclose(f_);
  }
  std::string text() {
    std::fflush(f_);
    std::string out;
    std::rewind(f_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    std::fseek(f_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* f_;
};

// The "error" object of an answer in OpenAI's error form; empty when the body is not one.
inline nlohmann::json errorOf(const httplib::Response& r) {
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (!doc.is_object() || !doc.contains("error") || !doc["error"].is_object()) return nlohmann::json::object();
  return doc["error"];
}
inline nlohmann::json errorOf(const httplib::Result& r) { return r ? errorOf(*r) : nlohmann::json::object(); }

// A stand-in engine HTTP server: records txt2img bodies and answers as configured.
class fakeSD {
  std::mutex mu;
  std::vector<std::string> bodies;

 public:
  int status = 200;
  std::string body;  // empty: one image per batch_size, base64 of "PNG-<i>"
  std::chrono::milliseconds delay{0};
  std::atomic<bool> hold{false};     // a job waits while set
  std::atomic<bool> img2img{false};  // the last jobs came to the image-to-image route
  std::atomic<bool> quit{false};

  fakeSD() {
    auto job = [this](const httplib::Request& req, httplib::Response& res) {
      int batch = 1;
      {
        std::lock_guard lk(mu);
        bodies.push_back(req.body);
        auto v = nlohmann::json::parse(req.body, nullptr, false);
        if (v.is_object() && v.contains("batch_size")) batch = v["batch_size"].get<int>();
      }
      for (auto until = std::chrono::steady_clock::now() + delay;
           !quit && (hold || std::chrono::steady_clock::now() < until);)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      res.status = status;
      if (!body.empty()) {
        res.set_content(body, "application/json");
        return;
      }
      nlohmann::json images = nlohmann::json::array();
      for (int i = 0; i < batch; ++i) images.push_back(b64("PNG-" + std::to_string(i)));
      res.set_content(nlohmann::json{{"images", images}}.dump(), "application/json");
    };
    server.srv->Post("/sdapi/v1/txt2img", job);
    server.srv->Post("/sdapi/v1/img2img", [this, job](const httplib::Request& req, httplib::Response& res) {
      img2img = true;
      job(req, res);
    });
    server.start();
  }
  ~fakeSD() {
    quit = true;
    server.stop();
  }
  std::string url() const { return server.url(); }
  std::vector<std::string> received() {
    std::lock_guard lk(mu);
    return bodies;
  }
  static std::string b64(const std::string& raw) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < raw.size(); i += 3) {
      unsigned v = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8 | (unsigned char)raw[i + 2];
      out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], tbl[v & 63]};
    }
    if (raw.size() - i == 1) {
      unsigned v = (unsigned char)raw[i] << 16;
      out += {tbl[v >> 18], tbl[(v >> 12) & 63], '=', '='};
    } else if (raw.size() - i == 2) {
      unsigned v = (unsigned char)raw[i] << 16 | (unsigned char)raw[i + 1] << 8;
      out += {tbl[v >> 18], tbl[(v >> 12) & 63], tbl[(v >> 6) & 63], '='};
    }
    return out;
  }

  loopbackServer server;  // last: stopped before the records above go
};

// A gateway over a fake supervisor, with its output and request log in a temporary folder.
class gatewayFixture {
 public:
  fakeEngine eng;
  testsupport::TempDir tmp;
  std::string dir = tmp.path();
  GatewayOptions deps;
  engineStatus status{"loaded", "5m0s", 300, 0, ""};
  std::optional<Error> unloadErr;
  int unloads = 0;
  std::atomic<int64_t> queued{0};  // jobs waiting in the gateway's queue
  std::optional<loopbackServer> gw;

  gatewayFixture() {
    deps.eng = &eng;
    deps.status = [this] { return status; };
    deps.unload = [this]() -> Result<engineStatus> {
      ++unloads;
      if (unloadErr) return Fail(*unloadErr);
      status.State = "unloading";
      return status;
    };
    deps.modelID = "test-model";
    deps.model.ID = "test-model";
    deps.outputDir = dir + "/output";
    deps.requestLogPath = dir + "/logs/requests.log";
    deps.shutdownGrace = std::chrono::milliseconds(2000);
    deps.waiting = [this](int64_t d) { queued += d; };
  }
  ~gatewayFixture() { gw.reset(); }
  void start() {
    gw.emplace(NewGatewayServer(deps));
    gw->start();
  }
  httplib::Client client() const { return gw->client(); }
  std::string requestLog() {
    auto r = platform::ReadFile(deps.requestLogPath);
    return r ? *r : "";
  }
  // The request log's entries (header lines left out), split into their eight columns.
  std::vector<std::vector<std::string>> entries() { return testsupport::requestLogEntries(requestLog()); }
};

}  // namespace kelvra::server::testing
