// Engine executables, the engine's port, the engine URL file and server addresses.
#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/config/config.h"
#include "internal/platform/files/files.h"
#include "internal/platform/text/text.h"

namespace kelvra::config {

namespace pf = kelvra::platform;

// Finds an engine program from the configured sd-cli path: "/opt/engine/sd-cli" with "vulkan" and
// "sd-server" gives "/opt/engine/vulkan/sd-server".
std::string EngineBinary(const std::string& sdBinaryPath, std::string_view backend, std::string_view name) {
  std::string dir = pf::DirName(sdBinaryPath);
  // The Vulkan build is a separate engine build in a subfolder.
  if (backend == "vulkan") return pf::JoinPath(pf::JoinPath(dir, "vulkan"), name);
  // Returned as written, not rebuilt from its folder, so "engine//sd-cli" or a differently named
  // executable stays as configured.
  if (name == "sd-cli") return sdBinaryPath;
  return pf::JoinPath(dir, name);
}

// Empty for every back end but Vulkan. If no absolute path can be formed, the folder of the path
// as given is used.
std::string EngineWorkDir(const std::string& enginePath, std::string_view backend) {
  if (backend != "vulkan") return "";
  auto abs = pf::Abs(enginePath);
  return pf::DirName(abs ? *abs : enginePath);
}

namespace {

// Either fd is open and port holds the bound port, or fd is -1 and error holds the cause. Nothing
// closes fd on destruction; the caller has to.
struct Listener {
  int fd = -1;
  int port = 0;
  std::string error;
};

// A TCP listener on 127.0.0.1:port, the way the engine will bind it.
Listener listenLoopback(int port) {
  Listener l;
  // The message is built before close, which may overwrite errno.
  auto fail = [&](std::string_view what) {
    l.error = fmt::format("listen tcp 127.0.0.1:{}: {}{}", port, what, ErrnoText(errno));
    if (l.fd >= 0) ::close(l.fd);
    l.fd = -1;
    return l;
  };
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return fail("socket: ");
  // Lets the bind succeed while old connections of an ended engine still linger on the port; a
  // socket listening on the same address still makes it fail.
  int one = 1;
  ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind: ");
  if (::listen(l.fd, 1) != 0) return fail("");
  // For port 0 the system chooses the port at bind time, and only getsockname tells which one.
  socklen_t len = sizeof addr;
  if (::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("getsockname: ");
  l.port = ntohs(addr.sin_port);
  return l;
}

}  // namespace

// Tests a port by really listening on it for a moment. The range check comes first because the
// cast to 16 bits would wrap: 65616 would test port 80.
bool portFree(int port) {
  if (port < 0 || port > 65535) return false;
  Listener l = listenLoopback(port);
  if (l.fd < 0) return false;
  ::close(l.fd);
  return true;
}

// A preferred port of 0 or less goes straight to the system's choice. The listener is closed
// before returning, so the port is free at that moment but not reserved; ClaimEnginePort adds a
// lock for that.
Result<int> PickEnginePort(int preferred) {
  if (preferred > 0 && portFree(preferred)) return preferred;
  Listener l = listenLoopback(0);
  if (l.fd < 0) return Fail(Coded(Code::PortNoneFree, "keinen freien Port gefunden: {}", l.error));
  if (::close(l.fd) != 0) return Fail(Errorf("close tcp 127.0.0.1:{}: {}", l.port, ErrnoText(errno)));
  return l.port;
}

std::string NormalizeServerURL(std::string_view text) {
  std::string s = pf::TrimSpace(text);
  if (s.empty()) return s;
  if (pf::HasPrefix(s, "http://") || pf::HasPrefix(s, "https://")) return s;
  bool digits = true;
  for (char c : s) digits = digits && c >= '0' && c <= '9';
  if (digits) return "http://localhost:" + s;
  return "http://" + s;
}

// Takes what follows the last colon, less trailing slashes, and gives 0 unless that is a port.
// Without a port the last colon is the scheme's, and "//localhost" fails at its first character.
int ServerPortOf(std::string_view text) {
  std::string s = NormalizeServerURL(text);
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return 0;
  std::string_view tail = std::string_view(s).substr(colon + 1);
  while (!tail.empty() && tail.back() == '/') tail.remove_suffix(1);
  // Decimal with an optional sign, as the standard integer reader takes it.
  if (!tail.empty() && (tail.front() == '+' || tail.front() == '-')) {
    if (tail.front() == '-') return 0;  // never a port
    tail.remove_prefix(1);
  }
  if (tail.empty()) return 0;
  int port = 0;
  for (char c : tail) {
    if (c < '0' || c > '9') return 0;
    // The cap also keeps a long number from overflowing int: once at 100000 it stays there,
    // whatever digits follow.
    port = std::min(port * 10 + (c - '0'), 100000);  // anything above 65535 is out anyway
  }
  return port >= 1 && port <= 65535 ? port : 0;
}

// Compares the two ports as they will be used, so defaults are filled in first: an empty URL means
// DefaultEnginePort, a proxy port of 0 means DefaultProxyPort.
Status CheckPorts(std::string_view serverURL, int proxyPort) {
  auto outside = [](std::string_view port) { return Coded(Code::PortRange, "Port {} liegt ausserhalb von 1-65535", port); };
  if (proxyPort < 0 || proxyPort > 65535) return Fail(outside(std::to_string(proxyPort)));
  int engine = DefaultEnginePort;
  if (std::string url = NormalizeServerURL(serverURL); !url.empty()) {
    // A non-empty normalized URL has a scheme, so the search for a colon below finds one.
    engine = ServerPortOf(url);
    // A port was written but is none: say so rather than fall back quietly.
    std::string_view tail = std::string_view(url).substr(url.rfind(':') + 1);
    while (!tail.empty() && tail.back() == '/') tail.remove_suffix(1);
    bool digits = !tail.empty() && tail.find_first_not_of("0123456789+-") == std::string_view::npos;
    if (engine == 0 && digits) return Fail(outside(tail));
  }
  const int proxy = proxyPort < 1 ? DefaultProxyPort : proxyPort;
  if (engine == proxy) {
    return Fail(Coded(Code::PortsEqual, "Engine-Port und OpenAI-Proxy-Port sind gleich ({}) -- bitte verschiedene Ports waehlen", proxy));
  }
  return {};
}

}  // namespace kelvra::config
