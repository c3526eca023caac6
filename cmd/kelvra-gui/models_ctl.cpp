#include "cmd/kelvra-gui/models_ctl.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "cmd/kelvra-gui/ops.h"
#include "internal/downloader/downloader.h"
#include "internal/httpclient/httpclient.h"
#include "internal/config/config.h"
#include "internal/platform/files/files.h"
#include "internal/platform/log/slog.h"
#include "internal/platform/text/text.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;
namespace dl = kelvra::downloader;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kGiB = 1073741824;
constexpr auto kPlanLimit = std::chrono::seconds(20);
constexpr auto kUpscalerSizeLimit = std::chrono::seconds(5);
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
constexpr long kReadBlock = 256 * 1024;

}  // namespace

// ---- token, messages, shared files ----

std::string hfToken(const SettingsSource& settings) {
  // Trimmed also here: a file written before the settings trimmed it may still hold spaces.
  if (const char* env = std::getenv("HF_TOKEN"); env != nullptr && !pf::TrimSpace(env).empty()) return pf::TrimSpace(env);
  auto s = settings.Get();
  if (!s) {
    pf::SlogWarn("settings unreadable, no HF token available", {{"err", s.error().message()}});
    return "";
  }
  return pf::TrimSpace(s->HFToken);
}

int downloadConnections(const SettingsSource& settings) {
  auto s = settings.Get();
  if (!s || s->DownloadConnections <= 0) return dl::kDefaultConnections;
  return s->DownloadConnections;
}

std::string repoURLOf(const std::string& url) {
  auto at = url.find("/resolve/");
  if (at == std::string::npos || at == 0) return url;
  return url.substr(0, at);
}

Error downloadHTTPError(int status, const std::string& url) {
  if (status == 401 || status == 403) {
    return Errorf(
        "Zugriff verweigert (HTTP {}). Dieses Repo verlangt eine Zustimmung zu seinen Lizenzbedingungen und einen "
        "Zugangstoken.\n\n1. {} im Browser oeffnen und die Bedingungen annehmen\n2. Unter "
        "huggingface.co/settings/tokens einen Token erzeugen\n3. Ihn in Einstellungen -> HuggingFace Token "
        "eintragen und speichern\n\nDanach den Download erneut starten.",
        status, repoURLOf(url));
  }
  if (status == 404) {
    return Errorf(
        "Datei nicht gefunden (HTTP 404): {}\n\nWahrscheinlich wurde sie im Repo verschoben oder umbenannt. Das "
        "ist ein Fehler in models.json, kein Problem auf Ihrer Seite.",
        url);
  }
  return Errorf("HTTP {} von {}", status, url);
}

bool fileShared(const json::Value& catalogue, const std::string& ownID, const std::string& file) {
  if (!catalogue.is_object() || !catalogue.contains("models") || !catalogue["models"].is_array()) return false;
  for (const auto& entry : catalogue["models"]) {
    if (!entry.is_object()) continue;
    if (auto id = entry.find("id"); id != entry.end() && id->is_string() && id->get<std::string>() == ownID) {
      continue;
    }
    // Every file key counts, also those only the other programs read: deleting a file that
    // another model still needs would cost the user a download of gigabytes.
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      std::string key = pf::ToLower(it.key());
      if (key != "file_name" && !pf::HasSuffix(key, "_file")) continue;
      if (it.value().is_string() && it.value().get<std::string>() == file) return true;
    }
  }
  return false;
}

// ---- sizes ----

int64_t remoteSize(std::stop_token stop, Clock::time_point deadline, const std::string& url,
                   const std::string& token) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0 || stop.stop_requested()) return 0;
  httpclient::Request req;
  req.method = "HEAD";
  req.url = url;
  req.bearerToken = token;
  req.stop = stop;
  req.timeout = std::chrono::milliseconds(left);
  auto resp = httpclient::Fetch(req, nullptr);
  if (!resp || resp->Status() >= 400) return 0;
  int64_t n = resp->ContentLength();
  return n > 0 ? n : 0;
}

