// The automatic server start: after launch and after a finished download, the panel starts
// its own server when a model is downloaded and no server answers yet.
#include <functional>

#include "cmd/kelvra-gui/models_catalog.h"
#include "cmd/kelvra-gui/ops.h"
#include "cmd/kelvra-gui/server_ctl.h"
#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "internal/platform/slog.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

std::string ensureProfile(SettingsSource& settings, const Dirs& dirs,
                          const std::function<std::string(const std::vector<config::Profile>&,
                                                          const std::string&)>& detect) {
  auto s = settings.Get();
  if (!s) return "";
  auto profiles = settings.ListProfiles();
  if (!profiles) {
    pf::SlogWarn("profiles unreadable", {{"err", profiles.error().message()}});
    return "";
  }
  const std::string active = s->ActiveProfile;
  bool known = false;
  for (const auto& p : *profiles) known |= p.ID == active;
  // The detection looks at this machine: off macOS it never offers a back end the machine
  // cannot run (CUDA only with an NVIDIA GPU, Vulkan only with the Vulkan engine build). Its
  // engine folder is the one the settings name.
  std::string bin = s->SDBinaryPath.empty() ? "engine/sd-cli" : s->SDBinaryPath;
  if (!pf::IsAbsPath(bin)) bin = pf::JoinPath(dirs.install(), bin);
  std::string detected = detect(*profiles, pf::DirName(bin));
  bool replaceable = active.empty() || !known || (active == "cpu-only" && detected != "cpu-only");
  if (!replaceable || detected.empty() || detected == active) return "";
  if (auto st = settings.Update([&](PanelSettings& ps) { ps.ActiveProfile = detected; }); !st) {
    pf::SlogWarn("could not persist detected profile", {{"err", st.error().message()}});
    return "";
  }
  return detected;
}

std::string ensureProfile(SettingsSource& settings, const Dirs& dirs) {
  return ensureProfile(settings, dirs, config::DetectProfile);
}

std::string pickStartModel(const SettingsSource& settings, const Dirs& dirs, const std::string& preferredModelID) {
  auto cfg = readModelsConfig(dirs);
  if (!cfg) {
    pf::SlogWarn("model list unreadable", {{"err", cfg.error().message()}});
    return "";
  }
  std::string activeModel;
  if (auto s = settings.Get()) activeModel = s->ActiveModel;
  const std::string dir = dirs.models();
  std::vector<bool> downloaded;
  for (const auto& m : cfg->Models) {
    bool all = true;
    for (const auto& f : requiredFiles(m)) all = all && haveModelFile(dir, f);
    downloaded.push_back(all);
  }
  const std::function<bool(size_t)> passes[] = {
      [&](size_t i) { return !preferredModelID.empty() && cfg->Models[i].ID == preferredModelID && downloaded[i]; },
      [&](size_t i) { return !activeModel.empty() && cfg->Models[i].ID == activeModel && downloaded[i]; },
      [&](size_t i) { return downloaded[i] && cfg->Models[i].Enabled; },
      [&](size_t i) { return static_cast<bool>(downloaded[i]); },
  };
  for (const auto& hit : passes) {
    for (size_t i = 0; i < cfg->Models.size(); ++i)
      if (hit(i)) return cfg->Models[i].ID;
  }
  return "";
}

void serverProc::autoStart(const std::string& preferredModelID) {
  auto counted = countStart();
  if (std::string id = ensureProfile(settings_, dirs_); !id.empty()) pf::SlogInfo("profile selected", {{"id", id}});
  std::string model = pickStartModel(settings_, dirs_, preferredModelID);
  if (model.empty()) {
    pf::SlogInfo("autostart skipped: no model downloaded");
    events_(ev::ServerNeedsModel);
    return;
  }
  auto s = settings_.Get();
  if (!s) {
    pf::SlogWarn("autostart: settings unreadable", {{"err", s.error().message()}});
    return;
  }
  if (proxyReachable(s->ServerPort)) {
    pf::SlogInfo("autostart skipped: a server already answers",
                 {{"port", std::to_string(s->ServerPort > 0 ? s->ServerPort : config::DefaultProxyPort)}});
    return;
  }
  StartServerReq req{model, s->ActiveProfile, s->ServerPort, s->ServerBindAll.value_or(false)};
  pf::SlogInfo("autostart", {{"model", model}, {"profile", req.ProfileID}});
  if (auto st = start(req); !st) pf::SlogWarn("autostart failed", {{"err", st.error().message()}});
}

void serverProc::autoStartIfIdle(const std::string& modelID) {
  // The lock is given up before the start, so a start from the page may win the race; the
  // loser's "already running" is only logged.
  if (running()) return;
  autoStart(modelID);
}

}  // namespace kelvra::gui
