/*
 * Checks the PID file functions, the log path, the process helpers and the listen address parsing
 * against the real file system, real child processes and the system's resolver. SysUnixTest moves
 * the cache directory into a fresh temporary folder, so the PID tests never meet the record of a
 * server running on the machine. Child processes are copies of /bin/sleep under chosen names,
 * because the program checks go by name. The ListenAddress tests need no fixture.
 */
#include "cmd/server/sys_unix.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/config/runfiles.h"
#include "internal/platform/process/pidfile.h"
#include "internal/platform/process/process.h"

namespace kelvra::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SysUnixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kelvra-sys-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // Must be set before a test asks for a path, since the code under test looks up the cache
    // folder on each call.
    setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A sleeping child started under the given program name.
  pid_t startSleeper(const std::string& name) {
    fs::path exe = dir_ / name;
    // copy_file throws when the target exists, so one test can use a given name only once.
    fs::copy_file("/bin/sleep", exe);
    platform::SpawnOptions so;
    so.argv = {exe.string(), "30"};
    auto p = platform::Spawn(so);
    EXPECT_TRUE(p) << p.error().message();
    // Callers must assert a PID above 0 before using it: kill with -1 would signal every process
    // this user may signal.
    return p ? p->Pid() : -1;
  }
  fs::path dir_;
};

TEST_F(SysUnixTest, PIDFile) {
  EXPECT_EQ(readPID(), 0);  // missing
  const std::string path = pidFilePath();
  EXPECT_EQ(path, (dir_ / "cache" / "Kelvra" / ".kelvra-server.pid").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "cache" / "Kelvra"));  // created on asking
  ASSERT_TRUE(writePID(::getpid()));
  {
    std::ifstream f(path);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), std::to_string(::getpid()));
  }
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(readPID(), ::getpid());
  EXPECT_FALSE(stalePIDFile());
  removePID();
  EXPECT_FALSE(fs::exists(path));
  removePID();  // absent: no complaint

  // PIDInFile only parses, so -3 comes back as it is and no process needs to exist. Cut down to 32
  // bits, 4294967297 and -4294967295 would both become 1, a real process; 2147483648 is one past
  // the largest pid_t.
  for (auto [text, want] : std::vector<std::pair<std::string, pid_t>>{
           {" 77\n", 77}, {"abc", 0}, {"", 0}, {"12x", 0}, {"-3", -3}, {"2147483647", 2147483647},
           // Beyond the PID range: no PID, not the process the number would be cut down to.
           {"4294967297", 0}, {"2147483648", 0}, {"-4294967295", 0}}) {
    std::ofstream(path) << text;
    EXPECT_EQ(platform::PIDInFile(path), want) << text;
  }
}

// The probe: a PID file left behind that names a live, unrelated process.
TEST_F(SysUnixTest, StalePIDFileNamingALiveProcess) {
  // Even a process that runs a program of our name proves nothing without the lock.
  const pid_t sleeper = startSleeper("kelvra-server");
  ASSERT_GT(sleeper, 0);
  const std::string path = pidFilePath();
  std::ofstream(path) << sleeper;
  EXPECT_EQ(readPID(), 0) << "no lock: not a server, whatever runs under that number";
  EXPECT_TRUE(stalePIDFile());
  // The program name does match, so the missing lock alone made readPID answer 0.
  EXPECT_TRUE(runfiles::IsServerProgram(sleeper));
  EXPECT_FALSE(runfiles::IsEngineProgram(sleeper));
  removePID();
  EXPECT_FALSE(fs::exists(path));
  // Removing the stale record must not touch the process it names.
  EXPECT_TRUE(platform::ProcessAlive(sleeper));
  ::kill(sleeper, SIGKILL);
}

TEST_F(SysUnixTest, LogPathAndCacheFolder) {
  auto lp = userLogPath();
  ASSERT_TRUE(lp);
  EXPECT_EQ(*lp, (dir_ / "cache" / "Kelvra" / "logs" / "sd-server.log").string());
  EXPECT_EQ(cacheFolder().value_or(""), (dir_ / "cache" / "Kelvra").string());
}

TEST_F(SysUnixTest, WithoutACacheDirectory) {
  // A relative XDG_CACHE_HOME and no HOME leave no cache directory.
  const char* home = std::getenv("HOME");
  // Copied because the pointer from getenv may no longer be valid once the variable is removed.
  std::string saved = home ? home : "";
  setenv("XDG_CACHE_HOME", "relative", 1);
  unsetenv("HOME");
  EXPECT_EQ(pidFilePath(), ".kelvra-server.pid");
  EXPECT_FALSE(userLogPath());
  EXPECT_FALSE(cacheFolder());
  if (home) setenv("HOME", saved.c_str(), 1);
}

TEST_F(SysUnixTest, ProcessHelpers) {
  EXPECT_TRUE(platform::ProcessAlive(getpid()));
  EXPECT_FALSE(platform::ProcessAlive(0));
  EXPECT_FALSE(platform::ProcessAlive(-1));
  EXPECT_FALSE(runfiles::IsEngineProgram(getpid()));
  EXPECT_FALSE(runfiles::IsEngineProgram(0));

  pid_t engine = startSleeper("sd-server");
  pid_t other = startSleeper("not-an-engine");
  ASSERT_GT(engine, 0);
  ASSERT_GT(other, 0);
  EXPECT_TRUE(runfiles::IsEngineProgram(engine));
  EXPECT_FALSE(runfiles::IsEngineProgram(other));

  ASSERT_TRUE(platform::SignalPid(engine, SIGTERM));
  int status = 0;
  // The child must be reaped first: until then it remains a zombie that still occupies its PID,
  // and the checks below expect it gone.
  ASSERT_EQ(waitpid(engine, &status, 0), engine);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(platform::ProcessAlive(engine));
  EXPECT_FALSE(runfiles::IsEngineProgram(engine));  // gone: ps fails
  EXPECT_FALSE(platform::SignalPid(engine, SIGTERM));

  ::kill(other, SIGKILL);
  // Reaps the second child so that no zombie outlives the test.
  waitpid(other, &status, 0);
}

// Text that is not a number gives "unknown port", a number out of range "invalid port". "-1"
// passes the digit check after its sign and so counts as the second kind, while "18081 " fails on
// its trailing space.
TEST(ListenAddress, Port) {
  struct tc {
    std::string in;
    int want;  // -1: error
    std::string err;
  };
  for (const tc& c : std::vector<tc>{
           {"18081", 18081, ""},
           {"+80", 80, ""},
           {"0", 0, ""},
           {"65535", 65535, ""},
           {"65536", -1, "address 65536: invalid port"},
           {"-1", -1, "address -1: invalid port"},
           {"99999999999999999999", -1, "address 99999999999999999999: invalid port"},
           {"abc", -1, "lookup tcp/abc: unknown port"},
           {"18081 ", -1, "lookup tcp/18081 : unknown port"},
           {"", -1, "lookup tcp/: unknown port"},
       }) {
    auto r = listenPort(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ListenAddress, HostPrefersIPv4) {
  EXPECT_EQ(preferIPv4({"::1", "127.0.0.1"}), "127.0.0.1");
  EXPECT_EQ(preferIPv4({"fe80::1", "::1"}), "fe80::1");
  EXPECT_EQ(preferIPv4({}), "");
  auto ip = listenIP("localhost");
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(*ip, "127.0.0.1");
  EXPECT_EQ(listenIP("127.0.0.1").value_or(""), "127.0.0.1");
  EXPECT_EQ(listenIP("::1").value_or(""), "::1");
}

}  // namespace
}  // namespace kelvra::server
