#include "cmd/kelvra-gui/models_ctl.h"

#include "cmd/kelvra-gui/ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "cmd/kelvra-gui/app.h"
#include "cmd/kelvra-gui/server_ctl.h"
#include "internal/downloader/downloader.h"
#include "internal/downloader/http.h"
#include "internal/platform/files.h"
#include "internal/platform/slog.h"
#include "internal/platform/text.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;
namespace dl = kelvra::downloader;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kGiB = 1073741824;
constexpr auto kPlanLimit = std::chrono::seconds(20);
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
constexpr long kReadBlock = 256 * 1024;

downloadState& stateOf(App& app) { return *app.downloads; }

}  // namespace

// ---- download state ----

downloadState::~downloadState() { shutdown(); }

void downloadState::shutdown() {
  std::vector<std::jthread> running;
  {
    std::lock_guard lock(mu);
    for (auto& [id, ad] : active) ad->cancel.request_stop();
    running.swap(tasks);
  }
  running.clear();  // joins
}

std::shared_ptr<activeDownload> downloadState::find(const std::string& id) {
  std::lock_guard lock(mu);
  auto it = active.find(id);
  return it == active.end() ? nullptr : it->second;
}

// ---- token, messages, shared files ----

std::string hfToken(App& app) {
  if (const char* env = std::getenv("HF_TOKEN"); env != nullptr && *env != '\0') return env;
  auto s = app.GetSettings();
  if (!s) {
    pf::SlogWarn("settings unreadable, no HF token available", {{"err", s.error().message()}});
    return "";
  }
  return s->HFToken;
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
  dl::Request req;
  req.method = "HEAD";
  req.url = url;
  req.bearerToken = token;
  req.stop = stop;
  req.timeoutMs = static_cast<long>(left);
  auto resp = dl::Fetch(req, nullptr);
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
      sum += n;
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

// ---- list and plan ----

Result<std::vector<ModelInfo>> ListModels(App& app) {
  auto cfg = readModelsConfig(app);
  if (!cfg) return Fail(cfg.error());
  std::string dir = app.modelsDir();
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
    for (const auto& f : m.Files) {
      auto& list = haveModelFile(dir, f) ? m.HaveFiles : m.MissingFiles;
      if (!list) list.emplace();
      list->push_back(f);
    }
    m.Downloaded = !m.MissingFiles;
    m.Enabled = e.Enabled;
    m.RequiresToken = e.RequiresToken;
    m.DefaultArgs = e.DefaultArgs;
    m.Layout = e.Layout;
    if (auto ad = stateOf(app).find(e.ID)) {
      m.Downloading = true;
      m.DownloadedBytes = ad->bytes.load();
      m.TotalBytes = ad->total.load();
    }
    out.push_back(std::move(m));
  }
  return out;
}

Result<DownloadPlan> GetDownloadPlan(App& app, const std::string& id) {
  auto e = findModelEntry(app, id);
  if (!e) return Fail(e.error());
  DownloadPlan plan;
  plan.ModelID = e->ID;
  plan.Name = e->Name;
  plan.ModelsDir = app.modelsDir();
  plan.MissingBytes = missingBytes(app.ctx(), plan.ModelsDir, *e, hfToken(app));
  auto free = dl::FreeBytes(plan.ModelsDir);
  if (!free) {
    plan.Enough = true;
    return plan;
  }
  plan.FreeBytes = static_cast<int64_t>(*free);
  plan.Enough = enoughSpace(plan.FreeBytes, plan.MissingBytes);
  return plan;
}

// ---- one file ----

