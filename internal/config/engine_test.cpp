/*
 * Checks the paths of engine programs, the choice of a free port, the engine URL file and the
 * reading of server addresses. The tables are plain input and output, while the port tests open
 * real sockets on the loopback address. The URL file tests point the cache folder or the working
 * folder into a temporary one; EngineURLPath asks for the cache folder on each call, so the guards
 * must stand before the first use and last to the end of the test.
 */
#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/config/runfiles.h"
#include "tests/support/testing.h"

namespace kelvra::config {
namespace {

using testsupport::ChdirGuard;
using testsupport::EnvGuard;
using testsupport::TempDir;
using runfiles::EngineURLPath;
using runfiles::ReadEngineURL;
using runfiles::RemoveEngineURL;
using runfiles::WriteEngineURL;

TEST(EngineBinary, Table) {
  struct Case {
    const char* path;
    const char* backend;
    const char* name;
    const char* want;
  } cases[] = {
      {"/opt/engine/sd-cli", "cuda", "sd-server", "/opt/engine/sd-server"},
      {"/opt/engine/sd-cli", "vulkan", "sd-server", "/opt/engine/vulkan/sd-server"},
      {"/opt/engine/sd-cli", "vulkan", "sd-cli", "/opt/engine/vulkan/sd-cli"},
      {"/opt/engine/sd-cli", "cpu", "sd-cli", "/opt/engine/sd-cli"},
      {"engine//sd-cli", "metal", "sd-cli", "engine//sd-cli"},  // unchanged
      {"engine/sd-cli", "metal", "sd-server", "engine/sd-server"},
      {"sd-cli", "metal", "sd-server", "sd-server"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EngineBinary(c.path, c.backend, c.name), c.want) << c.path << " " << c.backend << " " << c.name;
}

// A relative path must come out absolute for Vulkan, an absolute one keeps its folder, and other
// back ends get an empty string.
TEST(EngineWorkDir, OnlyForVulkan) {
  TempDir tmp;
  ChdirGuard cd(tmp.path());
  // Read back from the system, not taken from tmp.path(), because the temporary folder may be
  // reached through a symbolic link and the current path is the resolved one.
  std::string wd = std::filesystem::current_path().string();
  EXPECT_EQ(EngineWorkDir("engine/vulkan/sd-server", "metal"), "");
  EXPECT_EQ(EngineWorkDir("engine/vulkan/sd-server", "cuda"), "");
  EXPECT_EQ(EngineWorkDir("engine/vulkan/sd-server", "vulkan"), wd + "/engine/vulkan");
  EXPECT_EQ(EngineWorkDir("/opt/e/vulkan/sd-server", "vulkan"), "/opt/e/vulkan");
}

// Holds a listening socket on 127.0.0.1 for the test's duration.
class Occupied {
 public:
  Occupied() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system assigns a free one and tests running side by side do not
    // collide; getsockname then reads it.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1) != 0)
      throw std::runtime_error("listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Occupied() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The assigned port must be free again afterwards, since PickEnginePort closes its listener before
// returning; that is why asking for the same port next yields it unchanged.
TEST(PickEnginePort, PreferredWhenFreeElseAssigned) {
  auto assigned = PickEnginePort(0);
  ASSERT_TRUE(assigned) << assigned.error().message();
  EXPECT_GT(*assigned, 0);
  EXPECT_TRUE(portFree(*assigned));
  EXPECT_EQ(PickEnginePort(*assigned), *assigned);

  // This socket listens until the test ends, so the port must count as taken although portFree
  // binds with SO_REUSEADDR.
  Occupied busy;
  EXPECT_FALSE(portFree(busy.port()));
  auto other = PickEnginePort(busy.port());
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE(*other, busy.port());
  EXPECT_GT(*other, 0);
}

// When no listener can be opened the cause is wrapped. A child process without free file
// descriptors makes socket() fail.
TEST(PickEnginePort, NoListenerIsAnError) {
  // Opened before the limit is lowered: descriptors that are already open keep working, so the
  // child can still report through the pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Limits belong to a process, so lowering this one in the child leaves the test program itself
    // untouched.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_NOFILE, &none);
    auto r = PickEnginePort(0);
    // An unexpected success is sent as "port N", which fails the comparison in the parent. The
    // child then leaves by _exit, so it does not run the exit handlers or flush the buffers it
    // copied from the test program.
    std::string msg = r ? "port " + std::to_string(*r) : r.error().message();
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // Reading ends only when no write end is open any more, hence the parent closed its own copy
  // first; otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The text shows each layer: the coded message, the address with port 0 as asked for, the
  // failing step and the system's reason.
  EXPECT_EQ(got, "keinen freien Port gefunden: listen tcp 127.0.0.1:0: socket: too many open files");
}

TEST(EngineURLFile, WriteReadRemove) {
  TempDir tmp;
  EnvGuard env({{"XDG_CACHE_HOME", tmp / "cache"}});
  const std::string path = tmp / "cache/Kelvra/engine.url";
  EXPECT_EQ(EngineURLPath(), path);

  EXPECT_EQ(ReadEngineURL(), "");
  ASSERT_TRUE(WriteEngineURL("http://localhost:40123"));
  EXPECT_EQ(testsupport::readFile(path), "http://localhost:40123\n");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadEngineURL(), "http://localhost:40123");

  // Shorter than the address before it, so a leftover of the old content would show.
  ASSERT_TRUE(WriteEngineURL("http://localhost:9"));
  EXPECT_EQ(testsupport::readFile(path), "http://localhost:9\n");

  // Surrounding blanks and extra line feeds, as from an edit by hand, must not reach the caller.
  tmp.write("cache/Kelvra/engine.url", "  http://localhost:7 \n\n");
  EXPECT_EQ(ReadEngineURL(), "http://localhost:7");

  RemoveEngineURL();
  EXPECT_FALSE(std::filesystem::exists(path));
  RemoveEngineURL();  // absence is ignored
  EXPECT_EQ(ReadEngineURL(), "");
}

// Without a cache folder the path is a bare file name that lands in the working folder, so the
// test moves into a temporary one first.
TEST(EngineURLFile, FallsBackToTheWorkingFolder) {
  TempDir tmp;
  ChdirGuard cd(tmp.path());
  EnvGuard env({{"XDG_CACHE_HOME", std::nullopt}, {"HOME", ""}});
  EXPECT_EQ(EngineURLPath(), ".kelvra-engine.url");
  ASSERT_TRUE(WriteEngineURL("http://localhost:1"));
  EXPECT_EQ(testsupport::readFile(tmp / ".kelvra-engine.url"), "http://localhost:1\n");
}

// A regular file blocks the creation of cache/Kelvra, and the error of that first step has to come
// back.
TEST(EngineURLFile, WriteFailureIsReturned) {
  TempDir tmp;
  tmp.write("cache", "a file where the folder should be");
  EnvGuard env({{"XDG_CACHE_HOME", tmp / "cache"}});
  EXPECT_FALSE(WriteEngineURL("http://localhost:1"));
}

TEST(NormalizeServerURL, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" 18080 ", "http://localhost:18080"},
      {"studio.local:8080", "http://studio.local:8080"},
      {"http://a:1/", "http://a:1/"},
      {"https://a", "https://a"},
      {"HTTP://a:1", "http://HTTP://a:1"},
      {"\thttp://x:2\n", "http://x:2"},
      {"-1", "http://-1"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeServerURL(c.in), c.want) << c.in;
}

// The zero rows cover a missing, empty, signed or too large port and one followed by a path; the
// 20-digit row would overflow an int without the cap in ServerPortOf.
TEST(ServerPortOf, Table) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {
      {"http://localhost:8080/", 8080},
      {"http://localhost:8080//", 8080},
      {"9000", 9000},
      {"host:65535", 65535},
      {"http://localhost", 0},
      {"http://localhost:8080/v1", 0},
      {"http://localhost:", 0},
      {"http://localhost:0", 0},
      {"http://localhost:70000", 0},
      {"http://localhost:99999999999999999999", 0},
      {"http://localhost:-80", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerPortOf(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelvra::config
