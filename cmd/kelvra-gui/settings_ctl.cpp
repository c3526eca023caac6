// The paths report, opening folders and web pages, and the client addresses.
#include <unistd.h>

#include "cmd/kelvra-gui/app.h"
#include "internal/config/config.h"
#include "internal/netaddr/netaddr.h"
#include "internal/platform/files/files.h"
#include "internal/platform/process/process.h"
#include "internal/platform/log/slog.h"
#include "internal/platform/text/text.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;

Paths App::GetPaths() const {
  return Paths{installDir(), modelsDir(), outputDir(), userSettingsPath(), logsDir()};
}

Status App::OpenPath(const std::string& path) {
  if (path.empty()) return Fail(Coded(Code::PathMissing, "kein Pfad angegeben"));
  // Creates a folder that does not exist yet, so the file manager has something to open; a failure
  // here ends the call before anything is started.
  if (auto st = pf::MkdirAll(path, 0755); !st) return Fail(Wrap(st.error(), "{}", path));
  auto abs = pf::Abs(path);
  // An absolute path, one argument of its own: it can never read as an option.
  return pf::StartDetached({pf::OpenCommand(), abs ? *abs : path});
}

Status App::OpenURL(const std::string& url) {
  if (!pf::HasPrefix(url, "https://")) return Fail(Coded(Code::URLNotHTTPS, "nur https erlaubt: {}", pf::Quote(url)));
  // shell_ is set while the desktop window runs; without one the opener is started directly.
  if (shell_ != nullptr) return shell_->OpenURL(url);
  return pf::StartDetached({pf::OpenCommand(), url});
}

std::vector<ClientURL> App::GetClientURLs(int port, bool bindAll) {
  // Port 0 is how the settings store "not set", so it becomes the default port here.
  if (port < 1) port = config::DefaultProxyPort;
  ClientURL local{fmt::format("http://localhost:{}/v1", port), "localhost"};
  if (!bindAll) return {local};
  std::vector<ClientURL> out;
  for (const auto& a : netaddr::LAN()) out.push_back({fmt::format("http://{}:{}/v1", a.IP, port), a.Interface});
  // Zero-filled and passed one byte short: a truncated name may come back unterminated, and the
  // last byte then still ends it.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
    out.push_back({fmt::format("http://{}:{}/v1", host, port), "hostname"});
  }
  // Localhost comes last and unconditionally, so the list is not empty even without a network or
  // host name.
  out.push_back(local);
  return out;
}

}  // namespace kelvra::gui
