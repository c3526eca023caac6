// Hardware profiles: the shipped list with the user's copies laid over it.
#include <algorithm>

#include "cmd/kelvra-gui/app.h"
#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "internal/platform/slog.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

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
  config::MergeProfiles(*list, {p});
  return writeProfilesLocked(*list);
}

Status App::DeleteProfile(const std::string& id) {
  std::lock_guard lock(profilesMu_);
  auto list = loadProfilesLocked();
  if (!list) return Fail(list.error());
  std::erase_if(*list, [&](const config::Profile& p) { return p.ID == id; });
  return writeProfilesLocked(*list);
}

}  // namespace kelvra::gui
