// Settings, the paths report, opening folders and web pages, and the client addresses.
#include <unistd.h>

#include "cmd/kelvra-gui/app.h"
#include "internal/config/config.h"
#include "internal/netaddr/netaddr.h"
#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/slog.h"
#include "internal/platform/text.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

namespace {

// Writes the bytes exactly as given (no byte-order mark) through a temporary file beside the
// target, so a reader never sees half a file and the mode is set even on an existing file.
Status writeFileNoBOM(const std::string& path, std::string_view data, mode_t mode) {
  return pf::WriteFileAtomic(path, data, mode);
}

Status ensureDir(const std::string& file) {
  std::string dir = pf::DirName(file);
  if (auto st = pf::MkdirAll(dir, 0755); !st) return Fail(Wrap(st.error(), "{}", dir));
  return {};
}

}  // namespace

Result<PanelSettings> App::GetSettings() {
  auto shipped = pf::ReadFile(configPath("settings.json"));
  if (!shipped) return Fail(shipped.error());
  PanelSettings s;
  if (auto st = json::Decode(*shipped, s); !st) return Fail(st.error());
  std::string userPath = userSettingsPath();
  if (auto user = pf::ReadFile(userPath)) {
    // All or nothing: a broken user file must not leave half of its values applied.
    PanelSettings over = s;
    if (auto st = json::Decode(*user, over); !st) {
      pf::SlogWarn("user settings unreadable, shipped defaults apply", {{"path", userPath}, {"err", st.error().message()}});
    } else {
      s = std::move(over);
    }
  }
  return s;
}

Status App::saveSettingsLocked(PanelSettings s) {
  s.ServerURL = config::NormalizeServerURL(s.ServerURL);
  std::string path = userSettingsPath();
  if (auto st = ensureDir(path); !st) return st;
  // It may hold the download token and the server's access key: owner only.
  return writeFileNoBOM(path, json::Encode(s, {.indent = 2}), 0600);
}

Status App::SaveSettings(PanelSettings s) {
  // Settings that contradict themselves are refused before anything is written.
  if (auto st = config::CheckPorts(s.ServerURL, s.ServerPort); !st) return st;
  std::lock_guard lock(settingsMu_);
  return saveSettingsLocked(std::move(s));
}

Status App::UpdateSettings(const std::function<void(PanelSettings&)>& change) {
  std::lock_guard lock(settingsMu_);
  auto s = GetSettings();
  if (!s) return Fail(s.error());
  change(*s);
  return saveSettingsLocked(std::move(*s));
}

Paths App::GetPaths() const {
  return Paths{installDir_, modelsDir(), outputDir(), userSettingsPath(), logsDir()};
}

Status App::OpenPath(const std::string& path) {
  if (path.empty()) return Fail(Error("kein Pfad angegeben"));
  if (auto st = pf::MkdirAll(path, 0755); !st) return Fail(Wrap(st.error(), "{}", path));
  auto abs = pf::Abs(path);
  // An absolute path, one argument of its own: it can never read as an option.
  return pf::StartDetached({pf::OpenCommand(), abs ? *abs : path});
}

Status App::OpenURL(const std::string& url) {
  if (!pf::HasPrefix(url, "https://")) return Fail(Errorf("nur https erlaubt: {}", pf::Quote(url)));
  if (shell_ != nullptr) return shell_->OpenURL(url);
  return pf::StartDetached({pf::OpenCommand(), url});
}

std::vector<ClientURL> App::GetClientURLs(int port, bool bindAll) {
  if (port < 1) port = config::DefaultProxyPort;
  ClientURL local{fmt::format("http://localhost:{}/v1", port), "localhost"};
  if (!bindAll) return {local};
  std::vector<ClientURL> out;
  for (const auto& a : netaddr::LAN()) out.push_back({fmt::format("http://{}:{}/v1", a.IP, port), a.Interface});
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    out.push_back({fmt::format("http://{}:{}/v1", host, port), "hostname"});
  }
  out.push_back(local);
  return out;
}

}  // namespace kelvra::gui