namespace {

void emitWaiting(App& app, const std::string& id, const std::string& file) {
  json::Value ev = {{"id", id}, {"file", file}, {"downloaded", 0}, {"total", 0}, {"waiting", true}};
  app.emit(ev::DownloadProgress, json::WriteValue(ev));
}

void emitProgress(App& app, const std::string& id, const std::string& file, const activeDownload& ad) {
  int64_t bytes = ad.bytes.load();
  json::Value ev = {{"id", id},
                    {"file", file},
                    {"downloaded", bytes},
                    {"total", ad.total.load()},
                    {"overall", bytes + ad.done.load()},
                    {"overallTotal", ad.planned.load()}};
  app.emit(ev::DownloadProgress, json::WriteValue(ev));
}

// Streams the final response into the temporary file and the verifier, with progress events.
// The temporary file is closed and removed on every way out that does not move it into place.
class fileSink final : public dl::Handler {
 public:
  fileSink(App& app, std::string id, std::string url, std::string dest, activeDownload& ad, std::stop_token stop)
      : app_(app), id_(std::move(id)), url_(std::move(url)), dest_(std::move(dest)),
        file_(pf::BaseName(dest_)), ad_(ad), stop_(std::move(stop)) {}
  ~fileSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (!tmpPath_.empty()) ::unlink(tmpPath_.c_str());
  }

  Status OnResponse(const dl::Response& resp) override {
    if (resp.Status() >= 400) return Fail(downloadHTTPError(resp.Status(), url_));
    auto tf = dl::TempFile(dest_);
    if (!tf) return Fail(tf.error());
    fd_ = tf->fd;
    tmpPath_ = tf->path;
    ad_.bytes.store(0);
    ad_.total.store(resp.ContentLength());
    verifier_.emplace(dl::NewVerifier(resp));
    lastEvent_ = Clock::now();
    return {};
  }

  Status OnData(const char* data, size_t n) override {
    if (stop_.stop_requested()) return Fail(Cancelled());
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(fd_, data + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", tmpPath_, errno));
      }
      off += static_cast<size_t>(w);
    }
    verifier_->Write(data, n);
    ad_.bytes.store(ad_.bytes.load() + static_cast<int64_t>(n));
    if (auto now = Clock::now(); now - lastEvent_ > kProgressEvery) {
      emitProgress(app_, id_, file_, ad_);
      lastEvent_ = now;
    }
    return {};
  }

  // Closes the file, checks it and moves it into place; then the last progress event.
  Status finish() {
    if (verifier_ == std::nullopt) return Fail(Error("no response"));
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Fail(PathError("close", tmpPath_, errno));
    if (auto st = verifier_->Check(); !st) return Fail(Wrap(st.error(), "{}", file_));
    if (auto st = dl::Finalize(tmpPath_, dest_); !st) return Fail(st.error());
    tmpPath_.clear();
    emitProgress(app_, id_, file_, ad_);
    return {};
  }

 private:
  App& app_;
  std::string id_, url_, dest_, file_;
  activeDownload& ad_;
  std::stop_token stop_;
  int fd_ = -1;
  std::string tmpPath_;
  std::optional<dl::Verifier> verifier_;
  Clock::time_point lastEvent_;
};

Status downloadFile(App& app, std::stop_token stop, const std::string& url, const std::string& dest,
                    const std::string& id, activeDownload& ad, const std::string& token) {
  if (dl::Busy(dest)) emitWaiting(app, id, pf::BaseName(dest));
  auto release = dl::Acquire(stop, dest);
  if (!release) return Fail(release.error());
  if (dl::AlreadyComplete(dest)) return {};  // the other holder finished it
  ::unlink((dest + ".tmp").c_str());

  fileSink sink(app, id, url, dest, ad, stop);
  dl::Request req;
  req.url = url;
  req.bearerToken = token;
  req.stop = stop;
  req.bufferSize = kReadBlock;
  auto resp = dl::Fetch(req, &sink);
  if (!resp) return Fail(resp.error());
  return sink.finish();
}

// ---- the task ----

