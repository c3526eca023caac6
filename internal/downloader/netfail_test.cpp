#include "internal/downloader/netfail.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace kelvra::downloader {
namespace {

TEST(ClassifyNetFailure, Table) {
  struct Case {
    FailureKind kind;
    int status;
    Code want;
    std::vector<std::string> args;
  };
  const std::string url = "https://h/org/repo/resolve/main/m.gguf";
  const Case cases[] = {
      {FailureKind::Resolve, 0, Code::NetOffline, {}},
      {FailureKind::Connect, 0, Code::NetOffline, {}},
      {FailureKind::Timeout, 0, Code::NetOffline, {}},
      {FailureKind::Transfer, 200, Code::NetRefused, {}},
      {FailureKind::TLS, 0, Code::Generic, {}},
      {FailureKind::BadURL, 0, Code::Generic, {}},
      // The transport's failure counts before the status of an answer that came before it.
      {FailureKind::Timeout, 404, Code::NetOffline, {}},
      {FailureKind::None, 401, Code::NetToken, {"401", url}},
      {FailureKind::None, 403, Code::NetToken, {"403", url}},
      {FailureKind::None, 404, Code::NetNotFound, {"404", url}},
      {FailureKind::None, 500, Code::NetStatus, {"500", url}},
      {FailureKind::None, 206, Code::Generic, {}},
  };
  for (const auto& c : cases) {
    Error e = ClassifyNetFailure({c.kind, c.status}, url, Error("the caller's text"));
    EXPECT_EQ(e.code(), c.want) << static_cast<int>(c.kind) << " " << c.status;
    EXPECT_EQ(e.args(), c.args) << static_cast<int>(c.kind) << " " << c.status;
    EXPECT_EQ(e.message(), "the caller's text");
  }
  // The handler's own error and a cancellation stay as they are.
  Error full = ClassifyNetFailure({FailureKind::Sink, 200}, url, PathError("write", "/m/x.part", ENOSPC));
  EXPECT_EQ(full.code(), Code::DiskFull);
  Error stopped = ClassifyNetFailure({FailureKind::Cancelled, 0}, url, Cancelled());
  EXPECT_EQ(stopped.code(), Code::Cancelled);
  EXPECT_TRUE(stopped.cancelled());
}

TEST(ClassifyNetFailure, AFetchFromAClosedPortIsNoConnection) {
  // A loopback port nobody listens on: the real client's failure, coded, its text as curl says it.
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort()) + "/m.gguf";
  auto r = FetchClassified(req, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::NetOffline) << r.error().message();
  EXPECT_NE(r.error().message().find("127.0.0.1"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace kelvra::downloader
