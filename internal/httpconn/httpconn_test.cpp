/*
 * Checks the connection helpers: reading a length from header text, telling a closed peer from a
 * quiet one, and running connections on threads that shutdown waits for. The two thread tests
 * share a pattern: a latch holds tasks open, shutdown runs against a grace period, and the
 * stragglers callback records how many were still open. The latches and result vectors are
 * captured by reference, so they must outlive the tasks that use them.
 */
#include "internal/httpconn/httpconn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <vector>

#include "internal/httpconn/connections.h"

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
  // Takes the pending byte out, so that the close is the next thing to be seen on sv[0].
  ASSERT_EQ(::read(sv[0], &c, 1), 1);
  ::close(sv[1]);
  EXPECT_TRUE(PeerGone(sv[0]));
  ::close(sv[0]);
  EXPECT_FALSE(PeerGone(-1));
}

TEST(ConnectionThreads, AThrowEndsOnlyItsConnectionAndTheHookRunsBeforeTheWait) {
  std::latch hold(1);
  std::atomic<int> served{0};
  std::vector<size_t> reported;
  ConnectionThreads c({.beforeWait = [&] { hold.count_down(); },
                       .grace = std::chrono::seconds(10),
                       .stragglers = [&](size_t open) { reported.push_back(open); }});
  std::unique_ptr<httplib::TaskQueue> q(c.NewQueue());
  // Queued first, so an exception that escaped its own connection would show in the three that
  // follow.
  q->enqueue([] { throw std::runtime_error("connection failed"); });
  for (int i = 0; i < 3; ++i) {
    q->enqueue([&] {
      hold.wait();  // ends only once the hook has run
      ++served;
    });
  }
  // If the wait came before the hook, the three tasks would sit on the latch for the whole grace
  // and be reported as open.
  q->shutdown();
  EXPECT_EQ(served.load(), 3) << "the wait came after the hook released the connections";
  EXPECT_TRUE(reported.empty()) << "none was left open";
  EXPECT_EQ(c.Open(), 0u);
}

TEST(ConnectionThreads, AStragglerIsReportedAndOutlivesTheOwnerSafely) {
  // Set once the threads' shared state is gone: it goes with the last connection.
  struct marker {
    std::promise<void> gone;
    ~marker() { gone.set_value(); }
  };
  auto m = std::make_shared<marker>();
  // Taken before m is reset below; the hook's captured copy then keeps the marker alive.
  std::future<void> stateGone = m->gone.get_future();
  std::latch release(1);
  std::vector<size_t> reported;
  auto q = std::make_unique<ConnectionThreads>(ConnectionRule{
      .beforeWait = [m] {},
      .grace = std::chrono::milliseconds(20),
      .stragglers = [&](size_t open) { reported.push_back(open); },
      .letGo = true});
  m.reset();
  {
    std::unique_ptr<httplib::TaskQueue> tq(q->NewQueue());
    tq->enqueue([&] { release.wait(); });
    // Ends at once, so the expected report is 1, not 2.
    tq->enqueue([] {});
    tq->shutdown();
  }
  EXPECT_EQ(reported, std::vector<size_t>{1});
  // Runs on another thread so that an owner that blocks fails the test instead of hanging it.
  auto ownerEnd = std::async(std::launch::async, [&] { q.reset(); });
  const bool letGo = ownerEnd.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!letGo) {
    release.count_down();  // so the test can end
    ownerEnd.get();
    FAIL() << "the owner's end waits one grace, not for the straggler";
  }
  EXPECT_EQ(stateGone.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "the straggler still holds what it uses";
  release.count_down();
  EXPECT_EQ(stateGone.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the state goes once the straggler has ended";
}

}  // namespace
}  // namespace kelvra::httpconn
