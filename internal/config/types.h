#pragma once
// Records of the three configuration files: the catalogue (models.json), the hardware
// profiles (profiles.json) and the settings (settings.json). Field order is the key order
// when a record is written; see kelvra::json for the reading rules.
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/platform/json/json.h"

namespace kelvra::config {

// One catalogue entry. A component (file/URL pair) with an empty file name does not exist;
// one with a file name but no URL cannot be downloaded.
struct Model {
  std::string ID;
  std::string Name;
  std::string FileName;
  std::string HFURL;
  std::string VAEFile, VAEURL;
  std::string LLMFile, LLMURL;
  std::string ClipLFile, ClipLURL;
  std::string T5XXLFile, T5XXLURL;
  std::string LLMVisionFile, LLMVisionURL;
  std::string TokenizerFile, TokenizerURL;
  std::string PhotoMakerFile, PhotoMakerURL;
  std::string UpscaleModelFile, UpscaleModelURL;
  int UpscaleThresholdPx = 0;  // the generator adds the upscaler only from this longer side on; 0: always
  double SizeGB = 0;
  bool Enabled = false;
  std::string Note;
  std::string NameEN, NoteEN;  // English variants; older files lack them
  // Engine arguments of this model; nullopt is written as null.
  std::optional<std::vector<std::string>> DefaultArgs;
  std::map<std::string, int> QualitySteps;  // quality word (lower case) -> steps
  bool Layout = false;
  int ResolutionMultiple = 0;
  // SHA-256 pins of the files ("<kind>_sha256"), checked where the host announces no digest.
  std::string FileSHA256, VAESHA256, LLMSHA256, ClipLSHA256, T5XXLSHA256, LLMVisionSHA256, TokenizerSHA256,
      PhotoMakerSHA256, UpscaleModelSHA256;
  // "lora" for a LoRA file (FileName lies in the LoRA folder); empty for a model.
  std::string Kind;
  // A model's family ("sd1", "sdxl", ...); a LoRA's Families are the families (or model IDs)
  // it fits.
  std::string Family;
  std::vector<std::string> Families;

  bool IsLora() const { return Kind == "lora"; }
  // What a LoRA's Families are matched against: the family, else the model's ID.
  const std::string& FamilyOrID() const { return Family.empty() ? ID : Family; }

  // ResolutionMultiple when above 0, else 64. A value of exactly 1 means callers do not align.
  int TileSize() const;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::make_tuple(
        field("id", &Model::ID), field("name", &Model::Name), field("file_name", &Model::FileName),
        field("hf_url", &Model::HFURL), field("vae_file", &Model::VAEFile, OmitEmpty),
        field("vae_url", &Model::VAEURL, OmitEmpty), field("llm_file", &Model::LLMFile, OmitEmpty),
        field("llm_url", &Model::LLMURL, OmitEmpty), field("clip_l_file", &Model::ClipLFile, OmitEmpty),
        field("clip_l_url", &Model::ClipLURL, OmitEmpty),
        field("t5xxl_file", &Model::T5XXLFile, OmitEmpty),
        field("t5xxl_url", &Model::T5XXLURL, OmitEmpty),
        field("llm_vision_file", &Model::LLMVisionFile, OmitEmpty),
        field("llm_vision_url", &Model::LLMVisionURL, OmitEmpty),
        field("tokenizer_file", &Model::TokenizerFile, OmitEmpty),
        field("tokenizer_url", &Model::TokenizerURL, OmitEmpty),
        field("photo_maker_file", &Model::PhotoMakerFile, OmitEmpty),
        field("photo_maker_url", &Model::PhotoMakerURL, OmitEmpty),
        field("upscale_model_file", &Model::UpscaleModelFile, OmitEmpty),
        field("upscale_model_url", &Model::UpscaleModelURL, OmitEmpty),
        field("upscale_threshold_px", &Model::UpscaleThresholdPx, OmitEmpty),
        field("size_gb", &Model::SizeGB, OmitEmpty), field("enabled", &Model::Enabled),
        field("note", &Model::Note, OmitEmpty), field("name_en", &Model::NameEN, OmitEmpty),
        field("note_en", &Model::NoteEN, OmitEmpty), field("default_args", &Model::DefaultArgs),
        field("quality_steps", &Model::QualitySteps, OmitEmpty),
        field("layout", &Model::Layout, OmitEmpty),
        field("resolution_multiple", &Model::ResolutionMultiple, OmitEmpty),
        field("file_sha256", &Model::FileSHA256, OmitEmpty), field("vae_sha256", &Model::VAESHA256, OmitEmpty),
        field("llm_sha256", &Model::LLMSHA256, OmitEmpty), field("clip_l_sha256", &Model::ClipLSHA256, OmitEmpty),
        field("t5xxl_sha256", &Model::T5XXLSHA256, OmitEmpty),
        field("llm_vision_sha256", &Model::LLMVisionSHA256, OmitEmpty),
        field("tokenizer_sha256", &Model::TokenizerSHA256, OmitEmpty),
        field("photo_maker_sha256", &Model::PhotoMakerSHA256, OmitEmpty),
        field("upscale_model_sha256", &Model::UpscaleModelSHA256, OmitEmpty),
        field("kind", &Model::Kind, OmitEmpty), field("family", &Model::Family, OmitEmpty),
        field("families", &Model::Families, OmitEmpty));
  }
};

// The whole catalogue file.
struct ModelsConfig {
  std::vector<Model> Models;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("models", &ModelsConfig::Models));
  }
};

