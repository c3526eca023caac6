#pragma once
// kelvra-generate and the settings inside images: -from IMAGE takes them up, and every image
// the program makes gets them written in.
#include <string>
#include <vector>

#include "internal/imagemeta/record.h"
#include "internal/platform/error/error.h"

namespace kelvra::generator {

// The settings of the image at path; an error when it carries none we can read.
Result<imagemeta::Settings> settingsFromImage(const std::string& path);

// Engine arguments that restore the image's steps, guidance, sampler, size and negative
// prompt. They go before the user's own -args, so those win (the engine takes the last).
std::vector<std::string> engineArgsOf(const imagemeta::Settings& s);

// The prompt with the image's LoRAs as <lora:name:weight> tags, the engine's way of taking them.
std::string promptWithLoras(const imagemeta::Settings& s);

// What one run was made with: the request, and the engine arguments in the order the runner
// passes them (profile, model defaults, extra); the last occurrence of a flag counts.
struct Run {
  std::string Model, Profile, Prompt, InputImage;
  int64_t Seed = -1;
  std::vector<std::string> Args;
  int64_t ElapsedMs = 0;
};
imagemeta::Settings settingsOfRun(const Run& run);

// Writes the settings into the image at path (replacing it in one step). The size is the
// image's own.
Status embedInto(const std::string& path, imagemeta::Settings s);

}  // namespace kelvra::generator
