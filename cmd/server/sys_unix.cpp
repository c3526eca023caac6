/*
 * Finds the server's PID and log files under the cache folder, passes on the environment without
 * one variable, and turns port and host text into values to bind. The PID functions keep no state
 * here: each works out the path anew through pidFilePath and leaves locking and liveness to
 * runfiles and platform. The address functions touch no files; listenIP collects numeric addresses
 * and lets preferIPv4 choose one.
 */
#include "cmd/server/sys_unix.h"

#include <csignal>
#include <unistd.h>
#include <netdb.h>
#include <string>
#include <sys/socket.h>

#include "internal/config/config.h"
#include "internal/config/runfiles.h"
#include "internal/platform/files/files.h"
#include "internal/platform/process/pidfile.h"
#include "internal/platform/text/text.h"

extern char** environ;

namespace kelvra::server {

std::optional<std::string> cacheFolder() { return config::CacheFolder(); }

std::string pidFilePath() {
  auto dir = cacheFolder();
  if (!dir) return std::string(config::ServerPIDName);
  (void)platform::MkdirAll(*dir, 0755);
  return platform::JoinPath(*dir, config::ServerPIDName);
}

Status writePID(pid_t pid) { return runfiles::HoldRecord(pidFilePath(), pid); }

pid_t readPID() {
  const std::string path = pidFilePath();
  const pid_t self = platform::LivePID(path);
  // This process's own record is answered here, without asking LiveServer.
  if (self > 0 && self == ::getpid()) return self;
  return runfiles::LiveServer(path);
}

bool stalePIDFile() {
  const std::string path = pidFilePath();
  // readPID also gives 0 for a missing file, so existence must be tested separately.
  return platform::Exists(path) && readPID() == 0;
}

void removePID() { runfiles::ReleaseRecord(pidFilePath()); }

Result<std::string> userLogPath() {
  // Asked only for its error: with no cache directory, LogsDir("") would give a relative path
  // instead of failing.
  auto dir = platform::UserCacheDir();
  if (!dir) return Fail(dir.error());
  return platform::JoinPath(config::LogsDir(""), config::EngineLogName);
}

std::vector<std::string> engineEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // The "=" belongs to the prefix, so a variable whose name merely begins the same way is kept.
    if (!std::string_view(*e).starts_with("KELVRA_API_KEY=")) env.emplace_back(*e);
  }
  return env;
}

Result<int> listenPort(const std::string& text) {
  std::string_view t = text;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // A sign alone leaves t empty and is refused here too.
  if (text.empty() || t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(Error("lookup tcp/" + text + ": unknown port"));
  }
  long long v = 0;
  for (char c : t) {
    v = v * 10 + (c - '0');
    // Stopping past the limit prevents overflow: "99999999999999999999" ends at 99999.
    if (v > 65535) break;
  }
  // "-0" stays 0; other negative numbers become -1 and fail the range test.
  if (neg && v != 0) v = -1;
  if (v < 0 || v > 65535) return Fail(Error("address " + text + ": invalid port"));
  return static_cast<int>(v);
}

std::string unbracketHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string preferIPv4(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    // Numeric IPv6 text contains a colon and IPv4 text has none.
    if (a.find(':') == std::string::npos) return a;
  }
  return addrs.empty() ? std::string() : addrs.front();
}

Result<std::string> listenIP(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = gai_strerror(rc);
    if (rc == EAI_NONAME
#ifdef EAI_NODATA
        || rc == EAI_NODATA
#endif
    ) {
      why = "no such host";
    }
    return Fail(Error("lookup " + host + ": " + why));
  }
  std::vector<std::string> addrs;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[NI_MAXHOST];
    // NI_NUMERICHOST formats the address without a reverse lookup.
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) {
      addrs.emplace_back(buf);
    }
  }
  ::freeaddrinfo(res);
  if (addrs.empty()) return Fail(Error("lookup " + host + ": no such host"));
  // "localhost" often lists ::1 first; a loopback-only gateway must still answer 127.0.0.1.
  return preferIPv4(addrs);
}

}  // namespace kelvra::server