struct ProfileMemory {
  double VRAMGB = 0;  // graphics memory the profile is meant for
  double RAMGB = 0;   // main memory, used for detection when VRAMGB is not above 0
  bool OffloadToCPU = false;
  bool VAEOnCPU = false;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("vram_gb", &ProfileMemory::VRAMGB), field("ram_gb", &ProfileMemory::RAMGB),
                           field("offload_to_cpu", &ProfileMemory::OffloadToCPU),
                           field("vae_on_cpu", &ProfileMemory::VAEOnCPU));
  }
};

// When the engine decodes its image in tiles (slower, far less memory): always, never, or when
// the untiled decode would not fit into the free memory, decided at each engine start.
enum class TilingMode { Never, Always, Auto };

// The value of "vae_tiling": true, false or the text "auto". Programs that know only true and
// false fail a whole profiles file on a text, so the files we write keep the boolean here and
// say "auto" with the key "vae_tiling_auto" beside it; "auto" written here by hand is read too.
// Any other value is kept, so that ValidateProfiles refuses it naming the profile.
struct TilingValue {
  bool On = false;
  json::Value Given;  // the value when the file held no boolean ("auto" or one to refuse); else null

  bool IsAutoText() const { return Given.is_string() && Given.get<std::string>() == "auto"; }

  Status FromJSON(const json::Value& v, const std::string& where);
  json::Value ToJSON() const;  // always a boolean ("auto" as true: the safe side for older readers)
};

struct Profile {
  std::string ID;
  std::string Name;
  std::string NameEN, NoteEN;  // English variants; older files lack them
  std::string Backend;  // "metal", "cuda", "vulkan" or "cpu"
  std::vector<std::string> BuildFlags;  // stored and edited only
  std::vector<std::string> RuntimeArgs;
  ProfileMemory Memory;
  TilingValue VAETiling;
  bool VAETilingAuto = false;  // "vae_tiling_auto": the tiling is chosen by memory; VAETiling is then
                               // only what older programs read
  double MaxModelSizeGB = 0;
  std::string PreferredQuantization;
  int Threads = 0;

  TilingMode Tiling() const;

  // Engine arguments: RuntimeArgs, then "--vae-tiling" (tiling "always" only), "--offload-to-cpu",
  // "--vae-on-cpu", "--threads N" as switched on. Repeats of RuntimeArgs are left for
  // DedupeBoolFlags. What the automatic choice adds at an engine start comes from
  // runner::ChooseEngineSettings.
  std::vector<std::string> BuildArgs() const;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(
        field("id", &Profile::ID), field("name", &Profile::Name), field("backend", &Profile::Backend),
        field("build_flags", &Profile::BuildFlags), field("runtime_args", &Profile::RuntimeArgs),
        field("memory", &Profile::Memory), field("vae_tiling", &Profile::VAETiling),
        field("vae_tiling_auto", &Profile::VAETilingAuto, json::OmitEmpty),
        field("max_model_size_gb", &Profile::MaxModelSizeGB),
        field("preferred_quantization", &Profile::PreferredQuantization),
        field("threads", &Profile::Threads), field("name_en", &Profile::NameEN, json::OmitEmpty),
        field("note_en", &Profile::NoteEN, json::OmitEmpty));
  }
};

// The whole profiles file.
struct ProfilesConfig {
  std::vector<Profile> Profiles;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("profiles", &ProfilesConfig::Profiles));
  }
};

// The shared settings record. The panel's record extends it with keys of its own in the same
// file; they are ignored here.
struct Settings {
  std::string OutputDir;
  std::string LogLevel;
  std::string ModelsDir;
  std::string SDBinaryPath;
  std::string HFToken;
  std::string ActiveProfile;
  std::string DefaultMode;
  std::string ServerURL;
  bool ShowAllModels = false;
  std::string LoraDir;  // the LoRA folder; empty: "loras" in the models folder
  // Further names under which the gateway may be addressed (Host), beyond this machine's own
  // names and addresses; and web page origins allowed to call it beyond loopback pages.
  std::vector<std::string> AllowedHosts;
  std::vector<std::string> AllowedOrigins;
  // Engines a server keeps loaded at once; nullopt: 1. Checked when the server starts.
  std::optional<int64_t> MaxLoadedModels;
  // Ranges fetched at once for one large file (and shared by the files of a model fetched side
  // by side); 0: the downloader's default, 1: one stream per file.
  int DownloadConnections = 0;

  // The first eight keys, which every writer of the file writes, also when empty.
  static constexpr auto alwaysWrittenFields() {
    using json::field;
    return std::make_tuple(
        field("output_dir", &Settings::OutputDir), field("log_level", &Settings::LogLevel),
        field("models_dir", &Settings::ModelsDir), field("sd_binary_path", &Settings::SDBinaryPath),
        field("hf_token", &Settings::HFToken), field("active_profile", &Settings::ActiveProfile),
        field("default_mode", &Settings::DefaultMode), field("server_url", &Settings::ServerURL));
  }
  static constexpr auto jsonFields() {
    return std::tuple_cat(alwaysWrittenFields(),
                          std::make_tuple(json::field("show_all_models", &Settings::ShowAllModels),
                                          json::field("lora_dir", &Settings::LoraDir, json::OmitEmpty),
                                          json::field("allowed_hosts", &Settings::AllowedHosts, json::OmitEmpty),
                                          json::field("allowed_origins", &Settings::AllowedOrigins, json::OmitEmpty),
                                          json::field("max_loaded_models", &Settings::MaxLoadedModels,
                                                      json::OmitEmpty),
                                          json::field("download_connections", &Settings::DownloadConnections,
                                                      json::OmitEmpty)));
  }
};

}  // namespace kelvra::config
