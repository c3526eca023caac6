/*
 * Runs real programs such as sh, sleep and true through Spawn and RunOutput, and compares output,
 * exit states and exact error texts. Where a test spawns with pipes, it drains them before calling
 * Wait, so the child cannot block on a full pipe. The signal tests change this thread's mask or
 * the process's dispositions, and put them back so that later tests start unchanged.
 */
#include "internal/platform/process/process.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/platform/files/files.h"
#include "internal/platform/text/text.h"

namespace kelvra::platform {
namespace {

// Returns only once all write ends of the pipe are closed, so a test holding one itself must close
// it first. A read error other than EINTR ends the loop like end of file. The descriptor stays
// open for its owner to close.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(Process, RunOutput) {
  auto out = RunOutput({"sh", "-c", "echo hi; echo err >&2"});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "hi\n");
  // Output read before a failing exit is dropped: the result carries only the exit state's text,
  // not "partial".
  auto failed = RunOutput({"sh", "-c", "echo partial; exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 3");
}

TEST(Process, RunOutputWithinALimit) {
  auto quick = RunOutput({"sh", "-c", "echo hi"}, std::chrono::seconds(5));
  ASSERT_TRUE(quick) << quick.error().message();
  EXPECT_EQ(*quick, "hi\n");
  // The watchdog's SIGKILL closes the pipe, which ends the read loop. RunOutput then checks Fired
  // before the exit state, so the error names the limit instead of "signal: killed".
  auto hung = RunOutput({"sleep", "30"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "sleep: no answer within 200ms");
}

TEST(Process, SpawnErrors) {
  char tmpl[] = "/tmp/kelvra-spawn-XXXXXX";
  // mkdtemp writes the final name into tmpl, so it must be a writable array and is copied to dir
  // only afterwards.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Without an execute bit, exec is refused. The "/" in the path skips the PATH search, which
  // would have passed over the file and reported it as not found.
  ASSERT_TRUE(WriteFile(dir + "/plain", "#!/bin/sh\n", 0644));
  ASSERT_TRUE(WriteFile(dir + "/garbage", std::string("\x01\x02\x03\x04", 4), 0755));
  struct Case {
    SpawnOptions opts;
    std::string want;
  };
  auto opts = [](std::vector<std::string> argv, std::string dir = "",
                 std::optional<std::vector<std::string>> env = std::nullopt) {
    SpawnOptions o;
    o.argv = std::move(argv);
    o.dir = std::move(dir);
    o.env = std::move(env);
    return o;
  };
  // The prefix shows which stage failed: "exec:" for an empty command or the PATH search, "chdir"
  // for the folder check before the start, "fork/exec" for the start itself.
  const Case cases[] = {
      {opts({"no-such-program-kelvra"}), R"(exec: "no-such-program-kelvra": executable file not found in $PATH)"},
      {opts({"/nonexistent/prog"}), "fork/exec /nonexistent/prog: no such file or directory"},
      {opts({dir + "/plain"}), "fork/exec " + dir + "/plain: permission denied"},
      {opts({dir + "/garbage"}), "fork/exec " + dir + "/garbage: exec format error"},
      {opts({"sh"}, "/nonexistent"), "chdir /nonexistent: no such file or directory"},
      {opts({}), "exec: no command"},
      // The search uses the PATH of the given environment.
      {opts({"sh"}, "", std::vector<std::string>{"PATH=/nonexistent"}),
       R"(exec: "sh": executable file not found in $PATH)"},
  };
  for (const auto& c : cases) {
    auto p = Spawn(c.opts);
    ASSERT_FALSE(p) << c.want;
    EXPECT_EQ(p.error().message(), c.want);
  }
  ::unlink((dir + "/plain").c_str());
  ::unlink((dir + "/garbage").c_str());
  ::rmdir(dir.c_str());
}

TEST(Process, PipesEnvAndDir) {
  char tmpl[] = "/tmp/kelvra-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  SpawnOptions o;
  o.argv = {"sh", "-c", "echo \"$FOO\"; pwd; echo oops >&2; exit 4"};
  // This list replaces the whole environment, and the search for sh uses its PATH too.
  o.env = std::vector<std::string>{"FOO=bar baz", "PATH=/usr/bin:/bin"};
  o.dir = dir;
  o.stdoutMode = OutputMode::Pipe;
  o.stderrMode = OutputMode::Pipe;
  auto p = Spawn(o);
  ASSERT_TRUE(p) << p.error().message();
  // TakeStdout passes ownership to the test, which closes the descriptor; the stderr end stays
  // with p and is closed by its destructor.
  int out = p->TakeStdout();
  EXPECT_EQ(readAll(out), "bar baz\n" + dir + "\n");
  ::close(out);
  // Reading stderr second works because "oops" fits in the pipe's buffer; a child filling that
  // buffer would block while stdout was still being drained.
  EXPECT_EQ(readAll(p->StderrFd()), "oops\n");
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Exited());
  EXPECT_EQ(st->ExitCode(), 4);
  EXPECT_FALSE(st->Success());
  EXPECT_EQ(st->String(), "exit status 4");
  ::rmdir(dir.c_str());
}

TEST(Process, OutputToGivenFd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  SpawnOptions o;
  o.argv = {"sh", "-c", "echo to-fd; echo also >&2"};
  o.stdoutMode = OutputMode::Fd;
  o.stdoutFd = fds[1];
  o.stderrMode = OutputMode::Fd;
  o.stderrFd = fds[1];
  auto p = Spawn(o);
  ASSERT_TRUE(p);
  ::close(fds[1]);
  // End of file comes only because the test closed its own write end above; Spawn leaves a
  // descriptor given through OutputMode::Fd open in the parent.
  EXPECT_EQ(readAll(fds[0]), "to-fd\nalso\n");
  ::close(fds[0]);
  EXPECT_TRUE(p->Wait()->Success());
}

TEST(Process, NoDescriptorLeaksIntoChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 3);
  // $$ is the shell's own pid, so the listing shows what the spawned program received.
  auto out = RunOutput({"sh", "-c", "ls /proc/$$/fd"});
  ::close(leaky);
  ASSERT_TRUE(out) << out.error().message();
  auto fds = Split(TrimSpace(*out), "\n");
  EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(leaky)), 0) << *out;
  // Finding descriptor 1 proves the listing worked; an empty one would also pass the check above.
  EXPECT_EQ(std::count(fds.begin(), fds.end(), "1"), 1) << *out;
}

