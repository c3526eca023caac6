#include "cmd/server/sys_unix.h"

#include <csignal>
#include <limits>
#include <mutex>
#include <unistd.h>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "internal/config/config.h"
#include "internal/platform/files/files.h"
#include "internal/platform/process/pidfile.h"
#include "internal/platform/process/process.h"
#include "internal/platform/text/text.h"

extern char** environ;

namespace kelvra::server {

namespace {
pid_t parsePID(const std::string& text) {
  std::string t = platform::TrimSpace(text);
  if (t.empty() || t.size() > 12) return 0;
  size_t i = 0;
  bool neg = false;
  if (t[0] == '-' || t[0] == '+') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return 0;
  long long v = 0;
  for (; i < t.size(); i++) {
    if (t[i] < '0' || t[i] > '9') return 0;
    v = v * 10 + (t[i] - '0');
  }
  if (neg) v = -v;
  // A number beyond the PID range would be cut down to some other, unrelated process.
  if (v < std::numeric_limits<pid_t>::min() || v > std::numeric_limits<pid_t>::max()) return 0;
  return static_cast<pid_t>(v);
}
}  // namespace

std::optional<std::string> cacheFolder() { return config::CacheFolder(); }

std::string pidFilePath() {
  auto dir = cacheFolder();
  if (!dir) return std::string(config::ServerPIDName);
  (void)platform::MkdirAll(*dir, 0755);
  return platform::JoinPath(*dir, config::ServerPIDName);
}

namespace {
std::mutex gPIDMu;
platform::PIDFileLock gServerPID;  // guarded by gPIDMu
platform::PIDFileLock gEnginePID;  // guarded by gPIDMu

std::string enginePIDFile() { return platform::JoinPath(platform::DirName(pidFilePath()), config::EnginePIDName); }

// This process's lock goes with its file; a file that another process holds stays (after up
// to grace for it to let go), a stale one goes.
void releaseOrRemoveStale(platform::PIDFileLock& mine, const std::string& path, std::chrono::milliseconds grace) {
  {
    std::lock_guard lk(gPIDMu);
    if (mine.Held()) {
      mine.Release();
      return;
    }
  }
  for (auto end = std::chrono::steady_clock::now() + grace;
       platform::PIDFileHeld(path) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (!platform::PIDFileHeld(path)) (void)platform::Remove(path);
}
}  // namespace

Status writePID(pid_t pid) {
  std::lock_guard lk(gPIDMu);
  if (gServerPID.Held()) return gServerPID.Rewrite(pid);
  auto l = platform::PIDFileLock::Take(pidFilePath(), pid);
  if (!l) return Fail(l.error());
  gServerPID = std::move(*l);
  return {};
}

pid_t readPID() {
  const pid_t pid = platform::LivePID(pidFilePath());
  return pid > 0 && (pid == ::getpid() || isServerProcess(pid)) ? pid : 0;
}

bool stalePIDFile() {
  const std::string path = pidFilePath();
  return platform::Exists(path) && readPID() == 0;
}

pid_t readPIDFile(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return 0;
  return parsePID(*data);
}

void removePID() { releaseOrRemoveStale(gServerPID, pidFilePath(), std::chrono::milliseconds(0)); }

int engineLockFd() {
  std::lock_guard lk(gPIDMu);
  if (!gEnginePID.Held()) {
    auto l = platform::PIDFileLock::Take(enginePIDFile(), 0);
    if (!l) return -1;
    gEnginePID = std::move(*l);
  }
  return gEnginePID.Fd();
}

void writeEnginePIDLocked(pid_t pid) {
  if (engineLockFd() < 0) return;
  std::lock_guard lk(gPIDMu);
  (void)gEnginePID.Rewrite(pid);
}

pid_t liveEnginePID() {
  const pid_t pid = platform::LivePID(enginePIDFile());
  return pid > 0 && isEngineProcess(pid) ? pid : 0;
}

// An engine that was just ended may still be letting its files go.
void releaseEnginePID() { releaseOrRemoveStale(gEnginePID, enginePIDFile(), std::chrono::seconds(1)); }

Result<std::string> userLogPath() {
  auto dir = platform::UserCacheDir();
  if (!dir) return Fail(dir.error());
  return platform::JoinPath(config::LogsDir(""), config::EngineLogName);
}

bool checkProcess(pid_t pid) { return pid > 0 && platform::ProcessAlive(pid); }

bool processEnded(pid_t pid) {
  if (!checkProcess(pid)) return true;
#ifdef __APPLE__
  auto out = platform::RunOutput({"ps", "-p", std::to_string(pid), "-o", "stat="});
  return out && platform::TrimSpace(*out).starts_with("Z");
#else
  // "PID (comm) S ...": the state follows the last closing parenthesis.
  auto stat = platform::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return !checkProcess(pid);
  auto rp = stat->rfind(')');
  return rp != std::string::npos && rp + 2 < stat->size() && (*stat)[rp + 2] == 'Z';
#endif
}

bool waitProcessEnd(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!processEnded(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

Status terminateProcess(pid_t pid) { return platform::SignalPid(pid, SIGTERM); }

bool isEngineProcess(pid_t pid) {
  return platform::ToLower(platform::BaseName(platform::ExecutableOf(pid))) == "sd-server";
}

bool isServerProcess(pid_t pid) { return platform::BaseName(platform::ExecutableOf(pid)) == "kelvra-server"; }

std::vector<std::string> engineEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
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
  if (text.empty() || t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(Error("lookup tcp/" + text + ": unknown port"));
  }
  long long v = 0;
  for (char c : t) {
    v = v * 10 + (c - '0');
    if (v > 65535) break;
  }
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