int64_t missingBytes(std::stop_token stop, const std::string& modelsDir, const modelEntry& e,
                     const std::string& token, const std::function<int64_t(const std::string& url)>& sizeOf) {
  auto downloads = requiredDownloads(e);
  auto deadline = Clock::now() + kPlanLimit;
  int64_t sum = 0;
  int sizeless = 0;
  for (const auto& d : downloads) {
    if (haveModelFile(modelsDir, d.File)) continue;
    int64_t n = sizeOf ? sizeOf(d.URL) : remoteSize(stop, deadline, d.URL, token);
    if (n > 0) {
      // A part left by an earlier attempt is kept, so only the rest is missing.
      sum += std::max<int64_t>(0, n - dl::ResumableBytes(pf::JoinPath(modelsDir, d.File), d.URL));
    } else {
      ++sizeless;
    }
  }
  if (sizeless > 0 && !downloads.empty()) {
    sum += static_cast<int64_t>(sizeless * (e.SizeGB * static_cast<double>(kGiB)) /
                                static_cast<double>(downloads.size()));
  }
  return sum;
}

bool enoughSpace(int64_t freeBytes, int64_t missing) { return freeBytes >= missing + kGiB; }

// ---- a model's upscaler ----

dlPair upscalerFile(const modelEntry& e) {
  if (!e.UpscaleModelFile.empty()) return {e.UpscaleModelFile, e.UpscaleModelURL, e.UpscaleModelSHA256};
  return {e.UpscaleFile, e.UpscaleURL, e.UpscaleSHA256};
}

Result<UpscalerInfo> upscalerInfo(std::stop_token stop, const Dirs& dirs, const SettingsSource& settings,
                                  const std::string& modelID) {
  UpscalerInfo info;
  if (modelID.empty()) return info;
  auto entry = findModelEntry(dirs, modelID);
  if (!entry) return Fail(entry.error());
  info.Model = entry->ID;
  const dlPair up = upscalerFile(*entry);
  if (up.File.empty()) return info;
  info.Has = true;
  info.File = up.File;
  info.Present = haveModelFile(dirs.models(), up.File);
  info.Downloadable = !up.URL.empty();
  if (info.Present || !info.Downloadable) return info;
  // Asked at a click: an unreachable host leaves the size unknown rather than keeping the user.
  const int64_t n = remoteSize(stop, Clock::now() + kUpscalerSizeLimit, up.URL, hfToken(settings));
  info.Bytes = n > 0 ? n : -1;
  if (auto free = dl::FreeBytes(dirs.models())) {
    info.FreeBytes = static_cast<int64_t>(*free);
    info.Enough = enoughSpace(info.FreeBytes, std::max<int64_t>(n, 0));
  }
  return info;
}

// ---- the area's shared state ----

// The events of a kind of download: a model's files, or a model's upscaler alone. Only a model's
// download starts the panel's server when it ends.
struct downloadEvents {
  std::string_view progress, error, done;
  bool startsServer = false;
};

namespace {

constexpr downloadEvents kModelEvents{ev::DownloadProgress, ev::DownloadError, ev::DownloadDone, true};
constexpr downloadEvents kUpscalerEvents{ev::UpscalerProgress, ev::UpscalerError, ev::UpscalerDone, false};

// The running download of a model's upscaler is kept apart from the model's own.
std::string upscalerKey(const std::string& modelID) { return "upscaler\n" + modelID; }

}  // namespace

namespace {

// One running model download. The counters are for the files being fetched now, side by side
// (bytes: the parts they continue included; total: the sum of their lengths, -1 when the host
// announced none for one of them) and for the whole run (planned: bytes missing at the start;
// run: bytes transferred in this run, so the speed and the time left count nothing that was
// already on the disk). Each file's task adds its own changes.
struct activeDownload {
  std::stop_source cancel;
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> total{0};
  std::atomic<int> sizeless{0};  // files now on the way without a declared length
  std::atomic<int64_t> planned{0};
  std::atomic<int64_t> run{0};
};

}  // namespace

