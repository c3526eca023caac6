// The close guard: closing the window ends the panel's server, so ask first while it runs.
#include "cmd/kelvra-gui/close_ctl.h"

#include <chrono>

#include "cmd/kelvra-gui/ops.h"
#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "internal/reqlog/reqlog.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

std::vector<std::string> RecentRemoteClients(const std::string& logsDir) {
  return reqlog::RecentRemoteClients(pf::JoinPath(logsDir, config::RequestLogName), std::chrono::minutes(30));
}

// Unreadable settings count as no opt-out: a running server then still asks.
bool CloseGuard::needsConfirm() {
  if (!serverRunning_()) return false;
  auto s = settings_.Get();
  return !(s && s->SkipCloseConfirm);
}

// True lets the window close. False holds it open, with the question sent out as an event;
// ConfirmClose carries the answer back.
bool CloseGuard::onWindowClosing() {
  if (allowClose_.load() || !needsConfirm()) return true;
  CloseInfo info;
  auto clients = RecentRemoteClients(dirs_.logs());
  if (!clients.empty()) info.RemoteClients = std::move(clients);
  events_.record(ev::ConfirmClose, info);
  return false;
}

void CloseGuard::ConfirmClose(bool dontAskAgain) {
  if (dontAskAgain) {
    (void)settings_.Update([](PanelSettings& s) { s.SkipCloseConfirm = true; });
  }
  // Set before the close request, so that an onWindowClosing it brings about returns true instead
  // of asking again, even when the opt-out was not ticked or could not be saved.
  allowClose_.store(true);
  if (Shell* shell = shell_(); shell != nullptr) shell->CloseMainWindow();
}

}  // namespace kelvra::gui
