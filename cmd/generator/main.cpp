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
#include "internal/platform/files/files.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/log/log.h"
#include "internal/platform/process/process.h"
#include "internal/platform/text/text.h"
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

// SIGINT and SIGTERM end the engine run before the program goes, so no sd-cli is left behind.
// Made first in main: the signals are blocked before any other task starts.
class Interrupts {
 public:
  Interrupts() : task_([this](std::stop_token st) { watch(st); }) {}

  std::stop_token token() const { return cancel_.get_token(); }
  bool cancelled() const { return cancel_.stop_requested(); }
  // Runs the engine: the signal task waits for it after its stop request, so the engine is
  // killed (or never started) before the program dies.
  template <class F>
  auto engineRun(F&& f) {
    std::lock_guard lock(running_);
    return f();
  }

 private:
  void watch(std::stop_token st) {
    const int sig = signals_.Wait(st);
    if (sig == 0) return;
    cancel_.request_stop();  // kills a running engine, aborts a running request
    // Bounded in case the run does not react.
    if (running_.try_lock_for(std::chrono::seconds(10))) running_.unlock();
    platform::DieBySignal(sig);
  }

  platform::SignalWaiter signals_;
  std::stop_source cancel_;
  std::timed_mutex running_;
  std::jthread task_;  // last: it starts once the rest is there
};

struct Flags {
  explicit Flags(const char* program) : fs(program) {}

  void parse(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    fs.ParseOrExit(args);
  }

  platform::FlagSet fs;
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
};

// The settings of the -from image, which fill what the flags leave open.
std::optional<imagemeta::Settings> settingsOfFromImage(const Flags& f) {
  if (f.fromImage->empty()) return std::nullopt;
  auto s = generator::settingsFromImage(*f.fromImage);
  if (!s) Fatalf("from: {}", s.error().message());
  return std::move(*s);
}

std::string promptOf(const Flags& f, const std::optional<imagemeta::Settings>& from) {
  const std::string given =
      f.prompt->empty() && f.promptFile->empty() && from ? generator::promptWithLoras(*from) : *f.prompt;
  auto text = resolvePrompt(given, *f.promptFile, *f.dryRun);
  if (!text) Fatalf("{}", text.error().message());
  return std::move(*text);
}

// The catalogue with the flags' profile and models folder; -m from the image when not given.
modelmanager::Manager startCatalogue(Flags& f, const std::optional<imagemeta::Settings>& from) {
  auto mgr = modelmanager::Start({*f.profileID, {}, *f.modelsDir});
  if (!mgr) Fatalf("{}", mgr.error().message());
  if (f.modelID->empty()) {
    *f.modelID = imagemeta::CatalogueModel(mgr->cfg().Models, from->Model);
    if (f.modelID->empty()) Fatalf("from: model {} of the image not in config -- use -m", platform::Quote(from->Model));
  }
  return std::move(*mgr);
}

// The model and the LoRAs it runs with, each option checked before anything is fetched or run;
// the prompt loses its LoRA tags.
struct Chosen {
  config::Model model;
  std::vector<runner::LoraUse> loras;
};

Chosen chooseModel(const Flags& f, const modelmanager::Manager& manager, std::string& prompt) {
  auto model = manager.Find(*f.modelID);
  if (!model) Fatalf("{}", model.error().message());
  if (auto st = checkImageToImage(*f.inputImage, *f.maskImage, f.fs.IsSet("strength"), *f.strength); !st)
    Fatalf("{}", st.error().message());
  if (f.fs.IsSet("upscale") && *f.upscale != 2 && *f.upscale != 4) Fatalf("-upscale {} must be 2 or 4", *f.upscale);
  std::vector<config::Model> loraEntries;
  for (const auto& m : manager.cfg().Models)
    if (m.IsLora()) loraEntries.push_back(m);
  auto loras = resolveLoras(*f.loraSpecs, prompt, config::LoraDir(manager.settings()), *model, loraEntries);
  if (!loras) Fatalf("{}", loras.error().message());
  return {std::move(*model), std::move(*loras)};
}

// The mode's name (the flag, the settings' default_mode, else cli) and its runner.
std::pair<std::string, std::unique_ptr<runner::Runner>> runnerOf(const Flags& f, const config::Settings& settings) {
  std::string modeName = *f.mode;
  if (modeName.empty()) modeName = settings.DefaultMode;
  if (modeName.empty()) modeName = "cli";
  auto run = newRunner(modeName, settings);
  if (!run) Fatalf("runner: {}", run.error().message());
  return {modeName, std::move(*run)};
}

// -seed, else the image's, else a random one; logged.
int64_t seedOf(const Flags& f, const std::optional<imagemeta::Settings>& from) {
  int64_t seed = *f.seed;
  if (from && !f.fs.IsSet("seed") && from->Seed > 0) seed = from->Seed;
  if (seed < 0) seed = randomSeed();
  platform::Logf("seed: {}", seed);
  return seed;
}