struct Downloads::State {
  State(EventSink sink, std::function<void(const std::string&)> onDownloaded)
      : events(std::move(sink)), downloaded(std::move(onDownloaded)) {}

  // Calls f unless the area is closed; Close waits for such calls to end.
  template <class F>
  void whileOpen(F f) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      ++calling;
    }
    f();
    {
      std::lock_guard lock(mu);
      --calling;
    }
    cv.notify_all();
  }
  void emit(std::string_view name, std::string data) {
    whileOpen([&] { events(name, std::move(data)); });
  }
  std::shared_ptr<activeDownload> find(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = active.find(id);
    return it == active.end() ? nullptr : it->second;
  }

  const EventSink events;
  const std::function<void(const std::string&)> downloaded;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<activeDownload>> active;  // guarded by mu
  std::map<uint64_t, std::thread> tasks;                          // guarded by mu
  std::vector<uint64_t> ended;  // guarded by mu: tasks whose work is over, to be joined
  uint64_t nextTask = 0;        // guarded by mu
  int running = 0;              // guarded by mu: tasks not ended yet
  int calling = 0;              // guarded by mu: calls out of the area in progress
  bool stopping = false;        // guarded by mu: no new downloads, no automatic start
  bool closed = false;          // guarded by mu: no more calls out of the area
};

namespace {

using State = Downloads::State;

void emitWaiting(State& st, const downloadEvents& evs, const std::string& id, const std::string& file) {
  json::Value ev = {{"id", id}, {"file", file}, {"downloaded", 0}, {"total", 0}, {"waiting", true}};
  st.emit(evs.progress, json::WriteValue(ev));
}

// Turns one file's progress into the panel's counters and events: one event at most every 250 ms
// per file, one when a resumed file starts, and the last one after the final move. The file's
// share of the model's counters goes when it ends (retire); what it transferred stays in `run`.
class panelReporter final : public progress::Reporter {
 public:
  panelReporter(State& st, std::string_view event, std::string id, std::string file, activeDownload& ad)
      : st_(st), event_(event), id_(std::move(id)), file_(std::move(file)), ad_(ad) {}
  ~panelReporter() override { retire(); }

  void Start(const std::string&, int64_t total, int64_t resumeAt) override {
    started = true;
    resumeAt_ = resumeAt;
    ad_.total.fetch_add(std::max<int64_t>(total, 0) - std::max<int64_t>(total_, 0));
    ad_.sizeless.fetch_add((total < 0) - (total_ < 0 && counted_));
    total_ = total;
    counted_ = true;
    setBytes(resumeAt);
    ran_ = 0;
    last_ = Clock::now();
    if (resumeAt > 0) emitProgress();
  }
  void Update(int64_t bytes) override {
    count(bytes);
    if (auto now = Clock::now(); now - last_ > kProgressEvery) {
      emitProgress();
      last_ = now;
    }
  }
  void Done(int64_t bytes) override { count(bytes); }
  void Checking(const std::string&, int64_t done, int64_t of) override {
    auto now = Clock::now();
    if (done < of && now - last_ <= kProgressEvery) return;
    last_ = now;
    json::Value ev = {{"id", id_}, {"file", file_}, {"downloaded", done}, {"total", of}, {"checking", true}};
    st_.emit(event_, json::WriteValue(ev));
  }

  void emitProgress() {
    json::Value ev = {{"id", id_},          {"file", file_}, {"downloaded", bytes_}, {"total", total_},
                      {"overall", ad_.run.load()}, {"overallTotal", ad_.planned.load()}};
    if (resumeAt_ > 0) ev["resumedAt"] = resumeAt_;
    st_.emit(event_, json::WriteValue(ev));
  }

  // The file is no longer on the way: its bytes and length leave the model's current counters.
  void retire() {
    if (!counted_) return;
    counted_ = false;
    setBytes(0);
    ad_.total.fetch_sub(std::max<int64_t>(total_, 0));
    if (total_ < 0) ad_.sizeless.fetch_sub(1);
  }

  bool started = false;  // the file was fetched, not found finished by another holder

