/*
 * Checks the exact text and timing of both reporters by moving a manual clock and comparing the
 * captured writes. Each reporter test advances Harness::t by hand and then calls the reporter, so
 * the expected speeds follow from the time steps added so far. The formatting helpers are checked
 * with tables, and ForOutput with a real file, pipe and pseudo-terminal.
 */
#include "internal/progress/progress.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvra::progress {
namespace {

using namespace std::chrono_literals;

// A manual clock and a captured output.
struct Harness {
  // Only differences from this start value show up in the output.
  TimePoint t{std::chrono::hours(1000)};
  std::vector<std::string> writes;
  Output out() {
    // Both functions capture this, so the Harness must outlive the reporter and stay where it is.
    return [this](std::string_view s) { writes.emplace_back(s); };
  }
  NowFunc now() {
    return [this] { return t; };
  }
};

// Pads by byte count as the reporter does, so the expected text matches even though the arrow
// takes three bytes.
std::string Pad80(std::string s) {
  if (s.size() < 80) s.append(80 - s.size(), ' ');
  return s;
}

TEST(FormatBytes, Units) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {1610612736, "1.5 GB"},
      {1099511627776, "1.0 TB"},
      {int64_t{2048} * 1099511627776, "2048.0 TB"},
  };
  // The streamed input value tells which table row failed.
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
}

TEST(FormatDuration, RoundedToSeconds) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},         {400ms, "0s"},        {1500ms, "2s"},       {45s, "45s"},
      {65s, "1m5s"},      {120s, "2m0s"},       {3603s, "1h0m3s"},    {-5s, "-5s"},
      {72h, "72h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(CLIReporter, RepaintsAtMostFourTimesASecondWithRateAndETA) {
  Harness h;
  CLIReporter r(h.out(), h.now());
  const int64_t MiB = 1048576;
  r.Start("model.gguf", 10 * MiB);
  // Start itself paints the first line, at 0 bytes.
  ASSERT_EQ(h.writes.size(), 1u);
  EXPECT_EQ(h.writes[0], "\r" + Pad80("\u2193 model.gguf     0%   0 B / 10.0 MB"));

  // Within 250 ms of the last repaint nothing is written.
  h.t += 249ms;
  r.Update(MiB / 4);
  EXPECT_EQ(h.writes.size(), 1u);

  // After 250 ms, but within the first half second: no rate, no ETA.
  h.t += 1ms;
  r.Update(MiB / 4);
  ASSERT_EQ(h.writes.size(), 2u);
  // 256 KiB of 10 MiB is exactly 2.5 %, which printf rounds to the even digit, hence 2.
  EXPECT_EQ(h.writes[1], "\r" + Pad80("\u2193 model.gguf     2%   256.0 KB / 10.0 MB"));

  h.t += 1750ms;  // 2 s since start: 1 MiB/s, 8 MiB to go
  r.Update(2 * MiB);
  ASSERT_EQ(h.writes.size(), 3u);
  EXPECT_EQ(h.writes[2], "\r" + Pad80("\u2193 model.gguf    20%   2.0 MB / 10.0 MB   1.0 MB/s   ETA 8s"));

  // Ten seconds since Start in total, so Done reports 10 MiB / 10 s.
  h.t += 8s;
  r.Done(10 * MiB);
  ASSERT_EQ(h.writes.size(), 4u);
  EXPECT_EQ(h.writes[3], "\r\u2713 model.gguf   10.0 MB   1.0 MB/s   10s\n");
}

TEST(CLIReporter, UndeclaredSizeShowsCountAndRateOnly) {
  Harness h;
  CLIReporter r(h.out(), h.now());
  r.Start("x.bin", -1);
  h.t += 2s;
  r.Update(4096);
  ASSERT_EQ(h.writes.size(), 2u);
  // With no declared total, the percentage, the total and the ETA are all left out.
  EXPECT_EQ(h.writes[0], "\r" + Pad80("\u2193 x.bin   0 B"));
  EXPECT_EQ(h.writes[1], "\r" + Pad80("\u2193 x.bin   4.0 KB   2.0 KB/s"));

  // Start resets the reporter: the next file repaints at once.
  r.Start("y.bin", 0);
  // The clock has not moved since the last repaint, so this write depends on Start clearing
  // lastPrint_.
  EXPECT_EQ(h.writes.size(), 3u);
}