// The engine request; in cli mode with the engine settings chosen for this machine now, as
// sd-cli starts afresh for each image.
runner::GenerateRequest requestOf(const Flags& f, const modelmanager::Manager& manager, Chosen chosen,
                                  std::string prompt, int64_t seed, std::vector<std::string> extra,
                                  const std::string& modeName) {
  const config::Settings& settings = manager.settings();
  const config::Profile& profile = manager.profile();
  runner::GenerateRequest req;
  req.Model = std::move(chosen.model);
  req.Prompt = std::move(prompt);
  req.InputImage = *f.inputImage;
  req.Mask = *f.maskImage;
  req.Strength = *f.strength;
  req.Loras = std::move(chosen.loras);
  req.LoraDir = config::LoraDir(settings);
  req.IDImagesDir = *f.idImagesDir;
  req.Seed = seed;
  req.DryRun = *f.dryRun;
  req.OutputDir = f.outputDir->empty() ? settings.OutputDir : *f.outputDir;
  req.ModelsDir = f.modelsDir->empty() ? settings.ModelsDir : *f.modelsDir;
  req.SDBinary = config::EngineBinary(settings.SDBinaryPath, profile.Backend, "sd-cli");
  req.WorkDir = config::EngineWorkDir(req.SDBinary, profile.Backend);
  if (!req.WorkDir.empty()) req.SDBinary = config::AbsPath(req.SDBinary);
  req.ProfileArgs = profile.BuildArgs();
  if (modeName == "cli") {
    auto engine = runner::StartEngineSettings(profile, req.Model, req.ModelsDir, extra, 512);
    for (const auto& why : engine.logs) platform::Logf("{}", why);
    req.ProfileArgs.insert(req.ProfileArgs.end(), engine.args.begin(), engine.args.end());
  }
  req.ExtraArgs = std::move(extra);
  return req;
}

// The image carries what made it; an image it cannot be written into stays as it is.
void recordSettings(const std::string& modelID, const std::string& profileID, const runner::GenerateRequest& req,
                    const runner::GenerateResult& result) {
  generator::Run made{modelID, profileID, req.Prompt, req.InputImage, req.Seed, req.ProfileArgs, 0};
  if (req.Model.DefaultArgs) made.Args.insert(made.Args.end(), req.Model.DefaultArgs->begin(), req.Model.DefaultArgs->end());
  made.Args.insert(made.Args.end(), req.ExtraArgs.begin(), req.ExtraArgs.end());
  made.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(result.Duration).count();
  if (auto st = generator::embedInto(result.OutputPath, generator::settingsOfRun(made)); !st) {
    platform::Logf("image settings not written: {}", st.error().message());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Interrupts interrupts;
  Flags flags(argc > 0 ? argv[0] : "kelvra-generate");
  flags.parse(argc, argv);
  if (*flags.showVersion) {
    fmt::print("kelvra-generate v{}\n", version::Version);
    return 0;
  }
  const std::optional<imagemeta::Settings> from = settingsOfFromImage(flags);
  if (flags.modelID->empty() && !from) {
    std::fputs(flags.fs.UsageText().c_str(), stderr);
    return 1;
  }
  std::string prompt = promptOf(flags, from);
  modelmanager::Manager manager = startCatalogue(flags, from);
  Chosen chosen = chooseModel(flags, manager, prompt);
  const bool dryRun = *flags.dryRun;
  if (!dryRun) {
    if (auto st = manager.Download(*flags.modelID); !st) Fatalf("download: {}", st.error().message());
  }
  auto [modeName, r] = runnerOf(flags, manager.settings());
  std::vector<std::string> extra = from ? generator::engineArgsOf(*from) : std::vector<std::string>{};
  for (std::string& a : fields(*flags.extraArgs)) extra.push_back(std::move(a));
  const int64_t seed = seedOf(flags, from);
  // Checked before the engine runs: an image that cannot be upscaled is not made either.
  const std::string models = flags.modelsDir->empty() ? manager.settings().ModelsDir : *flags.modelsDir;
  Result<std::string> upscaler = std::string();
  if (*flags.upscale != 0) upscaler = upscalerFor(chosen.model, models, dryRun);
  if (!upscaler) Fatalf("{}", upscaler.error().message());

  const runner::GenerateRequest req =
      requestOf(flags, manager, std::move(chosen), std::move(prompt), seed, std::move(extra), modeName);
  auto result = interrupts.engineRun([&] { return r->Generate(interrupts.token(), req); });
  if (!result && interrupts.cancelled()) {
    // Ended by SIGINT/SIGTERM: the signal task is about to end the program by that signal.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (!result) Fatalf("generation: {}", result.error().message());
  if (!dryRun) recordSettings(*flags.modelID, manager.profile().ID, req, *result);
  if (*flags.upscale != 0 && !dryRun) {
    const config::Profile& profile = manager.profile();
    const std::string sdCli = config::EngineBinary(manager.settings().SDBinaryPath, profile.Backend, "sd-cli");
    auto big = upscaleSaved(interrupts.token(), result->OutputPath, sdCli, *upscaler, *flags.upscale);
    if (!big) Fatalf("upscale: {}", big.error().message());
    fmt::print(stdout, "\nimage upscaled {}x: {}\n", *flags.upscale, *big);
  }
  std::fputs("\n", stdout);
  std::fflush(stdout);
  (void)r->Close();
  return 0;
}
