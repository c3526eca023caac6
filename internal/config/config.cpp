// Loaders of the catalogue, the settings and the profiles, with the per-user copies.
#include <algorithm>
#include <cstdlib>

#include "internal/config/config.h"
#include "internal/platform/files/files.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"

namespace kelvra::config {

namespace pf = kelvra::platform;

namespace {

// Finds the per-user counterpart of a shipped file, or "" for none. For
// /opt/k/config/settings.json the folder is /opt/k/config, its last element is "config", and
// pathOf receives /opt/k, the installation directory.
template <class PathOf>
std::string userPathFor(const std::string& shippedPath, PathOf pathOf) {
  auto abs = pf::Abs(shippedPath);
  if (!abs) return "";
  std::string dir = pf::DirName(*abs);
  // Only an installation's own config folder has a per-user counterpart.
  if (pf::BaseName(dir) != "config") return "";
  std::string p = pathOf(pf::DirName(dir));
  // Without this the shipped file would be laid over itself as its own per-user copy.
  if (p == *abs) return "";
  return p;
}

// "vae_tiling": "auto" written by hand becomes the form we write ourselves, so that saving the
// list again leaves a file that older programs still read.
void normalizeTiling(std::vector<Profile>& list) {
  for (auto& p : list) {
    if (!p.VAETiling.IsAutoText()) continue;
    p.VAETilingAuto = true;
    // The boolean is true so that a reader knowing only vae_tiling tiles rather than not;
    // VAETilingAuto carries the real choice.
    p.VAETiling = TilingValue{true, nullptr};
  }
}

}  // namespace

std::string userSettingsPathFor(const std::string& shippedPath) {
  return userPathFor(shippedPath, [](const std::string& d) { return UserSettingsPath(d); });
}

std::string userProfilesPathFor(const std::string& shippedPath) {
  return userPathFor(shippedPath, [](const std::string& d) { return UserProfilesPath(d); });
}

Result<ModelsConfig> LoadModels(const std::string& path) {
  auto data = pf::ReadRegularFile(path);
  if (!data) return Fail(Wrap(data.error(), "reading models config"));
  ModelsConfig cfg;
  if (auto st = DecodeDocument(*data, cfg); !st) return Fail(Wrap(st.error(), "parsing models config"));
  if (auto st = ValidateModels(cfg); !st) return Fail(st.error());
  // File names are checked on the raw document, where each key can be found by its name. This runs
  // only after ValidateModels passes, so its problems are not listed together with those.
  if (auto doc = json::ParseValue(*data); doc) {
    if (auto st = ValidateFileNames(*doc); !st) return Fail(st.error());
  }
  return cfg;
}

Result<Settings> LoadSettings(const std::string& path) {
  auto exe = pf::ExecutablePath();
  // An unknown executable path is passed on as nullopt and does not make loading fail.
  return LoadSettings(path, exe ? std::optional<std::string>(*exe) : std::nullopt);
}

bool nullDocument(std::string_view text) { return pf::TrimSpace(text) == "null"; }

Status loadLayered(const std::string& shippedPath, const std::string& userPath,
                   const std::function<Status(std::string_view)>& decodeShipped,
                   const std::function<Status(std::string_view)>& decodeUser) {
  // The shipped file comes first and its errors end the load; the per-user file can only add to
  // what was decoded here.
  auto data = pf::ReadRegularFile(shippedPath);
  if (!data) return Fail(Wrap(data.error(), "reading settings"));
  if (auto st = decodeShipped(*data); !st) return Fail(Wrap(st.error(), "parsing settings"));
  if (userPath.empty()) return {};
  // A per-user copy that cannot be read is simply no override.
  if (auto udata = pf::ReadRegularFile(userPath)) {
    // decodeUser must leave the record untouched when it fails, because loading goes on with it.
    // LoadSettingsRecord ensures this by decoding into a copy.
    if (auto st = decodeUser(*udata); !st)
      pf::Logf("user settings unreadable, shipped defaults apply: {}: {}", userPath, st.error().message());
  }
  return {};
}

Result<Settings> LoadSettings(const std::string& path, const std::optional<std::string>& exePath) {
  auto s = LoadSettingsRecord<Settings>(path, userSettingsPathFor(path));
  if (!s) return Fail(s.error());
  // Set after both files are read, so a non-empty variable wins over either.
  if (const char* tok = std::getenv("HF_TOKEN"); tok != nullptr && *tok != '\0') s->HFToken = tok;
  RedirectWritablePaths(*s, exePath);
  return s;
}

Result<ProfilesConfig> loadMergedProfiles(const std::string& path, const std::string& userPath) {
  auto data = pf::ReadRegularFile(path);
  if (!data) return Fail(Wrap(data.error(), "reading profiles config"));
  ProfilesConfig cfg;
  if (auto st = DecodeDocument(*data, cfg); !st) return Fail(Wrap(st.error(), "parsing profiles config"));
  normalizeTiling(cfg.Profiles);
  if (userPath.empty()) return cfg;
  if (auto udata = pf::ReadRegularFile(userPath)) {
    // Decoded into a list of its own, so a file that breaks halfway contributes no profiles at
    // all.
    ProfilesConfig mine;
    if (auto st = DecodeDocument(*udata, mine); !st) {
      pf::Logf("user profiles unreadable, shipped defaults apply: {}: {}", userPath, st.error().message());
    } else {
      // Both lists are normalised before merging, so the result holds the written form whichever
      // file a profile came from.
      normalizeTiling(mine.Profiles);
      MergeProfiles(cfg.Profiles, std::move(mine.Profiles));
    }
  }
  return cfg;
}

Result<ProfilesConfig> LoadProfiles(const std::string& path, const std::string& userPath) {
  auto cfg = loadMergedProfiles(path, userPath);
  if (!cfg) return Fail(cfg.error());
  // Validation sees only the merged list: a faulty shipped profile that the user replaced is not
  // reported, and indexes in the messages count merged entries.
  if (auto st = ValidateProfiles(*cfg); !st) return Fail(st.error());
  return cfg;
}

Result<ProfilesConfig> LoadProfiles(const std::string& path) { return LoadProfiles(path, userProfilesPathFor(path)); }

void MergeProfiles(std::vector<Profile>& base, std::vector<Profile> user) {
  for (auto& p : user) {
    // The search covers profiles appended earlier in this loop, so an id repeated in the user list
    // replaces its own first entry instead of appearing twice.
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
    // Returns a copy, so later changes to cfg do not reach the caller's profile.
    if (p.ID == id) return p;
  }
  return Fail(Errorf("profile {} not found in config/profiles.json", pf::Quote(id)));
}

}  // namespace kelvra::config
