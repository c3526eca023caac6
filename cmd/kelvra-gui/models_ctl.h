#pragma once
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
#include <tuple>
#include <vector>

#include "cmd/kelvra-gui/doors.h"
#include "cmd/kelvra-gui/models_catalog.h"
#include "cmd/kelvra-gui/registry.h"
#include "internal/platform/error/error.h"
#include "internal/platform/json/json.h"

namespace kelvra::gui {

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
  std::string License;                // "" when the catalogue names none
  int SizeMultiple = 64;              // width and height the engine takes without enlarging the image
  std::string TextEncoder;            // "clip", "t5" or "llm": how much of a prompt the model reads
  std::string Kind;                   // "lora" for a LoRA file, "" for a model
  std::vector<std::string> Families;  // a LoRA's model families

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
        field("note_en", &M::NoteEN, json::OmitEmpty), field("kind", &M::Kind, json::OmitEmpty),
        field("families", &M::Families, json::OmitEmpty), field("license", &M::License, json::OmitEmpty),
        field("sizeMultiple", &M::SizeMultiple), field("textEncoder", &M::TextEncoder));
  }
};

// A model's upscaler as the panel asks about it before an upscale: whether the model names one,
// whether its file is in the models folder, and what fetching it would take.
struct UpscalerInfo {
  std::string Model;          // the catalogue ID the upscale runs with; "" when not known
  bool Has = false;           // the model names an upscaler file
  std::string File;           // its file name
  bool Present = false;       // the file is in the models folder
  bool Downloadable = false;  // the catalogue says where it comes from
  int64_t Bytes = -1;         // its announced size; -1: unknown (only asked for a missing file)
  int64_t FreeBytes = -1;     // free space of the models folder; -1: unknown
  bool Enough = true;         // the free space takes the file

  static constexpr auto jsonFields() {
    using json::field;
    using U = UpscalerInfo;
    return std::make_tuple(field("model", &U::Model), field("has", &U::Has), field("file", &U::File),
                           field("present", &U::Present), field("downloadable", &U::Downloadable),
                           field("bytes", &U::Bytes), field("freeBytes", &U::FreeBytes), field("enough", &U::Enough));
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

// The models area: the catalogue list with presence and download state, the download plan,
// background downloads with progress events, cancel and delete.
//
// One task per model download; several models may download at once. The files go through the
// shared downloader, so a cancelled or cut download keeps its part for the next start, and a
// file another program is fetching is waited for, not fetched twice.
//
// Locking: mu_ (inside the shared state) guards the map of running downloads and the task list,
// and is never held during I/O or while an event is emitted. The counters of a running download
// are written by its task and read by List, each atomically. Tasks refer only to the shared
// state, never to this object, so a task that outlives Close cannot reach freed memory; Close
// stops the events and the automatic start of such a task before it returns.
// What the models area is handed.
struct DownloadsDoors {
  const Dirs* dirs = nullptr;                   // the catalogue and the models folder
  const SettingsSource* settings = nullptr;     // the download token and connections
  EventSink events;
  // The model the panel's own server runs ("" when none); deleting its files is refused.
  std::function<std::string()> runningModel;
  // Called once a model's download finished (the automatic start), unless the area is closing.
  std::function<void(const std::string& modelID)> downloaded;
  AppEndFn appEnd;  // ending the application cancels the downloads
};

struct downloadEvents;  // models_ctl.cpp: the events a kind of download sends

class Downloads {
 public:
  explicit Downloads(DownloadsDoors doors);
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  Result<std::vector<ModelInfo>> List();
  Result<DownloadPlan> Plan(const std::string& id);
  // Starts the model's download in the background ("Download laeuft bereits" when one runs).
  Status Start(const std::string& id);
  Status Cancel(const std::string& id);
  // Fetches only the model's upscaler file into the models folder, in the background, with the
  // same verified download as a model's files; its events are the upscaler's own (ev::Upscaler*),
  // so the model's list and its automatic start are left alone. Refused when the catalogue names
  // no downloadable upscaler or the free space does not take it.
  Status StartUpscaler(const std::string& modelID);
  Status CancelUpscaler(const std::string& modelID);
  // Removes the model's files that no other model needs, with their parts and sidecars.
  Status DeleteFiles(const std::string& id);
  // Cancels every download and waits up to `limit` for the tasks; a task still running then is
  // left to end on its own, without events. Later starts are refused. Idempotent.
  void Close(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The downloads running now.
  size_t active() const;

  struct State;  // models_ctl.cpp

 private:
  // Starts the task that fetches the entry's files; `key` names the running download.
  Status launch(const std::string& key, modelEntry entry, const downloadEvents& events);
  void reapEnded();
  std::stop_token appEnd() const { return doors_.appEnd ? doors_.appEnd() : std::stop_token(); }

  DownloadsDoors doors_;
  std::shared_ptr<State> state_;
};

// Registers ListModels, GetDownloadPlan, StartDownload, CancelDownload, DeleteModelFiles,
// DownloadUpscaler and CancelUpscalerDownload.
void registerModelOperations(Registry& ops, Downloads& downloads);

// ---- internal steps, declared for the tests ----

// The download token: HF_TOKEN when set, else the settings' hf_token, else none.
std::string hfToken(const SettingsSource& settings);
// Connections for one model's downloads: the settings' download_connections, else the default.
int downloadConnections(const SettingsSource& settings);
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
// Estimated bytes still to fetch for the entry: the announced size of each missing file less the
// part a resumed download keeps; files without a usable size count as an equal share of the
// catalogue size. `sizeOf` is a seam for tests (nullptr: remoteSize).
int64_t missingBytes(std::stop_token stop, const std::string& modelsDir, const modelEntry& e,
                     const std::string& token,
                     const std::function<int64_t(const std::string& url)>& sizeOf = nullptr);
// Whether the free space leaves a GiB of headroom after the download.
bool enoughSpace(int64_t freeBytes, int64_t missing);

// The upscaler file of an entry: under the keys the image server reads (upscale_model_*), else
// under the panel's own (upscale_*); File is "" when the entry names none, URL "" when it cannot
// be downloaded.
dlPair upscalerFile(const modelEntry& e);
// What UpscalerInfo says of a catalogue model ("" gives an empty answer); the size is asked of
// the host (HEAD, at most a few seconds) only when the file is missing.
Result<UpscalerInfo> upscalerInfo(std::stop_token stop, const Dirs& dirs, const SettingsSource& settings,
                                  const std::string& modelID);

}  // namespace kelvra::gui
