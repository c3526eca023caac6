#pragma once
// The models area of the panel: the catalogue list with presence and download state, the
// download plan, background downloads with progress events, cancel and delete.
//
// One download task per model; several models may download at once. downloadState's mutex
// guards only the map and is never held during I/O or while an event is emitted. The counters
// of an activeDownload are written by its task and read by ListModels, each atomically.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cmd/kelvra-gui/models_catalog.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace kelvra::gui {

class App;

struct ModelInfo {
  std::string ID, Name, Note;
  std::string NameEN, NoteEN;  // "" when the catalogue has no English variant
  double SizeGB = 0;
  std::vector<std::string> Files;
  std::optional<std::vector<std::string>> HaveFiles;     // null when none is present
  std::optional<std::vector<std::string>> MissingFiles;  // null when none is missing
  bool Downloaded = false;
  bool Enabled = false;
  bool Downloading = false;
  int64_t DownloadedBytes = 0;
  int64_t TotalBytes = 0;
  bool RequiresToken = false;
  std::optional<std::vector<std::string>> DefaultArgs;
  bool Layout = false;

  static constexpr auto jsonFields() {
    using json::field;
    using M = ModelInfo;
    return std::make_tuple(
        field("id", &M::ID), field("name", &M::Name), field("note", &M::Note), field("sizeGB", &M::SizeGB),
        field("files", &M::Files), field("haveFiles", &M::HaveFiles), field("missingFiles", &M::MissingFiles),
        field("downloaded", &M::Downloaded), field("enabled", &M::Enabled), field("downloading", &M::Downloading),
        field("downloadedBytes", &M::DownloadedBytes), field("totalBytes", &M::TotalBytes),
        field("requiresToken", &M::RequiresToken), field("defaultArgs", &M::DefaultArgs),
        field("layout", &M::Layout), field("name_en", &M::NameEN, json::OmitEmpty),
        field("note_en", &M::NoteEN, json::OmitEmpty));
  }
};

struct DownloadPlan {
  std::string ModelID, Name;
  int64_t MissingBytes = 0;
  int64_t FreeBytes = -1;  // -1: unknown
  bool Enough = false;
  std::string ModelsDir;

  static constexpr auto jsonFields() {
    using json::field;
    using P = DownloadPlan;
    return std::make_tuple(field("modelId", &P::ModelID), field("name", &P::Name),
                           field("missingBytes", &P::MissingBytes), field("freeBytes", &P::FreeBytes),
                           field("enough", &P::Enough), field("modelsDir", &P::ModelsDir));
  }
};

// One running model download. The counters are for the file being fetched now (bytes,
// total: -1 when the host announced no length) and for the whole run (planned, done).
struct activeDownload {
  std::stop_source cancel;
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> total{0};
  std::atomic<int64_t> planned{0};
  std::atomic<int64_t> done{0};
};

// The model ID's entry exists exactly while its download task runs.
struct downloadState {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<activeDownload>> active;  // guarded by mu
  std::vector<std::jthread> tasks;                                 // guarded by mu; joined at the end

  ~downloadState();
  // Cancels every running download and waits for the tasks to end.
  void shutdown();
  // The counters of a model's running download, or nullptr.
  std::shared_ptr<activeDownload> find(const std::string& id);
};

// Registers ListModels, GetDownloadPlan, StartDownload, CancelDownload and DeleteModelFiles and
// sets app.downloads.
void installModels(App& app);

Result<std::vector<ModelInfo>> ListModels(App& app);
Result<DownloadPlan> GetDownloadPlan(App& app, const std::string& id);
Status StartDownload(App& app, const std::string& id);
Status CancelDownload(App& app, const std::string& id);
Status DeleteModelFiles(App& app, const std::string& id);

// ---- internal steps, declared for the tests ----

// The download token: HF_TOKEN when set, else the settings' hf_token, else none.
std::string hfToken(App& app);
// The repository page of a file URL: the part before the first "/resolve/".
std::string repoURLOf(const std::string& url);
// The message for a refused download (status 400 or above).
Error downloadHTTPError(int status, const std::string& url);
// Whether another entry names the file under any of its file keys (also those the panel does
// not download itself, such as an upscaler or a vision projector under the shared keys).
bool fileShared(const json::Value& catalogue, const std::string& ownID, const std::string& file);
// Announced size of a file (HEAD, redirects followed), 0 when unknown; stops at the deadline.
int64_t remoteSize(std::stop_token stop, std::chrono::steady_clock::time_point deadline, const std::string& url,
                   const std::string& token);
// Estimated bytes still to fetch for the entry; files without a usable size count as an equal
// share of the catalogue size. `sizeOf` is a seam for tests (nullptr: remoteSize).
int64_t missingBytes(std::stop_token stop, const std::string& modelsDir, const modelEntry& e,
                     const std::string& token,
                     const std::function<int64_t(const std::string& url)>& sizeOf = nullptr);
// Whether the free space leaves a GiB of headroom after the download.
bool enoughSpace(int64_t freeBytes, int64_t missing);

}  // namespace kelvra::gui
