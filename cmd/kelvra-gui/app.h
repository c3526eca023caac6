#pragma once
// The panel's service object: every operation the page calls and every event it receives.
//
// App is made once per process and owns the panel's areas (README.md: who owns what, and the
// shutdown order). ServiceStartup resolves the directories; until then the path helpers are not
// meaningful. Operations run on the caller's thread, several at once; settings
// and profiles changes are serialised inside the settings store.
// No lock of App is held while an event is emitted or the shell is called.
#include <atomic>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cmd/kelvra-gui/events.h"
#include "cmd/kelvra-gui/generate_ctl.h"
#include "cmd/kelvra-gui/history_ctl.h"
#include "cmd/kelvra-gui/models_ctl.h"
#include "cmd/kelvra-gui/registry.h"
#include "cmd/kelvra-gui/server_ctl.h"
#include "cmd/kelvra-gui/settings.h"
#include "cmd/kelvra-gui/settings_store.h"
#include "internal/config/types.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace kelvra::gui {

// What the operations need from the desktop shell. The headless shell (--serve) has no window.
class Shell {
 public:
  virtual ~Shell() = default;
  // Closes the main window from any thread; the application then ends.
  virtual void CloseMainWindow() = 0;
  // Lets the user choose a folder; "" when the user cancelled. Blocks the calling thread only.
  virtual Result<std::string> PickFolder(const std::string& title) = 0;
  // Opens a web page in the user's browser.
  virtual Status OpenURL(const std::string& url) = 0;
};

struct Paths {
  std::string Install, Models, Output, Settings, Logs;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("install", &Paths::Install), field("models", &Paths::Models),
                           field("output", &Paths::Output), field("settings", &Paths::Settings),
                           field("logs", &Paths::Logs));
  }
};

struct ClientURL {
  std::string URL, Label;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("url", &ClientURL::URL), field("label", &ClientURL::Label));
  }
};

struct CloseInfo {
  std::optional<std::vector<std::string>> RemoteClients;  // null when there are none

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("remoteClients", &CloseInfo::RemoteClients));
  }
};

// Where the install directory is found (see resolveInstallDir).
std::string resolveInstallDir(const std::optional<std::string>& exePath, const std::optional<std::string>& workDir);
std::string resolveInstallDir();

// Switches for test builds; the shipped program has all of them off.
struct AppOptions {
  // The DebugEmit operation: browser tests send the events a window would.
  bool debugEvents = false;
  // Reset ends only processes of this installation, so a test run never touches servers and
  // engines of other runs on the same machine.
  bool resetWithinInstall = false;
};

// This program's options: none in the shipped program (options_shipped.cpp); the test host
// takes them from its environment (options_testhost.cpp).
AppOptions programOptions();

class App {
 public:
  explicit App(AppOptions opts = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Called by the shell. ServiceStartup resolves the directories and starts the automatic
  // server start in the background. ServiceShutdown ends the areas (the order is in app.cpp);
  // it may be called again, and ~App calls it for a shell that did not.
  Status ServiceStartup(std::stop_token ctx);
  Status ServiceShutdown();

  // The shell is set before the application runs and outlives it.
  void SetShell(Shell* shell) { shell_ = shell; }
  Shell* shell() const { return shell_; }

  Registry& Operations() { return ops_; }
  EventHub& Events() { return events_; }

  // Sends an event to the page; never blocks. data is JSON text ("null" for none).
  void emit(std::string_view name, std::string data = "null");
  template <class T>
  void emitRecord(std::string_view name, const T& record) {
    emit(name, json::Encode(record));
  }

  // Directories (valid after ServiceStartup).
  const std::string& installDir() const { return installDir_; }
  const std::string& dataDir() const { return dataDir_; }
  std::string modelsDir() const;
  std::string outputDir() const;
  std::string configPath(const std::string& name) const;
  std::string userSettingsPath() const;
  std::string userProfilesPath() const;
  std::string logsDir() const;
  std::string serverPIDPath() const;
  std::string programDir() const;
  // Sets the directories without the rest of the start-up (tests, paths report).
  void setDirs(std::string installDir, std::string dataDir);

  // ---- settings and profiles ----
  Result<PanelSettings> GetSettings();
  Status SaveSettings(PanelSettings s);
  // Reads, changes and saves the settings under the settings lock, so saves from several
  // places never interleave. Fails when the settings cannot be read.
  Status UpdateSettings(const std::function<void(PanelSettings&)>& change);
  Paths GetPaths() const;
  Status OpenPath(const std::string& path);
  Status OpenURL(const std::string& url);
  Result<std::vector<config::Profile>> ListProfiles();
  Result<std::vector<ProfileRow>> ListProfileRows();
  Status SaveProfile(const config::Profile& p);
  Status DeleteProfile(const std::string& id);
  std::vector<ClientURL> GetClientURLs(int port, bool bindAll);

  // ---- close guard ----
  // The shell's hook before the main window closes: true lets it close.
  bool onWindowClosing();
  void ConfirmClose(bool dontAskAgain);
  bool needsCloseConfirm();

  std::stop_token ctx() const { return ctx_; }
  const AppOptions& options() const { return opts_; }

  // The port of the panel's server: the last start request's, else the settings'
  // "server_port", else 18081. Status checks and readiness use this one rule.
  int serverPort();
  void setLastStartPort(int port) { lastStartPort_.store(port); }

  // The areas (see the list of members below).
  serverProc& server() { return server_; }
  Generation& generation() { return generation_; }
  PhotoMakerRun& photoMaker() { return photoMaker_; }
  Downloads& downloads() { return downloads_; }
  historyState& history() { return history_; }

 private:
  void registerOperations();

  AppOptions opts_;
  std::stop_token ctx_;
  std::string installDir_;
  std::string dataDir_;
  Shell* shell_ = nullptr;
  Registry ops_;
  EventHub events_;  // before the areas: they emit until they are closed
  std::atomic<bool> allowClose_{false};
  std::atomic<int> lastStartPort_{0};

  // The areas, each with its own lock, made in this order (a later one may use an earlier one)
  // and ended by ServiceShutdown in the order written there.
  SettingsStore settings_;    // settings and profiles
  serverProc server_;         // the panel's own server and the automatic start
  Generation generation_;     // the line of image generations and the last image
  PhotoMakerRun photoMaker_;  // the running reference-photo runs
  Downloads downloads_;       // model downloads (asks the server which model runs)
  historyState history_;      // the thumbnail cache of the output folder
};

}  // namespace kelvra::gui
