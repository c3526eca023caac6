#pragma once
// The panel's own reading of the shipped catalogue (config/models.json): which files a model
// needs and which of them are present in the models folder. No server or download code here,
// so the server control and the models area can both build on it.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace kelvra::gui {

class App;

// One catalogue entry as the panel reads it. The upscaler comes from "upscale_file" /
// "upscale_url" (not the shared record's keys) and "requires_token" exists only here.
struct modelEntry {
  std::string ID, Name, FileName, HFURL;
  std::string VAEFile, VAEURL;
  std::string LLMFile, LLMURL;
  std::string ClipLFile, ClipLURL;
  std::string T5XXLFile, T5XXLURL;
  std::string PhotoMakerFile, PhotoMakerURL;
  std::string TokenizerFile, TokenizerURL;
  std::string UpscaleFile, UpscaleURL;
  double SizeGB = 0;
  bool Enabled = false;
  std::string Note;
  std::string NameEN, NoteEN;  // English variants; older files lack them
  std::optional<std::vector<std::string>> DefaultArgs;
  bool Layout = false;
  bool RequiresToken = false;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using E = modelEntry;
    return std::make_tuple(
        field("id", &E::ID), field("name", &E::Name), field("file_name", &E::FileName),
        field("hf_url", &E::HFURL), field("vae_file", &E::VAEFile, OmitEmpty),
        field("vae_url", &E::VAEURL, OmitEmpty), field("llm_file", &E::LLMFile, OmitEmpty),
        field("llm_url", &E::LLMURL, OmitEmpty), field("clip_l_file", &E::ClipLFile, OmitEmpty),
        field("clip_l_url", &E::ClipLURL, OmitEmpty), field("t5xxl_file", &E::T5XXLFile, OmitEmpty),
        field("t5xxl_url", &E::T5XXLURL, OmitEmpty),
        field("photo_maker_file", &E::PhotoMakerFile, OmitEmpty),
        field("photo_maker_url", &E::PhotoMakerURL, OmitEmpty),
        field("tokenizer_file", &E::TokenizerFile, OmitEmpty),
        field("tokenizer_url", &E::TokenizerURL, OmitEmpty), field("upscale_file", &E::UpscaleFile, OmitEmpty),
        field("upscale_url", &E::UpscaleURL, OmitEmpty), field("size_gb", &E::SizeGB, OmitEmpty),
        field("enabled", &E::Enabled), field("note", &E::Note, OmitEmpty),
        field("name_en", &E::NameEN, OmitEmpty), field("note_en", &E::NoteEN, OmitEmpty),
        field("default_args", &E::DefaultArgs), field("layout", &E::Layout, OmitEmpty),
        field("requires_token", &E::RequiresToken, OmitEmpty));
  }
};

struct modelsConfig {
  std::vector<modelEntry> Models;

  static constexpr auto jsonFields() { return std::make_tuple(json::field("models", &modelsConfig::Models)); }
};

// A file of a model and where it is downloaded from.
struct dlPair {
  std::string File, URL;
};

// The eight kinds in their fixed order: main model, VAE, language model, CLIP-L, T5-XXL,
// PhotoMaker, tokenizer, upscaler. Empty file names are left out.
std::vector<std::string> requiredFiles(const modelEntry& e);
// The kinds whose file name and URL are both set, in the same order.
std::vector<dlPair> requiredDownloads(const modelEntry& e);

// A file counts as present when the model-file lookup finds it as a regular file of more
// than 0 bytes.
bool haveModelFile(const std::string& modelsDir, const std::string& name);

// Reads config/models.json of the installation; its read or decode error as is.
Result<modelsConfig> readModelsConfig(const App& app);
// The first entry with that ID, else "Modell %q nicht in models.json".
Result<modelEntry> findModelEntry(const App& app, const std::string& id);
// The required files of the model that are not present, in kind order.
Result<std::vector<std::string>> missingFilesFor(const App& app, const std::string& id);

}  // namespace kelvra::gui
