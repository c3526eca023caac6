#include "internal/platform/log/log.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace kelvra::platform {

namespace {

std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}
std::FILE* gOutput = nullptr;  // guarded by logMutex(); nullptr: standard error

}  // namespace

std::string LogPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void SetLogOutput(std::FILE* f) {
  std::lock_guard lock(logMutex());
  gOutput = f;
}

void LogLine(std::string_view msg) {
  std::string line = LogPrefix(std::time(nullptr));
  line.append(msg);
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex());
  if (gOutput == nullptr) {
    // One write(2) per line so that lines from several threads or processes never interleave.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  } else {
    std::fwrite(line.data(), 1, line.size(), gOutput);
    std::fflush(gOutput);
  }
}

void FatalLine(std::string_view msg) {
  LogLine(msg);
  // Like Go's os.Exit: no destructors or exit handlers that could race with running threads,
  // but buffered standard output must not be lost.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace kelvra::platform
