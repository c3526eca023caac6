#include "cmd/kelvra-gui/app.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "cmd/kelvra-gui/creative_ctl.h"
#include "cmd/kelvra-gui/generate_ctl.h"
#include "cmd/kelvra-gui/history_ctl.h"
#include "cmd/kelvra-gui/ops.h"
#include "cmd/kelvra-gui/server_ctl.h"
#include "cmd/kelvra-gui/models_ctl.h"
#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "internal/platform/slog.h"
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

App::App(AppOptions opts)
    : opts_(opts), server_(*this), downloads_(*this, [this] {
        auto snap = server_.snapshot();
        return snap.running ? snap.model : std::string();
      }) {
  registerOperations();
}

App::~App() {
  // Every area's threads refer to the App (the download tasks only to their own state, but they
  // emit events): they end here at the latest, before any member goes.
  (void)ServiceShutdown();
}

void App::setDirs(std::string installDir, std::string dataDir) {
  installDir_ = std::move(installDir);
  dataDir_ = std::move(dataDir);
  settings_.SetFiles({configPath("settings.json"), userSettingsPath(), configPath("profiles.json"), userProfilesPath()});
}

Result<PanelSettings> App::GetSettings() { return settings_.Get(); }
Status App::SaveSettings(PanelSettings s) { return settings_.Save(std::move(s)); }
Status App::UpdateSettings(const std::function<void(PanelSettings&)>& change) { return settings_.Update(change); }
Result<std::vector<config::Profile>> App::ListProfiles() { return settings_.ListProfiles(); }
Result<std::vector<ProfileRow>> App::ListProfileRows() { return settings_.ListProfileRows(); }
Status App::SaveProfile(const config::Profile& p) { return settings_.SaveProfile(p); }
Status App::DeleteProfile(const std::string& id) { return settings_.DeleteProfile(id); }

Status App::ServiceStartup(std::stop_token ctx) {
  ctx_ = ctx;
  std::string install = resolveInstallDir();
  setDirs(install, config::DataDir(install));
  pf::SlogInfo("paths resolved", {{"install", installDir_}, {"data", dataDir_}});
  if (dataDir_ != installDir_) {
    if (auto st = pf::MkdirAll(modelsDir(), 0755); !st) {
      pf::SlogWarn("models dir not creatable", {{"path", dataDir_}, {"err", st.error().message()}});
    }
  }
  server_.runTask([this] { autoStartWith(*this, ""); });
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
  generation_.close(milliseconds::zero());
  photoMaker_.close(milliseconds::zero());
  downloads_.Close();
  server_.close();
  const auto left = std::max(milliseconds(500), duration_cast<milliseconds>(deadline - steady_clock::now()));
  generation_.close(left);
  photoMaker_.close(left);
  return {};
}

void App::emit(std::string_view name, std::string data) { events_.Emit(std::string(name), std::move(data)); }

std::string App::modelsDir() const { return pf::JoinPath(dataDir_, "models"); }
std::string App::outputDir() const { return pf::JoinPath(dataDir_, "output"); }
std::string App::configPath(const std::string& name) const {
  return pf::JoinPath(pf::JoinPath(installDir_, "config"), name);
}
std::string App::userSettingsPath() const { return config::UserSettingsPath(installDir_); }
std::string App::userProfilesPath() const { return config::UserProfilesPath(installDir_); }

std::string App::logsDir() const { return config::LogsDir(dataDir_); }
std::string App::serverPIDPath() const { return config::ServerPIDPath(installDir_); }

int App::serverPort() {
  if (int p = lastStartPort_.load(); p > 0) return p;
  if (auto s = GetSettings(); s && s->ServerPort > 0) return s->ServerPort;
  return config::DefaultProxyPort;
}

std::string App::programDir() const { return pf::JoinPath(installDir_, "bin"); }

void App::registerOperations() {
  ops_.Op(op::Version, [] { return std::string(version::Version); });
  ops_.Op(op::GetSettings, [this] { return GetSettings(); });
  // The page may send only the keys it changed; the others keep their stored values.
  ops_.Op(op::SaveSettings, [this](json::Value doc) { return settings_.SavePatch(doc); });
  ops_.Op(op::GetPaths, [this] { return GetPaths(); });
  ops_.Op(op::OpenPath, [this](std::string path) { return OpenPath(path); });
  ops_.Op(op::OpenURL, [this](std::string url) { return OpenURL(url); });
  ops_.Op(op::ListProfiles, [this] { return ListProfileRows(); });
  ops_.Op(op::SaveProfile, [this](config::Profile p) { return SaveProfile(p); });
  ops_.Op(op::DeleteProfile, [this](std::string id) { return DeleteProfile(id); });
  ops_.Op(op::GetClientURLs, [this](int port, bool bindAll) { return GetClientURLs(port, bindAll); });
  ops_.Op(op::ConfirmClose, [this](bool dontAsk) { ConfirmClose(dontAsk); });
  registerServerOperations(ops_, server_);
  registerGenerationOperations(ops_, *this);
  registerModelOperations(ops_, downloads_);
  registerHistoryOperations(ops_, *this);
  registerCreativeOperations(ops_, *this);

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
