/*
 * Turns request entries into single text lines and appends them to a log file that is opened and
 * closed anew for each entry. An entry is formatted first; then, under the log's mutex, the file
 * is rotated if too large, opened, given a header if empty, and written. No descriptor outlives a
 * write, so after a rotation the next open simply creates a fresh file.
 */
#include "internal/reqlog/writer.h"

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/httpconn/httpconn.h"
#include "internal/platform/files/files.h"
#include "internal/platform/text/text.h"

namespace kelvra::reqlog {

namespace {

// Both lines start with "#", which RecentRemoteClients skips.
constexpr std::string_view kHeader =
    "# Kelvra -- Bildanfragen / image requests\n"
    "# Zeit / time | Client | Groesse / size | Schritte / steps | Seed | Sekunden / seconds | Ergebnis / result | "
    "Prompt\n";

// The layout must match the one parseLocalTime reads back, or the panel finds no clients.
// localtime_r fills our own tm; formatting runs outside the log's mutex, so a shared static buffer
// would be a race.
std::string localStamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The search goes on behind each hit, so inserted text is not searched again. `from` must not be
// empty: it would match at the same position forever.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) {
      out.append(s.substr(pos));
      return out;
    }
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take only part of the data; the loop goes on with the remainder.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string oneLine(std::string_view s) {
  // The pair goes first, so that a Windows line break becomes one blank and not two.
  std::string out = replaceAll(s, "\r\n", " ");
  out = replaceAll(out, "\n", " ");
  out = replaceAll(out, "\r", " ");
  out = platform::TrimSpace(out);
  // Other control characters (escape sequences a terminal would act on) are written as \xNN.
  std::string shown;
  shown.reserve(out.size());
  // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and pass for
  // control characters.
  for (unsigned char c : out) {
    if (c < 0x20 || c == 0x7f) {
      shown += fmt::format("\\x{:02x}", c);
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

std::string clientName(std::string_view remote) {
  std::string host = httpconn::HostOf(remote);
  // The reader compares with this exact word to leave local requests out.
  if (httpconn::IsLoopbackIP(host)) return "lokal";
  return host;
}

std::string formatRequestEntry(const requestEntry& e) {
  std::string steps = e.Steps > 0 ? std::to_string(e.Steps) : "-";
  double secs = std::chrono::duration<double>(e.Duration).count();
  return fmt::format("{} | {} | {}x{} | {} | {} | {:.1f} | {} | {}\n", localStamp(e.At), clientName(e.Remote), e.Width,
                     e.Height, steps, e.Seed, secs, oneLine(e.Result), oneLine(e.Prompt));
}

void requestLog::write(const requestEntry& e) {
  if (path_.empty()) return;
  std::string line = formatRequestEntry(e);
  std::lock_guard lk(mu_);
  (void)platform::MkdirAll(platform::DirName(path_), 0755);
  // The size is taken before the append, so a file can end up past the limit by its last entry.
  if (auto size = platform::FileSize(path_); size && *size > requestLogMaxBytes) {
    // "requests.log" becomes "requests.1.log", "requests.txt" becomes "requests.txt.1.log".
    std::string rotated = platform::HasSuffix(path_, ".log") ? path_.substr(0, path_.size() - 4) : path_;
    (void)platform::Rename(path_, rotated + ".1.log");
  }
  // Prompts and client addresses are the user's business: owner only, an older file too.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);
  struct stat st {};
  // Asked of the open file, so new, freshly rotated and existing empty files all get the header.
  if (::fstat(fd, &st) == 0 && st.st_size == 0) line = std::string(kHeader) + line;
  (void)writeAll(fd, line);
  ::close(fd);
}

std::shared_ptr<requestLog> newRequestLog(const std::string& path) {
  if (path.empty()) return nullptr;
  return std::make_shared<requestLog>(path);
}

void writeRequestLog(requestLog* rl, const requestEntry& e) {
  if (rl) rl->write(e);
}

}  // namespace kelvra::reqlog
