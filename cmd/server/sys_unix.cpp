#include "cmd/server/sys_unix.h"

#include <csignal>
#include <string>

#include "internal/platform/files.h"
#include "internal/platform/process.h"
#include "internal/platform/text.h"

namespace kelvra::server {

namespace {
constexpr const char* kPIDName = ".kelvra-server.pid";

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
  return static_cast<pid_t>(v);
}
}  // namespace

std::optional<std::string> cacheFolder() {
  auto dir = platform::UserCacheDir();
  if (!dir) return std::nullopt;
  return platform::JoinPath(*dir, "Kelvra");
}

std::string pidFilePath() {
  auto dir = cacheFolder();
  if (!dir) return kPIDName;
  (void)platform::MkdirAll(*dir, 0755);
  return platform::JoinPath(*dir, kPIDName);
}

Status writePID(pid_t pid) { return platform::WriteFile(pidFilePath(), std::to_string(pid), 0644); }

pid_t readPID() { return readPIDFile(pidFilePath()); }

pid_t readPIDFile(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) return 0;
  return parsePID(*data);
}

void removePID() { (void)platform::Remove(pidFilePath()); }

Result<std::string> userLogPath() {
  auto dir = platform::UserCacheDir();
  if (!dir) return Fail(dir.error());
  return platform::JoinPath(platform::JoinPath(platform::JoinPath(*dir, "Kelvra"), "logs"), "sd-server.log");
}

bool checkProcess(pid_t pid) { return pid > 0 && platform::ProcessAlive(pid); }

Status terminateProcess(pid_t pid) { return platform::SignalPid(pid, SIGTERM); }

bool isEngineProcess(pid_t pid) {
  if (pid <= 0) return false;
  auto out = platform::RunOutput({"ps", "-p", std::to_string(pid), "-o", "comm="});
  if (!out) return false;
  return platform::ToLower(*out).find("sd-server") != std::string::npos;
}

}  // namespace kelvra::server
