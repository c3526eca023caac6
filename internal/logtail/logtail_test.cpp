/*
 * Runs Follow against real temporary files and compares what it hands out with exact lists. Tail
 * runs the follower on its own thread and gathers lines and segments under one mutex, while the
 * test thread appends to or truncates the file, waits for a count and reads copies. FastPolls
 * shortens the shared intervals; it is declared before any Tail, so the thread has joined before
 * the intervals are restored.
 */
#include "internal/logtail/logtail.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/testing.h"

namespace kelvra::logtail {
namespace {

namespace ts = kelvra::testsupport;
using namespace std::chrono_literals;

TEST(Clean, TerminalLinesAsSeen) {
  // In the two-bar case the line feed goes first, then everything up to the last carriage return,
  // then the erase sequence, which leaves exactly this bar.
  const std::string bar = "  |" + std::string(50, '=') + "| 8/8 - 4.10it/s";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain line\n", "plain line"},
      {"windows line\r\n", "windows line"},
      {"text\r 50%\x1b[K", " 50%"},
      {"\r  |==>   | 2/8 - 1.20it/s\x1b[K\r" + bar + "\x1b[K\n", bar},
      {"\x1b[32m[INFO ]\x1b[0m loaded \x1b[?25l", "[INFO ] loaded"},
      {"trailing blanks \t \t\n", "trailing blanks"},
      {"\x1b[1;31merror\x1b[0m", "error"},
      {"\r\n", ""},
      {"\x1b[K", ""},
      {"keeps \x1b[ partial", "keeps \x1b[ partial"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << ::testing::PrintToString(c.in);
}

// Follow in a thread, collecting what it hands out.
struct Tail {
  // Guards lines and segments. The result field is outside it, so it may be read only after end()
  // has joined the thread.
  std::mutex mu;
  std::vector<std::string> lines, segments;
  std::stop_source stop;
  Status result;
  std::thread th;

  Tail(const std::string& path, Options opts = {}) {
    // Replaces whatever segment callback the caller passed, which is why tests hand in an empty
    // one.
    opts.segment = [this](const std::string& s) {
      std::lock_guard l(mu);
      segments.push_back(s);
    };
    // path and opts are captured by copy because the constructor's parameters are gone while the
    // thread still runs.
    th = std::thread([this, path, opts] {
      result = Follow(path, stop.get_token(), [this](const std::string& s) {
        std::lock_guard l(mu);
        lines.push_back(s);
      }, opts);
    });
  }
  ~Tail() { end(); }
  // May be called more than once: after the first join the thread is no longer joinable, so the
  // destructor's call only repeats the stop request.
  void end() {
    stop.request_stop();
    if (th.joinable()) th.join();
  }
  std::vector<std::string> linesNow() {
    std::lock_guard l(mu);
    return lines;
  }
  std::vector<std::string> segmentsNow() {
    std::lock_guard l(mu);
    return segments;
  }
  // Succeeds with n or more lines, so a test that needs an exact count compares the whole list
  // afterwards.
  bool waitLines(size_t n) {
    return ts::waitFor([&] { return linesNow().size() >= n; }, 5s);
  }
};

// The intervals are plain globals that the follower thread reads, so they must not change while a
// Tail is running.
struct FastPolls {
  FastPolls() {
    PollInterval = 20ms;
    OpenTimeout = 300ms;
  }
  ~FastPolls() {
    PollInterval = 300ms;
    OpenTimeout = 5000ms;
  }
};

void append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::app | std::ios::binary);
  f << text;
}

TEST(Follow, LinesAsTheyGrowAndPartialLinesJoined) {
  FastPolls fast;
  ts::TempDir dir;
  // The empty and the blank line clean to nothing and are dropped, so only "first" goes out; "sec"
  // has no line feed yet and stays pending.
  std::string path = dir.write("sd.log", "first\n\n  \nsec");
  Tail t(path);
  ASSERT_TRUE(t.waitLines(1));
  // Three polls of 20 ms, so the follower meets the end of the file with "sec" pending before the
  // rest arrives.
  std::this_thread::sleep_for(60ms);
  append(path, "ond\nthird\x1b[K\n");
  ASSERT_TRUE(t.waitLines(3));
  t.end();
  EXPECT_TRUE(t.result);
  EXPECT_EQ(t.linesNow(), (std::vector<std::string>{"first", "second", "third"}));
}

TEST(Follow, TruncationStartsAgainAtTheBeginningEvenWhenRegrown) {
  FastPolls fast;
  ts::TempDir dir;
  std::string path = dir.write("sd.log", "old one\nold two\n");
  Tail t(path);
  ASSERT_TRUE(t.waitLines(2));
  // Truncated and refilled beyond the old size between two polls, as a new run does.
  {
    std::ofstream f(path, std::ios::trunc | std::ios::binary);
    // 48 bytes replace 16, so a size comparison alone would not reveal the restart.
    f << "new one\nnew two is longer than before\nnew three\n";
  }
  ASSERT_TRUE(t.waitLines(5));
  // Five more polls give a line handed out twice time to show up in the exact comparison.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.linesNow(), (std::vector<std::string>{"old one", "old two", "new one",
                                                    "new two is longer than before", "new three"}));
}

