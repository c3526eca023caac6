#pragma once
// The panel's own reading of the shipped catalogue (config/models.json): which files a model
// needs and which of them are present in the models folder. No server or download code here,
// so the server control and the models area can both build on it.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/kelvra-gui/doors.h"
#include "internal/config/types.h"
#include "internal/platform/error/error.h"
#include "internal/platform/json/json.h"

namespace kelvra::gui {

// One catalogue entry as the panel reads it: the shared record (config::Model) plus two things
// only the panel reads. Its upscaler comes from "upscale_file" / "upscale_url" (the shared
// record's upscaler keys are the other programs'), and "requires_token" says the model host asks
// for a token, and "license" names the terms the model comes under (shown before a download).
struct modelEntry : config::Model {
  std::string UpscaleFile, UpscaleURL, UpscaleSHA256;
  bool RequiresToken = false;
  std::string License;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using E = modelEntry;
    return std::tuple_cat(config::Model::jsonFields(),
                          std::make_tuple(field("upscale_file", &E::UpscaleFile, OmitEmpty),
                                          field("upscale_url", &E::UpscaleURL, OmitEmpty),
                                          field("upscale_sha256", &E::UpscaleSHA256, OmitEmpty),
                                          field("requires_token", &E::RequiresToken, OmitEmpty),
                                          field("license", &E::License, OmitEmpty)));
  }
};

struct modelsConfig {
  std::vector<modelEntry> Models;

  static constexpr auto jsonFields() { return std::make_tuple(json::field("models", &modelsConfig::Models)); }
};

// A file of a model and where it is downloaded from.
struct dlPair {
  std::string File, URL;
  std::string SHA256;  // the catalogue's pin ("<kind>_sha256"), "" for none
};

// The eight kinds in their fixed order: main model, VAE, language model, CLIP-L, T5-XXL,
// PhotoMaker, tokenizer, upscaler. Empty file names are left out.
std::vector<std::string> requiredFiles(const modelEntry& e);
// The kinds whose file name and URL are both set, in the same order.
std::vector<dlPair> requiredDownloads(const modelEntry& e);

// A file counts as present when the model-file lookup finds it as a regular file of more
// than 0 bytes.
bool haveModelFile(const std::string& modelsDir, const std::string& name);

// The LoRA folder: the settings' lora_dir (a relative one beside the models folder), else
// "loras" in the models folder.
std::string loraFolder(const Dirs& dirs, const SettingsSource& settings);
// The folder an entry's files go to: the LoRA folder for a LoRA, else the models folder.
std::string entryFolder(const Dirs& dirs, const SettingsSource& settings, const modelEntry& e);

// The catalogue source: the installation's config/models.json and the models folder of dirs.
// Reads config/models.json of the installation; its read or decode error as is.
Result<modelsConfig> readModelsConfig(const Dirs& dirs);
// The first entry with that ID, else "Modell %q nicht in models.json".
Result<modelEntry> findModelEntry(const Dirs& dirs, const std::string& id);
// The required files of the model that are not present, in kind order.
Result<std::vector<std::string>> missingFilesFor(const Dirs& dirs, const std::string& id);

}  // namespace kelvra::gui
