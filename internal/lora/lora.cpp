/*
 * Turns LoRA requests into checked files of one folder. TakeTags and ParseSpec only read text:
 * they give Wanted entries whose weight is a finite number but whose name and range are still
 * unchecked. Resolve does the rest, testing each entry's weight, name, existence, real location
 * and catalogue family in that order, and returns Applied entries in the order they were asked
 * for. The first refusal ends the call, so a caller gets the full list or none of it. Nothing is
 * kept between calls.
 */
#include "internal/lora/lora.h"

#include <climits>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/platform/files/files.h"
#include "internal/platform/text/text.h"

namespace kelvra::lora {

namespace {

using platform::Quote;

// The order counts: fileOf tries them in turn, so with ink.gguf and ink.safetensors both present
// "ink" becomes ink.safetensors.
constexpr std::string_view extensions[] = {".safetensors", ".gguf", ".pt", ".pth", ".ckpt"};

// Compares in lower case, so "INK.GGUF" counts as complete and gets no second extension.
bool hasExtension(std::string_view name) {
  const std::string lower = platform::ToLower(name);
  for (auto e : extensions)
    if (platform::HasSuffix(lower, e)) return true;
  return false;
}

// The trimmed text must be consumed whole: " 0.5 " gives 0.5, while "0.5x" stops at the x and is
// refused. Empty text, "nan", "inf" and an overflowing "1e999" are refused too. The allowed range
// is left to Resolve.
std::expected<double, Refusal> parseWeight(std::string_view text, std::string_view name) {
  const std::string t = platform::TrimSpace(text);
  char* end = nullptr;
  const double w = std::strtod(t.c_str(), &end);
  if (t.empty() || end != t.c_str() + t.size() || !std::isfinite(w))
    return std::unexpected(Refusal{"invalid_lora_weight", fmt::format("LoRA {}: Gewicht {} ist keine Zahl", Quote(name),
                                                                      Quote(text))});
  return w;
}

// "" means the path could not be resolved, for instance because it does not exist. With a caller's
// buffer, realpath needs PATH_MAX bytes.
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// The file of a name in dir: the name itself when it has a model file's extension, else the
// first of name + extension that exists. "" when none does.
std::string fileOf(const std::string& name, const std::string& dir) {
  // Only the listed extensions count: "ink.v2" has none of them and is looked up as
  // "ink.v2.safetensors" and so on.
  if (hasExtension(name)) return platform::IsRegularFile(platform::JoinPath(dir, name)) ? name : "";
  for (auto e : extensions) {
    std::string f = name + std::string(e);
    if (platform::IsRegularFile(platform::JoinPath(dir, f))) return f;
  }
  return "";
}

Refusal refuse(std::string code, std::string message) { return Refusal{std::move(code), std::move(message)}; }

}  // namespace

std::expected<Tagged, Refusal> TakeTags(std::string_view prompt) {
  Tagged out;
  constexpr std::string_view open = "<lora:";
  size_t at = 0;
  for (;;) {
    const size_t b = prompt.find(open, at);
    // An unclosed tag such as "a <lora:ink" gives npos here, and the rest of the prompt is kept as
    // plain text.
    const size_t e = b == std::string_view::npos ? b : prompt.find('>', b);
    if (e == std::string_view::npos) {
      out.Prompt.append(prompt.substr(at));
      break;
    }
    out.Prompt.append(prompt.substr(at, b - at));
    const std::string_view body = prompt.substr(b + open.size(), e - b - open.size());
    // The last colon splits, so "a:b:0.5" is the name "a:b" with weight 0.5. Without a colon, npos
    // as the length takes the whole body as the name.
    const size_t colon = body.rfind(':');
    Wanted w{std::string(platform::TrimSpace(body.substr(0, colon))), 1.0};
    if (colon != std::string_view::npos) {
      auto weight = parseWeight(body.substr(colon + 1), w.Name);
      if (!weight) return std::unexpected(weight.error());
      w.Weight = *weight;
    }
    out.Loras.push_back(std::move(w));
    at = e + 1;
  }
  // Tags leave their spaces behind: "a <lora:x> cat" reads "a cat".
  std::string collapsed;
  // Folds runs of spaces in the whole prompt, not only where a tag stood, and drops leading ones.
  // Tabs and newlines stay.
  for (char c : out.Prompt)
    if (!(c == ' ' && (collapsed.empty() || collapsed.back() == ' '))) collapsed.push_back(c);
  while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  out.Prompt = out.Loras.empty() ? std::string(prompt) : collapsed;
  return out;
}

// Splits at the last colon as TakeTags does, but keeps the name as given, blanks included.
std::expected<Wanted, Refusal> ParseSpec(std::string_view spec) {
  const size_t colon = spec.rfind(':');
  Wanted w{std::string(spec.substr(0, colon)), 1.0};
  if (colon == std::string_view::npos) return w;
  auto weight = parseWeight(spec.substr(colon + 1), w.Name);
  if (!weight) return std::unexpected(weight.error());
  w.Weight = *weight;
  return w;
}

std::expected<std::vector<Applied>, Refusal> Resolve(const std::vector<Wanted>& wanted, const std::string& dir,
                                                     const config::Model& model,
                                                     const std::vector<config::Model>& catalogue) {
  // Counts entries, not distinct names: the same LoRA six times is one too many.
  if (wanted.size() > maxLoras)
    return std::unexpected(refuse("too_many_loras", fmt::format("Hoechstens {} LoRAs je Bild, angegeben: {}", maxLoras,
                                                                wanted.size())));
  // Resolved once, because the location check below compares real paths. If the folder does not
  // exist this is "", and each name ends as lora_not_found.
  const std::string root = realPath(dir);
  std::vector<Applied> out;
  for (const auto& w : wanted) {
    const std::string& name = w.Name;
    // Written as a negated range so that a NaN, for which both comparisons are false, is refused
    // as well.
    if (!(w.Weight >= minWeight && w.Weight <= maxWeight))
      return std::unexpected(refuse("invalid_lora_weight",
                                    fmt::format("LoRA {}: Gewicht {} liegt nicht zwischen {:.1f} und {:.1f}", Quote(name),
                                                w.Weight, minWeight, maxWeight)));
    // The length 3 keeps the NUL in the searched set; a NUL inside a name would cut the path short
    // at the C calls.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return std::unexpected(refuse("invalid_lora_name",
                                    fmt::format("LoRA-Name {} ist kein einfacher Dateiname im LoRA-Ordner", Quote(name))));
    const std::string file = root.empty() ? "" : fileOf(name, root);
    if (file.empty())
      return std::unexpected(refuse("lora_not_found", fmt::format("LoRA {} liegt nicht im LoRA-Ordner", Quote(name))));
    // A link may point anywhere; only what really lies in the folder is handed on.
    const std::string real = realPath(platform::JoinPath(root, file));
    // The added slash matters: without it a target in "/m/loras-old" would pass for the folder
    // "/m/loras".
    if (real.empty() || !platform::HasPrefix(real, root + "/"))
      return std::unexpected(refuse("invalid_lora_name",
                                    fmt::format("LoRA {} fuehrt aus dem LoRA-Ordner hinaus", Quote(name))));
    for (const auto& entry : catalogue) {
      // An entry without families restricts nothing. If several entries name this file, each of
      // them must fit.
      if (!entry.IsLora() || entry.FileName != file || entry.Families.empty()) continue;
      bool fits = false;
      for (const auto& f : entry.Families) fits = fits || f == model.FamilyOrID();
      if (!fits)
        return std::unexpected(refuse(
            "lora_not_for_model", fmt::format("LoRA {} passt zu {}, nicht zum Modell {} ({})", Quote(name),
                                              platform::Join(entry.Families, ", "), Quote(model.ID), model.FamilyOrID())));
    }
    // Hands on the name found in the folder, not the resolved target of a link.
    out.push_back(Applied{file, w.Weight});
  }
  return out;
}

}  // namespace kelvra::lora
