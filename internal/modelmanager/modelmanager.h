#pragma once
// The command-line programs' view of the catalogue: loads the three configuration files once,
// holds the active hardware profile, resolves a catalogue entry into its component files,
// downloads the missing ones, reports which are present, and switches entries on and off in
// models.json (the only file it writes). Used by one task at a time; no lock of its own.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/types.h"
#include "internal/platform/error/error.h"
#include "internal/progress/progress.h"

namespace kelvra::modelmanager {

// One file of a model. Role is the text used in messages ("diffusion model", "VAE", ...).
struct Component {
  std::string fileName;
  std::string url;
  std::string role;
  std::string sha256;  // the catalogue's pin, "" for none
};

struct FileStatus {
  std::string Role;
  std::string FileName;
  bool Present = false;
};

struct ModelStatus {
  std::vector<FileStatus> Files;
  int Total = 0;
  int Present = 0;
};

// The components of an entry in fixed order (model, VAE, LLM, CLIP-L, T5-XXL, LLM vision
// projection, tokenizer, PhotoMaker, ESRGAN upscaler), each only when its file name is set.
std::vector<Component> componentsOf(const config::Model& m);

class Manager {
 public:
  // Loads catalogue, settings and profiles in that order and picks the settings' active profile
  // ("cpu-only" when none is named). Errors: "modelmanager: <cause>".
  static Result<Manager> New(const std::string& cfgPath, const std::string& settingsPath,
                             const std::string& profilesPath);

  // The first entry with exactly this id, enabled or not. Error: model "<id>" not found in config
  Result<config::Model> Find(std::string_view id) const;
  // Fetches the entry's missing components into models_dir, up to three side by side sharing the
  // connections. Files found in another search folder are left alone. Error: "downloading <role>
  // (<file>): <cause>" of the first component in order that failed; the others stop, and what
  // they fetched stays (complete files and parts).
  ::kelvra::Status Download(std::string_view id);
  // Download of every enabled entry in catalogue order; the first error is returned unchanged.
  ::kelvra::Status DownloadEnabled();
  // Presence of each component (any entry of the file system counts, also 0 bytes).
  Result<ModelStatus> Status(std::string_view id) const;
  // Error when already so: model "<id>" is already enabled|disabled. Otherwise rewrites models.json.
  ::kelvra::Status SetEnabled(std::string_view id, bool enabled);
  // On failure the active profile stays and FindProfile's error is returned.
  ::kelvra::Status SetProfile(std::string_view id);
  // The detected profile's id once it is active, or "" (the active profile stays).
  std::string SetProfileAuto(const std::string& engineFolder);

  const config::ModelsConfig& cfg() const { return cfg_; }
  // Programs may change fields after construction (models_dir from a command-line option);
  // every download reads models_dir and hf_token when it starts.
  config::Settings& settings() { return settings_; }
  const config::Settings& settings() const { return settings_; }
  const config::ProfilesConfig& profiles() const { return profiles_; }
  const config::Profile& profile() const { return profile_; }
  const std::string& cfgPath() const { return cfgPath_; }
  void SetReporter(std::shared_ptr<progress::Reporter> r) { reporter_ = std::move(r); }
  // How a model's files report when they download side by side; unset: each file's calls go to
  // the reporter, one call at a time.
  using ModelProgressFactory = std::function<std::shared_ptr<progress::ModelProgress>(const std::string& model)>;
  void SetModelProgress(ModelProgressFactory f) { modelProgress_ = std::move(f); }
  // Connections for one model's downloads; 0 (the default): the settings' download_connections,
  // else the downloader's default.
  void SetConnections(int n) { connections_ = n; }
  int connections() const;
  progress::Reporter& reporter() const { return *reporter_; }

 private:
  Manager() = default;
  Result<config::Model*> findAny(std::string_view id);
  ::kelvra::Status downloadModel(const config::Model& m);
  ModelStatus statusOf(const config::Model& m) const;
  ::kelvra::Status persist();

  config::ModelsConfig cfg_;
  config::Settings settings_;
  config::ProfilesConfig profiles_;
  config::Profile profile_;
  std::string cfgPath_;
  std::shared_ptr<progress::Reporter> reporter_;
  ModelProgressFactory modelProgress_;
  int connections_ = 0;
};

// How a command-line program starts on the catalogue, from its installation folder (the one
// that holds .env and config/).
struct StartOptions {
  // The hardware profile; "" keeps the settings' one.
  std::string profile;
  // When set, "auto" as `profile` detects the profile from the engine's folder and is told the
  // chosen id ("" when the detection found none: the settings' profile stays). Unset: "auto" is
  // a profile id like any other.
  std::function<void(const std::string& chosen, const Manager& m)> onAutoProfile;
  // Replaces the settings' models_dir when set.
  std::string modelsDir;
};

// Loads .env, then config/models.json, settings.json and profiles.json, reports downloads on
// stderr and applies the options, in that order. Errors as the programs print them:
// "loading .env: <cause>", "config: <cause>", "profile: <cause>".
Result<Manager> Start(const StartOptions& opts);

}  // namespace kelvra::modelmanager
