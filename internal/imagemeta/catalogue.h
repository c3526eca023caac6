#pragma once
// Which catalogue entry a model name from an image means.
#include <string>
#include <string_view>

namespace kelvra::imagemeta {

// The entry's ID when name is one, else the entry whose main model file is name (the engine
// writes the file name, with or without its folder); "" when none matches. Entries have ID
// and FileName, as the catalogue's records do.
template <class Entries>
std::string CatalogueModel(const Entries& entries, std::string_view name) {
  if (name.empty()) return "";
  for (const auto& m : entries) {
    if (m.ID == name) return m.ID;
  }
  for (const auto& m : entries) {
    const std::string_view file = m.FileName;
    const size_t slash = file.find_last_of('/');
    if (file == name || (slash != std::string_view::npos && file.substr(slash + 1) == name)) return m.ID;
  }
  return "";
}

}  // namespace kelvra::imagemeta
