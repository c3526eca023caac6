// The panel without a window: the bridge's address is printed for a browser.
#include <charconv>
#include <cstdio>
#include <thread>

#include "cmd/kelvra-gui/bridge.h"
#include "cmd/kelvra-gui/shell.h"
#include "internal/config/config.h"
#include "internal/platform/files/files.h"
#include "internal/platform/process/process.h"
#include "internal/platform/text/text.h"
#include "internal/platform/log/slog.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

namespace {

class headlessShell : public Shell {
 public:
  // There is no window to close; the panel ends on a signal only.
  void CloseMainWindow() override {}
  Result<std::string> PickFolder(const std::string&) override {
    return Fail(Coded(Code::PickerWindowOnly, "Ordnerauswahl gibt es nur im Fenster – bitte den Ordner eintippen"));
  }
  Status OpenURL(const std::string& url) override { return pf::StartDetached({pf::OpenCommand(), url}); }
};

// The port of the last run, so a browser's page keeps its address (and what it stored for it).
std::string lastPortFile() { return pf::JoinPath(config::userDataDir(), "panel-port"); }

int lastPort() {
  auto text = pf::ReadFile(lastPortFile());
  if (!text) return 0;
  int port = 0;
  auto s = pf::TrimSpace(*text);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  return ec == std::errc{} && end == s.data() + s.size() && port > 0 && port <= 65535 ? port : 0;
}

void rememberPort(int port) {
  std::string file = lastPortFile();
  if (auto st = pf::MkdirAll(pf::DirName(file), 0755); !st) return;
  if (auto st = pf::WriteFileAtomic(file, std::to_string(port) + "\n"); !st) {
    pf::SlogWarn("cannot keep the panel's port", {{"error", st.error().message()}});
  }
}

}  // namespace

int RunHeadless(App& app) {
  pf::SignalWaiter signals;  // before any thread starts, so every thread blocks the signals
  headlessShell shell;
  app.SetShell(&shell);
  Bridge bridge(app);
  if (auto st = bridge.Start(lastPort()); !st) {
    std::fprintf(stderr, "error: %s\n", st.error().message().c_str());
    return 1;
  }
  rememberPort(bridge.Port());
  std::stop_source ctx;
  (void)app.ServiceStartup(ctx.get_token());
  std::printf("open: %s\n", bridge.URL().c_str());
  std::fflush(stdout);
  int sig = signals.Wait(std::stop_token{});
  pf::SlogInfo("shutting down", {{"signal", pf::SignalName(sig)}});
  ctx.request_stop();
  (void)app.ServiceShutdown();
  bridge.Stop();
  return 0;
}

}  // namespace kelvra::gui
