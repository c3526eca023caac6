#pragma once
// Every image the panel receives is kept as a PNG file with a Markdown record beside it that
// repeats the prompt and the settings that made it, so the picture can be made again.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"

namespace kelvra::imagerecord {

struct LoraUse {
  std::string Name;
  double Weight = 1.0;
  std::string SHA256;
};

struct Record {
  std::string Prompt;
  std::string Model;
  std::string Profile;
  int Width = 0;
  int Height = 0;
  int Steps = 0;  // 0 or less: the model's default was used
  int64_t Seed = 0;
  std::chrono::nanoseconds Elapsed{0};
  std::chrono::system_clock::time_point CreatedAt;  // written in local time
  std::string Version;
  std::string NegativePrompt;
  std::string Layout;  // the layout draft's JSON text, empty without one
  std::string ModelSHA256;  // of the model's main file, empty when not known
  std::vector<LoraUse> Loras;
  // Image to image (or an upscaled copy): the picture it was made from.
  std::string SourceName, SourceSHA256;
  double Strength = 0;  // 0: none given
  bool Mask = false;
  int Upscale = 0;  // an upscaled copy: its factor
};

// What Save did: the PNG's path (empty when the PNG was not written) and, when something
// failed, why. A failed record still leaves the PNG and its path.
struct Saved {
  std::string Path;
  std::optional<Error> Err;
};

// Writes the PNG and its record (same name, ".md") into dir, created when missing. Neither file
// ever replaces an existing one: both are created exclusively, and when either name is taken
// the next free counter ("_2", "_3", ...) is used for both. lang "en" gives an English record,
// anything else a German one.
Saved Save(const std::string& dir, std::string_view png, std::string_view lang, const Record& r);

// The record's text for the PNG file name pngName.
std::string Markdown(std::string_view pngName, std::string_view lang, const Record& r);

// "2025-01-31_142501_<model>_<seed>": the model with every run of characters other than ASCII
// letters, digits, ".", "_" and "-" replaced by one "-"; "bild" without a model.
std::string baseName(const Record& r);

}  // namespace kelvra::imagerecord
