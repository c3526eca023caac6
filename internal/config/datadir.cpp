// Where writable data lives and where model files are looked for.
#include <unistd.h>

#include "internal/config/config.h"
#include "internal/platform/files/files.h"
#include "internal/platform/text/text.h"

namespace kelvra::config {

namespace pf = kelvra::platform;

namespace {

std::optional<std::string> executablePath() {
  auto exe = pf::ExecutablePath();
  if (!exe) return std::nullopt;
  return *exe;
}

}  // namespace

// Tries the per-user config folder, then a dot folder in the home directory. With neither, the
// result is a relative path, so it depends on the working folder.
std::string userDataDir() {
  if (auto dir = pf::UserConfigDir(); dir && !dir->empty()) return pf::JoinPath(*dir, "Kelvra");
  if (auto home = pf::UserHomeDir(); home && !home->empty()) return pf::JoinPath(*home, ".kelvra");
  return "kelvra-data";
}

// Climbs from the path through its parents until a component ends in ".app". For
// /Applications/X.app/Contents/MacOS that takes two steps up.
bool isInAppBundle(std::string_view path) {
  std::string p = pf::CleanPath(path);
  for (;;) {
    if (pf::HasSuffix(p, ".app")) return true;
    std::string parent = pf::DirName(p);
    // The root is its own parent; without this check the loop would not end for paths outside a
    // bundle.
    if (parent == p) return false;
    p = std::move(parent);
  }
}

// Tests by really creating a file, so every call touches the disk. Any failure to create it counts
// as not writable.
bool isWritable(const std::string& dir) {
  auto f = pf::CreateTemp(dir, ".kelvra-write-probe-*");
  if (!f) return false;
  ::close(f->fd);
  (void)pf::Remove(f->path);
  return true;
}

// The bundle check comes first, so no probe file is written inside an .app.
std::string DataDir(const std::string& installDir) {
  if (isInAppBundle(installDir) || !isWritable(installDir)) return userDataDir();
  return installDir;
}

std::string UserSettingsPath(const std::string& installDir) {
  return pf::JoinPath(DataDir(installDir), "settings.json");
}

std::string UserProfilesPath(const std::string& installDir) {
  return pf::JoinPath(DataDir(installDir), "profiles.json");
}

void RedirectWritablePaths(Settings& s) { RedirectWritablePaths(s, executablePath()); }

void RedirectWritablePaths(Settings& s, const std::optional<std::string>& exePath) {
  // Inside a bundle nothing next to the program may be written, whatever the working folder is.
  if (!(exePath && isInAppBundle(*exePath))) {
    auto wd = pf::Getwd();
    // An unknown working folder leaves the settings as they are, just like a writable one.
    if (!wd || isWritable(*wd)) return;
  }
  const std::string base = userDataDir();
  for (std::string* v : {&s.ModelsDir, &s.OutputDir}) {
    // Empty and absolute paths stay untouched. Of a relative one only the last component survives:
    // "data/models" becomes base/models.
    if (v->empty() || v->front() == '/') continue;
    *v = pf::JoinPath(base, pf::BaseName(*v));
  }
}

bool samePath(std::string_view a, std::string_view b) {
  return pf::EqualFold(pf::CleanPath(a), pf::CleanPath(b));
}

std::vector<std::string> ModelSearchDirs(const std::string& modelsDir) {
  return ModelSearchDirs(modelsDir, executablePath());
}

// The order is the search priority: the configured folder, the one beside the program, then the
// user's. Duplicates are dropped by samePath, which ignores case.
std::vector<std::string> ModelSearchDirs(const std::string& modelsDir,
                                         const std::optional<std::string>& exePath) {
  std::vector<std::string> dirs{modelsDir};
  if (exePath) {
    // For .../Contents/MacOS/prog this is .../Contents/models.
    std::string beside = pf::JoinPath(pf::DirName(pf::DirName(*exePath)), "models");
    if (!samePath(beside, modelsDir)) dirs.push_back(beside);
  }
  std::string user = pf::JoinPath(userDataDir(), "models");
  bool seen = false;
  for (const auto& d : dirs) seen = seen || samePath(d, user);
  if (!seen) dirs.push_back(user);
  return dirs;
}

// The fallback follows ModelsDir, so its result changes once RedirectWritablePaths has moved that
// folder.
std::string LoraDir(const Settings& s) {
  return s.LoraDir.empty() ? pf::JoinPath(s.ModelsDir, "loras") : s.LoraDir;
}

std::string FindModelFile(const std::string& modelsDir, const std::string& fileName) {
  return FindModelFile(modelsDir, fileName, executablePath());
}

std::string FindModelFile(const std::string& modelsDir, const std::string& fileName,
                          const std::optional<std::string>& exePath) {
  for (const auto& dir : ModelSearchDirs(modelsDir, exePath)) {
    std::string p = pf::JoinPath(dir, fileName);
    if (pf::Exists(p)) return p;
  }
  // Found nowhere: the path in the configured folder is returned anyway, so a result does not
  // prove that the file exists.
  return pf::JoinPath(modelsDir, fileName);
}

// Empty stays empty, so an unset path does not turn into a real folder. If resolving fails, the
// input comes back unchanged.
std::string AbsPath(const std::string& path) {
  if (path.empty()) return path;
  auto abs = pf::Abs(path);
  return abs ? *abs : path;
}

}  // namespace kelvra::config