TEST(CLIReporter, LongLinesAreNotPadded) {
  Harness h;
  CLIReporter r(h.out(), h.now());
  std::string name(100, 'n');
  r.Start(name, 0);
  // The name alone exceeds 80 bytes, so the line keeps its own length and ends without blanks.
  EXPECT_EQ(h.writes[0], "\r\u2193 " + name + "   0 B");
}

TEST(LineReporter, StepsMinGapAndNoHundredPercentLine) {
  Harness h;
  LineReporter r(h.out(), 10, 1s, 10s, h.now());
  const int64_t total = 1000;
  r.Start("m.bin", total);
  ASSERT_EQ(h.writes.size(), 1u);
  EXPECT_EQ(h.writes[0], "downloading m.bin (1000 B)\n");

  h.t += 500ms;
  r.Update(200);  // 20 %, but within a second of the start line
  EXPECT_EQ(h.writes.size(), 1u);

  h.t += 600ms;
  // 1.1 s have passed, so the minimum gap no longer blocks; the step alone holds the line back.
  r.Update(50);  // 5 %: below the first step
  EXPECT_EQ(h.writes.size(), 1u);

  h.t += 1s;
  r.Update(370);  // jumped to 37 %: one line with 30
  ASSERT_EQ(h.writes.size(), 2u);
  // 370 bytes in 2.1 s are 176.19 B/s, cut to 176. The byte count stays exact while the percentage
  // is rounded down to its step.
  EXPECT_EQ(h.writes[1], "downloading m.bin: 30%  370 B / 1000 B  176 B/s\n");

  h.t += 2s;
  r.Update(399);  // 39 %: next line not before 40 %
  EXPECT_EQ(h.writes.size(), 2u);
  // Same instant as the call before: an update that prints nothing does not restart the gap.
  r.Update(400);
  ASSERT_EQ(h.writes.size(), 3u);
  // 4.1 s since Start: 400 / 4.1 = 97.56, cut to 97.
  EXPECT_EQ(h.writes[2], "downloading m.bin: 40%  400 B / 1000 B  97 B/s\n");

  h.t += 5s;
  r.Update(1000);  // 100 %: never printed
  EXPECT_EQ(h.writes.size(), 3u);

  r.Done(1000);
  ASSERT_EQ(h.writes.size(), 4u);
  // 9.1 s since Start: the duration rounds to 9s, but the speed uses the exact time, 1000 / 9.1 =
  // 109.89.
  EXPECT_EQ(h.writes[3], "downloaded m.bin: 1000 B in 9s (109 B/s)\n");
}

TEST(LineReporter, UndeclaredSizeEveryTenSeconds) {
  Harness h;
  LineReporter r(h.out(), 10, 1s, 10s, h.now());
  r.Start("u.bin", -1);
  EXPECT_EQ(h.writes.at(0), "downloading u.bin (unknown size)\n");
  // Past the 1 s gap but short of the 10 s one for undeclared sizes.
  h.t += 9s;
  r.Update(9000);
  EXPECT_EQ(h.writes.size(), 1u);
  h.t += 1s;
  r.Update(10240);
  ASSERT_EQ(h.writes.size(), 2u);
  // 10240 bytes in 10 s are 1024 B/s, the smallest speed shown in KB.
  EXPECT_EQ(h.writes[1], "downloading u.bin: 10.0 KB  1.0 KB/s\n");
  h.t += 5s;
  r.Update(20000);
  // Five seconds after the last line, not after Start, so nothing is due yet.
  EXPECT_EQ(h.writes.size(), 2u);
}

