/*
 * Connects the three configuration files to the downloader for command-line programs. New loads
 * and checks everything before a Manager exists; after that, lookups go through the loaded
 * catalogue, and componentsOf turns an entry into the file list that both downloads and status
 * reports walk. Downloads read folder, token and connection count when they start, so changes
 * through settings() apply to the next one. SetEnabled changes the catalogue in memory and writes
 * it back through persist, while profile changes stay in memory. Start runs these steps in the
 * order a program needs.
 */
#include "internal/modelmanager/modelmanager.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "internal/config/config.h"
#include "internal/downloader/downloader.h"
#include "internal/platform/files/files.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"

namespace kelvra::modelmanager {

// The table's rows hold references into m and live only for this call; the returned components are
// copies. The row order fixes the download and status order.
std::vector<Component> componentsOf(const config::Model& m) {
  const struct {
    const std::string& file;
    const std::string& url;
    const char* role;
    const std::string& sha256;
  } table[] = {
      {m.FileName, m.HFURL, m.IsLora() ? "LoRA" : "diffusion model", m.FileSHA256},
      {m.VAEFile, m.VAEURL, "VAE", m.VAESHA256},
      {m.LLMFile, m.LLMURL, "LLM", m.LLMSHA256},
      {m.ClipLFile, m.ClipLURL, "CLIP-L text encoder", m.ClipLSHA256},
      {m.T5XXLFile, m.T5XXLURL, "T5-XXL text encoder", m.T5XXLSHA256},
      {m.LLMVisionFile, m.LLMVisionURL, "LLM vision projection", m.LLMVisionSHA256},
      {m.TokenizerFile, m.TokenizerURL, "tokenizer", m.TokenizerSHA256},
      {m.PhotoMakerFile, m.PhotoMakerURL, "PhotoMaker plugin", m.PhotoMakerSHA256},
      {m.UpscaleModelFile, m.UpscaleModelURL, "ESRGAN upscaler", m.UpscaleModelSHA256},
  };
  std::vector<Component> out;
  // A missing URL does not drop a row: the file still counts for the status.
  for (const auto& row : table)
    if (!row.file.empty()) out.push_back(Component{row.file, row.url, row.role, row.sha256});
  return out;
}

Result<Manager> Manager::New(const std::string& cfgPath, const std::string& settingsPath,
                             const std::string& profilesPath) {
  auto cfg = config::LoadModels(cfgPath);
  if (!cfg) return Fail(Wrap(cfg.error(), "modelmanager"));
  auto settings = config::LoadSettings(settingsPath);
  if (!settings) return Fail(Wrap(settings.error(), "modelmanager"));
  auto profiles = config::LoadProfiles(profilesPath);
  if (!profiles) return Fail(Wrap(profiles.error(), "modelmanager"));

  // The fallback must exist in profiles.json too; if "cpu-only" is not there, construction fails.
  std::string active = settings->ActiveProfile.empty() ? "cpu-only" : settings->ActiveProfile;
  auto profile = config::FindProfile(*profiles, active);
  if (!profile) return Fail(Wrap(profile.error(), "modelmanager"));

  Manager m;
  m.cfg_ = std::move(*cfg);
  m.settings_ = std::move(*settings);
  m.profiles_ = std::move(*profiles);
  m.profile_ = std::move(*profile);
  m.cfgPath_ = cfgPath;
  // reporter() dereferences this pointer, so a silent reporter stands in until SetReporter is
  // called.
  m.reporter_ = std::make_shared<progress::Noop>();
  return m;
}

// The pointer leads into cfg_.Models, so a change made through it is what persist writes. It holds
// only as long as that vector is not resized or replaced.
Result<config::Model*> Manager::findAny(std::string_view id) {
  for (auto& m : cfg_.Models)
    if (m.ID == id) return &m;
  return Fail(Errorf("model {} not found in config", platform::Quote(id)));
}

Result<config::Model> Manager::Find(std::string_view id) const {
  for (const auto& m : cfg_.Models)
    if (m.ID == id) return m;
  return Fail(Errorf("model {} not found in config", platform::Quote(id)));
}

// SetConnections wins over the settings, and the settings over the default. Zero or a negative
// number means not set at either level.
int Manager::connections() const {
  if (connections_ > 0) return connections_;
  return settings_.DownloadConnections > 0 ? settings_.DownloadConnections : downloader::kDefaultConnections;
}

::kelvra::Status Manager::downloadModel(const config::Model& m) {
  // Read at each start: a program may have changed them since construction. A LoRA goes into
  // the LoRA folder, which the engine searches alone.
  const std::string modelsDir = m.IsLora() ? config::LoraDir(settings_) : settings_.ModelsDir;
  const std::string token = settings_.HFToken;
  std::vector<Component> todo;
  for (const auto& c : componentsOf(m)) {
    // Runs for the whole list before the first fetch, so one file name leading out of the folder
    // fails the model with nothing downloaded.
    if (auto inside = config::FileInFolder(modelsDir, c.fileName); !inside)
      return Fail(Wrap(inside.error(), "downloading {} of {}", c.role, m.ID));
    if (!m.IsLora()) {
      // Gives the models folder's own path both when the file lies there and when it is found
      // nowhere. Such files are queued even if present, and DownloadFile decides what is left to
      // fetch.
      const std::string found = config::FindModelFile(modelsDir, c.fileName);
      if (found != platform::JoinPath(modelsDir, c.fileName)) continue;  // lies in another search folder
    }
    todo.push_back(c);
  }
  auto progress = modelProgress_ ? modelProgress_(m.ID) : progress::SerialModelProgress(reporter_);
  std::vector<std::unique_ptr<progress::Reporter>> reporters;
  // Made up front in component order, so that task i uses reporters[i] and the vector does not
  // change while downloads run.
  for (size_t i = 0; i < todo.size(); ++i) reporters.push_back(progress->File());
  downloader::Hooks hooks;
  hooks.connections = connections();
  // Each task copies the hooks but shares this one budget through the pointer, so the connection
  // limit holds for the model as a whole and not per file.
  hooks.budget = std::make_shared<downloader::ConnectionBudget>(hooks.connections);
  return downloader::SideBySide(todo.size(), downloader::kFilesAtOnce, {}, [&](size_t i, std::stop_token stop) {
    const Component& c = todo[i];
    downloader::Hooks own = hooks;
    own.pinnedSHA256 = c.sha256;
    auto st = downloader::DownloadFile(platform::JoinPath(modelsDir, c.fileName), c.url, token, *reporters[i], stop, own);
    if (!st) return ::kelvra::Status(Fail(Wrap(st.error(), "downloading {} ({})", c.role, c.fileName)));
    return ::kelvra::Status();
  });
}

::kelvra::Status Manager::Download(std::string_view id) {
  auto m = Find(id);
  if (!m) return Fail(m.error());
  return downloadModel(*m);
}

::kelvra::Status Manager::DownloadEnabled() {
  // A copy: the catalogue is not changed by downloads, but the walk must not depend on that.
  const auto models = cfg_.Models;
  for (const auto& m : models) {
    if (!m.Enabled) continue;
    // Stops at the first failing model; the ones already fetched stay.
    if (auto st = downloadModel(m); !st) return st;
  }
  return {};
}

// A LoRA is looked for in its own folder alone, other files in the search folders, matching where
// downloadModel would leave them.
ModelStatus Manager::statusOf(const config::Model& m) const {
  ModelStatus out;
  for (const auto& c : componentsOf(m)) {
    bool present = m.IsLora() ? platform::Exists(platform::JoinPath(config::LoraDir(settings_), c.fileName))
                              : platform::Exists(config::FindModelFile(settings_.ModelsDir, c.fileName));
    out.Files.push_back(FileStatus{c.role, c.fileName, present});
    ++out.Total;
    if (present) ++out.Present;
  }
  return out;
}

Result<ModelStatus> Manager::Status(std::string_view id) const {
  auto m = Find(id);
  if (!m) return Fail(m.error());
  return statusOf(*m);
}

::kelvra::Status Manager::SetEnabled(std::string_view id, bool enabled) {
  auto m = findAny(id);
  if (!m) return Fail(m.error());
  // Setting the same state again is an error and not a silent success, and the file is then not
  // rewritten.
  if ((*m)->Enabled == enabled)
    return Fail(Errorf("model {} is already {}", platform::Quote(id), enabled ? "enabled" : "disabled"));
  (*m)->Enabled = enabled;
  return persist();
}

::kelvra::Status Manager::persist() {
  std::string data = json::Encode(cfg_, json::WriteOptions{.indent = 2, .escapeHTML = true});
  data += '\n';
  // Write through a symbolic link rather than replacing it, and keep the file's permission bits.
  std::string path = cfgPath_;
  // Given a null buffer, realpath allocates the result, which must be freed. If it fails, for
  // instance because the file is gone, the configured path is used as it is.
  if (char* real = ::realpath(cfgPath_.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  mode_t mode = 0644;
  struct stat st {};
  // The mask drops the file type bits and keeps permissions with setuid, setgid and sticky. 0644
  // applies only when there is no file to copy them from.
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto w = platform::WriteFileAtomic(path, data, mode); !w)
    return Fail(Wrap(w.error(), "writing config to {}", cfgPath_));
  return {};
}

::kelvra::Status Manager::SetProfile(std::string_view id) {
  // The active profile is replaced only after the lookup succeeded, so an unknown id leaves it as
  // it was.
  auto p = config::FindProfile(profiles_, id);
  if (!p) return Fail(p.error());
  profile_ = std::move(*p);
  return {};
}

// Detection may find nothing, and that is no error: the caller sees "" and goes on with the
// profile it had.
std::string Manager::SetProfileAuto(const std::string& engineFolder) {
  std::string id = config::DetectProfile(profiles_.Profiles, engineFolder);
  if (id.empty() || !SetProfile(id)) return "";
  return profile_.ID;
}

// The paths are relative, so the program must already be in its installation folder.
Result<Manager> Start(const StartOptions& opts) {
  if (auto st = config::LoadDotEnv(".env"); !st) return Fail(Wrap(st.error(), "loading .env"));
  auto mgr = Manager::New("config/models.json", "config/settings.json", "config/profiles.json");
  if (!mgr) return Fail(Wrap(mgr.error(), "config"));
  mgr->SetReporter(progress::ForOutput(stderr));
  // Detection needs the loaded settings for the engine's folder. The callback also runs with ""
  // when nothing was detected, so the program can say so.
  if (opts.profile == "auto" && opts.onAutoProfile) {
    opts.onAutoProfile(mgr->SetProfileAuto(platform::DirName(mgr->settings().SDBinaryPath)), *mgr);
  } else if (!opts.profile.empty()) {
    if (auto st = mgr->SetProfile(opts.profile); !st) return Fail(Wrap(st.error(), "profile"));
  }
  // Comes last and changes only the loaded settings; settings.json is not written.
  if (!opts.modelsDir.empty()) mgr->settings().ModelsDir = opts.modelsDir;
  return mgr;
}

}  // namespace kelvra::modelmanager
