/*
 * Checks how engine settings are chosen from invented memory, core and load figures, so results do
 * not depend on the machine running the tests. Memory thresholds come from EstimatePeak and
 * MarginFor, the functions the chooser itself uses, so a case can sit exactly on a limit or one
 * byte under it and moves along when the constants change. The outcome is read from the argument
 * list, the explanatory lines and the logs. Only the last test touches the disk, writing tiny
 * files whose sizes are read back.
 */
#include "internal/runner/engine_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace kelvra::runner {
namespace {

// Decimal, like formatGB, so 22 * GB prints as "22".
constexpr uint64_t GB = 1'000'000'000;

// Automatic tiling also opens the choice of threads and flash attention; with a fixed tiling mode
// the chooser adds neither.
config::Profile autoProfile(const std::string& backend) {
  config::Profile p;
  p.ID = backend + "-auto";
  p.Backend = backend;
  p.VAETilingAuto = true;
  return p;
}

bool has(const std::vector<std::string>& args, const std::string& flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

// The room a peak needs with its margin: exactly enough fits, one byte less does not.
uint64_t room(uint64_t peak) { return peak + MarginFor(peak); }

TEST(EngineSettings, EstimateGrowsWithPixelsAndTilingCapsTheDecode) {
  auto small = EstimatePeak(2 * GB, 512, 512);
  auto big = EstimatePeak(2 * GB, 1024, 1024);
  EXPECT_GT(small.untiled, small.tiled);
  // The pixels quadruple but the fixed 0.3 GB base does not: without weights the peaks are about
  // 8.06 and 2.24 GB, a factor of 3.6, hence the bound of 3.
  EXPECT_GT(big.untiled - 2 * GB, 3 * (small.untiled - 2 * GB));  // about four times the pixels
  // At this size sampling (about 1.36 GB) outweighs the fixed tile amount of 0.6 GB, so the tiled
  // peak is about 3.66 GB against 10.06 GB untiled.
  EXPECT_LT(big.tiled, big.untiled / 2);
  EXPECT_EQ(EstimatePeak(7 * GB, 512, 512).untiled - small.untiled, 5 * GB);  // weights add as they are
}

// CPU: the decode fits or not into free main memory; unknown figures take the tiled side.
TEST(EngineSettings, CPUTilesOnlyWhenTheUntiledPeakDoesNotFit) {
  const ModelFigures model{6 * GB, 6 * GB};
  const auto peak = EstimatePeak(6 * GB, 1024, 1024);
  struct Case {
    const char* name;
    ModelFigures model;
    std::optional<uint64_t> free;
    bool tiled;
    const char* lineDE;
    bool logged;
  } cases[] = {
      {"fits", model, room(peak.untiled), false, "VAE ohne Kacheln: ", false},
      {"barely does not fit", model, room(peak.untiled) - 1, true, "VAE in Kacheln: ohne bräuchte sie ", false},
      {"free memory unknown", model, std::nullopt, true, "VAE in Kacheln: freier Speicher unbekannt", true},
      {"model size unknown", ModelFigures{}, 100 * GB, true, "VAE in Kacheln: Modellgröße unbekannt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both memory figures are the same here because on "cpu" the engine computes in main memory;
    // ReadMachineFigures fills them alike.
    auto s = ChooseEngineSettings(autoProfile("cpu"), c.model, {c.free, c.free, 8}, 1024, 1024, {});
    EXPECT_EQ(has(s.args, "--vae-tiling"), c.tiled);
    EXPECT_FALSE(has(s.args, "--offload-to-cpu"));  // nothing to offload to on a CPU
    EXPECT_FALSE(has(s.args, "--vae-on-cpu"));
    EXPECT_EQ(s.lineDE.rfind(c.lineDE, 0), 0u) << s.lineDE;
    // A log line is due only when a figure was missing; tiling because of a known shortage is
    // explained in the line alone.
    EXPECT_EQ(s.logs.size(), c.logged ? 1u : 0u);
  }
}

TEST(EngineSettings, TheLineNamesTheFiguresInBothLanguages) {
  // 2.9 GB needed of 22 GB free, as the start and the server view show it.
  const uint64_t weights = 2 * GB;
  const auto peak = EstimatePeak(weights, 512, 512);
  auto s = ChooseEngineSettings(autoProfile("cpu"), {weights, weights}, {22 * GB, 22 * GB, 15}, 512, 512, {});
  EXPECT_EQ(s.lineDE, "VAE ohne Kacheln: " + formatGB(peak.untiled, true) +
                          " von 22 GB frei; 15 Threads (physische Kerne); Flash-Attention an");
  EXPECT_EQ(s.lineEN, "VAE untiled: " + formatGB(peak.untiled, false) +
                          " of 22 GB free; 15 threads (physical cores); flash attention on");
  EXPECT_EQ(formatGB(2'940'000'000, true), "2,9");
  EXPECT_EQ(formatGB(2'940'000'000, false), "2.9");
  EXPECT_EQ(formatGB(21'600'000'000, true), "22");
}

// Graphics cards: tiling first, then the weights into main memory, then the VAE onto the CPU.
TEST(EngineSettings, GPUStepsDownUntilItFits) {
  // With these sizes the room needed falls at each step: about 20.4 GB whole and untiled, 13.3
  // whole and tiled, 11.6 offloaded and untiled, 4.5 offloaded and tiled. That order is why 13.3
  // GB less one byte leads to offloading without tiles: the smaller resident weights let the
  // untiled decode fit again.
  const uint64_t all = 10 * GB, largest = 2 * GB;  // the diffusion model alone runs untiled offloaded
  const ModelFigures model{all, largest};
  const auto whole = EstimatePeak(all, 1024, 1024);
  const auto offloaded = EstimatePeak(largest, 1024, 1024);
  struct Case {
    const char* name;
    std::optional<uint64_t> vram;
    bool tiled, offload, vaeOnCPU;
  } cases[] = {
      {"fits", room(whole.untiled), false, false, false},
      {"untiled barely does not fit", room(whole.untiled) - 1, true, false, false},
      {"tiled barely does not fit", room(whole.tiled) - 1, false, true, false},
      {"offloaded untiled barely does not fit", room(offloaded.untiled) - 1, true, true, false},
      {"offloaded tiled barely does not fit", room(offloaded.tiled) - 1, false, true, true},
      {"graphics memory unknown", std::nullopt, true, false, false},
  };
  for (const std::string backend : {"cuda", "vulkan"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(backend + ": " + c.name);
      // The 64 GB of main memory matter in the last step: once the VAE is on the CPU, the untiled
      // decode is compared with them instead of graphics memory, so tiling is dropped. With
      // graphics memory unknown nothing is compared, and tiling is the only step taken.
      auto s = ChooseEngineSettings(autoProfile(backend), model, {c.vram, 64 * GB, 8}, 1024, 1024, {});
      EXPECT_EQ(has(s.args, "--vae-tiling"), c.tiled) << s.lineEN;
      EXPECT_EQ(has(s.args, "--offload-to-cpu"), c.offload) << s.lineEN;
      EXPECT_EQ(has(s.args, "--vae-on-cpu"), c.vaeOnCPU) << s.lineEN;
    }
  }
}

// Metal shares main memory with the GPU: tiling only, never offloading.
TEST(EngineSettings, MetalTilesButNeverOffloads) {
  const auto peak = EstimatePeak(6 * GB, 1024, 1024);
  // One byte too little even for the tiled peak, the point where "cuda" or "vulkan" would start
  // offloading.
  auto s = ChooseEngineSettings(autoProfile("metal"), {6 * GB, 6 * GB}, {room(peak.tiled) - 1, 0, 8}, 1024, 1024, {});
  EXPECT_TRUE(has(s.args, "--vae-tiling"));
  EXPECT_FALSE(has(s.args, "--offload-to-cpu"));
  EXPECT_FALSE(has(s.args, "--vae-on-cpu"));
}

// What the profile or the arguments decide is left as it is; the rest is still chosen.
TEST(EngineSettings, ExplicitSettingsWin) {
  const ModelFigures model{2 * GB, 2 * GB};
  const MachineFigures plenty{100 * GB, 100 * GB, 6};
  auto always = autoProfile("cpu");
  always.VAETilingAuto = false;
  always.VAETiling.On = true;
  auto s = ChooseEngineSettings(always, model, plenty, 512, 512, always.BuildArgs());
  // An empty list also shows that --vae-tiling is not added a second time.
  EXPECT_EQ(s.args, std::vector<std::string>{});  // BuildArgs adds the tiling; nothing else is chosen
  EXPECT_EQ(s.lineEN, "VAE tiled: set by the profile; threads: the engine's default; flash attention off");

  auto never = always;
  never.VAETiling.On = false;
  // One free byte would force tiling if memory were consulted, so an untiled result proves that
  // the profile decided.
  s = ChooseEngineSettings(never, model, {1, 1, 6}, 512, 512, {});
  EXPECT_FALSE(has(s.args, "--vae-tiling"));
  EXPECT_EQ(s.lineEN.rfind("VAE untiled: set by the profile", 0), 0u) << s.lineEN;

  // The profile is automatic here, so it is the arguments alone that stop each of the three
  // choices.
  s = ChooseEngineSettings(autoProfile("cpu"), model, {1, 1, 6}, 512, 512,
                           {"--vae-tiling", "--threads", "3", "--diffusion-fa"});
  EXPECT_EQ(s.args, std::vector<std::string>{});
  EXPECT_EQ(s.lineEN,
            "VAE tiled: set in the arguments; threads from the profile; flash attention from the arguments");

  auto threads = autoProfile("cpu");
  threads.Threads = 4;
  s = ChooseEngineSettings(threads, model, plenty, 512, 512, {});
  EXPECT_FALSE(has(s.args, "--threads"));

  s = ChooseEngineSettings(autoProfile("cpu"), model, {100 * GB, 100 * GB, 0}, 512, 512, {});
  EXPECT_FALSE(has(s.args, "--threads"));  // cores unknown: the engine's own default
  s = ChooseEngineSettings(autoProfile("cpu"), model, plenty, 512, 512, {});
  auto t = std::find(s.args.begin(), s.args.end(), "--threads");
  // Must abort the test rather than just record a failure, since the next line reads the element
  // after the flag.
  ASSERT_NE(t, s.args.end());
  EXPECT_EQ(*(t + 1), "6");
}

TEST(EngineSettings, ThreadsGiveWayToABusyMachine) {
  struct Case {
    int cores;
    double load;
    // The load is clamped to 0..1 and the idle cores rounded: 15 cores at 0.2 leave 12. At 1.1
    // none are idle, so the lower limit of half the cores applies, 15 / 2 = 7. Two cores at 0.9
    // round to 0 and are raised to 2, while a single core stays at 1 because the limit never
    // exceeds the cores present.
    int want;
  } cases[] = {{15, 0, 15}, {15, 0.2, 12}, {15, 1.1, 7}, {4, 1, 2}, {2, 0.9, 2}, {1, 1, 1}, {0, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(ThreadsFor(c.cores, c.load), c.want) << c.cores << " cores, load " << c.load;
  auto s = ChooseEngineSettings(autoProfile("cpu"), {GB, GB}, {100 * GB, 100 * GB, 15, 1.1}, 512, 512, {});
  EXPECT_NE(s.lineEN.find("; 7 threads (15 physical cores, busy);"), std::string::npos) << s.lineEN;
}

TEST(EngineSettings, ModelFiguresFromTheFiles) {
  const std::string dir = ::testing::TempDir() + "engine-settings-models";
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, size_t n) {
    // The temporary stream closes at the end of this statement, so the full size is on disk before
    // ModelFiguresOf asks for it.
    std::ofstream(dir + "/" + name, std::ios::binary) << std::string(n, '\0');
  };
  write("unet.gguf", 3000);
  write("vae.safetensors", 1000);
  write("empty.gguf", 0);
  config::Model m;
  m.FileName = "unet.gguf";
  m.VAEFile = "vae.safetensors";
  auto f = ModelFiguresOf(m, dir);
  EXPECT_EQ(f.weightBytes, 4000u);
  EXPECT_EQ(f.largestFileBytes, 3000u);
  // One unusable file voids the whole sum: a partial total would understate the peak, whereas no
  // total makes the chooser tile.
  m.LLMFile = "missing.gguf";
  EXPECT_FALSE(ModelFiguresOf(m, dir).weightBytes);
  m.LLMFile = "empty.gguf";
  EXPECT_FALSE(ModelFiguresOf(m, dir).weightBytes);
}

}  // namespace
}  // namespace kelvra::runner
