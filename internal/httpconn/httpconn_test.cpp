#include "internal/httpconn/httpconn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvra::httpconn {
namespace {

TEST(ParseContentLength, DigitsOnly) {
  const struct {
    const char* in;
    std::optional<uint64_t> want;
  } cases[] = {{"0", 0},          {"  42 ", 42},      {"18446744073709551615", UINT64_MAX},
               {"", std::nullopt}, {"+1", std::nullopt}, {"-1", std::nullopt},
               {"1 2", std::nullopt}, {"12a", std::nullopt}, {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ParseContentLength(c.in), c.want) << c.in;
}

TEST(PeerGone, SeesAClosedPeerButNotPendingBytes) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_FALSE(PeerGone(sv[0]));
  ASSERT_EQ(::write(sv[1], "x", 1), 1);  // the next request's first byte: still there
  EXPECT_FALSE(PeerGone(sv[0]));
  char c;
  ASSERT_EQ(::read(sv[0], &c, 1), 1);
  ::close(sv[1]);
  EXPECT_TRUE(PeerGone(sv[0]));
  ::close(sv[0]);
  EXPECT_FALSE(PeerGone(-1));
}

}  // namespace
}  // namespace kelvra::httpconn
