#include "internal/downloader/netfail.h"

#include <cerrno>
#include <curl/curl.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/downloader/http.h"
#include "tests/support/testing.h"

namespace kelvra::downloader {
namespace {

TEST(ClassifyNetFailure, Table) {
  struct Case {
    int curl, osErrno, status;
    Code want;
    std::vector<std::string> args;
  };
  const std::string url = "https://h/org/repo/resolve/main/m.gguf";
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, 0, Code::NetOffline, {}},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, 0, Code::NetOffline, {}},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, 0, Code::NetOffline, {}},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, Code::NetOffline, {}},
      {CURLE_OPERATION_TIMEDOUT, 0, 0, Code::NetOffline, {}},
      {CURLE_GOT_NOTHING, 0, 0, Code::NetRefused, {}},
      {CURLE_RECV_ERROR, ECONNRESET, 0, Code::NetRefused, {}},
      {CURLE_RECV_ERROR, EIO, 0, Code::Generic, {}},
      {CURLE_WRITE_ERROR, ENOSPC, 0, Code::DiskFull, {}},
      {CURLE_SSL_CONNECT_ERROR, 0, 0, Code::Generic, {}},
      // The transport's failure counts before any status that came with it.
      {CURLE_COULDNT_CONNECT, 0, 404, Code::NetOffline, {}},
      {CURLE_OK, 0, 401, Code::NetToken, {"401", url}},
      {CURLE_OK, 0, 403, Code::NetToken, {"403", url}},
      {CURLE_OK, 0, 404, Code::NetNotFound, {"404", url}},
      {CURLE_OK, 0, 500, Code::NetStatus, {"500", url}},
      {CURLE_OK, 0, 0, Code::Generic, {}},
  };
  for (const auto& c : cases) {
    Error e = ClassifyNetFailure({c.curl, c.osErrno}, c.status, url, "the caller's text");
    EXPECT_EQ(e.code(), c.want) << c.curl << " " << c.osErrno << " " << c.status;
    EXPECT_EQ(e.args(), c.args) << c.curl << " " << c.status;
    EXPECT_EQ(e.message(), "the caller's text");
  }
}

TEST(ClassifyNetFailure, AFetchFromAClosedPortIsNoConnection) {
  // A loopback port nobody listens on: the real client's failure, coded, its text as curl says it.
  const int port = testsupport::freeLoopbackPort();
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/m.gguf";
  auto r = Fetch(req, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::NetOffline) << r.error().message();
  EXPECT_NE(r.error().message().find("127.0.0.1"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace kelvra::downloader
