/*
 * Answers from the catalogue which files a model needs, where they are downloaded from, which are
 * missing and which folder they belong in. The function kinds pairs each file name with its URL in
 * one fixed order, and both the required files and the downloads are derived from it. Each lookup
 * reads the catalogue again, so an edit counts from the next call, and a read error passes
 * unchanged through findModelEntry to missingFilesFor.
 */
#include "cmd/kelvra-gui/models_catalog.h"

#include "internal/config/config.h"
#include "internal/platform/files/files.h"
#include "internal/platform/text/text.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

namespace {

// (file, URL) of every kind, in kind order.
std::vector<std::pair<const std::string*, const std::string*>> kinds(const modelEntry& e) {
  // The pointers lead into e, so the result must not outlive the entry.
  return {{&e.FileName, &e.HFURL},           {&e.VAEFile, &e.VAEURL},
          {&e.LLMFile, &e.LLMURL},           {&e.ClipLFile, &e.ClipLURL},
          {&e.T5XXLFile, &e.T5XXLURL},       {&e.PhotoMakerFile, &e.PhotoMakerURL},
          {&e.TokenizerFile, &e.TokenizerURL}, {&e.UpscaleFile, &e.UpscaleURL}};
}

}  // namespace

std::vector<std::string> requiredFiles(const modelEntry& e) {
  std::vector<std::string> out;
  for (auto [file, url] : kinds(e))
    if (!file->empty()) out.push_back(*file);
  return out;
}

std::vector<dlPair> requiredDownloads(const modelEntry& e) {
  // The pins, in the order of kinds().
  const std::string* pins[] = {&e.FileSHA256,       &e.VAESHA256,       &e.LLMSHA256,       &e.ClipLSHA256,
                               &e.T5XXLSHA256,      &e.PhotoMakerSHA256, &e.TokenizerSHA256, &e.UpscaleSHA256};
  std::vector<dlPair> out;
  size_t i = 0;
  for (auto [file, url] : kinds(e)) {
    if (!file->empty() && !url->empty()) out.push_back({*file, *url, *pins[i]});
    // Counts skipped kinds too, which keeps the pins aligned: an entry with only a main file and a
    // T5-XXL file takes pins 0 and 4.
    ++i;
  }
  return out;
}

bool haveModelFile(const std::string& modelsDir, const std::string& name) {
  std::string path = config::FindModelFile(modelsDir, name);
  if (!pf::IsRegularFile(path)) return false;
  auto size = pf::FileSize(path);
  return size && *size > 0;
}

Result<modelsConfig> readModelsConfig(const Dirs& dirs) {
  auto data = pf::ReadRegularFile(dirs.catalogue());
  if (!data) return Fail(data.error());
  modelsConfig cfg;
  if (auto st = json::Decode(*data, cfg); !st) return Fail(st.error());
  if (auto doc = json::ParseValue(*data); doc) {
    // One bad file name rejects the whole catalogue, so no caller gets an entry from it.
    if (auto st = config::ValidateFileNames(*doc); !st) return Fail(st.error());
  }
  return cfg;
}

Result<modelEntry> findModelEntry(const Dirs& dirs, const std::string& id) {
  auto cfg = readModelsConfig(dirs);
  if (!cfg) return Fail(cfg.error());
  for (auto& m : cfg->Models)
    if (m.ID == id) return std::move(m);
  return Fail(Coded(Code::ModelNotInCatalogue, "Modell {} nicht in models.json", pf::Quote(id)));
}

Result<std::vector<std::string>> missingFilesFor(const Dirs& dirs, const std::string& id) {
  auto entry = findModelEntry(dirs, id);
  if (!entry) return Fail(entry.error());
  std::string dir = dirs.models();
  std::vector<std::string> missing;
  for (auto& f : requiredFiles(*entry))
    if (!haveModelFile(dir, f)) missing.push_back(std::move(f));
  return missing;
}

std::string loraFolder(const Dirs& dirs, const SettingsSource& settings) {
  auto s = settings.Get();
  // Unreadable settings count like an empty lora_dir and lead to the default folder.
  if (!s || s->LoraDir.empty()) return pf::JoinPath(dirs.models(), "loras");
  if (s->LoraDir.starts_with('/')) return s->LoraDir;
  // With the models in /data/models, a lora_dir of "styles" gives /data/styles.
  return pf::JoinPath(pf::DirName(dirs.models()), s->LoraDir);
}

std::string entryFolder(const Dirs& dirs, const SettingsSource& settings, const modelEntry& e) {
  return e.IsLora() ? loraFolder(dirs, settings) : dirs.models();
}

}  // namespace kelvra::gui
