// The optional .env file of the installation directory.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/config/config.h"
#include "internal/platform/text/text.h"

namespace kelvra::config {

namespace pf = kelvra::platform;

namespace {

// A line (without its line feed) of this many bytes or more ends the reading.
constexpr size_t kMaxLine = 65536;

// Strips each end on its own without pairing the quotes: "abc' becomes abc, while quotes inside
// the value stay.
std::string trimQuotes(std::string_view v) {
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  while (!v.empty() && isQuote(v.front())) v.remove_prefix(1);
  while (!v.empty() && isQuote(v.back())) v.remove_suffix(1);
  return std::string(v);
}

// Applies one line; an error stops the file.
Status applyLine(std::string_view raw) {
  std::string line = pf::TrimSpace(raw);
  if (line.empty() || line.front() == '#') return {};
  // The first equals sign separates, so KT_EQ=a=b yields the value a=b.
  size_t eq = line.find('=');
  if (eq == std::string::npos) return {};
  std::string key = pf::TrimSpace(std::string_view(line).substr(0, eq));
  // Blanks go before the quotes do, so blanks inside the quotes survive.
  std::string value = trimQuotes(pf::TrimSpace(std::string_view(line).substr(eq + 1)));
  // A NUL would cut the name short at c_str() and address another variable.
  bool badKey = key.empty() || key.find('\0') != std::string::npos;
  if (!badKey) {
    // The process environment wins over the file; an empty variable does not count as set.
    const char* cur = std::getenv(key.c_str());
    if (cur != nullptr && *cur != '\0') return {};
  }
  int err = 0;
  if (badKey || value.find('\0') != std::string::npos) {
    err = EINVAL;
  } else if (::setenv(key.c_str(), value.c_str(), 1) != 0) {
    err = errno;
  }
  if (err != 0) return Fail(Errorf("setting {}: setenv: {}", key, ErrnoText(err)));
  return {};
}

}  // namespace

Status LoadDotEnv(const std::string& path) {
  // Opened without waiting, and only a regular file: a FIFO in its place would hang the program.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return {};
    return Fail(Wrap(PathError("open", path, err), "opening {}", path));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("opening {}: not a regular file", path));
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  std::string buf;
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    bool eof = n == 0;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(buf.data() + start, nl - start);
      if (line.size() >= kMaxLine) return Fail(Errorf("reading {}: line too long", path));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto st = applyLine(line); !st) return st;
      start = nl + 1;
    }
    buf.erase(0, start);
    if (buf.size() >= kMaxLine) return Fail(Errorf("reading {}: line too long", path));
    if (eof) {
      if (!buf.empty()) {
        std::string_view line(buf);
        if (line.back() == '\r') line.remove_suffix(1);
        if (auto st = applyLine(line); !st) return st;
      }
      return {};
    }
  }
}

}  // namespace kelvra::config
