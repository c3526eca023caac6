/*
 * Runs real shell scripts as children and checks how they end: by themselves, by Stop, by a stop
 * token, by the destructor or by StopPID. Output lines serve as results and also as signals that a
 * script has reached a certain point. Objects used by callbacks are declared before the Child, so
 * they outlive its reader threads.
 */
#include "internal/platform/process/child.h"

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>


namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;

// Collects lines from both reader threads under one mutex. The callback keeps a pointer to this
// object and a reference to the vector, so neither may go away while the child is read. Once Wait
// has returned, the vectors can be read without the lock.
struct lines {
  std::mutex mu;
  std::vector<std::string> out, err;
  std::function<void(std::string)> to(std::vector<std::string>& v) {
    return [this, &v](std::string l) {
      std::lock_guard lk(mu);
      v.push_back(std::move(l));
    };
  }
};

ChildOptions shell(const std::string& script) {
  ChildOptions o;
  o.spawn.argv = {"/bin/sh", "-c", script};
  return o;
}

TEST(Child, LinesOfBothStreamsAreHandedOnBeforeWaitReturns) {
  lines got;
  // The last piece has no line feed, so it arrives only when the reader meets the end of the
  // stream.
  auto o = shell("echo one; echo two >&2; printf 'last'; exit 3");
  o.onStdout = got.to(got.out);
  o.onStderr = got.to(got.err);
  auto c = Child::Start(std::move(o));
  ASSERT_TRUE(c) << c.error().message();
  auto st = (*c)->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ExitCode(), 3);
  EXPECT_EQ(got.out, (std::vector<std::string>{"one", "last"}));
  EXPECT_EQ(got.err, (std::vector<std::string>{"two"}));
  EXPECT_TRUE((*c)->Reaped());
  EXPECT_EQ((*c)->Wait()->ExitCode(), 3) << "Wait may be asked again";
  EXPECT_FALSE((*c)->Signal(SIGTERM)) << "a reaped child's number is never signalled";
  EXPECT_FALSE(ProcessAlive((*c)->Pid())) << "no zombie left";
}

// Stop ends the whole group: a child that ignores SIGTERM and the process it started.
TEST(Child, StopKillsTheGroupOfAChildThatIgnoresTerm) {
  lines got;
  // An ignored signal stays ignored across fork and exec, so the sleep started here ignores
  // SIGTERM as well. The echo comes after the trap, so its line shows that the trap is set.
  auto o = shell("trap '' TERM; sleep 60 & echo \"grandchild $!\"; while :; do sleep 0.05; done");
  o.onStdout = got.to(got.out);
  auto c = Child::Start(std::move(o));
  ASSERT_TRUE(c);
  pid_t grandchild = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s; grandchild == 0 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(10ms);
    std::lock_guard lk(got.mu);
    // "grandchild " is 11 characters long, so the PID starts at index 11.
    if (!got.out.empty()) grandchild = std::stoi(got.out[0].substr(11));
  }
  ASSERT_GT(grandchild, 0);
  auto st = (*c)->Stop(200ms);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Signal(), SIGKILL) << st->String();
  EXPECT_TRUE(WaitProcessEnd(grandchild, 5s)) << "the grandchild went with its group";
}

TEST(Child, AGrandchildHoldingThePipeDoesNotHoldTheEnd) {
  lines got;
  // The background sleep inherits the write end of the pipe, so the reader sees no end of file
  // when the shell exits.
  auto o = shell("sleep 60 & echo started; exit 0");
  o.onStdout = got.to(got.out);
  o.drainLimit = 100ms;
  auto c = Child::Start(std::move(o));
  ASSERT_TRUE(c);
  auto st = (*c)->Wait();  // would block for the grandchild's minute without the drain limit
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(got.out, std::vector<std::string>{"started"});
  (void)::kill(-(*c)->Pid(), SIGKILL);  // the group outlives its reaped leader
}

TEST(Child, ARequestedStopEndsTheChild) {
  std::stop_source stop;
  // With exec the sleep takes the shell's place, so the exit state is that of the process the
  // signal reached.
  auto o = shell("exec sleep 60");
  o.stop = stop.get_token();
  auto c = Child::Start(std::move(o));
  ASSERT_TRUE(c);
  // This may come before the watcher thread has begun to wait; a wait with a token already stopped
  // returns at once, so the request is not lost.
  stop.request_stop();
  auto st = (*c)->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Signal(), SIGTERM);
}

TEST(Child, StartFailureAndADestroyedChildLeavesNothing) {
  ChildOptions bad;
  bad.spawn.argv = {"/nonexistent/kelvra-no-such"};
  EXPECT_FALSE(Child::Start(std::move(bad)));
  pid_t pid = 0;
  {
    auto c = Child::Start(shell("exec sleep 60"));
    ASSERT_TRUE(c);
    pid = (*c)->Pid();
  }
  EXPECT_FALSE(ProcessAlive(pid)) << "killed and reaped";
}

// A process that is not our child, as a PID file names it.
TEST(StopPID, EndsTheProcessAndKillsOnlyWhileItIsTheSame) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  auto o = shell("trap '' TERM; echo ready; while :; do sleep 0.05; done");
  o.onStdout = [&](std::string) {
    std::lock_guard lk(mu);
    ready = true;
    cv.notify_all();
  };
  auto c = Child::Start(std::move(o));
  ASSERT_TRUE(c);
  const pid_t pid = (*c)->Pid();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return ready; })) << "SIGTERM is ignored from here on";
  }
  auto notSame = StopPID(pid, 100ms, [] { return false; });
  ASSERT_TRUE(notSame);
  EXPECT_TRUE(*notSame) << "no longer the process it was: nothing more to do";
  EXPECT_FALSE((*c)->Reaped()) << "and it was not killed";
  // SIGTERM is still ignored, so this call uses up its 100 ms and goes on to SIGKILL; the Child's
  // own thread then reaps the process.
  auto same = StopPID(pid, 100ms, [] { return true; });
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
  EXPECT_EQ((*c)->Wait()->Signal(), SIGKILL);
  EXPECT_FALSE(StopPID(pid, 100ms, [] { return true; })) << "signalling a process that is gone fails";
}

}  // namespace
}  // namespace kelvra::platform
