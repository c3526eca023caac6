// The close guard: closing the window ends the panel's server, so ask first while it runs.
#include <chrono>

#include "cmd/kelvra-gui/app.h"
#include "cmd/kelvra-gui/ops.h"
#include "internal/config/config.h"
#include "internal/platform/files.h"
#include "internal/reqlog/reqlog.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

bool App::needsCloseConfirm() {
  if (!serverRunning()) return false;
  auto s = GetSettings();
  return !(s && s->SkipCloseConfirm);
}

bool App::onWindowClosing() {
  if (allowClose_.load() || !needsCloseConfirm()) return true;
  CloseInfo info;
  auto clients = reqlog::RecentRemoteClients(pf::JoinPath(logsDir(), config::RequestLogName), std::chrono::minutes(30));
  if (!clients.empty()) info.RemoteClients = std::move(clients);
  emitRecord(ev::ConfirmClose, info);
  return false;
}

void App::ConfirmClose(bool dontAskAgain) {
  if (dontAskAgain) {
    (void)UpdateSettings([](PanelSettings& s) { s.SkipCloseConfirm = true; });
  }
  allowClose_.store(true);
  if (shell_ != nullptr) shell_->CloseMainWindow();
}

}  // namespace kelvra::gui