void runDownload(App& app, downloadState& state, const std::string& id, const modelEntry& entry,
                 std::shared_ptr<activeDownload> ad) {
  std::stop_token stop = ad->cancel.get_token();
  // Ending the application cancels its downloads.
  std::stop_callback onAppEnd(app.ctx(), [ad] { ad->cancel.request_stop(); });

  auto finish = [&](std::string_view event, std::string data) {
    // The entry goes before the last event, so a list reloaded on that event shows the
    // download as ended and a new start is accepted at once.
    {
      std::lock_guard lock(state.mu);
      state.active.erase(id);
    }
    app.emit(event, std::move(data));
  };

  std::string dir = app.modelsDir();
  (void)pf::MkdirAll(dir, 0755);
  std::string token = hfToken(app);
  ad->planned.store(missingBytes(stop, dir, entry, token));

  for (const auto& d : requiredDownloads(entry)) {
    std::string dest = pf::JoinPath(dir, d.File);
    if (dl::AlreadyComplete(dest)) continue;
    if (auto st = downloadFile(app, stop, d.URL, dest, id, *ad, token); !st) {
      // A cancellation arriving while curl reports its own failure still reads as one.
      std::string msg = stop.stop_requested() ? Cancelled().message() : st.error().message();
      pf::SlogWarn("download failed", {{"model", id}, {"path", dest}, {"err", msg}});
      finish(ev::DownloadError, json::WriteValue(json::Value{{"id", id}, {"error", msg}}));
      return;
    }
    if (auto size = pf::FileSize(dest); size) ad->done.store(ad->done.load() + *size);
    ad->bytes.store(0);
    ad->total.store(0);
  }
  pf::SlogInfo("download done", {{"model", id}});
  finish(ev::DownloadDone, json::WriteValue(json::Value{{"id", id}}));
  app.emit(ev::ModelsChanged, json::WriteValue(json::Value{{"reason", "download"}, {"id", id}}));
  autoStartIfIdle(app, id);
}

}  // namespace

// ---- operations ----

Status StartDownload(App& app, const std::string& id) {
  auto entry = findModelEntry(app, id);
  if (!entry) return Fail(entry.error());
  auto& st = stateOf(app);
  std::lock_guard lock(st.mu);
  if (st.active.contains(id)) return Fail(Error("Download laeuft bereits"));
  auto ad = std::make_shared<activeDownload>();
  if (app.ctx().stop_requested()) ad->cancel.request_stop();
  st.active[id] = ad;
  st.tasks.emplace_back([&app, &st, id, e = std::move(*entry), ad] { runDownload(app, st, id, e, ad); });
  return {};
}

Status CancelDownload(App& app, const std::string& id) {
  if (auto ad = stateOf(app).find(id)) {
    ad->cancel.request_stop();
    return {};
  }
  return Fail(Errorf("kein aktiver Download fuer {}", id));
}

Status DeleteModelFiles(App& app, const std::string& id) {
  auto cfg = readModelsConfig(app);
  if (!cfg) return Fail(cfg.error());
  const modelEntry* entry = nullptr;
  for (const auto& m : cfg->Models) {
    if (m.ID == id) {
      entry = &m;
      break;
    }
  }
  if (entry == nullptr) return Fail(Errorf("Modell {} nicht gefunden", pf::Quote(id)));
  // Removing files under a running download would race with its final move.
  if (stateOf(app).find(id)) return Fail(Error("Download laeuft -- erst abbrechen"));

  // The shared test reads every file key of the catalogue, not only the panel's eight.
  auto text = pf::ReadFile(app.configPath("models.json"));
  if (!text) return Fail(text.error());
  auto raw = json::ParseValue(*text);
  if (!raw) return Fail(raw.error());

  std::string dir = app.modelsDir();
  for (const auto& f : requiredFiles(*entry)) {
    if (fileShared(*raw, id, f)) continue;
    if (auto st = pf::Remove(pf::JoinPath(dir, f)); !st && !st.error().notFound()) {
      return Fail(Wrap(st.error(), "{} konnte nicht geloescht werden", f));
    }
  }
  pf::SlogInfo("model files deleted", {{"model", id}});
  app.emit(ev::ModelsChanged, json::WriteValue(json::Value{{"reason", "delete"}, {"id", id}}));
  return {};
}

void installModels(App& app) {
  app.downloads = std::make_shared<downloadState>();
  auto& ops = app.Operations();
  ops.Op(op::ListModels, [&app] { return ListModels(app); });
  ops.Op(op::GetDownloadPlan, [&app](std::string id) { return GetDownloadPlan(app, id); });
  ops.Op(op::StartDownload, [&app](std::string id) { return StartDownload(app, id); });
  ops.Op(op::CancelDownload, [&app](std::string id) { return CancelDownload(app, id); });
  ops.Op(op::DeleteModelFiles, [&app](std::string id) { return DeleteModelFiles(app, id); });
}

}  // namespace kelvra::gui
