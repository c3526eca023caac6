/*
 * Carries generation settings both ways between images and engine runs. Going in, an image's
 * stored settings are read and turned into engine arguments and a prompt with LoRA tags. Going
 * out, a finished run's argument list is searched for the values that took effect, and these are
 * embedded in the image file. Zero or empty stands for "not known" throughout, so such values
 * yield no argument.
 */
#include "cmd/generator/from_image.h"


#include <array>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "internal/imagemeta/imagemeta.h"
#include "internal/imagemeta/read.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/files/files.h"
#include "internal/version/version.h"

namespace kelvra::generator {

namespace pf = kelvra::platform;

namespace {

// The engine's sampler names; an image from another tool may name its own, which the engine
// would refuse.
constexpr std::array<std::string_view, 13> kEngineSamplers = {
    "euler", "euler_a", "heun", "dpm2", "dpm++2s_a", "dpm++2m", "dpm++2mv2", "ipndm", "ipndm_v", "lcm",
    "ddim_trailing", "tcd", "res_multistep"};

// Four decimals at most, without trailing zeros: 7.5 gives "7.5", 4 gives "4". The point stops the
// stripping, so 100 does not shrink to "1".
std::string number(double v) {
  std::string s = fmt::format("{:.4f}", v);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// The value after the last occurrence of any of the names.
std::string lastValue(const std::vector<std::string>& args, std::initializer_list<std::string_view> names) {
  std::string out;
  // Stops one short of the end, so a flag without a value is passed over. For -n a -n b the result
  // is "b".
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    for (std::string_view n : names) {
      if (args[i] == n) out = args[i + 1];
    }
  }
  return out;
}

template <class T>
T parsed(const std::string& s) {
  T v{};
  // On text that is no number, or is empty, from_chars leaves v alone, so an absent flag comes out
  // as 0.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::string sha256File(const std::string& path) {
  auto data = pf::ReadFile(path);
  // An unreadable file gives an empty hash, so it does not keep the other settings from being
  // recorded.
  if (!data) return "";
  return pf::SHA256Hex(*data);
}

}  // namespace

Result<imagemeta::Settings> settingsFromImage(const std::string& path) {
  auto data = pf::ReadFile(path);
  if (!data) return Fail(Wrap(data.error(), "reading {}", path));
  imagemeta::Found f = imagemeta::Read(*data);
  if (f.From == imagemeta::Source::None) return Fail(Errorf("no settings found in the image {}", path));
  return std::move(f.S);
}

std::vector<std::string> engineArgsOf(const imagemeta::Settings& s) {
  std::vector<std::string> out;
  if (s.Steps > 0) out.insert(out.end(), {"--steps", std::to_string(s.Steps)});
  if (s.Guidance > 0) out.insert(out.end(), {"--cfg-scale", number(s.Guidance)});
  // Exact match against distinct names, so at most one pair is added; an unlisted sampler is
  // dropped and the engine's other arguments decide.
  for (std::string_view known : kEngineSamplers) {
    if (s.Sampler == known) out.insert(out.end(), {"--sampling-method", s.Sampler});
  }
  if (s.Width > 0 && s.Height > 0) out.insert(out.end(), {"-W", std::to_string(s.Width), "-H", std::to_string(s.Height)});
  if (!s.NegativePrompt.empty()) out.insert(out.end(), {"-n", s.NegativePrompt});
  return out;
}

std::string promptWithLoras(const imagemeta::Settings& s) {
  std::string out = s.Prompt;
  // A weight of 0.8 is appended as " <lora:name:0.8>".
  for (const imagemeta::Lora& l : s.Loras) out += fmt::format(" <lora:{}:{}>", l.Name, number(l.Weight));
  return out;
}

imagemeta::Settings settingsOfRun(const Run& run) {
  imagemeta::Settings s;
  s.Prompt = run.Prompt;
  s.Model = run.Model;
  s.Profile = run.Profile;
  // A negative seed means none was fixed; it is stored as 0, which seedOf in main.cpp does not
  // take up.
  s.Seed = run.Seed < 0 ? 0 : run.Seed;
  s.NegativePrompt = lastValue(run.Args, {"-n", "--negative-prompt"});
  s.Steps = parsed<int>(lastValue(run.Args, {"--steps"}));
  s.Guidance = parsed<double>(lastValue(run.Args, {"--cfg-scale"}));
  s.Sampler = lastValue(run.Args, {"--sampling-method"});
  s.Strength = parsed<double>(lastValue(run.Args, {"--strength"}));
  if (!run.InputImage.empty()) s.SourceImageSHA256 = sha256File(run.InputImage);
  s.ElapsedMs = run.ElapsedMs;
  s.Version = version::Version;
  s.Created = imagemeta::LocalTimestamp();
  return s;
}

Status embedInto(const std::string& path, imagemeta::Settings s) {
  auto data = pf::ReadFile(path);
  if (!data) return Fail(Wrap(data.error(), "reading {}", path));
  imagemeta::PngHead head = imagemeta::ReadPngHead(path);
  // settingsOfRun leaves the size unset, so it comes from the PNG header; without a readable one,
  // s keeps what it had.
  if (head.Ok) {
    s.Width = head.Width;
    s.Height = head.Height;
  }
  auto out = imagemeta::Embed(*data, s);
  if (!out) return Fail(out.error());
  // Reached only once embedding has succeeded, so a failure before this leaves the image as it
  // was.
  return pf::WriteFileAtomic(path, *out);
}

}  // namespace kelvra::generator