TEST(Process, NewSession) {
  for (bool newSession : {false, true}) {
    SpawnOptions o;
    o.argv = {"sleep", "30"};
    o.newSession = newSession;
    auto p = Spawn(o);
    ASSERT_TRUE(p);
    pid_t sid = ::getsid(p->Pid());
    if (newSession) {
      EXPECT_EQ(sid, p->Pid());
      EXPECT_EQ(::getpgid(p->Pid()), p->Pid());
    } else {
      EXPECT_EQ(sid, ::getsid(0));
    }
    ASSERT_TRUE(p->Signal(SIGKILL));
    auto st = p->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->String(), "signal: killed");
    EXPECT_EQ(st->Signal(), SIGKILL);
    EXPECT_EQ(st->ExitCode(), -1);
    // Wait has set done, so Signal refuses without calling kill on a pid that may be reused.
    EXPECT_EQ(p->Signal(SIGTERM).error().message(), "os: process already finished");
  }
}

TEST(Process, ChildGetsDefaultSignalsDespiteParentMaskAndIgnores) {
  // The parent blocks SIGINT/SIGTERM (as a server's signal task does) and ignores SIGQUIT;
  // none of that may reach the child.
  SignalWaiter waiter;
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGQUIT, &ign, &old);
  struct Case {
    int sig;
    std::string want;
  };
  // An inherited block or ignore would let sleep run its full 30 seconds and exit with status 0
  // instead of ending by the signal.
  for (const Case& c : {Case{SIGTERM, "signal: terminated"}, Case{SIGINT, "signal: interrupt"},
                        Case{SIGQUIT, "signal: quit"}}) {
    SpawnOptions o;
    o.argv = {"sleep", "30"};
    auto p = Spawn(o);
    ASSERT_TRUE(p);
    ASSERT_TRUE(SignalPid(p->Pid(), c.sig));
    auto st = p->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->String(), c.want);
  }
  ::sigaction(SIGQUIT, &old, nullptr);
  EXPECT_FALSE(SignalPid(0, SIGTERM));
  EXPECT_FALSE(SignalPid(-1, SIGTERM));
}

TEST(Process, Liveness) {
  EXPECT_TRUE(ProcessAlive(::getpid()));
  EXPECT_FALSE(ProcessAlive(0));
  SpawnOptions o;
  o.argv = {"true"};
  auto p = Spawn(o);
  ASSERT_TRUE(p);
  pid_t pid = p->Pid();
  ASSERT_TRUE(p->Wait()->Success());
  // This holds only after Wait has reaped the child; as a zombie it would still count as alive.
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_EQ(SignalPid(pid, 0).error().message(), "no such process");
}

TEST(Process, DieBySignalEndsByThatSignalEvenWhenBlockedOrHandled) {
  for (int sig : {SIGINT, SIGTERM}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::signal(sig, [](int) {});  // a handler must not keep the process alive
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, sig);
      // With the signal still blocked, raise would leave it pending and DieBySignal would reach
      // _exit(128 + sig), giving "exit status 130" for SIGINT.
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      DieBySignal(sig);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(ExitState{status}.String(), "signal: " + SignalName(sig));
  }
}

TEST(SignalWaiter, ReturnsPendingSignalAndStops) {
  SignalWaiter waiter;
  // Directed at this thread, so no other thread can take it.
  ASSERT_EQ(::pthread_kill(::pthread_self(), SIGTERM), 0);
  std::stop_source never;
  EXPECT_EQ(waiter.Wait(never.get_token()), SIGTERM);

  int got = -1;
  // The new thread inherits the blocked mask from this one. got is read only after join, so the
  // two threads never touch it at once.
  std::jthread t([&](std::stop_token st) { got = waiter.Wait(st); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  t.request_stop();
  t.join();
  EXPECT_EQ(got, 0);
}

TEST(SignalWaiter, RestoresMask) {
  sigset_t before, during, after;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &before);
  {
    SignalWaiter w;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &during);
    EXPECT_TRUE(sigismember(&during, SIGINT));
    EXPECT_TRUE(sigismember(&during, SIGTERM));
  }
  ::pthread_sigmask(SIG_BLOCK, nullptr, &after);
  // Compared with the earlier mask, not with 0, since the signals may have been blocked before the
  // test began.
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
  EXPECT_EQ(sigismember(&after, SIGINT), sigismember(&before, SIGINT));
}

}  // namespace
}  // namespace kelvra::platform