// The clock stands still between Start and Done, which would otherwise mean a division by zero.
TEST(LineReporter, DoneWithoutElapsedTimeHasZeroRate) {
  Harness h;
  LineReporter r(h.out(), 10, 1s, 10s, h.now());
  r.Start("z.bin", 5);
  r.Done(5);
  EXPECT_EQ(h.writes.at(1), "downloaded z.bin: 5 B in 0s (0 B/s)\n");
}

// A resumed download: the first line says where it resumes, the counts include the bytes
// already there, and speed and time left count only the bytes of this run.
TEST(Reporters, ResumeLineAndSpeedOfThisRunOnly) {
  const int64_t MiB = 1048576;
  EXPECT_EQ(resumeLine(7730941133, 12884901888), "resuming at 7.2 GB of 12.0 GB");
  EXPECT_EQ(resumeLine(2 * MiB, -1), "resuming at 2.0 MB");

  Harness h;
  CLIReporter c(h.out(), h.now());
  c.Start("m.bin", 10 * MiB, 6 * MiB);
  // A resumed Start writes twice: the resume line, which ends in a newline, then the first status
  // line.
  ASSERT_EQ(h.writes.size(), 2u);
  EXPECT_EQ(h.writes[0], "\r" + Pad80("resuming at 6.0 MB of 10.0 MB") + "\n");
  EXPECT_EQ(h.writes[1], "\r" + Pad80("\u2193 m.bin    60%   6.0 MB / 10.0 MB"));
  h.t += 2s;  // 2 MiB in 2 s: 1 MiB/s, 2 MiB to go
  c.Update(8 * MiB);
  EXPECT_EQ(h.writes.back(), "\r" + Pad80("\u2193 m.bin    80%   8.0 MB / 10.0 MB   1.0 MB/s   ETA 2s"));
  h.t += 2s;
  c.Done(10 * MiB);
  // 4 MiB in 4 s; counting the 6 MiB already there would give 2.5 MB/s.
  EXPECT_EQ(h.writes.back(), "\r\u2713 m.bin   10.0 MB   1.0 MB/s   4s\n");

  Harness l;
  LineReporter r(l.out(), 10, 1s, 10s, l.now());
  r.Checking("m.bin", 0, 650);
  r.Checking("m.bin", 650, 650);
  r.Start("m.bin", 1000, 650);
  // Two writes from Start and one from Checking: the second Checking call, with done at 650, is
  // silent.
  ASSERT_EQ(l.writes.size(), 3u);
  EXPECT_EQ(l.writes[0], "resuming m.bin: checking the 650 B already there\n");
  EXPECT_EQ(l.writes[1], "resuming at 650 B of 1000 B\n");
  EXPECT_EQ(l.writes[2], "downloading m.bin (1000 B)\n");
  l.t += 2s;
  r.Update(690);  // still within the step the resume started in
  EXPECT_EQ(l.writes.size(), 3u);
  r.Update(700);
  ASSERT_EQ(l.writes.size(), 4u);
  // Only 700 - 650 = 50 bytes count, over 2 s.
  EXPECT_EQ(l.writes[3], "downloading m.bin: 70%  700 B / 1000 B  25 B/s\n");
}

// The reporters are only inspected by type and never write, so closing the streams before they are
// destroyed does no harm.
TEST(ForOutput, TerminalGetsCLIReporterOthersLineReporter) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  auto fr = ForOutput(file);
  EXPECT_NE(dynamic_cast<LineReporter*>(fr.get()), nullptr);
  std::fclose(file);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* pipeOut = fdopen(fds[1], "w");
  auto pr = ForOutput(pipeOut);
  EXPECT_NE(dynamic_cast<LineReporter*>(pr.get()), nullptr);
  // Also closes fds[1], which the stream took over; the read end is closed separately.
  std::fclose(pipeOut);
  close(fds[0]);

  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // The other end can be opened by name only after grantpt and unlockpt.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::FILE* tty = std::fopen(ptsname(master), "w");
  ASSERT_NE(tty, nullptr);
  auto tr = ForOutput(tty);
  EXPECT_NE(dynamic_cast<CLIReporter*>(tr.get()), nullptr);
  std::fclose(tty);
  close(master);
}

}  // namespace
}  // namespace kelvra::progress
