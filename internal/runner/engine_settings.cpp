// The engine settings for the machine: estimate, compare with what is free, say why.
#include "internal/runner/engine_settings.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/image/image.h"
#include "internal/platform/files/files.h"
#include "internal/platform/memory/memory.h"

namespace kelvra::runner {

namespace {

// Peak figures of the engine, measured with sd-cli on zero-weight models (README: "Engine
// settings"): the weights are held whole, sampling adds about 1.3 kB per output pixel, an
// untiled decode through SD/SDXL's KL autoencoder about 7.4 kB per pixel, a tiled decode a fixed
// amount for its tiles. Taken from the larger autoencoder, so a model with a tiny one is
// overestimated: the error is on the side of tiling.
constexpr double kSamplingPerPixel = 1300;
constexpr double kUntiledDecodePerPixel = 7400;
constexpr double kTiledDecode = 600e6;
constexpr double kBase = 300e6;  // program, graphs, image buffers

bool has(const std::vector<std::string>& args, std::initializer_list<std::string_view> flags) {
  return std::any_of(args.begin(), args.end(),
                     [&](const std::string& a) { return std::find(flags.begin(), flags.end(), a) != flags.end(); });
}

bool gpuBackend(std::string_view backend) { return backend == "cuda" || backend == "vulkan"; }

// Flash attention in the diffusion model. CPU: measured with bench/engine_settings. Metal,
// CUDA, Vulkan: the engine's ggml implements the fused attention kernel natively for each
// and documents the flag as a memory saving; taken from there, not measured here.
bool flashAttentionGains(std::string_view backend) {
  return backend == "cpu" || backend == "metal" || backend == "cuda" || backend == "vulkan";
}

struct Texts {
  std::string de, en;
};

bool fits(uint64_t need, uint64_t free) { return need + MarginFor(need) <= free; }

// What the choice has come to so far: the arguments and logs, one text per decision, and the
// memory placement the tiling decision settled on.
struct Choice {
  EngineSettings out;
  std::vector<Texts> parts;
  bool offload = false;
  bool vaeOnCPU = false;
};

// Automatic tiling with known figures: tiles only when the untiled decode does not fit; on a
// graphics card, offloading and then the VAE on the CPU are tried first when even tiles do not.
void tilingByMemory(Choice& c, bool gpu, uint64_t weightBytes, const ModelFigures& model,
                    const MachineFigures& machine, int width, int height) {
  // The decode runs in main memory when the VAE is on the CPU, else where the engine computes.
  auto freeFor = [&](bool vaeInRAM) { return vaeInRAM && gpu ? machine.freeRAMBytes : machine.freeBytes; };
  uint64_t free = *freeFor(c.vaeOnCPU);
  // What has to sit in the compute memory at once: all weights, or with offloading only the
  // largest file while it runs.
  auto resident = [&] { return c.offload ? model.largestFileBytes : weightBytes; };
  PeakEstimate est = EstimatePeak(resident(), width, height);
  bool tile = !fits(est.untiled, free);
  if (tile && gpu && !fits(est.tiled, free) && !c.offload) {
    c.offload = true;
    c.out.args.push_back("--offload-to-cpu");
    est = EstimatePeak(resident(), width, height);
    tile = !fits(est.untiled, free);
  }
  if (tile && gpu && !fits(est.tiled, free) && !c.vaeOnCPU && machine.freeRAMBytes) {
    c.vaeOnCPU = true;
    c.out.args.push_back("--vae-on-cpu");
    free = *freeFor(true);
    tile = !fits(est.untiled, free);
  }
  const std::string need = formatGB(est.untiled, true), needEN = formatGB(est.untiled, false);
  const std::string have = formatGB(free, true), haveEN = formatGB(free, false);
  if (tile) {
    c.out.args.push_back("--vae-tiling");
    c.parts.push_back({fmt::format("VAE in Kacheln: ohne bräuchte sie {} GB, frei sind {} GB", need, have),
                       fmt::format("VAE tiled: untiled it would need {} GB, {} GB free", needEN, haveEN)});
  } else {
    c.parts.push_back({fmt::format("VAE ohne Kacheln: {} von {} GB frei", need, have),
                       fmt::format("VAE untiled: {} of {} GB free", needEN, haveEN)});
  }
  if (c.offload) c.parts.push_back({"Gewichte im Arbeitsspeicher", "weights in main memory"});
  if (c.vaeOnCPU) c.parts.push_back({"VAE auf dem Prozessor", "VAE on the CPU"});
}

// Tiling (and, on graphics cards, offloading and the VAE's place): the profile's or the
// arguments' when they set it, else by memory; tiled when a figure is missing.
void chooseTiling(Choice& c, const config::Profile& profile, const ModelFigures& model, const MachineFigures& machine,
                  int width, int height, const std::vector<std::string>& fixedArgs) {
  const bool gpu = gpuBackend(profile.Backend);
  if (profile.Tiling() == config::TilingMode::Always) {
    c.parts.push_back({"VAE in Kacheln: vom Profil verlangt", "VAE tiled: set by the profile"});
  } else if (has(fixedArgs, {"--vae-tiling"})) {
    c.parts.push_back({"VAE in Kacheln: in den Startoptionen gesetzt", "VAE tiled: set in the arguments"});
  } else if (profile.Tiling() == config::TilingMode::Never) {
    c.parts.push_back({"VAE ohne Kacheln: vom Profil verlangt", "VAE untiled: set by the profile"});
  } else if (!model.weightBytes) {
    c.out.logs.push_back("engine settings: the model's files do not tell their size, VAE tiling on");
    c.parts.push_back({"VAE in Kacheln: Modellgröße unbekannt", "VAE tiled: model size unknown"});
    c.out.args.push_back("--vae-tiling");
  } else if (!(c.vaeOnCPU && gpu ? machine.freeRAMBytes : machine.freeBytes)) {
    c.out.logs.push_back("engine settings: free memory could not be read, VAE tiling on");
    c.parts.push_back({"VAE in Kacheln: freier Speicher unbekannt", "VAE tiled: free memory unknown"});
    c.out.args.push_back("--vae-tiling");
  } else {
    tilingByMemory(c, gpu, *model.weightBytes, model, machine, width, height);
  }
}

// Threads: the profile's or the arguments', else (when `choose`) by the idle physical cores.
void chooseThreads(Choice& c, const config::Profile& profile, const MachineFigures& machine, bool choose,
                   const std::vector<std::string>& fixedArgs) {
  if (profile.Threads > 0 || has(fixedArgs, {"--threads", "-t"})) {
    c.parts.push_back({"Threads vom Profil", "threads from the profile"});
  } else if (const int n = ThreadsFor(machine.physicalCores, machine.loadPerCPU); choose && n > 0) {
    c.out.args.push_back("--threads");
    c.out.args.push_back(std::to_string(n));
    if (n == machine.physicalCores) {
      c.parts.push_back({fmt::format("{} Threads (physische Kerne)", n), fmt::format("{} threads (physical cores)", n)});
    } else {
      c.parts.push_back({fmt::format("{} Threads ({} physische Kerne, ausgelastet)", n, machine.physicalCores),
                         fmt::format("{} threads ({} physical cores, busy)", n, machine.physicalCores)});
    }
  } else {
    c.parts.push_back({"Threads: Vorgabe der Engine", "threads: the engine's default"});
  }
}

void chooseAttention(Choice& c, const config::Profile& profile, bool choose, const std::vector<std::string>& fixedArgs) {
  if (has(fixedArgs, {"--diffusion-fa", "--fa"})) {
    c.parts.push_back({"Flash-Attention aus den Startoptionen", "flash attention from the arguments"});
  } else if (choose && flashAttentionGains(profile.Backend)) {
    c.out.args.push_back("--diffusion-fa");
    c.parts.push_back({"Flash-Attention an", "flash attention on"});
  } else {
    c.parts.push_back({"Flash-Attention aus", "flash attention off"});
  }
}

}  // namespace

std::string formatGB(uint64_t bytes, bool german) {
  double gb = static_cast<double>(bytes) / 1e9;
  std::string s = gb < 10 ? fmt::format("{:.1f}", gb) : fmt::format("{:.0f}", gb);
  if (german) std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

PeakEstimate EstimatePeak(uint64_t weightBytes, int width, int height) {
  const double px = static_cast<double>(std::max(width, 1)) * static_cast<double>(std::max(height, 1));
  const double base = static_cast<double>(weightBytes) + kBase;
  const double sampling = kSamplingPerPixel * px;
  return {static_cast<uint64_t>(base + std::max(sampling, kUntiledDecodePerPixel * px)),
          static_cast<uint64_t>(base + std::max(sampling, kTiledDecode))};
}

int ThreadsFor(int physicalCores, double loadPerCPU) {
  if (physicalCores <= 0) return 0;
  const int idle = static_cast<int>(std::lround(physicalCores * (1.0 - std::clamp(loadPerCPU, 0.0, 1.0))));
  // Never below half the cores, nor below two: one thread was measured twice as slow as two on a
  // busy two-core machine.
  return std::clamp(idle, std::max(std::min(physicalCores, 2), physicalCores / 2), physicalCores);
}

uint64_t MarginFor(uint64_t estimate) { return estimate / 10 + 500'000'000; }

EngineSettings ChooseEngineSettings(const config::Profile& profile, const ModelFigures& model,
                                    const MachineFigures& machine, int width, int height,
                                    const std::vector<std::string>& fixedArgs) {
  Choice c;
  c.offload = profile.Memory.OffloadToCPU || has(fixedArgs, {"--offload-to-cpu"});
  c.vaeOnCPU = profile.Memory.VAEOnCPU || has(fixedArgs, {"--vae-on-cpu"});
  chooseTiling(c, profile, model, machine, width, height, fixedArgs);
  // A profile with a fixed tiling keeps exactly the arguments it sets, as before automatic
  // profiles existed; threads and attention are then the profile's or the engine's own.
  const bool choose = profile.Tiling() == config::TilingMode::Auto;
  chooseThreads(c, profile, machine, choose, fixedArgs);
  chooseAttention(c, profile, choose, fixedArgs);
  for (size_t i = 0; i < c.parts.size(); ++i) {
    c.out.lineDE += (i ? "; " : "") + c.parts[i].de;
    c.out.lineEN += (i ? "; " : "") + c.parts[i].en;
  }
  return c.out;
}

ModelFigures ModelFiguresOf(const config::Model& model, const std::string& modelsDir) {
  ModelFigures out;
  uint64_t total = 0;
  for (const std::string* file : {&model.FileName, &model.VAEFile, &model.LLMFile, &model.ClipLFile,
                                  &model.T5XXLFile, &model.LLMVisionFile}) {
    if (file->empty()) continue;
    auto size = platform::FileSize(config::FindModelFile(modelsDir, *file));
    if (!size || *size <= 0) return {};  // missing, or a file that says nothing
    total += static_cast<uint64_t>(*size);
    out.largestFileBytes = std::max(out.largestFileBytes, static_cast<uint64_t>(*size));
  }
  if (total > 0) out.weightBytes = total;
  return out;
}

MachineFigures ReadMachineFigures(std::string_view backend) {
  MachineFigures m;
  auto ram = platform::FreeRAM();
  if (ram) m.freeRAMBytes = ram->freeBytes;
  if (backend == "cpu") {
    m.freeBytes = m.freeRAMBytes;
  } else if (auto vram = platform::FreeVRAM(backend)) {
    m.freeBytes = vram->freeBytes;
  }
  m.physicalCores = platform::PhysicalCores();
  m.loadPerCPU = platform::LoadPerCPU().value_or(0);
  return m;
}

EngineSettings EngineSettingsFor(const config::Profile& profile, const config::Model& model,
                                 const std::string& modelsDir, int width, int height,
                                 const std::vector<std::string>& fixedArgs) {
  return ChooseEngineSettings(profile, ModelFiguresOf(model, modelsDir), ReadMachineFigures(profile.Backend), width,
                              height, fixedArgs);
}

EngineSettings StartEngineSettings(const config::Profile& profile, const config::Model& model,
                                   const std::string& modelsDir, const std::vector<std::string>& extraArgs,
                                   int defaultSide) {
  std::vector<std::string> fixed = profile.BuildArgs();
  if (model.DefaultArgs) fixed.insert(fixed.end(), model.DefaultArgs->begin(), model.DefaultArgs->end());
  fixed.insert(fixed.end(), extraArgs.begin(), extraArgs.end());
  auto [w, h] = image::ResolutionFromArgs(fixed);
  if (w <= 0) w = defaultSide;
  if (h <= 0) h = defaultSide;
  return EngineSettingsFor(profile, model, modelsDir, static_cast<int>(w), static_cast<int>(h), fixed);
}

}  // namespace kelvra::runner
