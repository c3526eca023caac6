// Loaders of the catalogue, the settings and the profiles, with the per-user copies.
#include <algorithm>
#include <cstdlib>

#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace kelvra::config {

namespace pf = kelvra::platform;

namespace {

// A document that is only null leaves the record as it is, like any null value.
template <class T>
Status decodeDoc(std::string_view text, T& into) {
  if (pf::TrimSpace(text) == "null") return {};
  return json::Decode(text, into);
}

// All or nothing: a document that fails leaves `into` untouched.
template <class T>
Status decodeOver(std::string_view text, T& into) {
  T copy = into;
  auto st = decodeDoc(text, copy);
  if (!st) return st;
  into = std::move(copy);
  return {};
}

template <class PathOf>
std::string userPathFor(const std::string& shippedPath, PathOf pathOf) {
  auto abs = pf::Abs(shippedPath);
  if (!abs) return "";
  std::string dir = pf::DirName(*abs);
  // Only an installation's own config folder has a per-user counterpart.
  if (pf::BaseName(dir) != "config") return "";
  std::string p = pathOf(pf::DirName(dir));
  if (p == *abs) return "";
  return p;
}

}  // namespace

std::string userSettingsPathFor(const std::string& shippedPath) {
  return userPathFor(shippedPath, [](const std::string& d) { return UserSettingsPath(d); });
}

std::string userProfilesPathFor(const std::string& shippedPath) {
  return userPathFor(shippedPath, [](const std::string& d) { return UserProfilesPath(d); });
}

Result<ModelsConfig> LoadModels(const std::string& path) {
  auto data = pf::ReadFile(path);
  if (!data) return Fail(Wrap(data.error(), "reading models config"));
  ModelsConfig cfg;
  if (auto st = decodeDoc(*data, cfg); !st) return Fail(Wrap(st.error(), "parsing models config"));
  if (auto st = ValidateModels(cfg); !st) return Fail(st.error());
  return cfg;
}

Result<Settings> LoadSettings(const std::string& path) {
  auto exe = pf::ExecutablePath();
  return LoadSettings(path, exe ? std::optional<std::string>(*exe) : std::nullopt);
}

Result<Settings> LoadSettings(const std::string& path, const std::optional<std::string>& exePath) {
  auto data = pf::ReadFile(path);
  if (!data) return Fail(Wrap(data.error(), "reading settings"));
  Settings s;
  if (auto st = decodeDoc(*data, s); !st) return Fail(Wrap(st.error(), "parsing settings"));

  if (std::string user = userSettingsPathFor(path); !user.empty()) {
    // A per-user copy that cannot be read is simply no override.
    if (auto udata = pf::ReadFile(user)) {
      if (auto st = decodeOver(*udata, s); !st)
        pf::Logf("user settings unreadable, shipped defaults apply: {}: {}", user, st.error().message());
    }
  }
  if (const char* tok = std::getenv("HF_TOKEN"); tok != nullptr && *tok != '\0') s.HFToken = tok;
  RedirectWritablePaths(s, exePath);
  return s;
}

Result<ProfilesConfig> LoadProfiles(const std::string& path) {
  auto data = pf::ReadFile(path);
  if (!data) return Fail(Wrap(data.error(), "reading profiles config"));
  ProfilesConfig cfg;
  if (auto st = decodeDoc(*data, cfg); !st) return Fail(Wrap(st.error(), "parsing profiles config"));

  if (std::string user = userProfilesPathFor(path); !user.empty()) {
    if (auto udata = pf::ReadFile(user)) {
      ProfilesConfig mine;
      if (auto st = decodeDoc(*udata, mine); !st) {
        pf::Logf("user profiles unreadable, shipped defaults apply: {}: {}", user, st.error().message());
      } else {
        MergeProfiles(cfg.Profiles, std::move(mine.Profiles));
      }
    }
  }
  if (auto st = ValidateProfiles(cfg); !st) return Fail(st.error());
  return cfg;
}

void MergeProfiles(std::vector<Profile>& base, std::vector<Profile> user) {
  for (auto& p : user) {
    auto same = std::find_if(base.begin(), base.end(), [&](const Profile& have) { return have.ID == p.ID; });
    if (same != base.end()) {
      *same = std::move(p);
    } else {
      base.push_back(std::move(p));
    }
  }
}

Result<Profile> FindProfile(const ProfilesConfig& cfg, std::string_view id) {
  for (const auto& p : cfg.Profiles) {
    if (p.ID == id) return p;
  }
  return Fail(Errorf("profile {} not found in config/profiles.json", pf::Quote(id)));
}

}  // namespace kelvra::config
