// Validation of the catalogue and the profiles: every problem is collected, one per line.
#include <set>

#include "internal/config/config.h"
#include "internal/platform/text.h"

namespace kelvra::config {

namespace pf = kelvra::platform;

namespace {

Status report(std::string_view file, const std::vector<std::string>& problems) {
  if (problems.empty()) return {};
  return Fail(Errorf("{} validation failed:\n  {}", file, pf::Join(problems, "\n  ")));
}

// Adds the id problem of entry `label`, if any.
void checkID(const std::string& label, const std::string& id, std::set<std::string>& seen,
             std::vector<std::string>& problems) {
  if (id.empty()) {
    problems.push_back(label + ": id is required");
  } else if (seen.contains(id)) {
    problems.push_back(label + ": duplicate id " + id);
  } else {
    seen.insert(id);
  }
}

}  // namespace

Status ValidateModels(const ModelsConfig& cfg) {
  std::vector<std::string> problems;
  std::set<std::string> seen;
  for (size_t i = 0; i < cfg.Models.size(); ++i) {
    const Model& m = cfg.Models[i];
    std::string label = fmt::format("models[{}]", i);
    checkID(label, m.ID, seen, problems);
    if (m.FileName.empty()) problems.push_back(fmt::format("{} ({}): file_name is required", label, m.ID));
  }
  return report("models.json", problems);
}

Status ValidateProfiles(const ProfilesConfig& cfg) {
  std::vector<std::string> problems;
  std::set<std::string> seen;
  for (size_t i = 0; i < cfg.Profiles.size(); ++i) {
    const Profile& p = cfg.Profiles[i];
    std::string label = fmt::format("profiles[{}]", i);
    checkID(label, p.ID, seen, problems);
    if (p.Backend.empty()) {
      problems.push_back(fmt::format("{} ({}): backend is required", label, p.ID));
    } else if (p.Backend != "metal" && p.Backend != "cuda" && p.Backend != "vulkan" && p.Backend != "cpu") {
      problems.push_back(fmt::format("{} ({}): unknown backend {} (want metal, cuda, vulkan, cpu)", label, p.ID,
                                     pf::Quote(p.Backend)));
    }
    if (!p.VAETiling.Given.is_null() && !p.VAETiling.IsAutoText())
      problems.push_back(fmt::format("{} ({}): vae_tiling {} (want true, false or \"auto\")", label, p.ID,
                                     p.VAETiling.Given.dump()));
    if (!(p.MaxModelSizeGB > 0))
      problems.push_back(fmt::format("{} ({}): max_model_size_gb must be > 0", label, p.ID));
  }
  return report("profiles.json", problems);
}

}  // namespace kelvra::config
