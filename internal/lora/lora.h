#pragma once
// LoRA files of a generation: read from a request's list and from <lora:name:weight> tags of
// its prompt, checked against the LoRA folder and the model's family, and named as the engine
// takes them (a path relative to its --lora-model-dir, and a multiplier).
//
// A LoRA name is a plain file name in the LoRA folder, with or without its extension; it never
// reaches outside that folder (no separators, no "..", no link that leads out of it).
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/types.h"

namespace kelvra::lora {

constexpr double minWeight = -2.0, maxWeight = 2.0;
constexpr size_t maxLoras = 5;

struct Wanted {
  std::string Name;
  double Weight = 1.0;
};

// One LoRA as the engine gets it.
struct Applied {
  std::string Path;  // relative to the LoRA folder
  double Multiplier = 1.0;
};

// Why a LoRA was refused: a stable code and a German text for the reader.
struct Refusal {
  std::string Code;  // too_many_loras, invalid_lora_weight, invalid_lora_name, lora_not_found, lora_not_for_model
  std::string Message;
};

// The prompt without its <lora:name[:weight]> tags, and the tags it had (in order).
struct Tagged {
  std::string Prompt;
  std::vector<Wanted> Loras;
};
// A tag whose weight is no number is refused.
std::expected<Tagged, Refusal> TakeTags(std::string_view prompt);

// Checks the wanted LoRAs for model: at most maxLoras, weights in range, each a file of dir,
// each catalogue entry of kind lora for it fitting the model's family (a file the catalogue
// does not know is taken as the user's own choice).
std::expected<std::vector<Applied>, Refusal> Resolve(const std::vector<Wanted>& wanted, const std::string& dir,
                                                     const config::Model& model,
                                                     const std::vector<config::Model>& catalogue);

// "name:weight" or "name" (weight 1.0), as the command line gives it.
std::expected<Wanted, Refusal> ParseSpec(std::string_view spec);

}  // namespace kelvra::lora
