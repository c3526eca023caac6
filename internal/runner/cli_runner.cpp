#include <algorithm>
#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/image/image.h"
#include "internal/platform/files/files.h"
#include "internal/platform/process/child.h"
#include "internal/platform/process/process.h"
#include "internal/runner/dedupe.h"
#include "internal/runner/runner.h"

namespace kelvra::runner {

namespace {

// Pairs for the model's extra component files, each only when the catalogue names one.
void componentArgs(std::vector<std::string>& args, const GenerateRequest& req) {
  const config::Model& m = req.Model;
  const std::pair<const char*, const std::string*> parts[] = {
      {"--vae", &m.VAEFile},
      {"--llm", &m.LLMFile},
      {"--llm_vision", &m.LLMVisionFile},
      {"--tokenizer", &m.TokenizerFile},
  };
  // The table's order is the order on the command line.
  for (const auto& [flag, file] : parts) {
    if (file->empty()) continue;
    args.emplace_back(flag);
    args.push_back(config::FindModelFile(req.ModelsDir, *file));
  }
}

}  // namespace

std::vector<std::string> buildArgs(const std::string& outputFile, const GenerateRequest& req) {
  const config::Model& m = req.Model;
  std::vector<std::string> args;
  args.emplace_back(m.LLMFile.empty() ? "-m" : "--diffusion-model");
  args.push_back(config::FindModelFile(req.ModelsDir, m.FileName));
  componentArgs(args, req);
  if (!req.InputImage.empty()) {
    const bool img2img = !req.Mask.empty() || req.Strength > 0;
    args.emplace_back(img2img ? "-i" : "-r");
    args.push_back(req.InputImage);
    if (!req.Mask.empty()) args.insert(args.end(), {"--mask", req.Mask});
    if (req.Strength > 0) args.insert(args.end(), {"--strength", fmt::format("{}", req.Strength)});
  }
  if (!m.PhotoMakerFile.empty()) {
    args.emplace_back("--photo-maker");
    args.push_back(config::FindModelFile(req.ModelsDir, m.PhotoMakerFile));
    if (!req.IDImagesDir.empty()) {
      args.emplace_back("--pm-id-images-dir");
      args.push_back(req.IDImagesDir);
    }
  }
  // sd-cli reads its LoRAs from tags in the prompt, resolved in --lora-model-dir.
  std::string prompt = req.Prompt;
  for (const auto& l : req.Loras) prompt += fmt::format(" <lora:{}:{}>", l.Path, l.Multiplier);
  if (!req.Loras.empty()) args.insert(args.end(), {"--lora-model-dir", req.LoraDir});
  args.insert(args.end(), {"-p", prompt, "-o", outputFile});
  args.insert(args.end(), req.ProfileArgs.begin(), req.ProfileArgs.end());
  if (m.DefaultArgs) args.insert(args.end(), m.DefaultArgs->begin(), m.DefaultArgs->end());
  if (req.Seed >= 0) {
    args.emplace_back("-s");
    args.push_back(std::to_string(req.Seed));
  }
  args.insert(args.end(), req.ExtraArgs.begin(), req.ExtraArgs.end());

  args = DedupeBoolFlags(args);
  image::AlignResolutionInArgs(args, m.TileSize());

  if (!m.UpscaleModelFile.empty()) {
    auto [w, h] = image::ResolutionFromArgs(args);
    if (m.UpscaleThresholdPx == 0 || std::max(w, h) >= m.UpscaleThresholdPx) {
      args.emplace_back("--upscale-model");
      args.push_back(config::FindModelFile(req.ModelsDir, m.UpscaleModelFile));
    }
  }
  return args;
}

namespace {

// Runs the engine to its end; a stop request kills it and whatever it started (its process
// group) at once: an image half made is of no use, and there is nothing for it to tidy up.
Result<platform::ExitState> runToEnd(std::stop_token stop, platform::SpawnOptions opts) {
  platform::ChildOptions c;
  c.spawn = std::move(opts);
  auto child = platform::Child::Start(std::move(c));
  if (!child) return Fail(child.error());
  std::stop_callback onStop(stop, [&child] { (void)(*child)->Signal(SIGKILL); });
  return (*child)->Wait();
}

}  // namespace

Result<GenerateResult> CLIRunner::Generate(std::stop_token stop, const GenerateRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  GenerateRequest req = request;
  // The engine runs in another folder: every path handed to it must not depend on ours.
  if (!req.WorkDir.empty()) {
    req.OutputDir = config::AbsPath(req.OutputDir);
    req.ModelsDir = config::AbsPath(req.ModelsDir);
    req.InputImage = config::AbsPath(req.InputImage);
    req.Mask = config::AbsPath(req.Mask);
    req.LoraDir = config::AbsPath(req.LoraDir);
    req.IDImagesDir = config::AbsPath(req.IDImagesDir);
  }
  const std::string outputFile = OutputFilePath(req.OutputDir, req.Model.ID);

  if (!req.DryRun && !req.OutputDir.empty()) {
    if (auto st = platform::MkdirAll(req.OutputDir, 0755); !st) return Fail(Wrap(st.error(), "creating output dir"));
  }

  const std::vector<std::string> args = buildArgs(outputFile, req);

  if (req.DryRun) {
    fmt::print(stdout, "dry-run: {} {}\n", req.SDBinary, shellJoin(args));
    std::fflush(stdout);
    return GenerateResult{outputFile, std::chrono::nanoseconds{0}};
  }

  if (stop.stop_requested()) return Fail(Wrap(Cancelled(), "sd-cli execution failed"));

  platform::SpawnOptions opts;
  opts.argv.reserve(args.size() + 1);
  opts.argv.push_back(req.SDBinary);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = req.WorkDir;
  opts.stdoutMode = platform::OutputMode::Inherit;
  opts.stderrMode = platform::OutputMode::Inherit;
  // Our own buffered lines must come out before the engine's.
  std::fflush(stdout);
  std::fflush(stderr);
  auto state = runToEnd(stop, std::move(opts));
  if (!state) return Fail(Wrap(state.error(), "sd-cli execution failed"));
  if (!state->Success()) return Fail(Errorf("sd-cli execution failed: {}", state->String()));
  // An engine that ends well but leaves no picture must not be reported as a saved image:
  // the panel takes the path from the "image saved:" line.
  if (auto size = platform::FileSize(outputFile); !size || *size <= 0)
    return Fail(Errorf("sd-cli execution failed: no image written to {}", outputFile));

  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  fmt::print(stdout, "\nimage saved: {} ({:.1f}s)\n", outputFile, seconds);
  std::fflush(stdout);
  return GenerateResult{outputFile, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)};
}

}  // namespace kelvra::runner
