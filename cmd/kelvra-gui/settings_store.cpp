#include "cmd/kelvra-gui/settings_store.h"

#include <algorithm>

#include "internal/config/config.h"
#include "internal/platform/files/files.h"
#include "internal/platform/text/text.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

namespace {

// Writes through a temporary file beside the target, so a reader never sees half a file and the
// mode is set even on an existing file.
Status writeUserFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = pf::DirName(path);
  if (auto st = pf::MkdirAll(dir, 0755); !st) return Fail(Wrap(st.error(), "{}", dir));
  return pf::WriteFileAtomic(path, data, mode);
}

// Removes a user profile from the merged list, or the user's changes to a shipped one.
Status removeProfile(std::vector<config::Profile>& list, const std::vector<config::Profile>& shipped,
                     const std::string& id) {
  auto own = std::find_if(shipped.begin(), shipped.end(), [&](const auto& p) { return p.ID == id; });
  if (own == shipped.end()) {
    std::erase_if(list, [&](const config::Profile& p) { return p.ID == id; });
    return {};
  }
  // A shipped profile always comes back: only the user's changes to it can go.
  auto mine = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.ID == id; });
  if (mine == list.end() || json::Encode(*mine) == json::Encode(*own)) {
    return Fail(Coded(Code::ProfileShipped, "Profil \"{}\" wird mitgeliefert und laesst sich nicht loeschen -- nur eigene Profile und "
                       "eigene Aenderungen an mitgelieferten lassen sich entfernen",
                       id));
  }
  *mine = *own;
  return {};
}

}  // namespace

Result<PanelSettings> SettingsStore::Get() const {
  return config::LoadSettingsRecord<PanelSettings>(files_.shippedSettings, files_.userSettings);
}

Status SettingsStore::writeSettings(PanelSettings s) const {
  s.ServerURL = config::NormalizeServerURL(s.ServerURL);
  return writeUserFile(files_.userSettings, json::Encode(s, {.indent = 2}), 0600);
}

Status SettingsStore::changeSettings(const std::function<Status(PanelSettings&)>& change, bool fromStored) {
  orderedSaves<PanelSettings>::Read read;
  if (fromStored) read = [this] { return Get(); };
  return settingsSaves_.Change(read, change, [this](const PanelSettings& s) { return writeSettings(s); });
}

Status SettingsStore::Save(PanelSettings s) {
  // Settings that contradict themselves are refused before anything is written.
  if (auto st = config::CheckPorts(s.ServerURL, s.ServerPort); !st) return st;
  // A pasted token often brings spaces or a line break; the host would refuse it with them.
  s.HFToken = pf::TrimSpace(s.HFToken);
  return changeSettings(
      [&](PanelSettings& rec) -> Status {
        rec = std::move(s);
        return {};
      },
      false);
}

Status SettingsStore::SavePatch(const json::Value& doc) {
  if (!doc.is_object()) return Fail(Error("settings: an object expected"));
  return changeSettings([&](PanelSettings& s) -> Status {
    if (auto st = json::DecodeValue(doc, s); !st) return st;
    return config::CheckPorts(s.ServerURL, s.ServerPort);
  });
}

Status SettingsStore::Update(const std::function<void(PanelSettings&)>& change) {
  return changeSettings([&](PanelSettings& s) -> Status {
    change(s);
    return {};
  });
}

Result<std::vector<config::Profile>> SettingsStore::ListProfiles() const {
  auto cfg = config::LoadProfiles(files_.shippedProfiles, files_.userProfiles);
  if (!cfg) return Fail(cfg.error());
  return std::move(cfg->Profiles);
}

Result<std::vector<ProfileRow>> SettingsStore::ListProfileRows() const {
  auto list = ListProfiles();
  if (!list) return Fail(list.error());
  auto base = config::loadMergedProfiles(files_.shippedProfiles, "");
  if (!base) return Fail(base.error());
  std::vector<ProfileRow> rows;
  rows.reserve(list->size());
  for (auto& p : *list) {
    ProfileRow row{std::move(p)};
    auto own = std::find_if(base->Profiles.begin(), base->Profiles.end(), [&](const auto& q) { return q.ID == row.ID; });
    row.Shipped = own != base->Profiles.end();
    row.Changed = row.Shipped && json::Encode(static_cast<const config::Profile&>(row)) != json::Encode(*own);
    rows.push_back(std::move(row));
  }
  return rows;
}

Status SettingsStore::writeProfiles(const std::vector<config::Profile>& list) const {
  config::ProfilesConfig cfg{list};
  return writeUserFile(files_.userProfiles, json::Encode(cfg, {.indent = 2}), 0644);
}

Status SettingsStore::changeProfiles(const std::function<Status(std::vector<config::Profile>&)>& change) {
  auto read = [this]() -> Result<std::vector<config::Profile>> {
    auto cfg = config::loadMergedProfiles(files_.shippedProfiles, files_.userProfiles);
    if (!cfg) return Fail(cfg.error());
    return std::move(cfg->Profiles);
  };
  return profileSaves_.Change(read, change, [this](const auto& list) { return writeProfiles(list); });
}

Status SettingsStore::SaveProfile(config::Profile p) {
  if (p.ID.empty()) return Fail(Coded(Code::ProfileIDEmpty, "Profile-ID darf nicht leer sein"));
  return changeProfiles([&](std::vector<config::Profile>& profiles) -> Status {
    // The editor has no field for the size, and a caller that leaves it out must not be able to
    // write a list that every program then refuses.
    if (p.MaxModelSizeGB == 0.0) {
      auto had = std::find_if(profiles.begin(), profiles.end(), [&](const auto& q) { return q.ID == p.ID; });
      p.MaxModelSizeGB = had != profiles.end() && had->MaxModelSizeGB > 0 ? had->MaxModelSizeGB
                                                                           : kDefaultMaxModelSizeGB;
    }
    config::ProfilesConfig cfg{profiles};
    config::MergeProfiles(cfg.Profiles, {std::move(p)});
    if (auto st = config::ValidateProfiles(cfg); !st) return st;
    profiles = std::move(cfg.Profiles);
    return {};
  });
}

Status SettingsStore::DeleteProfile(const std::string& id) {
  // Not checked: removing a profile must work also on a list that does not pass yet.
  return changeProfiles([&](std::vector<config::Profile>& list) -> Status {
    auto base = config::loadMergedProfiles(files_.shippedProfiles, "");
    if (!base) return Fail(base.error());
    return removeProfile(list, base->Profiles, id);
  });
}

}  // namespace kelvra::gui
