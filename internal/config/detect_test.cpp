/*
 * Checks which profile is picked from a list for a back end and a memory budget, and how the facts
 * of a machine lead to that back end and budget. The table tests feed hand-made profiles and facts
 * to pickProfile and detectProfileFor, so their results do not depend on the host. The last two
 * tests are built off macOS only and look at the real machine: its /proc/meminfo, its GPU and an
 * engine folder made for the test.
 */
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/platform/files/files.h"
#include "tests/support/testing.h"

namespace kelvra::config {
namespace {

// Memory is given as vram, then ram. The model size limit is the same for each profile, so rows
// differ only in id, back end and memory.
Profile prof(std::string id, std::string backend, double vram, double ram) {
  Profile p;
  p.ID = std::move(id);
  p.Backend = std::move(backend);
  p.Memory.VRAMGB = vram;
  p.Memory.RAMGB = ram;
  p.MaxModelSizeGB = 1;
  return p;
}

MachineFacts facts(bool apple, std::optional<double> gpu, bool vulkan, double ram) {
  MachineFacts f;
  f.apple = apple;
  f.nvidiaGPUGB = gpu;
  f.vulkanEngine = vulkan;
  f.ramGB = ram;
  return f;
}

TEST(PickProfile, Table) {
  const std::vector<Profile> metal = {prof("m16", "metal", 0, 16), prof("m8", "metal", 0, 8),
                                      prof("m32", "metal", 0, 32), prof("c12", "cuda", 12, 0)};
  // With budget 20 both 16 GB profiles fit and the earlier one, "big", is expected; with budget 0
  // the earlier of the two smallest is.
  const std::vector<Profile> ties = {prof("first", "metal", 0, 8), prof("second", "metal", 0, 8),
                                     prof("big", "metal", 0, 16), prof("big2", "metal", 0, 16)};
  // A vram requirement wins over ram; vram 0 falls back to ram.
  const std::vector<Profile> mixed = {prof("v4", "cuda", 4, 64), prof("r12", "cuda", 0, 12),
                                      prof("v24", "cuda", 24, 8)};
  // An empty want means that no profile has exactly this back end. In mixed, budget 13 leaves v4
  // (4) and r12 (12, from ram) as fits, and the larger one wins; budget 5 leaves v4 alone,
  // although its ram says 64.
  struct Case {
    const char* name;
    const std::vector<Profile>* list;
    const char* backend;
    double budget;
    const char* want;
  } cases[] = {
      {"24 GiB takes 16", &metal, "metal", 24, "m16"},
      {"64 GiB takes 32", &metal, "metal", 64, "m32"},
      {"exact fit", &metal, "metal", 32, "m32"},
      {"4 GiB takes the smallest", &metal, "metal", 4, "m8"},
      {"unknown memory takes the smallest", &metal, "metal", 0, "m8"},
      {"negative budget is unknown", &metal, "metal", -3, "m8"},
      {"other back end", &metal, "cuda", 4, "c12"},
      {"no profile of the back end", &metal, "vulkan", 64, ""},
      {"exact back end only", &metal, "Metal", 64, ""},
      {"earliest among equal smallest", &ties, "metal", 0, "first"},
      {"earliest among equal fits", &ties, "metal", 20, "big"},
      {"ram when vram is 0", &mixed, "cuda", 13, "r12"},
      {"vram over ram", &mixed, "cuda", 5, "v4"},
      {"vram 24", &mixed, "cuda", 24, "v24"},
  };
  for (const auto& c : cases) EXPECT_EQ(pickProfile(*c.list, c.backend, c.budget), c.want) << c.name;
}

// The rows set several facts at once to pin their order: the first has a 24 GB GPU and a Vulkan
// build, yet Apple wins and ram 36 selects mac-32. The Vulkan row expects the smallest profile
// despite 64 GB of ram, and vk-16 is listed before vk-8 so that list order cannot give the right
// answer by chance.
TEST(DetectProfile, FollowsTheMachine) {
  const std::vector<Profile> list = {prof("mac-8", "metal", 0, 8),   prof("mac-32", "metal", 0, 32),
                                     prof("cuda-8", "cuda", 8, 0),    prof("cuda-24", "cuda", 24, 0),
                                     prof("vk-16", "vulkan", 16, 0),  prof("vk-8", "vulkan", 8, 0),
                                     prof("cpu-8", "cpu", 0, 8),      prof("cpu-32", "cpu", 0, 32)};
  struct Case {
    const char* name;
    MachineFacts facts;
    const char* want;
  } cases[] = {
      {"mac", facts(true, 24, true, 36), "mac-32"},
      {"mac, memory unknown", facts(true, std::nullopt, false, 0), "mac-8"},
      {"nvidia", facts(false, 24, true, 64), "cuda-24"},
      {"small nvidia", facts(false, 12, false, 64), "cuda-8"},
      {"vulkan build", facts(false, std::nullopt, true, 64), "vk-8"},
      {"cpu", facts(false, std::nullopt, false, 64), "cpu-32"},
      {"cpu, memory unknown", facts(false, std::nullopt, false, 0), "cpu-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectProfileFor(list, c.facts), c.want) << c.name;

  // No profile of the wanted back end: nothing, whatever the memory.
  EXPECT_EQ(detectProfileFor({prof("cpu", "cpu", 0, 8)}, facts(true, std::nullopt, false, 64)), "");
}

#ifndef __APPLE__
// MemTotal is in kB, and 1048576 kB make one GiB: 16303428 kB is about 15.55 and rounds to 16.
TEST(SystemRAMGB, ReadsMemTotalInWholeGiB) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  double kb = 0;
  while (in >> key) {
    if (key == "MemTotal:") {
      in >> kb;
      break;
    }
    // Extraction goes word by word, so the rest of the line is dropped to make the next word a key
    // again.
    in.ignore(1 << 20, '\n');
  }
  ASSERT_GT(kb, 0);
  EXPECT_EQ(systemRAMGB(), std::round(kb / 1048576.0));
}

// The same list and folder are asked twice, and only the added vulkan/sd-server may change the
// answer. The first expectation therefore has to run before that file is written.
TEST(DetectProfile, FindsTheVulkanBuildBesideTheEngine) {
  if (nvidiaGPUGB()) GTEST_SKIP() << "an NVIDIA GPU is visible; detection takes cuda";
  testsupport::TempDir tmp;
  const std::vector<Profile> list = {prof("vk-8", "vulkan", 8, 0), prof("cpu-only", "cpu", 0, 1)};
  std::string engine = kelvra::platform::DirName(tmp.write("engine/sd-cli", ""));
  EXPECT_EQ(DetectProfile(list, engine), "cpu-only");
  tmp.write("engine/vulkan/sd-server", "");
  EXPECT_EQ(DetectProfile(list, engine), "vk-8");
}
#endif

}  // namespace
}  // namespace kelvra::config
