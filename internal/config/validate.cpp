// Validation of the catalogue and the profiles: every problem is collected, one per line.
#include <set>

#include "internal/config/config.h"
#include "internal/platform/files/files.h"
#include "internal/platform/text/text.h"

namespace kelvra::config {

namespace pf = kelvra::platform;

namespace {

// The separator repeats the header's line break and indent, so two problems give three lines: the
// header and two indented entries.
Status report(std::string_view file, const std::vector<std::string>& problems) {
  if (problems.empty()) return {};
  return Fail(Errorf("{} validation failed:\n  {}", file, pf::Join(problems, "\n  ")));
}

// Adds the id problem of entry `label`, if any.
void checkID(const std::string& label, const std::string& id, std::set<std::string>& seen,
             std::vector<std::string>& problems) {
  // An empty id is not put into seen, so two entries without one give two "id is required" lines
  // and no duplicate. Of three entries with id "a", the second and third are reported.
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
    // Not tied to the id check: an entry lacking both adds two lines, the second with empty
    // parentheses.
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
    // Given is null after a boolean, so this looks only at other values; dump() prints the text
    // "on" with its quotes and the number 1 without.
    if (!p.VAETiling.Given.is_null() && !p.VAETiling.IsAutoText())
      problems.push_back(fmt::format("{} ({}): vae_tiling {} (want true, false or \"auto\")", label, p.ID,
                                     p.VAETiling.Given.dump()));
    // The negated comparison also refuses NaN, which a test for <= 0 would let through. The
    // field's default of 0 fails too.
    if (!(p.MaxModelSizeGB > 0))
      problems.push_back(fmt::format("{} ({}): max_model_size_gb must be > 0", label, p.ID));
  }
  return report("profiles.json", problems);
}

bool IsPlainFileName(std::string_view name) {
  // The explicit length 2 keeps the NUL byte in the search set; built from the literal alone, the
  // view would end before it and look for the slash only.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Result<std::string> FileInFolder(const std::string& dir, const std::string& name) {
  if (!IsPlainFileName(name)) return Fail(Errorf("{} is not a plain file name", pf::Quote(name)));
  return pf::JoinPath(dir, name);
}

// Works on the raw JSON, so it also covers "_file" keys that Model has no field for. A catalogue
// of another shape passes here, as this check is about names only.
Status ValidateFileNames(const json::Value& catalogue) {
  if (!catalogue.is_object()) return {};
  auto models = catalogue.find("models");
  if (models == catalogue.end() || !models->is_array()) return {};
  std::vector<std::string> problems;
  for (size_t i = 0; i < models->size(); ++i) {
    const json::Value& m = (*models)[i];
    if (!m.is_object()) continue;
    std::string id;
    // Serves the message only; an id that is missing or not a string prints as "()".
    if (auto it = m.find("id"); it != m.end() && it->is_string()) id = it->get<std::string>();
    for (auto it = m.begin(); it != m.end(); ++it) {
      const std::string& key = it.key();
      if (!(key == "file_name" || key.ends_with("_file")) || !it->is_string()) continue;
      const std::string name = it->get<std::string>();
      // Empty means no such component; ValidateModels reports an empty file_name.
      if (name.empty() || IsPlainFileName(name)) continue;
      problems.push_back(fmt::format("models[{}] ({}): {} {} is not a plain file name (no folder, not . or ..)", i,
                                     id, key, pf::Quote(name)));
    }
  }
  return report("models.json", problems);
}

}  // namespace kelvra::config
