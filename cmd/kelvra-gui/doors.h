#pragma once
// What the panel's areas are handed when they are made: the directories, the settings source,
// an event sink, a view of the panel's server, the desktop shell. Each area takes only the doors
// it needs in its constructor; app.cpp makes the areas and wires them, and no area reaches
// another through the App.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/kelvra-gui/settings.h"
#include "internal/config/types.h"
#include "internal/platform/error/error.h"
#include "internal/platform/json/json.h"

namespace kelvra::gui {

// The models and images folders as the user's settings name them (models_dir, output_dir).
struct ChosenFolders {
  std::string models, output;
};

// The folder a setting names: an absolute path, cleaned; "" or a relative path means fallback.
std::string chosenFolder(const std::string& setting, const std::string& fallback);

// The installation's and the user's directories. Set once at start-up (or by a test) before any
// area is used, read without a lock afterwards. The models and images folders follow the
// user's choice, read each time one is asked for.
class Dirs {
 public:
  void set(std::string install, std::string data) {
    install_ = std::move(install);
    data_ = std::move(data);
  }
  // Where the user's choice of the models and images folders is read (none: the defaults).
  void followChoice(std::function<ChosenFolders()> read) { chosen_ = std::move(read); }
  const std::string& install() const { return install_; }
  const std::string& data() const { return data_; }
  // The chosen folders, else the defaults: the data folder's "models" and "output".
  std::string models() const;
  std::string output() const;
  std::string defaultModels() const;
  std::string defaultOutput() const;
  // A shipped file of the installation's config folder.
  std::string config(const std::string& name) const;
  std::string catalogue() const { return config("models.json"); }
  std::string userSettings() const;
  std::string userProfiles() const;
  std::string logs() const;
  std::string serverPID() const;
  std::string enginePID() const;
  std::string programs() const;

 private:
  std::string install_, data_;
  std::function<ChosenFolders()> chosen_;
};

// The settings and profiles, as the areas read and change them. Update is one read-modify-write
// that never interleaves with another.
class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  virtual Result<PanelSettings> Get() const = 0;
  virtual Status Update(const std::function<void(PanelSettings&)>& change) = 0;
  virtual Result<std::vector<config::Profile>> ListProfiles() const = 0;
};

// Where an area's events go (to the page); never blocks. A sink made without a function drops
// them.
class EventSink {
 public:
  using Fn = std::function<void(std::string_view name, std::string data)>;
  EventSink() = default;
  explicit EventSink(Fn fn) : fn_(std::move(fn)) {}
  // data is JSON text ("null" for none).
  void operator()(std::string_view name, std::string data = "null") const {
    if (fn_) fn_(name, std::move(data));
  }
  template <class T>
  void record(std::string_view name, const T& rec) const {
    (*this)(name, json::Encode(rec));
  }

 private:
  Fn fn_;
};

// What another area may know of the panel's server, read in one go: whether the panel's own
// child runs, the port to reach a server at, and the model and profile of the last start.
struct ServerView {
  bool running = false;
  int port = 0;
  std::string model, profile;
};
using ServerViewFn = std::function<ServerView()>;

// The desktop shell's calls the operations need. The headless shell (--serve) has no window.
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
// The shell of the moment (nullptr before the window exists and after it is gone).
using ShellFn = std::function<Shell*()>;

// The application's end: its token stops what an area runs on the caller's behalf.
using AppEndFn = std::function<std::stop_token()>;

}  // namespace kelvra::gui
