#pragma once
// The close guard: closing the window ends the panel's server, so the panel asks first while it
// runs, naming the remote clients of the last 30 minutes.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/kelvra-gui/doors.h"
#include "internal/platform/json.h"

namespace kelvra::gui {

struct CloseInfo {
  std::optional<std::vector<std::string>> RemoteClients;  // null when there are none

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("remoteClients", &CloseInfo::RemoteClients));
  }
};

// The remote clients the close question names: those in the request log (in logsDir) of the
// last 30 minutes.
std::vector<std::string> RecentRemoteClients(const std::string& logsDir);

class CloseGuard {
 public:
  // serverRunning: whether the panel's own server runs.
  CloseGuard(const Dirs& dirs, SettingsSource& settings, EventSink events, std::function<bool()> serverRunning,
             ShellFn shell)
      : dirs_(dirs), settings_(settings), events_(std::move(events)), serverRunning_(std::move(serverRunning)),
        shell_(std::move(shell)) {}

  // The shell's hook before the main window closes: true lets it close; otherwise the page is
  // asked (the ConfirmClose event).
  bool onWindowClosing();
  void ConfirmClose(bool dontAskAgain);
  bool needsConfirm();

 private:
  const Dirs& dirs_;
  SettingsSource& settings_;
  EventSink events_;
  std::function<bool()> serverRunning_;
  ShellFn shell_;
  std::atomic<bool> allowClose_{false};
};

}  // namespace kelvra::gui