TEST(Follow, ContentOfAnEarlierRunIsSkippedWhileUnchanged) {
  FastPolls fast;
  ts::TempDir dir;
  std::string path = dir.write("sd.log", "earlier run\nhalf a li");
  auto mark = Mark(path);
  ASSERT_TRUE(mark);
  Tail t(path, Options{.skipIfUnchanged = mark, .segment = {}});
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(t.linesNow().empty());
  {
    std::ofstream f(path, std::ios::trunc | std::ios::binary);
    // 9 bytes after 21: the file is now shorter than the position where reading began.
    f << "this run\n";
  }
  ASSERT_TRUE(t.waitLines(1));
  append(path, "more\n");
  ASSERT_TRUE(t.waitLines(2));
  EXPECT_EQ(t.linesNow(), (std::vector<std::string>{"this run", "more"}));

  // A file that changed since the mark is read from its start.
  std::string other = dir.write("other.log", "a\n");
  auto oldMark = Mark(other);
  append(other, "b\n");
  Tail t2(other, Options{.skipIfUnchanged = oldMark, .segment = {}});
  ASSERT_TRUE(t2.waitLines(2));
  EXPECT_EQ(t2.linesNow(), (std::vector<std::string>{"a", "b"}));
}

TEST(Follow, ProgressSegmentsGoOutBeforeTheLineEnds) {
  FastPolls fast;
  ts::TempDir dir;
  std::string path = dir.write("sd.log", "[INFO ] start\n");
  Tail t(path);
  ASSERT_TRUE(t.waitLines(1));
  auto seg = [](int step) {
    return "\r  |" + std::string(step * 6, '=') + ">| " + std::to_string(step) + "/8 - 1.5" + std::to_string(step) +
           "it/s\x1b[K";
  };
  // The erase sequence at its end completes the segment, so it goes out without waiting for the
  // next carriage return.
  append(path, seg(1));
  ASSERT_TRUE(ts::waitFor([&] { return t.segmentsNow().size() == 1; }, 5s));
  append(path, seg(2) + seg(3));
  ASSERT_TRUE(ts::waitFor([&] { return t.segmentsNow().size() == 3; }, 5s));
  EXPECT_EQ(t.linesNow().size(), 1u) << "no line before the line feed";
  append(path, seg(8) + "\n");
  ASSERT_TRUE(t.waitLines(2));
  t.end();
  auto segs = t.segmentsNow();
  // Steps 1, 2, 3 and 8. The last one goes out as a segment and again as the finished line.
  ASSERT_EQ(segs.size(), 4u);
  EXPECT_EQ(segs[0], "  |======>| 1/8 - 1.51it/s");
  EXPECT_EQ(segs[3], Clean(seg(8)));
  EXPECT_EQ(t.linesNow()[1], Clean(seg(8))) << "the whole line is the text after its last carriage return";
}

TEST(Follow, MissingFileFailsAfterTheOpenTimeoutAndStopEndsCleanly) {
  FastPolls fast;
  ts::TempDir dir;
  auto start = std::chrono::steady_clock::now();
  // A default stop_token can never be requested to stop, so only the open timeout ends this call.
  auto st = Follow(dir / "none.log", std::stop_token{}, [](const std::string&) {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dir / "none.log" + ": no such file or directory");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // A file that appears within the limit is followed.
  std::string late = dir / "late.log";
  Tail t(late);
  // Well below the 300 ms open timeout, so the follower is still retrying when the file appears.
  std::this_thread::sleep_for(100ms);
  ts::writeFile(late, "there\n");
  ASSERT_TRUE(t.waitLines(1));
  t.end();
  EXPECT_TRUE(t.result);
}

}  // namespace
}  // namespace kelvra::logtail
