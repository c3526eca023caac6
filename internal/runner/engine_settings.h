#pragma once
// The engine settings chosen at each engine start for the machine it runs on: VAE tiling, VAE
// on the CPU and weights offloaded to main memory only when the engine's peak memory would not
// fit otherwise; the thread count; flash attention where the back end gains from it.
//
// ChooseEngineSettings is pure (memory figures in, arguments out); EngineSettingsFor gathers
// the figures from the model's files and the machine and calls it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/types.h"

namespace kelvra::runner {

// What the engine will find free when it starts.
struct MachineFigures {
  // The memory the engine computes in: main memory for "cpu", graphics memory for "cuda" and
  // "vulkan", the shared main memory for "metal". nullopt: could not be read.
  std::optional<uint64_t> freeBytes;
  // Main memory, where offloaded weights and a VAE on the CPU go (GPU back ends only).
  std::optional<uint64_t> freeRAMBytes;
  int physicalCores = 0;  // 0: unknown
  double loadPerCPU = 0;  // what other programs keep the CPUs busy with (load average per CPU)
};

// Threads for the engine: the physical cores, fewer when other programs keep them busy (the
// engine's threads wait for each other at every step, so one that shares its core holds all
// of them up), at least half of them and at least two. 0 when the cores are unknown.
int ThreadsFor(int physicalCores, double loadPerCPU);

// The model's files: all components together, and the largest one (the diffusion model, which
// is what has to be in graphics memory at once when the others are offloaded).
struct ModelFigures {
  std::optional<uint64_t> weightBytes;  // nullopt: a file is missing or tells no size
  uint64_t largestFileBytes = 0;
};

// Peak memory of one image, weights included.
struct PeakEstimate {
  uint64_t untiled = 0;
  uint64_t tiled = 0;
};
PeakEstimate EstimatePeak(uint64_t weightBytes, int width, int height);
// The room kept free beside an estimate (its error and what others allocate meanwhile).
uint64_t MarginFor(uint64_t estimate);

struct EngineSettings {
  std::vector<std::string> args;  // added after the profile's own arguments
  std::string lineDE, lineEN;     // what was chosen and why, one line each
  std::vector<std::string> logs;  // why a safe default was taken, when a figure was missing
};

// The choice for a profile, a model and the image size planned for. `fixedArgs` are the
// arguments already set (the profile's and the model's): what they decide is left alone.
EngineSettings ChooseEngineSettings(const config::Profile& profile, const ModelFigures& model,
                                    const MachineFigures& machine, int width, int height,
                                    const std::vector<std::string>& fixedArgs);

// Sizes of the model's files found in modelsDir (its search folders).
ModelFigures ModelFiguresOf(const config::Model& model, const std::string& modelsDir);
// The machine's figures for a back end, read now.
MachineFigures ReadMachineFigures(std::string_view backend);

// The same with the figures read now.
EngineSettings EngineSettingsFor(const config::Profile& profile, const config::Model& model,
                                 const std::string& modelsDir, int width, int height,
                                 const std::vector<std::string>& fixedArgs);

// An engine start planned for the last -W/-H among the profile's, the model's and the extra
// arguments, else defaultSide square (a server, which serves sizes not known yet, plans for
// the image endpoint's default 1024; sd-cli draws 512 without them). Those arguments stay as set.
EngineSettings StartEngineSettings(const config::Profile& profile, const config::Model& model,
                                   const std::string& modelsDir, const std::vector<std::string>& extraArgs,
                                   int defaultSide);

// "2,9" / "22" (German) and "2.9" / "22": one decimal below 10 GB, whole above (1 GB = 10^9 B).
std::string formatGB(uint64_t bytes, bool german);

}  // namespace kelvra::runner
