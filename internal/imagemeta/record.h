#pragma once
// The settings that made an image, in the three forms images carry them: our own record as
// JSON (the "kelvra" text), the "parameters" text that image tools exchange, and the JSON the
// engine appends to its own "parameters" text.
//
// This header and read.h stay free of std::expected so the reader also builds with the
// fuzzing compiler; writing (imagemeta.h) uses the project's Result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvra::imagemeta {

struct Lora {
  Lora() = default;
  Lora(std::string name, double weight, std::string sha256 = "")
      : Name(std::move(name)), Weight(weight), SHA256(std::move(sha256)) {}
  std::string Name;
  double Weight = 1.0;
  std::string SHA256;  // of the LoRA file, where known
  bool operator==(const Lora&) const = default;
};

// The whole record. Zero values mean "not known"; Steps 0 is the model's default.
struct Settings {
  std::string Prompt;  // with a layout: the draft's scene caption
  std::string Layout;  // the layout draft as compact JSON, "" without one
  std::string NegativePrompt;
  std::string Model;        // catalogue ID (our images) or the engine's model file name
  std::string ModelSHA256;  // of the model's main file, where known
  int64_t Seed = 0;
  int Steps = 0;
  double Guidance = 0;
  std::string Sampler;
  int Width = 0;
  int Height = 0;
  std::vector<Lora> Loras;
  std::string SourceImageSHA256;  // image to image: the source picture
  std::string SourceImageName;    // its file name, where known
  double Strength = 0;
  bool Mask = false;
  int Upscale = 0;  // an upscaled copy: its factor (the source fields name the original)
  std::string Profile;
  std::string EngineVersion;
  int64_t ElapsedMs = 0;
  std::string Version;  // Kelvra's
  std::string Created;  // local time, "2025-01-31T14:25:01+01:00"
  bool operator==(const Settings&) const = default;
};

// Keys of the PNG text chunks and the largest text any reader takes (longer ones are ignored).
inline constexpr std::string_view kRecordKey = "kelvra";
inline constexpr std::string_view kParametersKey = "parameters";
inline constexpr size_t kMaxText = 1 << 20;

// Our record as one line of JSON.
std::string RecordJSON(const Settings& s);
// nullopt for anything that is not such a record (not JSON, not an object, a field of the
// wrong type, invalid UTF-8, too long).
std::optional<Settings> ParseRecordJSON(std::string_view text);

// The "parameters" text: the prompt (LoRAs as <lora:name:weight> tags), a line
// "Negative prompt: ..." when there is one, and a line of "Key: value" pairs.
std::string Parameters(const Settings& s);
// Reads such a text, as this program, the engine and other image tools write it (unknown
// keys are passed over; the engine's appended JSON fills what the pairs leave out). nullopt
// for a text without the line of pairs, in another tool's form, or not valid UTF-8.
std::optional<Settings> ParseParameters(std::string_view text);
// The engine's own JSON ("schema" sdcpp.image.params/v1).
std::optional<Settings> ParseEngineJSON(std::string_view text);

bool ValidUTF8(std::string_view s);

}  // namespace kelvra::imagemeta
