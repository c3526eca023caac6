#include "internal/config/runfiles.h"

#include <csignal>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"

#include "internal/platform/process/child.h"
#include "internal/platform/files/files.h"
#include "internal/platform/process/pidfile.h"
#include "tests/support/testing.h"

namespace kelvra::runfiles {
namespace {

namespace fs = std::filesystem;
namespace pf = kelvra::platform;
using testsupport::EnvGuard;
using testsupport::TempDir;

TEST(RunFiles, PathsAndTheRecordsThereAre) {
  TempDir tmp;
  EnvGuard env({{"XDG_CACHE_HOME", tmp / "cache"}});
  const std::string dir = tmp / "cache/Kelvra";
  EXPECT_EQ(ServerPIDPath("/inst"), dir + "/.kelvra-server.pid");
  EXPECT_EQ(EnginePIDPath("/inst"), dir + "/.kelvra-engine.pid");
  EXPECT_EQ(EnginePIDPath("/inst", "sd/xl turbo"), dir + "/.kelvra-engine-sd_xl_turbo.pid");
  tmp.write("cache/Kelvra/.kelvra-engine-b.pid", "1");
  tmp.write("cache/Kelvra/.kelvra-engine-a.pid", "2");
  EXPECT_EQ(EngineRecords("/inst"), (std::vector<std::string>{dir + "/.kelvra-engine-a.pid", dir + "/.kelvra-engine-b.pid"}));
  tmp.write("cache/Kelvra/.kelvra-engine.pid", "3");
  EXPECT_EQ(EngineRecords("/inst").front(), dir + "/.kelvra-engine.pid") << "the default model's first";
}

// An engine inherits its record's lock: the record proves it even once this process lets go
// of its own copy, and only then. A record nobody holds names nothing, whatever runs there.
TEST(RunFiles, AnEngineRecordIsProvenByTheLockItsEngineInherits) {
  TempDir tmp;
  EnvGuard env({{"XDG_CACHE_HOME", tmp / "cache"}});
  ASSERT_TRUE(pf::MkdirAll(tmp / "cache/Kelvra", 0755));
  const std::string record = EnginePIDPath("", "m-b");
  const std::string exe = tmp.write("bin/sd-server", *pf::ReadFile("/bin/sleep"), 0755);

  std::unique_ptr<pf::Child> engine;
  {
    // The server's lock, passed on to the engine as it starts.
    auto server = pf::PIDFileLock::Take(record, 0);
    ASSERT_TRUE(server) << server.error().message();
    // Until the engine runs, the record names no process: empty, never "0" (kill(0, ...) would
    // signal the reader's own group).
    EXPECT_EQ(pf::ReadFile(record).value_or("?"), "");
    pf::ChildOptions o;
    o.spawn.argv = {exe, "60"};
    o.spawn.inheritFd = server->Fd();
    auto started = pf::Child::Start(std::move(o));
    ASSERT_TRUE(started) << started.error().message();
    engine = std::move(*started);
    ASSERT_TRUE(server->Rewrite(engine->Pid()));
    EXPECT_EQ(LiveEngine(record), engine->Pid());
    EXPECT_EQ(LiveServer(record), 0) << "no kelvra-server";
  }  // as a killed server leaves it: its lock is gone, the engine's stays
  EXPECT_EQ(LiveEngine(record), engine->Pid());
  ReleaseRecord(record);
  EXPECT_TRUE(fs::exists(record)) << "held by the engine: not removed";

  (void)engine->Stop(std::chrono::seconds(5));
  EXPECT_EQ(LiveEngine(record), 0) << "its lock went with it";
  ASSERT_TRUE(pf::WriteFile(record, std::to_string(::getpid()), 0644));
  EXPECT_EQ(LiveEngine(record), 0);
  ReleaseRecord(record);
  EXPECT_FALSE(fs::exists(record)) << "a stale record goes";
}

// Two servers starting engines at once must not pick the same port: the first claim keeps it
// until released, even though nothing listens on it yet.
TEST(RunFiles, AClaimedEnginePortIsNotHandedOutTwice) {
  TempDir tmp;
  EnvGuard env({{"TMPDIR", tmp.path()}});
  auto free = config::PickEnginePort(0);
  ASSERT_TRUE(free);
  auto first = ClaimEnginePort(*free);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->port, *free);
  EXPECT_TRUE(fs::exists(PortClaimFolder() + fmt::format("/engine-port-{}.lock", *free)));

  auto second = ClaimEnginePort(*free);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->port, first->port) << "a port claimed by another start";

  first->lock.Release();
  EXPECT_FALSE(fs::exists(PortClaimFolder() + fmt::format("/engine-port-{}.lock", *free)));
  auto again = ClaimEnginePort(*free);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, *free) << "free again once released";
}

}  // namespace
}  // namespace kelvra::runfiles
