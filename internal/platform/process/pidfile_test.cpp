#include "internal/platform/process/pidfile.h"

#include <csignal>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/platform/files/files.h"
#include "internal/platform/process/process.h"

namespace kelvra::platform {
namespace {

struct tempDir {
  std::string path;
  tempDir() {
    char tmpl[] = "/tmp/kelvra-pidfile-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~tempDir() {
    (void)Remove(JoinPath(path, "x.pid"));
    (void)::rmdir(path.c_str());
  }
};

Process startSleep(int inheritFd = -1) {
  SpawnOptions o;
  o.argv = {"sleep", "60"};
  o.inheritFd = inheritFd;
  auto p = Spawn(o);
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

void endSleep(Process& p) {
  (void)p.Signal(SIGKILL);
  (void)p.Wait();
}

TEST(PIDFile, HeldWhileTakenAndOnlyOnce) {
  tempDir d;
  const std::string path = JoinPath(d.path, "x.pid");
  auto l = PIDFileLock::Take(path, 4242);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_TRUE(PIDFileHeld(path));
  EXPECT_EQ(LivePID(path), 4242);
  auto second = PIDFileLock::Take(path, 1);
  EXPECT_FALSE(second);
  EXPECT_EQ(PIDInFile(path), 4242) << "a refused take leaves the file as it was";
  ASSERT_TRUE(l->Rewrite(77));
  EXPECT_EQ(LivePID(path), 77);
  l->Release();
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(PIDFileHeld(path));
}

// The probe: a file left behind naming a live, unrelated process.
TEST(PIDFile, UnlockedFileNamingALiveProcessIsStale) {
  tempDir d;
  const std::string path = JoinPath(d.path, "x.pid");
  Process sleeper = startSleep();
  ASSERT_TRUE(WriteFile(path, std::to_string(sleeper.Pid()), 0644));
  EXPECT_FALSE(PIDFileHeld(path));
  EXPECT_EQ(LivePID(path), 0);
  EXPECT_EQ(PIDInFile(path), sleeper.Pid());
  // A process that ended leaves its lock behind it.
  {
    auto l = PIDFileLock::Take(path, 5);
    ASSERT_TRUE(l);
  }
  EXPECT_EQ(LivePID(path), 0);
  endSleep(sleeper);
}

TEST(PIDFile, AChildThatInheritsTheLockKeepsItHeld) {
  tempDir d;
  const std::string path = JoinPath(d.path, "x.pid");
  Process child;
  {
    auto l = PIDFileLock::Take(path, 9);
    ASSERT_TRUE(l);
    child = startSleep(l->Fd());
  }
  EXPECT_TRUE(PIDFileHeld(path)) << "the child's copy holds the lock";
  endSleep(child);
  EXPECT_FALSE(PIDFileHeld(path));
}

TEST(PIDFile, ExecutableChecks) {
  Process sleeper = startSleep();
  const std::string exe = ExecutableOf(sleeper.Pid());
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(BaseName(exe), "sleep");
  EXPECT_TRUE(RunsExecutable(sleeper.Pid(), exe));
  EXPECT_TRUE(RunsProgramIn(sleeper.Pid(), "sleep", DirName(exe)));
  EXPECT_FALSE(RunsProgramIn(sleeper.Pid(), "sleep", "/tmp"));
  EXPECT_FALSE(RunsProgramIn(sleeper.Pid(), "kelvra-server", DirName(exe)));
  EXPECT_FALSE(RunsExecutable(::getpid(), exe));
  endSleep(sleeper);
  EXPECT_EQ(ExecutableOf(sleeper.Pid()), "");
}

// The system sends the parent-death signal when the thread that started the child ends, so
// a child started from a short-lived thread (as a connection's) must not get it then.
TEST(PIDFile, ParentDeathSignalIsNotSentWhenTheStartingThreadEnds) {
  Process child;
  pid_t tid = 0;
  std::thread([&] {
    tid = ::gettid();
    SpawnOptions o;
    o.argv = {"sleep", "60"};
    o.parentDeathSignal = SIGTERM;
    auto p = Spawn(o);
    ASSERT_TRUE(p) << p.error().message();
    child = std::move(*p);
  }).join();
  ASSERT_GT(child.Pid(), 0);
  // Once the thread is fully gone, a signal tied to it would have been sent.
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       Exists(task) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(Exists(task));
  // A SIGTERM already sent would have fixed the exit state as "terminated".
  ASSERT_TRUE(child.Signal(SIGKILL));
  auto st = child.Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Signal(), SIGKILL) << st->String();
}

TEST(PIDFile, ParentDeathSignalSpawnReportsExecFailure) {
  SpawnOptions o;
  o.argv = {"/nonexistent/kelvra-no-such-program"};
  o.parentDeathSignal = SIGTERM;
  auto p = Spawn(o);
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("fork/exec /nonexistent/kelvra-no-such-program"), std::string::npos)
      << p.error().message();
}

}  // namespace
}  // namespace kelvra::platform
