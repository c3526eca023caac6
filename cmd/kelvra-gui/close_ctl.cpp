// The close guard: closing the window ends the panel's server, so ask first while it runs.
#include <chrono>

#include "cmd/kelvra-gui/app.h"
#include "cmd/kelvra-gui/ops.h"
#include "internal/config/config.h"
#include "cmd/kelvra-gui/shell.h"
#include "internal/platform/files.h"
#include "internal/reqlog/reqlog.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

std::vector<std::string> RecentRemoteClients(const App& app) {
  return reqlog::RecentRemoteClients(pf::JoinPath(app.logsDir(), config::RequestLogName), std::chrono::minutes(30));
}

// Settings that cannot be read count as no consent to skip, so the question is still asked.
bool App::needsCloseConfirm() {
  if (!server_.running()) return false;
  auto s = GetSettings();
  return !(s && s->SkipCloseConfirm);
}

// Returning false keeps the window open and leaves the decision to the page, which answers the
// event through ConfirmClose.
bool App::onWindowClosing() {
  if (allowClose_.load() || !needsCloseConfirm()) return true;
  CloseInfo info;
  auto clients = RecentRemoteClients(*this);
  if (!clients.empty()) info.RemoteClients = std::move(clients);
  emitRecord(ev::ConfirmClose, info);
  return false;
}

void App::ConfirmClose(bool dontAskAgain) {
  if (dontAskAgain) {
    (void)UpdateSettings([](PanelSettings& s) { s.SkipCloseConfirm = true; });
  }
  // Set before the shell closes the window: with the server still running, onWindowClosing would
  // otherwise ask again.
  allowClose_.store(true);
  if (shell_ != nullptr) shell_->CloseMainWindow();
}

}  // namespace kelvra::gui
