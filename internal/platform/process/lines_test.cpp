#include "internal/platform/process/lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kelvra::platform {
namespace {

std::vector<std::string> split(const std::vector<std::string>& chunks) {
  std::vector<std::string> out;
  LineSplitter s([&](std::string l) { out.push_back(std::move(l)); });
  for (const auto& c : chunks) s.Feed(c);
  s.Finish();
  return out;
}

TEST(LineSplitter, LineEndsChunksAndTheLastLine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split({"a\nb\r\n", "c"}), (V{"a", "b", "c"}));
  EXPECT_EQ(split({"ab", "c\n\n", "\r\n"}), (V{"abc", "", ""}));
  EXPECT_EQ(split({""}), V{});
  EXPECT_EQ(split({"x\r"}), V{"x"}) << "a lone carriage return at the end is a line end too";
}

TEST(LineSplitter, AnOverLongLineGoesOnInPiecesAndNothingIsLost) {
  const size_t max = LineSplitter::kMaxLine;
  std::string big(2 * max + 10, 'x');
  big[max] = 'y';  // the first byte of the second piece
  auto out = split({big.substr(0, 1000), big.substr(1000) + "\nnext\n"});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].size(), max);
  EXPECT_EQ(out[1].size(), max);
  EXPECT_EQ(out[1][0], 'y');
  EXPECT_EQ(out[2], std::string(10, 'x'));
  EXPECT_EQ(out[3], "next");
  EXPECT_EQ(split({std::string(max, 'z') + "\n"}).size(), 1u) << "exactly the limit is one line";
}

TEST(ReadLines, ReadsToTheEndOrUntilStopped) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "one\ntwo", 7), 7);
  ::close(p[1]);
  std::vector<std::string> got;
  ReadLines(p[0], [&](std::string l) { got.push_back(std::move(l)); });
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));

  // A writer that never closes: the stop ends the read with what came.
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "held\npart", 9), 9);
  got.clear();
  std::atomic<bool> stop{false}, firstRead{false};
  std::thread reader([&] {
    ReadLines(p[0], [&](std::string l) {
      got.push_back(std::move(l));
      firstRead = true;
    }, [&] { return stop.load(); });
  });
  // The stop comes once the reader has what was written (a stop before its first read would
  // rightly end it with nothing).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!firstRead && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  reader.join();
  ::close(p[1]);
  EXPECT_EQ(got, (std::vector<std::string>{"held", "part"}));
}

}  // namespace
}  // namespace kelvra::platform