 private:
  void setBytes(int64_t bytes) {
    ad_.bytes.fetch_add(bytes - bytes_);
    bytes_ = bytes;
  }
  void count(int64_t bytes) {
    setBytes(bytes);
    int64_t ran = bytes - resumeAt_;
    ad_.run.fetch_add(ran - ran_);
    ran_ = ran;
  }

  State& st_;
  std::string_view event_;
  std::string id_, file_;
  activeDownload& ad_;
  int64_t resumeAt_ = 0;
  int64_t bytes_ = 0, total_ = 0, ran_ = 0;  // this file's share of the model's counters
  bool counted_ = false;
  Clock::time_point last_;
};

// One model's download as its task sees it.
struct downloadRun {
  std::shared_ptr<State> st;
  std::string key;  // of the running download
  std::string id;   // the model the events name
  const downloadEvents* evs;
  std::shared_ptr<activeDownload> ad;
  std::string dir, token;
  std::stop_token stop;
  std::string failedPath;  // the file whose failure ended the run
};

dl::Hooks downloadHooks(int connections) {
  dl::Hooks hooks;
  hooks.refused = [](int status, const std::string& url) {
    return status >= 400 ? downloadHTTPError(status, url) : Errorf("HTTP {} von {}", status, url);
  };
  hooks.wrapErrors = false;
  hooks.bufferSize = kReadBlock;
  hooks.connections = connections;
  hooks.budget = std::make_shared<dl::ConnectionBudget>(connections);
  return hooks;
}

// Up to three files side by side; the first failure stops the others, which keep their parts.
Status fetchFiles(downloadRun& run, const modelEntry& entry, const dl::Hooks& hooks) {
  State* st = run.st.get();
  const std::string& id = run.id;
  const std::string& dir = run.dir;
  const std::string& token = run.token;
  const std::stop_token stop = run.stop;
  activeDownload* ad = run.ad.get();
  std::vector<dlPair> todo;
  for (const auto& d : requiredDownloads(entry))
    if (!dl::AlreadyComplete(pf::JoinPath(dir, d.File))) todo.push_back(d);
  std::mutex failedMu;
  std::string& failedPath = run.failedPath;  // guarded by failedMu
  return dl::SideBySide(todo.size(), dl::kFilesAtOnce, stop, [&](size_t i, std::stop_token own) -> Status {
    const dlPair& d = todo[i];
    const std::string dest = pf::JoinPath(dir, d.File);
    dl::Hooks h = hooks;
    h.waiting = [&] { emitWaiting(*st, *run.evs, id, d.File); };
    h.pinnedSHA256 = d.SHA256;
    panelReporter rep(*st, run.evs->progress, id, pf::BaseName(dest), *ad);
    auto res = dl::DownloadFile(dest, d.URL, token, rep, own, h);
    if (!res) {
      std::lock_guard lk(failedMu);
      if (failedPath.empty() && (!own.stop_requested() || stop.stop_requested())) failedPath = dest;
      return res;
    }
    if (rep.started) rep.emitProgress();
    return {};
  });
}

// The entry goes before the last event, so a list reloaded on that event shows the download as
// ended and a new start is accepted at once.
void finishDownload(downloadRun& run, std::string_view event, std::string data) {
  {
    std::lock_guard lock(run.st->mu);
    run.st->active.erase(run.key);
  }
  run.st->emit(event, std::move(data));
}

void reportDownload(downloadRun& run, const Status& r) {
  State* st = run.st.get();
  const std::string& id = run.id;
  if (!r) {
    // A cancellation arriving while curl reports its own failure still reads as one.
    const Error failure = run.stop.stop_requested() ? Cancelled() : r.error();
    const std::string& msg = failure.message();
    pf::SlogWarn("download failed", {{"model", id}, {"path", run.failedPath}, {"err", msg}});
    finishDownload(run, run.evs->error, json::WriteValue(json::Value{{"id", id}, {"error", msg},
                                                                       {"code", std::string(CodeName(failure.code()))},
                                                                       {"args", failure.args()}}));
    return;
  }
  pf::SlogInfo("download done", {{"model", id}});
  finishDownload(run, run.evs->done, json::WriteValue(json::Value{{"id", id}}));
  st->emit(ev::ModelsChanged, json::WriteValue(json::Value{{"reason", "download"}, {"id", id}}));
  if (!run.evs->startsServer) return;
  bool stopping = false;
  {
    std::lock_guard lock(st->mu);
    stopping = st->stopping;
  }
  // A download that ends during the shutdown starts no server.
  if (!stopping && st->downloaded) st->whileOpen([&] { st->downloaded(id); });
}

// One model's download task. It refers to the shared state only, never to the area itself.
void runDownload(std::shared_ptr<State> st, uint64_t serial, std::string key, const downloadEvents* evs,
                 modelEntry entry, std::shared_ptr<activeDownload> ad, std::string dir, std::string token,
                 int connections, std::stop_token appEnd) {
  downloadRun run{st, std::move(key), entry.ID, evs, ad, std::move(dir), std::move(token), ad->cancel.get_token(), {}};
  // Ending the application cancels its downloads.
  std::stop_callback onAppEnd(appEnd, [ad] { ad->cancel.request_stop(); });

  (void)pf::MkdirAll(run.dir, 0755);
  ad->planned.store(missingBytes(run.stop, run.dir, entry, run.token));
  reportDownload(run, fetchFiles(run, entry, downloadHooks(connections)));
  {
    std::lock_guard lock(st->mu);
    --st->running;
    st->ended.push_back(serial);
  }
  st->cv.notify_all();
}

}  // namespace

