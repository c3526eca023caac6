#include "cmd/kelvra-gui/app.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "cmd/kelvra-gui/close_ctl.h"
#include "cmd/kelvra-gui/creative_ctl.h"
#include "cmd/kelvra-gui/folders.h"
#include "cmd/kelvra-gui/generate_ctl.h"
#include "cmd/kelvra-gui/history_ctl.h"
#include "cmd/kelvra-gui/image_answer.h"
#include "cmd/kelvra-gui/models_ctl.h"
#include "cmd/kelvra-gui/ops.h"
#include "cmd/kelvra-gui/server_ctl.h"
#include "cmd/kelvra-gui/settings_store.h"
#include "cmd/kelvra-gui/shell.h"
#include "internal/config/config.h"
#include "internal/platform/files/files.h"
#include "internal/platform/log/slog.h"
#include "internal/version/version.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

namespace {

constexpr const char* kProbe = "config/models.json";

// The first of up to five folders, from start upwards, that holds the probe.
std::optional<std::string> searchUp(std::string dir) {
  for (int i = 0; i < 5; ++i) {
    if (pf::Exists(pf::JoinPath(dir, kProbe))) return dir;
    std::string parent = pf::DirName(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return std::nullopt;
}

}  // namespace

std::string resolveInstallDir(const std::optional<std::string>& exePath, const std::optional<std::string>& workDir) {
  if (exePath) {
    std::string exeDir = pf::DirName(*exePath);
    // Application bundle: <bundle>/Contents/MacOS/<program>
    if (pf::BaseName(exeDir) == "MacOS" && pf::BaseName(pf::DirName(exeDir)) == "Contents") {
      std::string resources = pf::JoinPath(pf::DirName(exeDir), "Resources");
      if (pf::Exists(pf::JoinPath(resources, kProbe))) return resources;
    }
    if (auto found = searchUp(exeDir)) return *found;
  }
  if (!workDir) return exePath ? pf::DirName(pf::DirName(*exePath)) : ".";
  if (auto found = searchUp(*workDir)) return *found;
  return *workDir;
}

std::string resolveInstallDir() {
  auto exe = pf::ExecutablePath();
  auto wd = pf::Getwd();
  return resolveInstallDir(exe ? std::optional(*exe) : std::nullopt, wd ? std::optional(*wd) : std::nullopt);
}

App::App(AppOptions opts) : opts_(opts) {
  makeAreas();
  registerOperations();
}

// Every area is handed what it needs, and nothing of the App: the directories, the settings
// store as its settings source, an event sink, and doors to the areas made before it.
void App::makeAreas() {
  const EventSink events([this](std::string_view name, std::string data) { emit(name, std::move(data)); });
  const ShellFn shell = [this] { return shell_; };
  const AppEndFn appEnd = [this] { return ctx_; };

  settings_ = std::make_unique<SettingsStore>();
  settingsSource_ = settings_.get();
  // The models and images folders are the ones the settings name, read when asked for.
  dirs_.followChoice([store = settings_.get()] {
    auto s = store->Get();
    return s ? ChosenFolders{s->ModelsDir, s->OutputDir} : ChosenFolders{};
  });
  server_ = std::make_unique<serverProc>(dirs_, *settings_, events);
  serverProc& server = *server_;
  history_ = std::make_unique<historyState>(dirs_, events);
  historyState& history = *history_;
  auto imageSaved = [&history](const std::string& path) { notifyImageSaved(history, path); };

  generation_ = std::make_unique<Generation>(
      GenerationDoors{&dirs_, settings_.get(), [&server] { return server.snapshot(); }, proxyReachable, imageSaved, events});
  photoMaker_ =
      std::make_unique<PhotoMakerRun>(PhotoMakerDoors{&dirs_, settings_.get(), events, imageSaved, appEnd, shell});
  downloads_ = std::make_unique<Downloads>(DownloadsDoors{
      &dirs_, settings_.get(), events,
      [&server] {
        auto snap = server.snapshot();
        return snap.running ? snap.model : std::string();
      },
      [&server](const std::string& id) { server.autoStartIfIdle(id); }, appEnd});
  close_ = std::make_unique<CloseGuard>(dirs_, *settings_, events, [&server] { return server.running(); }, shell);
  folders_ = std::make_unique<Folders>(FolderDoors{
      &dirs_, settings_.get(), events, [&server] { return server.running(); },
      [d = downloads_.get()] { return d->active(); },
      [g = generation_.get(), p = photoMaker_.get()] { return g->calls() + p->runs(); }, shell, appEnd, {}});
}

App::~App() {
  // Every area's threads use the doors the App handed out (the download tasks only their own
  // state, but they emit events): they end here at the latest, before any member goes.
  (void)ServiceShutdown();
}

void App::setDirs(std::string installDir, std::string dataDir) {
  dirs_.set(std::move(installDir), std::move(dataDir));
  settings_->SetFiles({dirs_.config("settings.json"), dirs_.userSettings(), dirs_.config("profiles.json"),
                       dirs_.userProfiles()});
}

Result<PanelSettings> App::GetSettings() { return settings_->Get(); }
Status App::SaveSettings(PanelSettings s) { return settings_->Save(std::move(s)); }
Status App::UpdateSettings(const std::function<void(PanelSettings&)>& change) { return settings_->Update(change); }
Result<std::vector<config::Profile>> App::ListProfiles() { return settings_->ListProfiles(); }
Result<std::vector<ProfileRow>> App::ListProfileRows() { return settings_->ListProfileRows(); }
Status App::SaveProfile(const config::Profile& p) { return settings_->SaveProfile(p); }
Status App::DeleteProfile(const std::string& id) { return settings_->DeleteProfile(id); }

bool App::onWindowClosing() { return close_->onWindowClosing(); }
void App::ConfirmClose(bool dontAskAgain) { close_->ConfirmClose(dontAskAgain); }
bool App::needsCloseConfirm() { return close_->needsConfirm(); }
int App::serverPort() { return server_->port(); }
std::vector<std::string> RecentRemoteClients(const App& app) { return RecentRemoteClients(app.logsDir()); }

BridgeAnswer App::outputImage(bool thumb, std::string_view path) { return serveOutputImage(*history_, thumb, path); }

Status App::ServiceStartup(std::stop_token ctx) {
  ctx_ = ctx;
  std::string install = resolveInstallDir();
  setDirs(install, config::DataDir(install));
  pf::SlogInfo("paths resolved", {{"install", installDir()}, {"data", dataDir()}});
  if (dataDir() != installDir()) {
    // Only the default folder: a chosen one on a drive that is not there now is not made anew.
    if (auto st = pf::MkdirAll(dirs_.defaultModels(), 0755); !st) {
      pf::SlogWarn("models dir not creatable", {{"path", dataDir()}, {"err", st.error().message()}});
    }
  }
  server_->runTask([s = server_.get()] { s->autoStart(""); });
  return {};
}

Status App::ServiceShutdown() {
  // The order matters and every step is bounded, so nothing outlives the panel by more than
  // about 10 s, even a server that ignores SIGTERM:
  //  1. generations and reference-photo runs are cancelled and refused from now on;
  //  2. downloads end (a cut one keeps its part for the next attempt, a finished one starts
  //     no server);
  //  3. the server stops (TERM, KILL after 8 s) and its background tasks are joined;
  //  4. the cancelled calls are given what is left of the time to answer.
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + seconds(10);
  generation_->close(milliseconds::zero());
  photoMaker_->close(milliseconds::zero());
  downloads_->Close();
  server_->close();
  const auto left = std::max(milliseconds(500), duration_cast<milliseconds>(deadline - steady_clock::now()));
  generation_->close(left);
  photoMaker_->close(left);
  return {};
}

void App::emit(std::string_view name, std::string data) { events_.Emit(std::string(name), std::move(data)); }

void App::registerOperations() {
  ops_.Op(op::Version, [] { return std::string(version::Version); });
  ops_.Op(op::GetSettings, [this] { return GetSettings(); });
  // The page may send only the keys it changed; the others keep their stored values.
  ops_.Op(op::SaveSettings, [this](json::Value doc) { return settings_->SavePatch(doc); });
  ops_.Op(op::GetPaths, [this] { return GetPaths(); });
  ops_.Op(op::OpenPath, [this](std::string path) { return OpenPath(path); });
  ops_.Op(op::OpenURL, [this](std::string url) { return OpenURL(url); });
  ops_.Op(op::ListProfiles, [this] { return ListProfileRows(); });
  ops_.Op(op::SaveProfile, [this](config::Profile p) { return SaveProfile(p); });
  ops_.Op(op::DeleteProfile, [this](std::string id) { return DeleteProfile(id); });
  ops_.Op(op::GetClientURLs, [this](int port, bool bindAll) { return GetClientURLs(port, bindAll); });
  ops_.Op(op::ConfirmClose, [this](bool dontAsk) { ConfirmClose(dontAsk); });
  registerServerOperations(ops_, *server_);
  registerGenerationOperations(ops_, *generation_, *photoMaker_);
  registerModelOperations(ops_, *downloads_);
  registerHistoryOperations(ops_, *history_);
  registerCreativeOperations(ops_, *generation_, *history_);
  registerFolderOperations(ops_, *folders_);

  // Browser tests have no window that could ask to close; they send its events themselves.
  if (opts_.debugEvents) {
    ops_.Add(op::DebugEmit, [this](const json::Value& args) -> Result<std::string> {
      if (!args.is_array() || args.size() != 2 || !args[0].is_string()) {
        return Fail(Error("DebugEmit: expects an event name and its data"));
      }
      emit(args[0].get<std::string>(), json::WriteValue(args[1]));
      return std::string("null");
    });
  }
}

}  // namespace kelvra::gui
