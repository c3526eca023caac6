/*
 * Checks the access-key guard at two levels: the small text helpers through tables of cases, and
 * the whole guard through runGuard, which builds a request by hand and calls the wrapped handler
 * without a network. The guard tests vary peer, method, path and header, then look at whether the
 * inner handler ran and what answer was left. The last test also reads the request log back from a
 * temporary directory.
 */
#include "cmd/server/auth.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/reqlog/writer.h"
#include "internal/platform/files/files.h"
#include "tests/support/testing.h"

namespace kelvra::server {
namespace {

TEST(Auth, BearerToken) {
  struct Case {
    const char* header;
    const char* want;
  };
  // The token may hold inner blanks ("x y"), but the scheme must be followed by a space: neither
  // "Bearerabc" nor a tab after the word counts.
  for (auto c : {Case{"Bearer abc", "abc"}, Case{"  bearer    abc  ", "abc"}, Case{"BEARER x y", "x y"},
                 Case{"Bearer ", ""}, Case{"Bearer", ""}, Case{"Bearer  ", ""}, Case{"Basic abc", ""},
                 Case{"Bearerabc", ""}, Case{"", ""}, Case{"Bearer\tabc", ""}}) {
    EXPECT_EQ(bearerToken(c.header), c.want) << '"' << c.header << '"';
  }
}

TEST(Auth, Loopback) {
  struct Case {
    const char* remote;
    bool want;
  };
  // The false cases mark the borders: "localhost:80" is a name and is not looked up, "[::1]"
  // without a port keeps its brackets and so is no address, and a mapped IPv4 address counts by
  // the address inside it.
  for (auto c : {Case{"127.0.0.1:5000", true}, Case{"127.255.0.9:1", true}, Case{"[::1]:80", true}, Case{"::1", true},
                 Case{"127.0.0.1", true}, Case{"[::ffff:127.0.0.2]:8", true}, Case{"192.168.1.20:5000", false},
                 Case{"[::ffff:10.0.0.1]:8", false}, Case{"[fe80::1]:5", false}, Case{"localhost:80", false},
                 Case{"128.0.0.1:1", false}, Case{"", false}, Case{"[::1]", false}, Case{"0.0.0.0:1", false}}) {
    EXPECT_EQ(isLoopback(c.remote), c.want) << c.remote;
  }
}

TEST(Auth, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(constantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(constantTimeEqual("", "x"));
  // Built with a length of 3, since a plain literal would end at the zero byte and leave "a" alone
  // to compare.
  EXPECT_TRUE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
}

// Runs the guard for one request from `remote` and reports what reached the route behind it.
struct guardRun {
  // Stays false unless the inner handler runs, so a refusal shows without looking at the response.
  bool passed = false;
  httplib::Response res;
};
guardRun runGuard(requestLog* rl, const std::string& remote, const std::string& method,
                  const std::string& authorization, const std::string& path = "/v1/images/generations") {
  httplib::Request req;
  req.method = method;
  req.path = path;
  if (!authorization.empty()) req.set_header("Authorization", authorization);
  // What a client may send as a header must not count as its address.
  req.set_header("REMOTE_ADDR", "127.0.0.1");
  guardRun out;
  // The inner handler sets a flag in out by reference; it runs within this call, while out is
  // alive.
  auto guard = requireAPIKey("s3cret", rl, [&](exchange&) { out.passed = true; });
  exchange x{req, out.res, nullptr, remote, std::make_shared<loggingResponseWriter>()};
  guard(x);
  return out;
}

TEST(Auth, GuardLetsLoopbackAndKeyHoldersThrough) {
  EXPECT_TRUE(runGuard(nullptr, "127.0.0.1:4000", "POST", "").passed);
  // A wrong key from this machine still passes, as the peer is judged before the token is read.
  EXPECT_TRUE(runGuard(nullptr, "[::1]:4000", "GET", "Bearer wrong").passed);
  // Scheme in lower case, extra blanks and a trailing blank: the token left over is still the key.
  EXPECT_TRUE(runGuard(nullptr, "192.168.1.20:5000", "POST", "bearer   s3cret ").passed);
  EXPECT_TRUE(runGuard(nullptr, "192.168.1.20:5000", "OPTIONS", "").passed);
  EXPECT_TRUE(runGuard(nullptr, "192.168.1.20:5000", "OPTIONS", "", "/v1/models").passed);
}

TEST(Auth, OptionsElsewhereStillNeedsTheKey) {
  // A forwarded path would start the engine; the status route would answer in full.
  for (const char* path : {"/sdapi/v1/txt2img", "/kelvra/status", "/v1/images/edits"}) {
    auto r = runGuard(nullptr, "192.168.1.20:5000", "OPTIONS", "", path);
    EXPECT_FALSE(r.passed) << path;
    EXPECT_EQ(r.res.status, 401) << path;
  }
  // The peer address alone lets this one through; the path plays no part for local callers.
  EXPECT_TRUE(runGuard(nullptr, "127.0.0.1:9", "OPTIONS", "", "/sdapi/v1/txt2img").passed);
}

// Sends three refused requests through one log and checks the exact answer first, then the written
// columns.
TEST(Auth, GuardRejectsOtherMachinesWithoutTheKey) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path();
  requestLog rl(dir + "/requests.log");

  auto missing = runGuard(&rl, "192.168.1.20:5000", "POST", "");
  EXPECT_FALSE(missing.passed);
  EXPECT_EQ(missing.res.status, 401);
  EXPECT_EQ(missing.res.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(missing.res.get_header_value("WWW-Authenticate"), "Bearer realm=\"kelvra\"");
  EXPECT_EQ(missing.res.body,
            "{\"error\":{\"code\":\"invalid_api_key\",\"message\":\"Kelvra: Zugriffsschluessel fehlt (Authorization: "
            "Bearer \\u003ckey\\u003e)\",\"type\":\"invalid_request_error\"}}\n");

  // One character short of the key, so it is refused as wrong rather than as missing; the IPv6
  // peer shows how brackets and port are handled in the log.
  auto wrong = runGuard(&rl, "[fe80::2]:7", "GET", "Bearer s3cre");
  EXPECT_FALSE(wrong.passed);
  EXPECT_NE(wrong.res.body.find("Zugriffsschluessel falsch"), std::string::npos);
  // "Bearer" alone is no token at all.
  EXPECT_NE(runGuard(&rl, "10.0.0.9:1", "POST", "Bearer").res.body.find("fehlt"), std::string::npos);

  // Read while rl is still in scope, so an entry has to be in the file by the time the guard
  // returns.
  auto log = platform::ReadFile(dir + "/requests.log");
  ASSERT_TRUE(log);
  std::vector<std::string> lines = platform::Split(*log, "\n");
  ASSERT_EQ(lines.size(), 6u) << *log;  // two header lines, three entries, the final empty piece
  auto cols = [](const std::string& l) { return platform::Split(l, " | "); };
  auto first = cols(lines[2]);
  // The first column is not compared; the checks start at the peer's address.
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first[1], "192.168.1.20");
  // This and the next three columns belong to fields the guard leaves unset, so they show how an
  // entry's defaults are printed.
  EXPECT_EQ(first[2], "0x0");
  EXPECT_EQ(first[3], "-");
  EXPECT_EQ(first[4], "0");
  EXPECT_EQ(first[5], "0.0");
  EXPECT_EQ(first[6], "abgewiesen (401): Zugriffsschluessel fehlt");
  EXPECT_EQ(first[7], "POST /v1/images/generations");
  // The peer is logged as a bare address: "[fe80::2]:7" loses its brackets and port.
  EXPECT_EQ(cols(lines[3])[1], "fe80::2");
  EXPECT_EQ(cols(lines[3])[6], "abgewiesen (401): Zugriffsschluessel falsch");
  EXPECT_EQ(cols(lines[3])[7], "GET /v1/images/generations");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelvra::server
