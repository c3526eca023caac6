/*
 * Turns Settings into the two texts an image carries, a JSON record and a "parameters" text, and
 * reads both back, along with the engine's own JSON. The three parsers refuse text that is too
 * long or not valid UTF-8, then fill a fresh Settings and return it whole or give nullopt, so a
 * caller sees no half-read result. ParseParameters cuts its text into lines, splits the last into
 * pairs, moves LoRA tags out of the prompt and lets ParseEngineJSON fill gaps. The functions share
 * no mutable state.
 */
#include "internal/imagemeta/record.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace kelvra::imagemeta {

namespace {

using json = nlohmann::ordered_json;

// ---- our record ----

template <class T>
bool take(const json& doc, const char* key, T& out) {
  auto it = doc.find(key);
  // An absent or null key leaves out at its default and still counts as success, so a record
  // without optional fields is read. False means a value of the wrong type.
  if (it == doc.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!it->is_number()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

// ---- the "parameters" text ----

// A number as image tools write it: no trailing zeros beyond one decimal (7 -> "7.0", 0.75 -> "0.75").
std::string decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  std::string s(buf);
  while (s.size() > 1 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return s;
}

// A value that holds the pair separator or a quote goes in double quotes, the way image tools
// write such values.
std::string pairValue(std::string_view v) {
  const bool plain = !v.empty() && v.front() != ' ' && v.back() != ' ' && v.front() != '"' &&
                     v.find_first_of(",:\"\n\r[]{}\\") == std::string_view::npos;
  // Quoting is JSON string escaping, which splitPairs undoes with json::parse. The replace handler
  // puts U+FFFD for invalid UTF-8, where the default would throw.
  return plain ? std::string(v) : json(std::string(v)).dump(-1, ' ', false, json::error_handler_t::replace);
}

template <class T>
std::optional<T> number(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: " 20 " gives 20, but "20 steps" and an empty text give
  // nullopt, as does a value out of range for T.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // from_chars also accepts "inf" and "nan" for floating types; neither may reach Settings through
  // here.
  if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return v;
}

struct Pair {
  std::string key;
  std::string value;
};

// Splits "Key: value, Key: "quoted, value", Key: {json}" into pairs. Values in double quotes
// are unquoted; brackets and braces keep their commas. nullopt when the line is not of that form.
std::optional<std::vector<Pair>> splitPairs(std::string_view line) {
  std::vector<Pair> out;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && line[i] == ' ') ++i;
    if (i >= n) break;
    size_t colon = line.find(':', i);
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view key = line.substr(i, colon - i);
    // This turns down ordinary prose: in "a cat, mood: calm" the text before the first colon holds
    // a comma, so it is no key and the whole line is refused.
    if (key.empty() || key.size() > 64 || key.find(',') != std::string_view::npos ||
        key.find('"') != std::string_view::npos) {
      return std::nullopt;
    }
    i = colon + 1;
    while (i < n && line[i] == ' ') ++i;
    std::string value;
    if (i < n && line[i] == '"') {
      // A JSON string: the closing quote is the first one not escaped.
      size_t j = i + 1;
      while (j < n && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
      if (j >= n) return std::nullopt;
      try {
        value = json::parse(line.substr(i, j - i + 1)).get<std::string>();
      } catch (const std::exception&) {
        return std::nullopt;
      }
      i = j + 1;
      while (i < n && line[i] == ' ') ++i;
      if (i < n && line[i] != ',') return std::nullopt;
    } else {
      // For a bare value, depth counts open brackets and braces, and inString hides those inside
      // JSON strings. In {"a": [1, 2]}, Seed: 5 the comma after 1 is met at depth 2 and kept; the
      // one after the brace, at depth 0, ends the value.
      int depth = 0;
      bool inString = false;
      size_t j = i;
      for (; j < n; ++j) {
        char c = line[j];
        if (inString) {
          if (c == '\\') ++j;
          else if (c == '"') inString = false;
        } else if (c == '"' && depth > 0) {
          inString = true;
        } else if (c == '[' || c == '{') {
          ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
          --depth;
        } else if (c == ',' && depth == 0) {
          break;
        }
      }
      // An opening bracket that is never closed is just a character.
      if (depth > 0) {
        // For "Model: a[b, Seed: 5" the scan reached the end with depth 1; the value is cut again
        // at the first comma and becomes "a[b", and Seed is read as its own pair.
        j = line.find(',', i);
        if (j == std::string_view::npos) j = n;
      }
      value = std::string(line.substr(i, j - i));
      while (!value.empty() && value.back() == ' ') value.pop_back();
      i = j;
    }
    out.push_back({std::string(key), std::move(value)});
    if (i < n && line[i] == ',') ++i;
  }
  return out;
}

// "<lora:name:0.8>" tags leave the prompt and become LoRAs.
std::string takeLoraTags(std::string_view prompt, std::vector<Lora>& loras) {
  // "a cat <lora:ink:0.8> at night" yields the LoRA ink with weight 0.8 and a prompt without the
  // tag; the blanks on both sides of it stay, as trimming touches the ends alone.
  std::string out;
  size_t i = 0;
  while (i < prompt.size()) {
    size_t open = prompt.find("<lora:", i);
    if (open == std::string_view::npos) break;
    size_t close = prompt.find('>', open);
    if (close == std::string_view::npos) break;
    std::string_view body = prompt.substr(open + 6, close - open - 6);
    Lora l;
    size_t colon = body.rfind(':');
    // The weight is what follows the last colon, if that is a number. Otherwise the whole body is
    // the name and the weight stays 1.0: "<lora:style:v2>" gives "style:v2".
    auto w = colon == std::string_view::npos ? std::nullopt : number<double>(body.substr(colon + 1));
    l.Name = std::string(w ? body.substr(0, colon) : body);
    if (w) l.Weight = *w;
    out.append(prompt.substr(i, open - i));
    if (!l.Name.empty()) loras.push_back(std::move(l));
    i = close + 1;
  }
  out.append(prompt.substr(i));
  // The blanks the tags stood between.
  size_t b = out.find_first_not_of(" \t\r\n");
  size_t e = out.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

bool isEngineVersion(std::string_view v) { return v.starts_with("stable-diffusion.cpp"); }

// The engine writes "euler_a discrete" (sampler and schedule); the sampler is the first word.
std::string samplerOf(std::string_view v) { return std::string(v.substr(0, v.find(' '))); }

// Stores one pair and raises known for the keys that mark such a text. Unet, Denoising strength
// and the engine's Version are stored without counting, and a number that does not parse changes
// neither the field nor the count.
void applyPair(const Pair& p, Settings& s, int& known) {
  const std::string& k = p.key;
  const std::string& v = p.value;
  if (k == "Steps") {
    if (auto n = number<int>(v)) s.Steps = *n, ++known;
  } else if (k == "Sampler") {
    s.Sampler = samplerOf(v), ++known;
  } else if (k == "CFG scale") {
    if (auto n = number<double>(v)) s.Guidance = *n, ++known;
  } else if (k == "Seed") {
    if (auto n = number<int64_t>(v)) s.Seed = *n, ++known;
  } else if (k == "Size") {
    size_t x = v.find('x');
    if (x != std::string::npos) {
      auto w = number<int>(std::string_view(v).substr(0, x));
      auto h = number<int>(std::string_view(v).substr(x + 1));
      if (w && h) s.Width = *w, s.Height = *h, ++known;
    }
  } else if (k == "Model") {
    if (!v.empty()) s.Model = v;
    ++known;
  } else if (k == "Unet") {
    // The engine names a model given as diffusion model here and leaves "Model" empty.
    if (s.Model.empty()) s.Model = v;
  } else if (k == "Denoising strength") {
    if (auto n = number<double>(v)) s.Strength = *n;
  } else if (k == "Version") {
    // 7 is the length of "Kelvra" and its blank, so "Kelvra 1.2" gives "1.2". The bare name has 6
    // characters, and the min keeps substr from throwing there.
    if (isEngineVersion(v)) s.EngineVersion = v;
    else if (v.starts_with("Kelvra")) s.Version = v.substr(std::min<size_t>(v.size(), 7)), ++known;
  }
}

// What the engine's JSON knows and the pairs did not say.
void fillFrom(const Settings& e, Settings& s) {
  // Zero and empty stand for not said, so values from the pairs win. The engine version is the
  // exception: the JSON's value replaces the one from the pairs. Prompt, seed, size and model are
  // not taken from e.
  if (s.Steps == 0) s.Steps = e.Steps;
  if (s.Guidance == 0) s.Guidance = e.Guidance;
  if (s.Sampler.empty()) s.Sampler = e.Sampler;
  if (s.Loras.empty()) s.Loras = e.Loras;
  if (!e.EngineVersion.empty()) s.EngineVersion = e.EngineVersion;
}

// The views point into text, which must outlive them. The result holds at least one entry, and a
// newline at the end gives an empty last one: "a\r\nb\n" becomes "a", "b" and "".
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // n is the sequence length told by the lead byte. C0 and C1 could only start overlong forms,
    // and F5 and up would pass U+10FFFF, so they give 0, as a stray continuation byte does.
    size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The shift leaves the payload bits of the lead byte: 0x1F for n = 2, 0x0F for 3, 0x07 for 4.
    // For C3 A9, r starts as 3 and becomes 0xE9.
    uint32_t r = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      r = (r << 6) | (cc & 0x3F);
    }
    // What the lead byte cannot rule out is checked on the decoded value: overlong forms such as
    // E0 80 80, surrogates, and F4 sequences above U+10FFFF.
    if ((n == 3 && (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF))) || (n == 4 && (r < 0x10000 || r > 0x10FFFF))) {
      return false;
    }
    i += n;
  }
  return true;
}

