// kelvra-generate: one image for one catalogue model, by running sd-cli once or by posting to
// a running sd-server. Started from the installation directory that holds config/.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/generator/from_image.h"
#include "internal/imagemeta/catalogue.h"
#include "internal/config/config.h"
#include "internal/config/runfiles.h"
#include "internal/image/codec.h"
#include "internal/lora/lora.h"
#include "internal/modelmanager/modelmanager.h"
#include "internal/platform/files.h"
#include "internal/platform/flags.h"
#include "internal/platform/log.h"
#include "internal/platform/process.h"
#include "internal/platform/text.h"
#include "internal/progress/progress.h"
#include "internal/runner/engine_settings.h"
#include "internal/runner/runner.h"
#include "internal/runner/upscale.h"
#include "internal/version/version.h"

namespace {

using namespace kelvra;
using platform::Fatalf;

// Unicode white space as strings.Fields sees it, beyond ASCII.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes one UTF-8 sequence at s[i]; sets len. Invalid bytes come back as U+FFFD of length 1.
char32_t decodeRune(const std::string& s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  int n = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || i + static_cast<size_t>(n) > s.size()) return 0xFFFD;
  char32_t r = c & (0xFF >> (n + 1));
  for (int k = 1; k < n; ++k) {
    const unsigned char cc = b(i + static_cast<size_t>(k));
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    r = (r << 6) | (cc & 0x3F);
  }
  if ((n == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)))
    return 0xFFFD;
  len = static_cast<size_t>(n);
  return r;
}

// Splits at runs of white space. No quoting: a value with blanks cannot be passed.
std::vector<std::string> fields(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  bool in = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const char32_t r = decodeRune(s, i, len);
    if (isSpaceRune(r)) {
      if (in) out.push_back(std::move(cur));
      cur.clear();
      in = false;
    } else {
      cur.append(s, i, len);
      in = true;
    }
    i += len;
  }
  if (in) out.push_back(std::move(cur));
  return out;
}

// -p wins over -pf; a prompt file's content is trimmed; only a dry run may go without.
kelvra::Result<std::string> resolvePrompt(const std::string& prompt, const std::string& promptFile, bool dryRun) {
  if (!prompt.empty()) return prompt;
  if (!promptFile.empty()) {
    auto data = platform::ReadFile(promptFile);
    if (!data) return kelvra::Fail(kelvra::Wrap(data.error(), "reading prompt file"));
    return platform::TrimSpace(*data);
  }
  if (dryRun) return std::string();
  return kelvra::Fail(kelvra::Error("prompt required: use -p or -pf"));
}

kelvra::Result<std::unique_ptr<runner::Runner>> newRunner(const std::string& mode, const config::Settings& settings) {
  if (mode == "cli") return std::unique_ptr<runner::Runner>(std::make_unique<runner::CLIRunner>());
  if (mode == "server") {
    // The running server's engine first, then the configured address, then the default.
    std::string base = runfiles::ReadEngineURL();
    if (base.empty()) base = settings.ServerURL;
    if (base.empty()) base = "http://localhost:18080";
    return std::unique_ptr<runner::Runner>(runner::NewServerRunner(base));
  }
  return kelvra::Fail(kelvra::Errorf("unknown mode {} \u2014 use cli or server", platform::Quote(mode)));
}

// A picture file the engine can read: PNG, JPEG or WebP, at most 50 MB and 4096 px a side.
kelvra::Result<image::Picture> readPictureFile(const std::string& path, const char* what) {
  auto bytes = platform::ReadFile(path);
  if (!bytes) return kelvra::Fail(kelvra::Wrap(bytes.error(), "reading {}", what));
  if (bytes->size() > (50u << 20)) return kelvra::Fail(kelvra::Errorf("{} {} is larger than 50 MB", what, path));
  auto pic = image::Decode(*bytes, 4096);
  if (!pic) return kelvra::Fail(kelvra::Wrap(pic.error(), "{} {} is not a usable PNG, JPEG or WebP picture", what, path));
  return pic;
}