// ---- the area ----

Downloads::Downloads(DownloadsDoors doors)
    : doors_(std::move(doors)), state_(std::make_shared<State>(doors_.events, doors_.downloaded)) {}

Downloads::~Downloads() { Close(); }

void Downloads::reapEnded() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(state_->mu);
    for (uint64_t serial : state_->ended) {
      if (auto it = state_->tasks.find(serial); it != state_->tasks.end()) {
        done.push_back(std::move(it->second));
        state_->tasks.erase(it);
      }
    }
    state_->ended.clear();
  }
  for (auto& t : done) t.join();  // their work is over: this returns at once
}

size_t Downloads::active() const {
  std::lock_guard lock(state_->mu);
  return state_->active.size();
}

void Downloads::Close(std::chrono::milliseconds limit) {
  State& st = *state_;
  {
    std::unique_lock lock(st.mu);
    st.stopping = true;
    for (auto& [id, ad] : st.active) ad->cancel.request_stop();
    st.cv.wait_for(lock, limit, [&] { return st.running == 0; });
    st.closed = true;
    st.cv.wait(lock, [&] { return st.calling == 0; });
  }
  reapEnded();
  std::map<uint64_t, std::thread> late;
  {
    std::lock_guard lock(st.mu);
    late.swap(st.tasks);
  }
  for (auto& [serial, t] : late) {
    pf::SlogWarn("download task did not end in time", {{"task", std::to_string(serial)}});
    t.detach();  // it holds the shared state and makes no more calls out of the area
  }
}

