#pragma once
// The settings-and-profiles area: the panel's settings and hardware profiles, each the shipped
// file with the user's copy laid over it (internal/config reads both the same way the other
// programs do).
//
// Every change is one read-modify-write of the user file under that file's lock, so changes from
// several threads (the page, the automatic start, the close guard) never interleave or lose one
// another. Reads take no lock: a user file is replaced atomically, so a reader sees the old or
// the new file whole. No lock is held while calling out of the store.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/kelvra-gui/settings.h"
#include "internal/config/types.h"
#include "internal/platform/error.h"

namespace kelvra::gui {

class SettingsStore {
 public:
  struct Files {
    std::string shippedSettings, userSettings;
    std::string shippedProfiles, userProfiles;
  };
  // Names the files; called before any other call and never beside one (App::setDirs).
  void SetFiles(Files files) { files_ = std::move(files); }

  // The shipped settings with the user's laid over them; a broken user file is logged and the
  // shipped values apply. Fails when the shipped file cannot be read.
  Result<PanelSettings> Get() const;
  // Writes the whole record as the user file (owner only: it may hold the download token and
  // the server's access key). Ports that contradict each other are refused first.
  Status Save(PanelSettings s);
  // Reads, changes and writes under the settings lock. Fails when the settings cannot be read.
  Status Update(const std::function<void(PanelSettings&)>& change);

  // The merged profile list (shipped first, the user's replacing them in place, new ones after),
  // checked as every program checks it before use.
  Result<std::vector<config::Profile>> ListProfiles() const;
  // The same list, each marked shipped (and changed) or the user's own.
  Result<std::vector<ProfileRow>> ListProfileRows() const;
  // Replaces the profile with that ID in place or appends it; the list must still pass the
  // check. A profile without max_model_size_gb keeps the one it had, else takes the new
  // profile's default (kDefaultMaxModelSizeGB).
  Status SaveProfile(config::Profile p);
  // Removes a user profile, or the user's changes to a shipped one (which always stays).
  Status DeleteProfile(const std::string& id);

  // The size a new profile in the editor starts with.
  static constexpr double kDefaultMaxModelSizeGB = 14;

 private:
  Status writeSettingsLocked(PanelSettings s);
  Status writeProfilesLocked(const std::vector<config::Profile>& list);

  Files files_;
  std::mutex settingsMu_;  // one read-modify-write of the user settings file at a time
  std::mutex profilesMu_;  // same for the user profiles file
};

}  // namespace kelvra::gui