// The image-to-image options: a mask of the input's size, a strength in range, both only
// with an input image.
kelvra::Status checkImageToImage(const std::string& input, const std::string& mask, bool strengthSet, double strength) {
  if (strengthSet && !(strength >= 0.05 && strength <= 1.0))
    return kelvra::Fail(kelvra::Errorf("-strength {} must lie between 0.05 and 1.0", strength));
  if (mask.empty() && !strengthSet) return {};
  if (input.empty()) return kelvra::Fail(kelvra::Error("-mask and -strength need an input image (-r)"));
  auto pic = readPictureFile(input, "input image");
  if (!pic) return kelvra::Fail(pic.error());
  if (mask.empty()) return {};
  auto m = readPictureFile(mask, "mask");
  if (!m) return kelvra::Fail(m.error());
  if (m->width != pic->width || m->height != pic->height)
    return kelvra::Fail(kelvra::Errorf("mask is {}x{}, the input image {}x{}: they must be the same size", m->width,
                                       m->height, pic->width, pic->height));
  return {};
}

// The -lora values as the engine applies them, checked against the LoRA folder and the model.
// The prompt's own <lora:name:weight> tags count as -lora values and leave the prompt: sd-cli
// would otherwise take them as they stand, paths outside the LoRA folder too.
kelvra::Result<std::vector<runner::LoraUse>> resolveLoras(const std::vector<std::string>& specs, std::string& prompt,
                                                          const std::string& dir, const config::Model& model,
                                                          const std::vector<config::Model>& catalogue) {
  std::vector<lora::Wanted> wanted;
  auto tagged = lora::TakeTags(prompt);
  if (!tagged) return kelvra::Fail(kelvra::Error("prompt: " + tagged.error().Message));
  for (const auto& spec : specs) {
    auto w = lora::ParseSpec(spec);
    if (!w) return kelvra::Fail(kelvra::Error("-lora: " + w.error().Message));
    wanted.push_back(std::move(*w));
  }
  for (auto& w : tagged->Loras) wanted.push_back(std::move(w));
  std::vector<runner::LoraUse> out;
  if (wanted.empty()) return out;
  prompt = tagged->Prompt;
  auto applied = lora::Resolve(wanted, dir, model, catalogue);
  if (!applied) return kelvra::Fail(kelvra::Error("-lora: " + applied.error().Message));
  for (const auto& a : *applied) out.push_back({a.Path, a.Multiplier});
  return out;
}

// The model's upscaler for -upscale; an error when it has none.
kelvra::Result<std::string> upscalerFor(const config::Model& model, const std::string& modelsDir, bool dryRun) {
  if (model.UpscaleModelFile.empty())
    return kelvra::Fail(kelvra::Errorf("-upscale: model {} has no upscaler (upscale_model_file)", platform::Quote(model.ID)));
  std::string path = config::AbsPath(config::FindModelFile(modelsDir, model.UpscaleModelFile));
  if (!dryRun && !platform::IsRegularFile(path))
    return kelvra::Fail(kelvra::Errorf("-upscale: upscaler {} is missing", path));
  return path;
}

// The saved image enlarged scale times, written beside it as <name>_x<scale>.png.
kelvra::Result<std::string> upscaleSaved(std::stop_token stop, const std::string& saved, const std::string& sdCli,
                                         const std::string& upscaler, int scale) {
  auto pic = readPictureFile(saved, "generated image");
  if (!pic) return kelvra::Fail(pic.error());
  if (pic->width * scale > runner::maxUpscaledSide || pic->height * scale > runner::maxUpscaledSide)
    return kelvra::Fail(kelvra::Errorf("-upscale {}: {}x{} would exceed {} px a side", scale, pic->width, pic->height,
                                       runner::maxUpscaledSide));
  auto big = runner::Upscale(stop, config::AbsPath(sdCli), upscaler, *pic, scale);
  if (!big) return kelvra::Fail(big.error());
  auto png = image::EncodePNG(*big);
  if (!png) return kelvra::Fail(png.error());
  std::string out = saved;
  if (platform::HasSuffix(out, ".png")) out.resize(out.size() - 4);
  out += fmt::format("_x{}.png", scale);
  if (auto st = platform::WriteFileAtomic(out, *png, 0644); !st) return kelvra::Fail(st.error());
  return out;
}

