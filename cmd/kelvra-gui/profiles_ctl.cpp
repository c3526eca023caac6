// Hardware profiles: the shipped list with the user's copies laid over it.
#include <algorithm>

#include "cmd/kelvra-gui/app.h"
#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "internal/platform/slog.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

// The caller must hold profilesMu_. A missing or undecodable shipped list is an error, whereas the
// user's file is optional: without it, or when it does not decode, the shipped profiles are
// returned alone.
Result<std::vector<config::Profile>> App::loadProfilesLocked() {
  auto shipped = pf::ReadFile(configPath("profiles.json"));
  if (!shipped) return Fail(shipped.error());
  config::ProfilesConfig cfg;
  if (auto st = json::Decode(*shipped, cfg); !st) return Fail(st.error());
  std::string userPath = userProfilesPath();
  if (auto user = pf::ReadFile(userPath)) {
    config::ProfilesConfig mine;
    if (auto st = json::Decode(*user, mine); !st) {
      pf::SlogWarn("user profiles unreadable, shipped defaults apply", {{"path", userPath}, {"err", st.error().message()}});
    } else {
      config::MergeProfiles(cfg.Profiles, std::move(mine.Profiles));
    }
  }
  return std::move(cfg.Profiles);
}

// The caller must hold profilesMu_ from loading until this returns, or a change made in between
// would be lost. The file is replaced as a whole, so the list has to contain every profile the
// user is to keep.
Status App::writeProfilesLocked(const std::vector<config::Profile>& list) {
  std::string path = userProfilesPath();
  std::string dir = pf::DirName(path);
  if (auto st = pf::MkdirAll(dir, 0755); !st) return Fail(Wrap(st.error(), "{}", dir));
  config::ProfilesConfig cfg{list};
  return pf::WriteFileAtomic(path, json::Encode(cfg, {.indent = 2}), 0644);
}

Result<std::vector<config::Profile>> App::ListProfiles() {
  std::lock_guard lock(profilesMu_);
  return loadProfilesLocked();
}

Status App::SaveProfile(const config::Profile& p) {
  if (p.ID.empty()) return Fail(Error("Profile-ID darf nicht leer sein"));
  std::lock_guard lock(profilesMu_);
  auto list = loadProfilesLocked();
  if (!list) return Fail(list.error());
  // The single profile goes through the same merge as the user's file, and the full merged list is
  // then written, shipped entries included.
  config::MergeProfiles(*list, {p});
  return writeProfilesLocked(*list);
}

Status App::DeleteProfile(const std::string& id) {
  std::lock_guard lock(profilesMu_);
  auto list = loadProfilesLocked();
  if (!list) return Fail(list.error());
  // The merged list no longer shows which entries were shipped or how they looked, so the shipped
  // file is decoded again on its own.
  auto shipped = pf::ReadFile(configPath("profiles.json"));
  if (!shipped) return Fail(shipped.error());
  config::ProfilesConfig base;
  if (auto st = json::Decode(*shipped, base); !st) return Fail(st.error());
  auto own = std::find_if(base.Profiles.begin(), base.Profiles.end(), [&](const auto& p) { return p.ID == id; });
  if (own == base.Profiles.end()) {
    // An ID found in neither list removes nothing and still counts as success.
    std::erase_if(*list, [&](const config::Profile& p) { return p.ID == id; });
    return writeProfilesLocked(*list);
  }
  // A shipped profile always comes back: only the user's changes to it can go.
  auto mine = std::find_if(list->begin(), list->end(), [&](const auto& p) { return p.ID == id; });
  // Encoded JSON compares the whole record. After an edit the texts differ and the shipped values
  // are put back; a second delete of the same ID then finds them equal and is refused.
  if (mine == list->end() || json::Encode(*mine) == json::Encode(*own)) {
    return Fail(Errorf("Profil \"{}\" wird mitgeliefert und laesst sich nicht loeschen -- nur eigene Profile und "
                       "eigene Aenderungen an mitgelieferten lassen sich entfernen",
                       id));
  }
  *mine = *own;
  return writeProfilesLocked(*list);
}

}  // namespace kelvra::gui