std::string RecordJSON(const Settings& s) {
  json doc;
  // Written even when Version is empty, since ParseRecordJSON knows a record by this key. The
  // ordered JSON type keeps the keys in the order set here.
  doc["kelvra"] = s.Version;
  doc["prompt"] = s.Prompt;
  if (!s.Layout.empty()) {
    try {
      doc["layout"] = json::parse(s.Layout);
    } catch (const std::exception&) {
      doc["layout"] = s.Layout;  // kept as text rather than lost
    }
  }
  doc["negativePrompt"] = s.NegativePrompt;
  doc["model"] = s.Model;
  doc["modelSha256"] = s.ModelSHA256;
  doc["seed"] = s.Seed;
  doc["steps"] = s.Steps;
  doc["guidance"] = s.Guidance;
  doc["sampler"] = s.Sampler;
  doc["width"] = s.Width;
  doc["height"] = s.Height;
  json loras = json::array();
  for (const Lora& l : s.Loras) {
    json one = {{"name", l.Name}, {"weight", l.Weight}};
    if (!l.SHA256.empty()) one["sha256"] = l.SHA256;
    loras.push_back(std::move(one));
  }
  doc["loras"] = std::move(loras);
  doc["sourceImageSha256"] = s.SourceImageSHA256;
  if (!s.SourceImageName.empty()) doc["sourceImageName"] = s.SourceImageName;
  if (s.Upscale > 0) doc["upscale"] = s.Upscale;
  doc["strength"] = s.Strength;
  doc["mask"] = s.Mask;
  doc["profile"] = s.Profile;
  doc["engineVersion"] = s.EngineVersion;
  doc["elapsedMs"] = s.ElapsedMs;
  doc["created"] = s.Created;
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Settings> ParseRecordJSON(std::string_view text) {
  if (text.size() > kMaxText || !ValidUTF8(text)) return std::nullopt;
  json doc;
  try {
    doc = json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Our record names the program that wrote it; anything else is not ours.
  if (!doc.is_object() || !doc.contains("kelvra")) return std::nullopt;
  Settings s;
  bool ok = take(doc, "kelvra", s.Version) && take(doc, "prompt", s.Prompt) &&
            take(doc, "negativePrompt", s.NegativePrompt) && take(doc, "model", s.Model) &&
            take(doc, "modelSha256", s.ModelSHA256) && take(doc, "seed", s.Seed) && take(doc, "steps", s.Steps) &&
            take(doc, "guidance", s.Guidance) && take(doc, "sampler", s.Sampler) && take(doc, "width", s.Width) &&
            take(doc, "height", s.Height) && take(doc, "sourceImageSha256", s.SourceImageSHA256) &&
            take(doc, "sourceImageName", s.SourceImageName) && take(doc, "upscale", s.Upscale) &&
            take(doc, "strength", s.Strength) && take(doc, "mask", s.Mask) && take(doc, "profile", s.Profile) &&
            take(doc, "engineVersion", s.EngineVersion) && take(doc, "elapsedMs", s.ElapsedMs) &&
            take(doc, "created", s.Created);
  if (!ok) return std::nullopt;
  if (auto it = doc.find("layout"); it != doc.end() && !it->is_null()) {
    if (it->is_object()) s.Layout = it->dump();
    else if (it->is_string()) s.Layout = it->get<std::string>();
    else return std::nullopt;
  }
  if (auto it = doc.find("loras"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const json& l : *it) {
      Lora lora;
      if (!l.is_object() || !take(l, "name", lora.Name) || !take(l, "weight", lora.Weight) ||
          !take(l, "sha256", lora.SHA256))
        return std::nullopt;
      s.Loras.push_back(std::move(lora));
    }
  }
  return s;
}

std::string Parameters(const Settings& s) {
  std::string out = s.Prompt;
  for (const Lora& l : s.Loras) out += " <lora:" + l.Name + ":" + decimal(l.Weight) + ">";
  out += "\n";
  if (!s.NegativePrompt.empty()) out += "Negative prompt: " + s.NegativePrompt + "\n";
  std::vector<std::string> pairs;
  if (s.Steps > 0) pairs.push_back("Steps: " + std::to_string(s.Steps));
  if (!s.Sampler.empty()) pairs.push_back("Sampler: " + pairValue(s.Sampler));
  if (s.Guidance > 0) pairs.push_back("CFG scale: " + decimal(s.Guidance));
  // Seed, Size and Version are written without a condition. Together they make the three known
  // pairs ParseParameters asks for, so even bare settings can be read back.
  pairs.push_back("Seed: " + std::to_string(s.Seed));
  pairs.push_back("Size: " + std::to_string(s.Width) + "x" + std::to_string(s.Height));
  if (!s.Model.empty()) pairs.push_back("Model: " + pairValue(s.Model));
  if (s.Strength > 0) pairs.push_back("Denoising strength: " + decimal(s.Strength));
  pairs.push_back("Version: " + pairValue("Kelvra " + s.Version));
  for (size_t i = 0; i < pairs.size(); ++i) out += (i ? ", " : "") + pairs[i];
  return out;
}

std::optional<Settings> ParseParameters(std::string_view text) {
  if (text.size() > kMaxText || !ValidUTF8(text)) return std::nullopt;
  std::vector<std::string_view> lines = splitLines(text);
  while (!lines.empty() && lines.back().find_first_not_of(" \t") == std::string_view::npos) lines.pop_back();
  if (lines.empty()) return std::nullopt;

  // The last line holds the pairs; at least three known ones, or it is another tool's text.
  auto pairs = splitPairs(lines.back());
  if (!pairs) return std::nullopt;
  Settings s;
  int known = 0;
  std::optional<Settings> engine;
  for (const Pair& p : *pairs) {
    // Kept aside until the pairs are done, so that they win wherever SDCPP stands in the line.
    if (p.key == "SDCPP") engine = ParseEngineJSON(p.value);
    else applyPair(p, s, known);
  }
  if (known < 3) return std::nullopt;
  lines.pop_back();

  std::vector<std::string_view> promptLines, negativeLines;
  bool inNegative = false;
  for (std::string_view line : lines) {
    static constexpr std::string_view neg = "Negative prompt:";
    // The first such line switches over for good; later lines, even ones starting the same way,
    // belong to the negative prompt.
    if (!inNegative && line.starts_with(neg)) {
      inNegative = true;
      std::string_view rest = line.substr(neg.size());
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      negativeLines.push_back(rest);
      continue;
    }
    (inNegative ? negativeLines : promptLines).push_back(line);
  }
  auto join = [](const std::vector<std::string_view>& ls) {
    std::string out;
    for (size_t i = 0; i < ls.size(); ++i) (out += i ? "\n" : "") += ls[i];
    return out;
  };
  std::string prompt = join(promptLines), negative = join(negativeLines);
  s.Prompt = takeLoraTags(prompt, s.Loras);
  s.NegativePrompt = negative;
  // Has to follow takeLoraTags: fillFrom takes the JSON's LoRAs only when the prompt had no tags.
  // The other way round, the same LoRA could be listed twice.
  if (engine) fillFrom(*engine, s);
  return s;
}

std::optional<Settings> ParseEngineJSON(std::string_view text) {
  if (text.size() > kMaxText || !ValidUTF8(text)) return std::nullopt;
  json doc;
  try {
    doc = json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  // The exact schema string separates the engine's JSON from other JSON objects, which FromTexts
  // also tries here.
  if (auto it = doc.find("schema"); it == doc.end() || !it->is_string() || *it != "sdcpp.image.params/v1") {
    return std::nullopt;
  }
  Settings s;
  // value() gives the default for a missing key but throws when the type does not fit, which the
  // catch below turns into nullopt.
  try {
    if (auto p = doc.find("prompt"); p != doc.end() && p->is_object()) {
      s.Prompt = p->value("positive", "");
      s.NegativePrompt = p->value("negative", "");
    }
    s.Seed = doc.value("seed", int64_t{0});
    s.Width = doc.value("width", 0);
    s.Height = doc.value("height", 0);
    // "strength" is written for every image, also without a source picture: not taken.
    if (auto sm = doc.find("sampling"); sm != doc.end() && sm->is_object()) {
      s.Steps = sm->value("steps", 0);
      s.Sampler = sm->value("method", "");
      if (auto g = sm->find("guidance"); g != sm->end() && g->is_object()) s.Guidance = g->value("txt_cfg", 0.0);
    }
    if (auto m = doc.find("models"); m != doc.end() && m->is_object()) {
      s.Model = m->value("model", m->value("diffusion_model", ""));
    }
    if (auto g = doc.find("generator"); g != doc.end() && g->is_object()) {
      std::string v = g->value("version", "");
      s.EngineVersion = v.empty() ? "stable-diffusion.cpp" : "stable-diffusion.cpp " + v;
    }
    if (auto ls = doc.find("loras"); ls != doc.end() && ls->is_array()) {
      for (const json& l : *ls) {
        if (l.is_object()) s.Loras.push_back({l.value("name", ""), l.value("multiplier", 1.0)});
      }
    }
  } catch (const std::exception&) {
    return std::nullopt;  // a field of another type than the engine writes
  }
  return s;
}

}  // namespace kelvra::imagemeta