int64_t randomSeed() {
  std::random_device rd;
  std::mt19937_64 gen((static_cast<uint64_t>(rd()) << 32) ^ rd());
  return std::uniform_int_distribution<int64_t>(0, 2147483647)(gen);
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM end the engine run before the program goes, so no sd-cli is left behind.
  platform::SignalWaiter signals;
  std::stop_source cancel;
  // Held by the main flow for the whole engine run. The signal task waits for it after the stop
  // request, so the engine is killed (or never started) before the program dies; bounded in
  // case the run does not react.
  std::timed_mutex running;
  std::jthread signalTask([&](std::stop_token st) {
    const int sig = signals.Wait(st);
    if (sig == 0) return;
    cancel.request_stop();  // kills a running engine, aborts a running request
    if (running.try_lock_for(std::chrono::seconds(10))) running.unlock();
    platform::DieBySignal(sig);
  });

  platform::FlagSet fs(argc > 0 ? argv[0] : "kelvra-generate");
  std::string* modelID = fs.String("m", "", "Model ID \u2014 must be enabled in config/models.json (required)");
  std::string* prompt = fs.String("p", "", "Image generation prompt");
  std::string* promptFile = fs.String("pf", "", "Path to a text file containing the prompt");
  std::string* profileID = fs.String("profile", "", "Hardware profile ID (overrides settings.json)");
  std::string* inputImage = fs.String("r", "", "Path to input image for edit-mode models (optional)");
  std::string* idImagesDir = fs.String("id", "", "Directory of reference face images for PhotoMaker (optional)");
  std::string* maskImage = fs.String("mask", "", "Mask for -r, its size: white is the area that changes (inpainting)");
  double* strength = fs.Float64("strength", 0, "How much of the -r image changes, 0.05 to 1.0 (default: the engine's)");
  std::vector<std::string>* loraSpecs =
      fs.Strings("lora", "LoRA of the LoRA folder as `name:weight` (weight -2.0 to 2.0; repeatable, at most 5)");
  int* upscale = fs.Int("upscale", 0, "Upscale the image 2 or 4 times with the model's upscaler (optional)");
  int64_t* seed = fs.Int64("seed", -1, "RNG seed for reproducibility (-1 = random)");
  std::string* mode = fs.String("mode", "", "Runner mode: cli (default) or server");
  bool* dryRun = fs.Bool("dry-run", false, "Print the assembled command/request without executing it");
  std::string* extraArgs = fs.String("args", "", "Extra sd arguments, space-separated (e.g. '--steps 20')");
  std::string* outputDir = fs.String("output-dir", "", "Override output directory (default: settings.json output_dir)");
  std::string* modelsDir = fs.String("models-dir", "", "Override models directory (default: settings.json models_dir)");
  bool* showVersion = fs.Bool("version", false, "Print the version and exit");
  std::string* fromImage =
      fs.String("from", "", "Take the settings of an image (PNG, JPEG, WebP); flags given beside it win");

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  fs.ParseOrExit(args);

  if (*showVersion) {
    fmt::print("kelvra-generate v{}\n", version::Version);
    return 0;
  }
  // The image's settings fill what the flags leave open.
  std::optional<imagemeta::Settings> from;
  if (!fromImage->empty()) {
    auto s = generator::settingsFromImage(*fromImage);
    if (!s) Fatalf("from: {}", s.error().message());
    from = std::move(*s);
  }
  if (modelID->empty() && !from) {
    std::fputs(fs.UsageText().c_str(), stderr);
    return 1;
  }

  const std::string givenPrompt =
      prompt->empty() && promptFile->empty() && from ? generator::promptWithLoras(*from) : *prompt;
  auto promptText = resolvePrompt(givenPrompt, *promptFile, *dryRun);
  if (!promptText) Fatalf("{}", promptText.error().message());

  if (auto st = config::LoadDotEnv(".env"); !st) Fatalf("loading .env: {}", st.error().message());

  auto mgr = modelmanager::Manager::New("config/models.json", "config/settings.json", "config/profiles.json");
  if (!mgr) Fatalf("config: {}", mgr.error().message());
  modelmanager::Manager& manager = *mgr;
  manager.SetReporter(progress::ForOutput(stderr));

  if (!profileID->empty()) {
    if (auto st = manager.SetProfile(*profileID); !st) Fatalf("profile: {}", st.error().message());
  }
  if (!modelsDir->empty()) manager.settings().ModelsDir = *modelsDir;
  if (modelID->empty()) {
    *modelID = imagemeta::CatalogueModel(manager.cfg().Models, from->Model);
    if (modelID->empty()) Fatalf("from: model {} of the image not in config -- use -m", platform::Quote(from->Model));
  }

  auto model = manager.Find(*modelID);
  if (!model) Fatalf("{}", model.error().message());
  if (auto st = checkImageToImage(*inputImage, *maskImage, fs.IsSet("strength"), *strength); !st)
    Fatalf("{}", st.error().message());
  if (fs.IsSet("upscale") && *upscale != 2 && *upscale != 4) Fatalf("-upscale {} must be 2 or 4", *upscale);
  std::vector<config::Model> loraEntries;
  for (const auto& m : manager.cfg().Models)
    if (m.IsLora()) loraEntries.push_back(m);
  auto loras = resolveLoras(*loraSpecs, *promptText, config::LoraDir(manager.settings()), *model, loraEntries);
  if (!loras) Fatalf("{}", loras.error().message());

  if (!*dryRun) {
    if (auto st = manager.Download(*modelID); !st) Fatalf("download: {}", st.error().message());
  }

  const config::Settings& settings = manager.settings();
  std::string modeName = *mode;
  if (modeName.empty()) modeName = settings.DefaultMode;
  if (modeName.empty()) modeName = "cli";
  auto run = newRunner(modeName, settings);
  if (!run) Fatalf("runner: {}", run.error().message());
  std::unique_ptr<runner::Runner> r = std::move(*run);

  std::vector<std::string> extra = from ? generator::engineArgsOf(*from) : std::vector<std::string>{};
  for (std::string& a : fields(*extraArgs)) extra.push_back(std::move(a));

  int64_t seedValue = *seed;
  if (from && !fs.IsSet("seed") && from->Seed > 0) seedValue = from->Seed;
  if (seedValue < 0) seedValue = randomSeed();
  platform::Logf("seed: {}", seedValue);

  const std::string models = modelsDir->empty() ? settings.ModelsDir : *modelsDir;
  const std::string output = outputDir->empty() ? settings.OutputDir : *outputDir;

  const config::Profile& profile = manager.profile();
  std::string sdBinary = config::EngineBinary(settings.SDBinaryPath, profile.Backend, "sd-cli");
  const std::string workDir = config::EngineWorkDir(sdBinary, profile.Backend);
  if (!workDir.empty()) sdBinary = config::AbsPath(sdBinary);

  // Checked before the engine runs: an image that cannot be upscaled is not made either.
  Result<std::string> upscaler = std::string();
  if (*upscale != 0) upscaler = upscalerFor(*model, models, *dryRun);
  if (!upscaler) Fatalf("{}", upscaler.error().message());

  runner::GenerateRequest req;
  req.Model = *model;
  req.Prompt = *promptText;
  req.InputImage = *inputImage;
  req.Mask = *maskImage;
  req.Strength = *strength;
  req.Loras = std::move(*loras);
  req.LoraDir = config::LoraDir(settings);
  req.IDImagesDir = *idImagesDir;
  req.Seed = seedValue;
  req.DryRun = *dryRun;
  req.OutputDir = output;
  req.ModelsDir = models;
  req.SDBinary = sdBinary;
  req.WorkDir = workDir;
  req.ProfileArgs = profile.BuildArgs();
  if (modeName == "cli") {
    // sd-cli starts afresh for each image: its settings are chosen for this machine now.
    auto chosen = runner::StartEngineSettings(profile, *model, models, extra, 512);
    for (const auto& why : chosen.logs) platform::Logf("{}", why);
    req.ProfileArgs.insert(req.ProfileArgs.end(), chosen.args.begin(), chosen.args.end());
  }
  req.ExtraArgs = std::move(extra);

  auto result = [&] {
    std::lock_guard lock(running);
    return r->Generate(cancel.get_token(), req);
  }();
  if (!result && cancel.stop_requested()) {
    // Ended by SIGINT/SIGTERM: the signal task is about to end the program by that signal.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (!result) Fatalf("generation: {}", result.error().message());
  if (!*dryRun) {
    // The image carries what made it; an image it cannot be written into stays as it is.
    generator::Run made{*modelID, profile.ID, req.Prompt, req.InputImage, seedValue, req.ProfileArgs, 0};
    if (req.Model.DefaultArgs) made.Args.insert(made.Args.end(), req.Model.DefaultArgs->begin(), req.Model.DefaultArgs->end());
    made.Args.insert(made.Args.end(), req.ExtraArgs.begin(), req.ExtraArgs.end());
    made.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(result->Duration).count();
    if (auto st = generator::embedInto(result->OutputPath, generator::settingsOfRun(made)); !st) {
      platform::Logf("image settings not written: {}", st.error().message());
    }
  }
  if (*upscale != 0 && !*dryRun) {
    const std::string sdCli = config::EngineBinary(settings.SDBinaryPath, profile.Backend, "sd-cli");
    auto big = upscaleSaved(cancel.get_token(), result->OutputPath, sdCli, *upscaler, *upscale);
    if (!big) Fatalf("upscale: {}", big.error().message());
    fmt::print(stdout, "\nimage upscaled {}x: {}\n", *upscale, *big);
  }

  std::fputs("\n", stdout);
  std::fflush(stdout);
  (void)r->Close();
  return 0;
}
