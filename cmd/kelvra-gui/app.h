#pragma once
// The panel's service object: it makes the panel's areas, hands each the doors it needs
// (doors.h), and registers every operation the page calls.
//
// App is made once per process and owns the panel's areas (README.md: the map of the areas,
// what each is handed, and the shutdown order). It names them without their headers, so a
// change to one area's header rebuilds that area and app.cpp, not the whole panel.
// ServiceStartup resolves the directories; until then the path helpers are not meaningful.
// Operations run on the caller's thread, several at once; settings and profiles changes are
// serialised inside the settings store. No lock of App is held while an event is emitted or
// the shell is called.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kelvra-gui/doors.h"
#include "cmd/kelvra-gui/events.h"
#include "cmd/kelvra-gui/registry.h"
#include "cmd/kelvra-gui/settings.h"
#include "internal/config/types.h"
#include "internal/platform/error/error.h"
#include "internal/platform/json/json.h"

namespace kelvra::gui {

// The areas, each in its own header.
class SettingsStore;
class serverProc;
class Generation;
class PhotoMakerRun;
class Downloads;
class historyState;
class CloseGuard;
class Folders;
struct BridgeAnswer;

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

// Where the install directory is found (see resolveInstallDir).
std::string resolveInstallDir(const std::optional<std::string>& exePath, const std::optional<std::string>& workDir);
std::string resolveInstallDir();

// Switches for test builds; the shipped program has all of them off.
struct AppOptions {
  // The DebugEmit operation: browser tests send the events a window would.
  bool debugEvents = false;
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
  const Dirs& dirs() const { return dirs_; }
  const std::string& installDir() const { return dirs_.install(); }
  const std::string& dataDir() const { return dirs_.data(); }
  std::string modelsDir() const { return dirs_.models(); }
  std::string outputDir() const { return dirs_.output(); }
  std::string configPath(const std::string& name) const { return dirs_.config(name); }
  std::string userSettingsPath() const { return dirs_.userSettings(); }
  std::string userProfilesPath() const { return dirs_.userProfiles(); }
  std::string logsDir() const { return dirs_.logs(); }
  std::string serverPIDPath() const { return dirs_.serverPID(); }
  std::string programDir() const { return dirs_.programs(); }
  // Sets the directories without the rest of the start-up (tests, paths report).
  void setDirs(std::string installDir, std::string dataDir);

  // ---- settings and profiles (the settings store's) ----
  Result<PanelSettings> GetSettings();
  Status SaveSettings(PanelSettings s);
  // Reads, changes and saves the settings as one change, so saves from several places never
  // interleave. Fails when the settings cannot be read.
  Status UpdateSettings(const std::function<void(PanelSettings&)>& change);
  Paths GetPaths() const;
  Status OpenPath(const std::string& path);
  Status OpenURL(const std::string& url);
  Result<std::vector<config::Profile>> ListProfiles();
  Result<std::vector<ProfileRow>> ListProfileRows();
  Status SaveProfile(const config::Profile& p);
  Status DeleteProfile(const std::string& id);
  std::vector<ClientURL> GetClientURLs(int port, bool bindAll);

  // ---- close guard (the shell's hooks) ----
  // The shell's hook before the main window closes: true lets it close.
  bool onWindowClosing();
  void ConfirmClose(bool dontAskAgain);
  bool needsCloseConfirm();

  std::stop_token ctx() const { return ctx_; }
  const AppOptions& options() const { return opts_; }

  // The port of the panel's server: the last start request's, else the settings'
  // "server_port", else 18081. Status checks and readiness use this one rule.
  int serverPort();

  // The image routes' answers (the history's), for the bridge and the window's URL scheme.
  BridgeAnswer outputImage(bool thumb, std::string_view path);

  // The areas, for the shell and the tests (see the list of members below).
  SettingsSource& settings() { return *settingsSource_; }
  serverProc& server() { return *server_; }
  Generation& generation() { return *generation_; }
  PhotoMakerRun& photoMaker() { return *photoMaker_; }
  Downloads& downloads() { return *downloads_; }
  historyState& history() { return *history_; }
  Folders& folders() { return *folders_; }

 private:
  void makeAreas();
  void registerOperations();

  AppOptions opts_;
  std::stop_token ctx_;
  Dirs dirs_;
  Shell* shell_ = nullptr;
  Registry ops_;
  EventHub events_;  // before the areas: they emit until they are closed

  // The areas, each with its own lock, made and wired by makeAreas in this order (a later one
  // may be handed doors to an earlier one) and ended by ServiceShutdown in the order written
  // there.
  std::unique_ptr<SettingsStore> settings_;    // settings and profiles
  SettingsSource* settingsSource_ = nullptr;   // the same, as the areas see it
  std::unique_ptr<serverProc> server_;         // the panel's own server and the automatic start
  std::unique_ptr<historyState> history_;      // the thumbnail cache of the output folder
  std::unique_ptr<Generation> generation_;     // the line of image generations and the last image
  std::unique_ptr<PhotoMakerRun> photoMaker_;  // the running reference-photo runs
  std::unique_ptr<Downloads> downloads_;       // model downloads (asks the server which model runs)
  std::unique_ptr<CloseGuard> close_;          // the question before the window closes
  std::unique_ptr<Folders> folders_;           // the models and images folders, and their move
};

}  // namespace kelvra::gui
