#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/server/auth.h"
#include "cmd/server/gateway_test_util.h"
#include "internal/httpconn/httpconn.h"

namespace kelvra::server {
namespace {

using namespace std::chrono_literals;
using testing::fakeSD;
using testing::gatewayFixture;
using testing::logCapture;
using testing::loopbackServer;

// Sends raw bytes and returns the first answer (headers and a body of Content-Length bytes),
// or what came before the peer closed or went quiet.
std::string rawExchange(int port, const std::string& data, std::chrono::milliseconds quiet = 3000ms) {
  // Works below httplib so that broken heads, announced but unsent bodies and odd header bytes go
  // out as written. Every call has a connection of its own. The data is handed to one send() whose
  // result is not looked at, which suits short requests; the bodies of many megabytes go through
  // an httplib client or FloodExchange instead.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // A marker in place of an answer: callers compare the start or the status line, so a failed
    // connection shows up as such in their message.
    return "<connect failed>";
  }
  // timeval takes whole seconds and the rest in microseconds: 3000 ms becomes {3, 0}, 1500 ms
  // would be {1, 500000}. The limit holds for each recv() and not for the whole exchange, so a
  // peer that keeps sending can make the call last longer.
  timeval tv{quiet.count() / 1000, static_cast<suseconds_t>((quiet.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    // Completeness is tested before each recv(), so a finished answer on a kept-alive connection
    // is returned at once and not after the quiet time.
    auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::smatch m;
      std::string head = out.substr(0, end);
      // Only the head is searched, so text in the body cannot supply a length. Without a
      // Content-Length the length is 0 and the loop ends with the head, so a chunked answer comes
      // back with just what arrived alongside it. With the blank line at 120 and a length of 19,
      // the loop needs 120 + 4 + 19 = 143 bytes.
      size_t len = std::regex_search(head, m, std::regex("Content-Length: (\\d+)")) ? std::stoul(m[1]) : 0;
      if (out.size() >= end + 4 + len) break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(Gateway, OwnRoutesAndDocuments) {
  gatewayFixture fx;
  logCapture logs;
  // The two times enclose start(), and the model's `created` must lie between them. Both bounds
  // are inclusive because time() counts whole seconds and start() can begin and end within the
  // same one.
  const auto before = std::time(nullptr);
  fx.start();
  const auto after = std::time(nullptr);
  auto c = fx.client();

  auto models = c.Get("/v1/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200);
  EXPECT_EQ(models->get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(models->has_header("Access-Control-Allow-Origin")) << "no page asked";
  std::smatch m;
  // The pattern covers the whole body, key order and final newline included; only the digits of
  // `created` are left open.
  ASSERT_TRUE(std::regex_match(
      models->body, m,
      std::regex(R"(\{"data":\[\{"created":(\d+),"id":"test-model","kelvra_default":true,"kelvra_loaded":true,"kelvra_name":"","object":"model","owned_by":"kelvra"\}\],"object":"list"\}
)")))
      << models->body;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), after);

  // Pre-flights are answered on every route, the edits and the engine's own included, with
  // the headers the page asked for; none reaches the engine.
  for (const char* path : {"/v1/models", "/v1/images/generations", "/v1/images/edits", "/sdapi/v1/txt2img"}) {
    auto pre = c.Options(path, {{"Origin", "http://localhost:5173"},
                                {"Access-Control-Request-Headers", "content-type, x-stainless-os, authorization"}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204) << path;
    EXPECT_EQ(pre->body, "");
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "content-type, x-stainless-os, authorization");
    EXPECT_EQ(pre->get_header_value("Access-Control-Max-Age"), "600");
    // Without Access-Control-Request-Headers there is nothing to repeat, so the gateway must fall
    // back to a list of its own.
    auto plain = c.Options(path, {{"Origin", "http://127.0.0.1:8080"}});
    EXPECT_EQ(plain->get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization, Accept");
  }
  EXPECT_EQ(fx.eng.acquires, 0) << "no pre-flight reached the engine";
  // The path exists, so a wrong method is 405 and not 404, in the error form that OpenAI's clients
  // parse.
  auto wrong = c.Post("/v1/models", "", "text/plain");
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(wrong->body,
            "{\"error\":{\"code\":\"method_not_allowed\",\"message\":\"Method not allowed\",\"param\":null,"
            "\"type\":\"invalid_request_error\"}}\n");
  EXPECT_EQ(wrong->get_header_value("Content-Type"), "application/json");

  // The values are, in order, state, keep_alive, unload_in, active and the last error. An empty
  // error leaves out the last_error key, which is why "engines" follows "active" directly in the
  // expected text.
  fx.status = engineStatus{"loaded", "5m0s", 287, 0, ""};
  for (const char* method : {"GET", "POST", "DELETE"}) {
    httplib::Request req;
    req.method = method;
    req.path = "/kelvra/status";
    auto r = c.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The default model's document first, then the engines.
    EXPECT_TRUE(platform::HasPrefix(r->body, "{\"state\":\"loaded\",\"keep_alive\":\"5m0s\",\"unload_in\":287,\"active\":0,"
                                             "\"engines\":[{\"model\":\"test-model\",\"state\":\"loaded\""))
        << r->body;
    EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
  }
  fx.status = engineStatus{"unloaded", "-1", -1, 0, "Engine wurde nicht bereit: <x> & y"};
  EXPECT_TRUE(platform::HasPrefix(c.Get("/kelvra/status")->body,
                                  "{\"state\":\"unloaded\",\"keep_alive\":\"-1\",\"unload_in\":-1,\"active\":0,\"last_error\":"
                                  "\"Engine wurde nicht bereit: \\u003cx\\u003e \\u0026 y\",\"engines\":["));

  fx.status = engineStatus{"loaded", "5m0s", 300, 0, ""};
  // Unloading changes state, so GET is refused, and the counter shows that the refusal came before
  // the unload function ran.
  EXPECT_EQ(c.Get("/kelvra/unload")->status, 405);
  EXPECT_EQ(fx.unloads, 0);
  auto unload = c.Post("/kelvra/unload", "", "text/plain");
  EXPECT_EQ(unload->status, 200);
  // The state was set to "loaded", yet the answer must already say "unloading". The other figures
  // are carried over, and the engines list of the status route is absent.
  EXPECT_EQ(unload->body, "{\"state\":\"unloading\",\"keep_alive\":\"5m0s\",\"unload_in\":300,\"active\":0}\n");
  // An error from the unload function becomes 409 with its text as the message. That body is 67
  // bytes with its newline, the size the last log pattern of this test asks for.
  fx.unloadErr = Error("es laeuft gerade ein Auftrag");
  auto busy = c.Post("/kelvra/unload", "", "text/plain");
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(busy->body, "{\"error\":{\"message\":\"es laeuft gerade ein Auftrag\",\"type\":\"busy\"}}\n");

  // Paths must match exactly: the engine's prefix without a final slash and the status route with
  // an extra one are both unknown. The body is 19 bytes with its newline, which the log pattern
  // for /nope counts on.
  for (const char* path : {"/", "/nope", "/sdapi/v1", "/kelvra/status/"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found\n");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  // Below /v1/ an unknown path is answered the way OpenAI's clients read errors.
  for (const char* path : {"/v1/images/generations/x", "/v1/nope", "/v1/"}) {
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(r->body, "{\"error\":{\"code\":\"unknown_url\",\"message\":\"Unknown request URL: GET " + std::string(path) +
                           ".\",\"param\":null,\"type\":\"invalid_request_error\"}}\n");
  }

  const std::string text = logs.text();
  EXPECT_EQ(text.find("HTTP GET /v1/models"), std::string::npos) << "the model list is polled and not logged";
  // A logged request leaves two lines: one that ends in "..." and one with the status, the size of
  // the body in bytes and the time taken, in s or ms.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d HTTP GET /nope from 127\.0\.0\.1:\d+ \.\.\.
)")))
      << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d HTTP GET /nope from 127\.0\.0\.1:\d+ -> 404 \(19 bytes, \d+(\.\d+)?m?s\)
)")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(HTTP POST /kelvra/unload from 127\.0\.0\.1:\d+ -> 409 \(67 bytes, )")))
      << text;
}

TEST(Gateway, AnyMethodAndRangeHeadersReachTheRoutesUnchanged) {
  gatewayFixture fx;
  logCapture logs;
  fx.status = engineStatus{"loaded", "5m0s", 300, 0, ""};
  fx.start();
  // The default model's document, and the same figures among the engines.
  const std::string doc =
      "{\"state\":\"loaded\",\"keep_alive\":\"5m0s\",\"unload_in\":300,\"active\":0,\"engines\":[{\"model\":"
      "\"test-model\",\"state\":\"loaded\",\"keep_alive\":\"5m0s\",\"unload_in\":300,\"active\":0,\"port\":0,"
      "\"default\":true}]}\n";
  // The status route answers every method; an unknown path is 404 whatever the method.
  auto trace = rawExchange(fx.gw->port, "TRACE /kelvra/status HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // rfind() with position 0 can match only at the very start, so this is a starts-with check.
  EXPECT_EQ(trace.rfind("HTTP/1.1 200", 0), 0u) << trace;
  // The blank line in front of the document is part of the suffix, so nothing else can precede the
  // document in the body.
  EXPECT_TRUE(platform::HasSuffix(trace, "\r\n\r\n" + doc)) << trace;
  auto nope = rawExchange(fx.gw->port, "TRACE /nope HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(nope.rfind("HTTP/1.1 404", 0), 0u) << nope;
  EXPECT_TRUE(platform::HasSuffix(nope, "404 page not found\n")) << nope;
  EXPECT_NE(logs.text().find("HTTP TRACE /nope from 127.0.0.1:"), std::string::npos) << logs.text();

  // A Range header does not cut the gateway's own documents.
  auto c = fx.client();
  // An httplib server answers Range requests by itself, cutting a 200 answer down to a 206, so the
  // gateway has to keep its own documents out of that. The three values are a middle part, a
  // double range and the last three bytes.
  for (const char* range : {"bytes=2-9", "bytes=0-1,5-6", "bytes=-3"}) {
    auto r = c.Get("/kelvra/status", {{"Range", range}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << range;
    EXPECT_EQ(r->body, doc) << range;
    EXPECT_FALSE(r->has_header("Content-Range")) << range;
  }
}

TEST(Gateway, PeerAddressesOfADualStackListenerAreShownAsIPv4) {
  // Only a complete mapped IPv4 address is shortened, and the prefix counts in upper and lower
  // case. "::ffff:1" has no dotted address behind the prefix and stays as it is, like "::1" and an
  // address with a zone.
  EXPECT_EQ(peerHost("::ffff:192.168.1.20"), "192.168.1.20");
  EXPECT_EQ(peerHost("::FFFF:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(peerHost("::1"), "::1");
  EXPECT_EQ(peerHost("::ffff:1"), "::ffff:1");
  EXPECT_EQ(peerHost("fe80::1%eth0"), "fe80::1%eth0");
  EXPECT_EQ(peerHost("10.0.0.1"), "10.0.0.1");

  gatewayFixture fx;
  fx.deps.apiKey = "s3cret";
  logCapture logs;
  // fx.start() is not used because this case needs a listener on "::". The server is built from
  // the fixture's options, and port and thread are filled in here so that gw.client() finds it.
  loopbackServer gw(NewGatewayServer(fx.deps));
  gw.port = gw.srv->bind_to_any_port("::");
  if (gw.port <= 0) GTEST_SKIP() << "no IPv6 listener here";
  gw.thread = std::thread([&] { gw.srv->listen_after_bind(); });
  auto c = gw.client();  // 127.0.0.1: arrives as ::ffff:127.0.0.1 when the socket is dual-stack
  auto r = c.Get("/nope");
  if (!r) GTEST_SKIP() << "the IPv6 listener takes no IPv4 connections";
  EXPECT_EQ(r->status, 404);  // loopback, so no key needed
  EXPECT_NE(logs.text().find("HTTP GET /nope from 127.0.0.1:"), std::string::npos) << logs.text();
}

TEST(Gateway, LoopbackNeverNeedsTheKey) {
  gatewayFixture fx;
  fx.deps.apiKey = "s3cret";
  fx.start();
  auto c = fx.client();
  // A key is configured but no Authorization header is sent, so a 200 can only come from where the
  // connection originates.
  EXPECT_EQ(c.Get("/kelvra/status")->status, 200);
  // A forged address header changes nothing either way.
  EXPECT_EQ(c.Get("/v1/models", {{"REMOTE_ADDR", "192.168.1.20"}, {"X-Forwarded-For", "10.0.0.1"}})->status, 200);
  EXPECT_EQ(fx.requestLog(), "");
}

// 36 characters, so a range from 10 to the end is 26 bytes long and must be reported as bytes
// 10-35/36.
constexpr const char* kFixed = "0123456789abcdefghijklmnopqrstuvwxyz";

// An engine stand-in that shows what arrived, for the reverse proxy.
class Proxy : public ::testing::Test {
 protected:
  loopbackServer upstream;
  gatewayFixture fx;
  std::atomic<int> activeSeen{-1};

  void SetUp() override {
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      // Sampled in the middle of the engine's answer: a proxy that gave its place back too early
      // would be seen here as 0.
      activeSeen = fx.eng.activeNow();
      nlohmann::json h = nlohmann::json::object();
      for (const auto& [k, v] : req.headers) {
        // httplib keeps headers in a multimap, while a JSON object has one value for each name.
        // Joining with "|" keeps a doubled header visible: X-Custom sent twice would read "v|v"
        // instead of silently becoming "v".
        if (h.contains(k)) {
          h[k] = h[k].get<std::string>() + "|" + v;
        } else {
          h[k] = v;
        }
      }
      res.status = req.has_header("X-Want-Status") ? std::stoi(req.get_header_value("X-Want-Status")) : 200;
      res.set_header("X-Engine", "yes");
      // target is the request target as received, query included, so a test can see whether the
      // proxy decoded or rebuilt it.
      res.set_content(nlohmann::json{{"method", req.method}, {"target", req.target}, {"headers", h}, {"body", req.body}}.dump(),
                      "application/json");
    };
    // httplib tries handlers in the order they were added, so the two special paths must be
    // registered before the ".*" routes below.
    upstream.srv->Get("/sdapi/v1/fixed", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kFixed, "text/plain");  // the engine's own server answers Range requests
    });
    upstream.srv->Get("/sdapi/v1/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= (20u << 20)) {
          sink.done();
          return true;
        }
        // offset is the number of bytes written so far. A block is 1 << 16 = 64 KiB, so the 20 MiB
        // consist of 320 blocks, and block k is filled with letter k % 26: block 0 with 'a', block
        // 27 with 'b'. The value of a byte thus follows from its position alone, and the receiver
        // can check the order without keeping the stream.
        std::string block(1 << 16, static_cast<char>('a' + (offset >> 16) % 26));
        return sink.write(block.data(), block.size());
      });
    });
    upstream.srv->Get(".*", echo);
    upstream.srv->Post(".*", echo);
    upstream.srv->Put(".*", echo);
    upstream.srv->Delete(".*", echo);
    upstream.start();
    fx.eng.url = "http://localhost:" + std::to_string(upstream.port);
  }
};

TEST_F(Proxy, ForwardsRequestAndAnswer) {
  fx.start();
  auto c = fx.client();
  // Each header needs a different treatment: X-Forwarded-For is extended by the peer's address,
  // X-Custom passes unchanged, and X-Drop is named in Connection, which makes it valid for this
  // hop only. X-Want-Status picks the status of the echo. The query mixes "+" and "%20", which a
  // decode and re-encode would not be sure to preserve.
  auto r = c.Post("/sdapi/v1/img2img?a=1+2&b=%20x", {{"X-Forwarded-For", "1.2.3.4"}, {"X-Custom", "v"},
                                                      {"Connection", "keep-alive, X-Drop"}, {"X-Drop", "gone"},
                                                      {"X-Want-Status", "418"}},
                  "{\"init_images\":[\"…\"]}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 418);
  EXPECT_EQ(r->get_header_value("X-Engine"), "yes");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  auto doc = nlohmann::json::parse(r->body);
  EXPECT_EQ(doc["method"], "POST");
  EXPECT_EQ(doc["target"], "/sdapi/v1/img2img?a=1+2&b=%20x");
  EXPECT_EQ(doc["body"], "{\"init_images\":[\"…\"]}");
  EXPECT_EQ(doc["headers"]["X-Forwarded-For"], "1.2.3.4, 127.0.0.1");
  EXPECT_EQ(doc["headers"]["X-Custom"], "v");
  EXPECT_EQ(doc["headers"]["Content-Type"], "application/json");
  EXPECT_FALSE(doc["headers"].contains("X-Drop"));
  // httplib's own idea of the peer is not passed on as if the client had sent it
  EXPECT_EQ(doc["headers"]["REMOTE_ADDR"], "127.0.0.1");
  EXPECT_EQ(activeSeen, 1);  // held while the engine answered
  EXPECT_TRUE(fx.eng.waitIdle());
  EXPECT_EQ(fx.eng.releases.back(), std::make_pair(Duration(0), false));

  for (const char* path : {"/sdcpp/v1/x", "/sdapi/v1/samplers"}) {
    auto g = c.Get(path);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 200) << path;
    EXPECT_EQ(nlohmann::json::parse(g->body)["target"], path);
  }
  // httplib serves HEAD through the Get handlers, so the echo runs and sets its JSON, but none of
  // it may turn up as a body.
  auto head = c.Head("/sdapi/v1/samplers");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_TRUE(fx.eng.waitIdle());
}

TEST_F(Proxy, RangeAnswersOfTheEnginePassUnchanged) {
  const std::string text = kFixed;
  fx.start();
  auto c = fx.client();
  auto r = c.Get("/sdapi/v1/fixed", {{"Range", "bytes=10-"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, text.substr(10));
  EXPECT_EQ(r->get_header_value_count("Content-Range"), 1u);
  EXPECT_EQ(r->get_header_value("Content-Range"), "bytes 10-35/36");
  EXPECT_TRUE(fx.eng.waitIdle());
}

TEST_F(Proxy, StreamsLargeBodiesBothWays) {
  logCapture logs;
  fx.start();
  auto c = fx.client();
  // 20 MiB answer, streamed in chunks
  size_t got = 0;
  bool sameAsSent = true;
  auto r = c.Get("/sdapi/v1/big", [&](const char* data, size_t n) {
    // got is the position of data[0] in the whole stream, so the shift yields the block a byte
    // belongs to, however the chunks were cut on the way. The byte at position 65536 must be 'b',
    // for example.
    for (size_t i = 0; i < n; ++i) sameAsSent &= data[i] == static_cast<char>('a' + ((got + i) >> 16) % 26);
    got += n;
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // 20u << 20 is 20971520, the number the closing log line has to name.
  EXPECT_EQ(got, 20u << 20);
  EXPECT_TRUE(sameAsSent);
  EXPECT_TRUE(fx.eng.waitIdle());
  // The closing log line follows the last byte, not the other way round: give it a moment.
  for (int i = 0; i < 500 && logs.text().find("-> 200 (20971520 bytes, ") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(logs.text().find("-> 200 (20971520 bytes, "), std::string::npos) << logs.text();

  // 8 MiB request body without a length (chunked)
  const std::string big(8u << 20, 'z');
  auto up = c.Post(
      "/sdapi/v1/txt2img",
      [&](size_t offset, httplib::DataSink& sink) {
        if (offset >= big.size()) {
          sink.done();
          return true;
        }
        // At most 1 MiB goes out per call, starting where the last one ended; the min() keeps the
        // final piece from running past the string.
        return sink.write(big.data() + offset, std::min<size_t>(1 << 20, big.size() - offset));
      },
      "application/octet-stream");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 200);
  auto doc = nlohmann::json::parse(up->body);
  EXPECT_EQ(doc["body"].get<std::string>().size(), big.size());
  // The client announced no length, and the echo shows that the body went on to the engine in
  // chunks as well.
  EXPECT_EQ(doc["headers"]["Transfer-Encoding"], "chunked");
  EXPECT_TRUE(fx.eng.waitIdle());
}

TEST_F(Proxy, EngineFailures) {
  fx.start();
  auto c = fx.client();
  // Three failures follow at three depths. The first is the engine that cannot be had at all: 503,
  // with the error's text taken over into the message.
  fx.eng.acquireErr = Error("starting sd-server: fork/exec /x: no such file or directory");
  auto r = c.Get("/sdapi/v1/samplers");
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body,
            "{\"error\":{\"message\":\"Engine not available: starting sd-server: fork/exec /x: no such file or "
            "directory\",\"type\":\"engine_unavailable\"}}\n");
  fx.eng.acquireErr.reset();

  // The acquire succeeds now, but the URL has no usable port. That is a 502 that names its cause,
  // and the place already taken must be given back on this path too, which waitIdle() checks.
  fx.eng.url = "http://localhost:notaport";
  r = c.Get("/sdapi/v1/samplers");
  EXPECT_EQ(r->status, 502);
  EXPECT_NE(r->body.find("\"type\":\"engine_url\""), std::string::npos) << r->body;
  EXPECT_TRUE(fx.eng.waitIdle());

  upstream.stop();
  fx.eng.url = upstream.url();
  r = c.Post("/sdapi/v1/txt2img", "{}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(fx.eng.waitIdle());
  EXPECT_EQ(fx.eng.activeNow(), 0);
}

TEST(Gateway, OversizedBodiesGet413WithoutBeingKept) {
  gatewayFixture fx;
  fx.eng.url = "http://127.0.0.1:1";
  fx.start();
  // 67108865 is 64 * 1048576 + 1, one byte over the limit. Both a route of the gateway's own and a
  // proxied one have to refuse it from the header alone.
  for (const char* path : {"/v1/images/generations", "/sdapi/v1/txt2img"}) {
    // Only the header is sent: the answer must not wait for 64 MiB to arrive.
    auto out = rawExchange(fx.gw->port,
                           std::string("POST ") + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 67108865\r\n\r\n{");
    EXPECT_EQ(out.rfind("HTTP/1.1 413", 0), 0u) << path << ": " << out;
    if (std::string_view(path).starts_with("/v1/")) {
      EXPECT_NE(out.find("\"code\":\"request_too_large\""), std::string::npos) << out;
    }
  }
  EXPECT_EQ(fx.eng.acquires, 0);

  // Chunked, no length announced: cut off once past the limit.
  auto c = fx.client();
  const std::string block(1 << 20, ' ');
  auto r = c.Post(
      "/v1/images/generations",
      [&](size_t offset, httplib::DataSink& sink) {
        // 65 MiB in blocks of 1 MiB, one block over the limit. The head gives no hint of the size,
        // so the refusal can only come from counting while reading.
        if (offset >= (65u << 20)) {
          sink.done();
          return true;
        }
        return sink.write(block.data(), block.size());
      },
      "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(nlohmann::json::parse(r->body)["error"]["code"], "request_too_large");
  // The connection stays usable after the rest was drained.
  EXPECT_EQ(c.Get("/kelvra/status")->status, 200);

  // A GET that carries a chunked body is refused before anything is read.
  auto out = rawExchange(fx.gw->port, "GET /kelvra/status HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n");
  // No chunk is ever sent here: a gateway that waited for one would leave rawExchange with an
  // empty answer after its 3 seconds.
  EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << out;
}

// A chunked body that goes on past the limit is refused where it crosses it: the answer comes
// while the client still sends, not after the gateway read (and dropped) all of it.
TEST(Gateway, ABodyOverTheLimitIsRefusedAsItArrives) {
  gatewayFixture fx;
  fx.eng.url = "http://127.0.0.1:1";
  fx.start();
  // The size line of a chunk is hexadecimal: 100000 is 1048576, the same as the 1 << 20 spaces
  // behind it.
  const std::string chunk = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";  // 1 MiB each
  for (const char* path : {"/v1/images/generations", "/sdapi/v1/txt2img"}) {
    uint64_t sent = 0;
    const std::string answer = kelvra::testsupport::FloodExchange(
        "127.0.0.1", fx.gw->port,
        std::string("POST ") + path + " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
        256, 30s, &sent);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 413 Payload Too Large") << path << ": " << answer;
    // Part of the body is still unread when the answer goes out, and its bytes would be taken for
    // the head of a next request. The connection therefore has to be announced as closing.
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << path << ": " << answer;
    // The limit, what the sockets buffer and what is dropped while the answer goes out.
    EXPECT_LT(sent, uint64_t{96} << 20) << path << ": " << sent / 1048576 << " MiB sent of 256";
  }
  EXPECT_EQ(fx.client().Get("/kelvra/status")->status, 200);
}

// A gate the fake supervisor's Acquire waits at.
struct gate {
  std::mutex mu;
  // Serves both directions: pass() wakes waitFor() when the count rises, release() wakes the held
  // callers. That is why it takes notify_all(); a single wake-up could go to the wrong kind of
  // waiter.
  std::condition_variable cv;
  bool open = false;
  // Counts arrivals and is not lowered again, so after release() it tells how many ever came and
  // not how many are still held.
  int waiting = 0;
  // Counts the caller in first and then holds it, so waitFor() sees callers that are still
  // blocked. Once open, the gate stays open: requests that get their place after release() run
  // straight through.
  void pass() {
    std::unique_lock lk(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  }
  bool waitFor(int n) {
    std::unique_lock lk(mu);
    // Gives up with false after 20 s, so that an arrival that does not come fails an assertion.
    return cv.wait_for(lk, 20s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Gateway, ImageRequestsQueueBehindTheInFlightWindowAndDoNotBlockStatus) {
  fakeSD sd;
  gatewayFixture fx;
  gate g;
  fx.eng.url = sd.url();
  // Every acquire stops at the gate, so a request that got a place in the window keeps it for as
  // long as the test wants.
  fx.eng.onAcquire = [&] { g.pass(); };
  fx.start();
  constexpr int kClients = 100;
  std::vector<std::future<int>> jobs;
  for (int i = 0; i < kClients; ++i) {
    jobs.push_back(std::async(std::launch::async, [&] {
      auto c = fx.client();
      auto r = c.Post("/v1/images/generations", R"({"prompt":"p","response_format":"b64_json"})", "application/json");
      return r ? r->status : -1;
    }));
  }
  // The order of these checks matters. First two requests are seen at the gate, then the other 98
  // in the queue. Only when all 100 are accounted for does a count of 2 prove that the window
  // holds; earlier it could just mean that the rest had not arrived yet.
  ASSERT_TRUE(g.waitFor(2));
  ASSERT_TRUE(testsupport::waitFor([&] { return fx.queued == kClients - 2; }, 20s)) << "queued: " << fx.queued;
  {
    std::lock_guard lk(g.mu);
    EXPECT_EQ(g.waiting, 2) << "more requests than the in-flight window reached the engine";
  }
  // With every image request held, status and model list are still answered.
  auto c = fx.client();
  // Bounds the wait, so a status request stuck behind the held images becomes a failed assertion.
  c.set_read_timeout(10s);
  for (int i = 0; i < 5; ++i) {
    auto r = c.Get("/kelvra/status");
    ASSERT_TRUE(r) << "status request got no answer while image requests wait";
    EXPECT_EQ(r->status, 200);
  }
  // The metrics page shows the held jobs and the queue behind them.
  auto page = c.Get("/metrics");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, ::testing::HasSubstr("\nkelvra_jobs_in_flight 2\n"));
  EXPECT_THAT(page->body, ::testing::HasSubstr("\nkelvra_jobs_waiting " + std::to_string(kClients - 2) + "\n"));
  g.release();
  for (auto& j : jobs) EXPECT_EQ(j.get(), 200);
  EXPECT_TRUE(fx.eng.waitIdle());
  EXPECT_EQ(fx.queued, 0);
  page = c.Get("/metrics");
  ASSERT_TRUE(page);
  EXPECT_THAT(page->body, ::testing::HasSubstr("\nkelvra_jobs_in_flight 0\n"));
  EXPECT_THAT(page->body, ::testing::HasSubstr("\nkelvra_jobs_waiting 0\n"));
  EXPECT_THAT(page->body, ::testing::HasSubstr("kelvra_image_jobs_total{result=\"ok\"} " + std::to_string(kClients) + "\n"));
}

TEST(JobQueue, ArrivalOrderAndLeavingWhileWaiting) {
  // The queue reports changes and not totals, so summing them must give its current length: 6
  // after the arrivals, 4 after two have left, 0 at the end.
  std::atomic<int64_t> waiting{0};
  // A window of one, so the order in which jobs get their place is the order they record.
  jobQueue q(1, [&](int64_t d) { waiting += d; });
  // The `gone` function cannot signal anything by itself, so the queue has to keep asking it. 10
  // ms lets the test see the third job leave soon after the flag is set.
  q.pollEvery = 10ms;
  // Takes the only place, so each Enter below has to wait until a->reset().
  auto a = q.Enter({}, nullptr);
  ASSERT_TRUE(a) << "a free place is taken at once";

  std::mutex mu;
  std::vector<int> order;
  std::atomic<bool> thirdGone{false};
  std::stop_source fifthStop;
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i) {
    ts.emplace_back([&, i] {
      std::function<bool()> gone;
      if (i == 2) gone = [&] { return thirdGone.load(); };
      // Covers both ways out of the queue: job 4 has a stop token, job 2 a `gone` function, and
      // the other jobs have neither and must wait their turn.
      auto place = q.Enter(i == 4 ? fifthStop.get_token() : std::stop_token{}, gone);
      std::lock_guard lk(mu);
      // Written while the place is still held: with a window of one, the next job cannot get in
      // before this number is recorded, so the list shows the order of entry. A job that left
      // without a place records -1 - i, so 2 becomes -3 and 4 becomes -5. The extra -1 keeps job 0
      // leaving (-1) apart from job 0 served (0).
      order.push_back(place ? i : -1 - i);  // the place is let go after this
    });
    // One after another, so arrival order is known.
    ASSERT_TRUE(testsupport::waitFor([&] { return q.Waiting() == static_cast<size_t>(i + 1); }, 5s));
  }
  EXPECT_EQ(waiting, 6);
  thirdGone = true;
  fifthStop.request_stop();
  ASSERT_TRUE(testsupport::waitFor([&] { return q.Waiting() == 4; }, 5s)) << "waiting: " << q.Waiting();
  EXPECT_EQ(waiting, 4);
  {
    std::lock_guard lk(mu);
    EXPECT_THAT(order, ::testing::UnorderedElementsAre(-3, -5)) << "only the two that left are done";
  }
  // Frees the window. From here each job that ends makes room for the next, so 0, 1, 3 and 5
  // follow behind the two entries of those that left, which the comparison below skips.
  a->reset();
  for (auto& t : ts) t.join();
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(std::vector<int>(order.begin() + 2, order.end()), (std::vector<int>{0, 1, 3, 5})) << "arrival order";
  EXPECT_EQ(waiting, 0);
}

TEST(Gateway, StopEndsWithinGraceAndBreaksEngineCalls) {
  fakeSD sd;
  sd.delay = 20s;  // an engine job that would outlast the shutdown
  gatewayFixture fx;
  fx.eng.url = sd.url();
  fx.start();
  auto job = std::async(std::launch::async, [&] {
    auto c = fx.client();
    auto r = c.Post("/v1/images/generations", R"({"prompt":"p"})", "application/json");
    return r ? r->status : -1;
  });
  // Waits up to 200 * 10 ms = 2 s for the job to reach the engine; stopping sooner would not test
  // a call that is under way.
  for (int i = 0; i < 200 && sd.received().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(sd.received().size(), 1u);
  // stop() runs on a thread of its own so that its duration can be bounded. The 10 s allowed are
  // less than the engine's delay of 20 s, so returning in time means the call was broken off and
  // not waited out.
  auto stopped = std::async(std::launch::async, [&] { fx.gw->stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "listen() did not return after stop()";
  EXPECT_EQ(job.get(), 500);  // the engine call was broken off, the client still got an answer
  EXPECT_TRUE(fx.eng.waitIdle());
}

}  // namespace
}  // namespace kelvra::server

namespace kelvra::server {
namespace {

// An engine that keeps each request exactly as it arrived on the wire (head and body) and
// answers every one with the same JSON. One request per connection, as the proxy sends them.
class wireEngine {
 public:
  // sin_port stays 0, so the system picks a free port, and getsockname() then tells which one. The
  // thread starts last, after listen(), so run() does not meet a socket that is not ready to
  // accept.
  wireEngine() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { run(); });
  }
  // shutdown() comes before close() because on Linux it wakes a thread blocked in accept(), which
  // close() alone does not do. accept() then fails, run() returns and join() can finish.
  ~wireEngine() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  struct request {
    std::string head, body;
  };
  // Returns a copy made under the lock, because run() may append while the test is looking at the
  // list.
  std::vector<request> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  static constexpr const char* answer = R"({"created":1,"data":[{"b64_json":"AAAA"}]})";
  int port = 0;

 private:
  void run() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char buf[8192];
      size_t headEnd = std::string::npos;
      std::optional<uint64_t> length;
      for (;;) {
        // The head is searched for and parsed only once, so headEnd and length stay fixed while
        // the body comes in.
        if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
          std::smatch m;
          const std::string head = in.substr(0, headEnd);
          if (std::regex_search(head, m, std::regex("\r\ncontent-length:([^\r]*)", std::regex::icase)))
            length = httpconn::ParseContentLength(m[1].str());
        }
        // With the blank line at 100 and a length of 5, this ends the loop at 109 bytes. Without a
        // length it ends with the head, so a chunked body is not waited for and only the part that
        // came along with the head is kept.
        if (headEnd != std::string::npos && in.size() - headEnd - 4 >= length.value_or(0)) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      // Recorded before the answer is sent, so a test that has its answer finds the request in
      // seen() without waiting. A connection that ended before its head was complete leaves no
      // entry.
      if (headEnd != std::string::npos) {
        std::lock_guard lk(mu_);
        seen_.push_back({in.substr(0, headEnd), in.substr(headEnd + 4)});
      }
      const std::string body = answer;
      const std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  std::thread thread_;
  // Guards seen_, which thread_ fills while the test reads it.
  std::mutex mu_;
  std::vector<request> seen_;
};

// What an OpenAI client's images.edit sends: a multipart form, taken apart by the edit route.
// A malformed one is a bad request in OpenAI's form, the engine never sees it, and the
// kept-alive connection serves the next request cleanly.
TEST(EditForms, MalformedFormsAreRefusedAndTheConnectionStaysInStep) {
  wireEngine engine;
  gatewayFixture fx;
  fx.eng.url = "http://127.0.0.1:" + std::to_string(engine.port);
  fx.start();
  const std::string png("\x89PNG\r\n\x1a\n\0\0--not-a-boundary\r\n", 27);
  const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"image\"; filename=\"in.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" + png +
                           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\na cat\r\n--XyZ--\r\n";
  // param is the field the error has to name; where it is empty, only the status, the content type
  // and the error type are checked.
  const struct {
    std::string type, body, param;
  } cases[] = {
      {"multipart/form-data; boundary=XyZ", form, "image"},                        // not a picture
      {"multipart/form-data; boundary=XyZ", "--XyZ\r\nno closing boundary", ""},  // malformed
      {"multipart/form-data", form, ""},                                           // no boundary at all
      {"application/json", R"({"prompt":"a cat"})", "image"},                      // not a form
  };
  auto c = fx.client();
  // All cases and the status request after them share one connection. Body bytes left unread by a
  // refusal would be taken for the start of the next request and show up as a wrong answer there.
  c.set_keep_alive(true);
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = c.Post("/v1/images/edits", cases[i].body, cases[i].type.c_str());
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 400) << i << " " << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << i;
    // The last argument turns exceptions off: a body that is no JSON gives a discarded value,
    // which is_object() reports together with the text.
    auto doc = nlohmann::json::parse(r->body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r->body;
    EXPECT_EQ(doc["error"]["type"], "invalid_request_error") << i;
    if (!cases[i].param.empty()) {
      EXPECT_EQ(doc["error"]["param"], cases[i].param) << i;
    }
  }
  auto status = c.Get("/kelvra/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_TRUE(engine.seen().empty());
  EXPECT_EQ(fx.eng.acquires, 0);

  // The generation route takes JSON only: a form is a bad request there, not a failure.
  auto r = c.Post("/v1/images/generations", form, "multipart/form-data; boundary=XyZ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(nlohmann::json::parse(r->body)["error"]["code"], "invalid_json");
}

}  // namespace
}  // namespace kelvra::server

namespace kelvra::server::testing {
namespace {

// An answer without a line break, such as rawExchange's "<connect failed>", comes back whole
// because find() then gives npos.
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// The probes: a page in the user's browser generated and unloaded through a cross-origin
// text/plain POST, and a foreign Host (DNS rebinding) was answered.
TEST(GatewaySites, ForeignHostsAndOriginsAreRefused) {
  gatewayFixture fx;
  // Configured in mixed case and requested as "kelvra.example" below, so host names have to be
  // compared without regard to case.
  fx.deps.allowedHosts = {"Kelvra.Example"};
  fx.deps.allowedOrigins = {"https://tools.example"};
  fx.start();
  const struct {
    std::string head;
    std::string want;  // status line
  } cases[] = {
      {"Host: evil.example\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: evil.example:18081\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: localhost.evil.example\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: localhost\r\nOrigin: https://evil.example\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: localhost\r\nOrigin: null\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: localhost\r\nOrigin: http://localhost.evil.example\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: localhost\r\nOrigin: http://127.0.0.1@evil.example\r\n", "HTTP/1.1 403 Forbidden"},
      {"Host: localhost:18081\r\n", "HTTP/1.1 200 OK"},
      {"Host: 127.0.0.1:18081\r\n", "HTTP/1.1 200 OK"},
      {"Host: [::1]:18081\r\n", "HTTP/1.1 200 OK"},
      {"Host: kelvra.example\r\n", "HTTP/1.1 200 OK"},
      {"Host: localhost\r\nOrigin: http://localhost:5173\r\n", "HTTP/1.1 200 OK"},
      {"Host: localhost\r\nOrigin: kelvra://app\r\n", "HTTP/1.1 200 OK"},
      {"Host: localhost\r\nOrigin: https://tools.example\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    // A browser sends a text/plain POST across origins without a pre-flight, so the refusal has to
    // happen on the request itself.
    auto a = rawExchange(fx.gw->port, "POST /kelvra/unload HTTP/1.1\r\n" + c.head +
                                          "Content-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
    EXPECT_EQ(statusLine(a), c.want) << c.head << a;
    const auto origin = c.head.find("Origin: ");
    if (c.want.ends_with("OK") && origin != std::string::npos) {
      const std::string o = c.head.substr(origin + 8, c.head.find("\r\n", origin) - origin - 8);
      EXPECT_NE(a.find("Access-Control-Allow-Origin: " + o + "\r\n"), std::string::npos) << a;
    }
    // Holds for refused requests too: a wildcard would let any page read the answer.
    EXPECT_EQ(a.find("Access-Control-Allow-Origin: *"), std::string::npos) << a;
  }
  // Seven of the cases expect 200. The refused ones must not have run the unload either, since a
  // page does not need to read the answer for the effect to happen.
  EXPECT_EQ(fx.unloads, 7) << "only the allowed requests unloaded";
  // The machine's own name is one of its names.
  char name[256] = {};
  // The array starts zeroed and its last byte is not offered to gethostname(), so the name ends in
  // a zero even if it fills the space.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  auto own = rawExchange(fx.gw->port, std::string("GET /kelvra/status HTTP/1.1\r\nHost: ") + name +
                                          ":1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(own), "HTTP/1.1 200 OK") << own;
}

// The probe: a header value with %0d%0a was decoded and forwarded with the line break, so an
// extra header line or a second request reached the engine.
TEST(GatewayFraming, HeadersThatCouldSplitNeverReachTheEngine) {
  wireEngine engine;
  gatewayFixture fx;
  fx.eng.url = "http://127.0.0.1:" + std::to_string(engine.port);
  fx.start();
  // Deliberately lacks the blank line: each case appends its header lines, and the "\r\n" added
  // after them closes the head.
  const std::string get = "GET /sdapi/v1/samplers HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  // Line breaks and zero bytes are refused both percent-encoded and raw; the string with a raw
  // zero needs its length of 10 spelled out, or it would end there. A repeated Content-Length is
  // refused even when both values agree. Codings other than plain chunked get 501, and a GET with
  // a body gets 400 whether it is announced by length or by chunks.
  const struct {
    std::string head;
    std::string want;
  } cases[] = {
      {"X-A: a%0d%0aX-Injected: 1\r\n", "HTTP/1.1 400 Bad Request"},
      {"X-A: a%0d%0a%0d%0aGET /sdapi/v1/txt2img HTTP/1.1\r\n", "HTTP/1.1 400 Bad Request"},
      {"X-A: a%00b\r\n", "HTTP/1.1 400 Bad Request"},
      {std::string("X-A: a\0b\r\n", 10), "HTTP/1.1 400 Bad Request"},
      {"X-A: a\rX-B: b\r\n", "HTTP/1.1 400 Bad Request"},
      {"Content-Length: 1x\r\n", "HTTP/1.1 400 Bad Request"},
      {"Content-Length: -1\r\n", "HTTP/1.1 400 Bad Request"},
      {"Content-Length: 0\r\nContent-Length: 0\r\n", "HTTP/1.1 400 Bad Request"},
      {"Content-Length: 5\r\n", "HTTP/1.1 400 Bad Request"},  // a GET with a body
      {"Transfer-Encoding: gzip\r\n", "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: gzip, chunked\r\n", "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: chunked\r\n", "HTTP/1.1 400 Bad Request"},  // a GET with a body
  };
  for (const auto& c : cases) {
    auto a = rawExchange(fx.gw->port, get + c.head + "\r\n");
    EXPECT_EQ(statusLine(a), c.want) << c.head << a;
  }
  EXPECT_TRUE(engine.seen().empty()) << "nothing reached the engine";
  EXPECT_EQ(fx.eng.acquires, 0);
  // Harmless percent signs pass as they are.
  auto ok = rawExchange(fx.gw->port, get + "X-A: 100%25 sure\r\n\r\n");
  EXPECT_EQ(statusLine(ok), "HTTP/1.1 200 OK") << ok;
  ASSERT_EQ(engine.seen().size(), 1u);
}

// The probe: access keys with %XX were unusable, the library decoding them before the compare.
TEST(GatewayFraming, TheKeyIsComparedAsSent) {
  httplib::Request outside;
  // %41 encodes "A", so a decoded key would read kAy and can be told apart from the one that was
  // sent.
  outside.headers.emplace("Authorization", "Bearer k%41y");
  EXPECT_EQ(server::bearerToken(outside), "k%41y") << "no served request: the header as given";
  // Inside a served request the library has decoded the value; the guard reads it as sent.
  loopbackServer srv(std::make_unique<httpconn::ThreadedServer>());
  // Puts both views side by side: the token as bearerToken reads it and the header as httplib
  // hands it out. The expected "k%41y|Bearer kAy" shows that the first is not taken from the
  // second.
  srv.srv->Get("/k", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(server::bearerToken(req) + "|" + req.get_header_value("Authorization"), "text/plain");
  });
  srv.start();
  auto a = rawExchange(srv.port, "GET /k HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer k%41y\r\n"
                                 "Connection: close\r\n\r\n");
  EXPECT_TRUE(a.ends_with("\r\n\r\nk%41y|Bearer kAy")) << a;
}

}  // namespace
}  // namespace kelvra::server::testing