Result<std::vector<ModelInfo>> Downloads::List() {
  reapEnded();
  auto cfg = readModelsConfig(*doors_.dirs);
  if (!cfg) return Fail(cfg.error());
  std::string dir = doors_.dirs->models();
  std::vector<ModelInfo> out;
  for (const auto& e : cfg->Models) {
    ModelInfo m;
    m.ID = e.ID;
    m.Name = e.Name;
    m.Note = e.Note;
    m.NameEN = e.NameEN;
    m.NoteEN = e.NoteEN;
    m.SizeGB = e.SizeGB;
    m.Files = requiredFiles(e);
    const std::string folder = e.IsLora() ? entryFolder(*doors_.dirs, *doors_.settings, e) : dir;
    m.Kind = e.Kind;
    if (e.IsLora()) m.Families = e.Families;
    for (const auto& f : m.Files) {
      auto& list = haveModelFile(folder, f) ? m.HaveFiles : m.MissingFiles;
      if (!list) list.emplace();
      list->push_back(f);
    }
    m.Downloaded = !m.MissingFiles;
    m.Enabled = e.Enabled;
    m.RequiresToken = e.RequiresToken;
    m.DefaultArgs = e.DefaultArgs;
    m.Layout = e.Layout;
    m.License = e.License;
    m.SizeMultiple = e.TileSize();
    m.TextEncoder = !e.LLMFile.empty() ? "llm" : !e.T5XXLFile.empty() ? "t5" : "clip";
    if (auto ad = state_->find(e.ID)) {
      m.Downloading = true;
      m.DownloadedBytes = ad->bytes.load();
      m.TotalBytes = ad->sizeless.load() > 0 ? -1 : ad->total.load();
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<DownloadPlan> Downloads::Plan(const std::string& id) {
  auto e = findModelEntry(*doors_.dirs, id);
  if (!e) return Fail(e.error());
  DownloadPlan plan;
  plan.ModelID = e->ID;
  plan.Name = e->Name;
  plan.ModelsDir = entryFolder(*doors_.dirs, *doors_.settings, *e);
  plan.MissingBytes = missingBytes(appEnd(), plan.ModelsDir, *e, hfToken(*doors_.settings));
  auto free = dl::FreeBytes(plan.ModelsDir);
  if (!free) {
    plan.Enough = true;
    return plan;
  }
  plan.FreeBytes = static_cast<int64_t>(*free);
  plan.Enough = enoughSpace(plan.FreeBytes, plan.MissingBytes);
  return plan;
}

Status Downloads::Start(const std::string& id) {
  reapEnded();
  auto entry = findModelEntry(*doors_.dirs, id);
  if (!entry) return Fail(entry.error());
  return launch(id, std::move(*entry), kModelEvents);
}

Status Downloads::launch(const std::string& key, modelEntry entry, const downloadEvents& events) {
  std::string dir = entryFolder(*doors_.dirs, *doors_.settings, entry);
  std::string token = hfToken(*doors_.settings);
  const int connections = downloadConnections(*doors_.settings);
  const std::stop_token end = appEnd();
  State& st = *state_;
  std::lock_guard lock(st.mu);
  if (st.active.contains(key)) return Fail(Coded(Code::DownloadRunning, "Download laeuft bereits"));
  if (st.stopping) return Fail(Cancelled());
  auto ad = std::make_shared<activeDownload>();
  if (end.stop_requested()) ad->cancel.request_stop();
  uint64_t serial = st.nextTask++;
  try {
    std::thread task(runDownload, state_, serial, key, &events, std::move(entry), ad, std::move(dir),
                     std::move(token), connections, end);
    // The task takes the lock before it touches the map or the counters, so it finds both set.
    st.active[key] = ad;
    ++st.running;
    st.tasks.emplace(serial, std::move(task));
  } catch (const std::system_error& e) {
    return Fail(Errorf("starting the download: {}", e.what()));
  }
  return {};
}

Status Downloads::Cancel(const std::string& id) {
  if (auto ad = state_->find(id)) {
    ad->cancel.request_stop();
    return {};
  }
  return Fail(Coded(Code::DownloadNone, "kein aktiver Download fuer {}", id));
}

// The entry the task fetches for an upscaler: the model's ID and the upscaler as its only file.
Status Downloads::StartUpscaler(const std::string& modelID) {
  reapEnded();
  auto entry = findModelEntry(*doors_.dirs, modelID);
  if (!entry) return Fail(entry.error());
  const dlPair up = upscalerFile(*entry);
  if (up.File.empty()) return Fail(Coded(Code::UpscalerNone, "Modell {} hat keinen Upscaler", pf::Quote(modelID)));
  if (up.URL.empty())
    return Fail(Coded(Code::UpscalerNoSource, "Upscaler {} von Modell {} hat keine Download-Adresse", up.File,
                      pf::Quote(modelID)));
  modelEntry only;
  only.ID = entry->ID;
  only.Name = entry->Name;
  only.FileName = up.File;
  only.HFURL = up.URL;
  only.FileSHA256 = up.SHA256;
  // The same check as the models view's plan: the file and a GiB of headroom.
  const std::string dir = doors_.dirs->models();
  if (auto free = dl::FreeBytes(dir)) {
    const int64_t need = missingBytes(appEnd(), dir, only, hfToken(*doors_.settings));
    if (!enoughSpace(static_cast<int64_t>(*free), need))
      return Fail(Error(Code::DiskFull, {},
                        fmt::format("nicht genug Platz fuer den Upscaler {}: {} Bytes frei, {} noetig", up.File,
                                    *free, need + kGiB)));
  }
  return launch(upscalerKey(modelID), std::move(only), kUpscalerEvents);
}

Status Downloads::CancelUpscaler(const std::string& modelID) {
  if (auto ad = state_->find(upscalerKey(modelID))) {
    ad->cancel.request_stop();
    return {};
  }
  return Fail(Coded(Code::DownloadNone, "kein aktiver Download fuer {}", modelID));
}

Status Downloads::DeleteFiles(const std::string& id) {
  auto cfg = readModelsConfig(*doors_.dirs);
  if (!cfg) return Fail(cfg.error());
  const modelEntry* entry = nullptr;
  for (const auto& m : cfg->Models) {
    if (m.ID == id) {
      entry = &m;
      break;
    }
  }
  if (entry == nullptr) return Fail(Coded(Code::ModelNotFound, "Modell {} nicht gefunden", pf::Quote(id)));
  // Removing files under a running download would race with its final move.
  if (state_->find(id) || state_->find(upscalerKey(id))) return Fail(Coded(Code::DownloadCancelFirst, "Download laeuft -- erst abbrechen"));
  // The engine has the files open; the server must let go of them first.
  if (doors_.runningModel && doors_.runningModel() == id) return Fail(Coded(Code::ModelRunning, "Modell laeuft -- erst Server stoppen"));

  // The shared test reads every file key of the catalogue, not only the panel's eight.
  auto text = pf::ReadRegularFile(doors_.dirs->catalogue());
  if (!text) return Fail(text.error());
  auto raw = json::ParseValue(*text);
  if (!raw) return Fail(raw.error());

  std::string dir = entryFolder(*doors_.dirs, *doors_.settings, *entry);
  for (const auto& f : requiredFiles(*entry)) {
    if (fileShared(*raw, id, f)) continue;
    auto inside = config::FileInFolder(dir, f);
    if (!inside) return Fail(WrapCoded(inside.error(), Code::ModelFileOutside, "{} wird nicht geloescht", f));
    const std::string path = *inside;
    if (auto st = pf::Remove(path); !st && !st.error().notFound()) {
      return Fail(WrapCoded(st.error(), Code::ModelDeleteFailed, "{} konnte nicht geloescht werden", f));
    }
    // An unfinished download of the file goes with it.
    if (auto st = dl::RemovePart(path); !st) return Fail(WrapCoded(st.error(), Code::ModelDeleteFailed, "{} konnte nicht geloescht werden", f));
  }
  pf::SlogInfo("model files deleted", {{"model", id}});
  state_->emit(ev::ModelsChanged, json::WriteValue(json::Value{{"reason", "delete"}, {"id", id}}));
  return {};
}

void registerModelOperations(Registry& ops, Downloads& downloads) {
  ops.Op(op::ListModels, [&downloads] { return downloads.List(); });
  ops.Op(op::GetDownloadPlan, [&downloads](std::string id) { return downloads.Plan(id); });
  ops.Op(op::StartDownload, [&downloads](std::string id) { return downloads.Start(id); });
  ops.Op(op::CancelDownload, [&downloads](std::string id) { return downloads.Cancel(id); });
  ops.Op(op::DeleteModelFiles, [&downloads](std::string id) { return downloads.DeleteFiles(id); });
  ops.Op(op::DownloadUpscaler, [&downloads](std::string id) { return downloads.StartUpscaler(id); });
  ops.Op(op::CancelUpscalerDownload, [&downloads](std::string id) { return downloads.CancelUpscaler(id); });
}

}  // namespace kelvra::gui
