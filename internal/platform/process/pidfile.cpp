/*
 * Ties a PID file to a living owner through flock, and a PID to the program it runs. Take opens,
 * locks and then writes; LivePID tests the lock before it believes the number. The executable
 * checks compare resolved paths, and failures there come back as an empty string.
 */
#include "internal/platform/process/pidfile.h"

#include <cerrno>
#include <climits>
#include <limits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#ifdef __APPLE__
#include <libproc.h>
#endif

#include "internal/platform/files/files.h"
#include "internal/platform/text/text.h"

namespace kelvra::platform {

// The source gives up its descriptor, or its destructor would close the file and drop the lock.
PIDFileLock::PIDFileLock(PIDFileLock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }

PIDFileLock& PIDFileLock::operator=(PIDFileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

PIDFileLock::~PIDFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<PIDFileLock> PIDFileLock::Take(const std::string& path, pid_t pid) {
  // There is no O_TRUNC, because the file may belong to a running owner whose PID must survive a
  // refused attempt. O_NOFOLLOW makes the open fail if path itself is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(PathError("open", path, errno));
  // A reader testing the lock holds it for an instant; that is no owner.
  for (int attempt = 0;; ++attempt) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int e = errno;
    // Up to 20 retries 10 ms apart, so a file that is really owned is refused after about 200 ms.
    if ((e != EWOULDBLOCK && e != EINTR) || attempt >= 20) {
      ::close(fd);
      if (e == EWOULDBLOCK) return Fail(Errorf("{} is locked by a running process", path));
      return Fail(PathError("flock", path, e));
    }
    ::usleep(10 * 1000);
  }
  PIDFileLock l;
  l.fd_ = fd;
  l.path_ = path;
  if (auto st = l.Rewrite(pid); !st) return Fail(st.error());
  return l;
}

Status PIDFileLock::Rewrite(pid_t pid) {
  if (fd_ < 0) return Fail(Error("PID file not held"));
  // A lock taken before its process exists (an engine inherits it at its start) names no one
  // yet: the file stays empty rather than saying 0, which signal calls read as "my group".
  const std::string text = pid > 0 ? std::to_string(pid) : "";
  // Emptied first, since writing 77 over 4242 would leave 7742. A reader that comes in between
  // finds no number and gets 0.
  if (::ftruncate(fd_, 0) != 0) return Fail(PathError("write", path_, errno));
  if (!text.empty() && ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return Fail(PathError("write", path_, errno));
  return {};
}

void PIDFileLock::Release() {
  if (fd_ < 0) return;
  (void)::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

bool PIDFileHeld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = false;
  // A shared lock clashes with an owner's exclusive one but not with other readers testing at the
  // same time.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    held = errno == EWOULDBLOCK;
  } else {
    (void)::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return held;
}

pid_t ParsePID(std::string_view text) {
  const std::string t = TrimSpace(text);
  // Twelve characters cannot overflow v, yet can exceed a 32-bit pid_t: 4294967297 would become 1
  // without the range check below.
  if (t.empty() || t.size() > 12) return 0;
  size_t i = t[0] == '-' || t[0] == '+' ? 1 : 0;
  if (i == t.size()) return 0;
  long long v = 0;
  for (; i < t.size(); i++) {
    if (t[i] < '0' || t[i] > '9') return 0;
    v = v * 10 + (t[i] - '0');
  }
  if (t[0] == '-') v = -v;
  // A number beyond the PID range would be cut down to some other, unrelated process.
  if (v < std::numeric_limits<pid_t>::min() || v > std::numeric_limits<pid_t>::max()) return 0;
  return static_cast<pid_t>(v);
}

pid_t PIDInFile(const std::string& path) {
  auto data = ReadFile(path);
  return data ? ParsePID(*data) : 0;
}

pid_t LivePID(const std::string& path) {
  const pid_t pid = PIDFileHeld(path) ? PIDInFile(path) : 0;
  // Negative numbers parse, but signal calls take them as process groups, so they are dropped
  // here.
  return pid > 0 ? pid : 0;
}

std::string ResolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return "";
  return buf;
}

std::string ExecutableOf(pid_t pid) {
  if (pid <= 0) return "";
#ifdef __APPLE__
  char buf[PROC_PIDPATHINFO_MAXSIZE];
  if (proc_pidpath(pid, buf, sizeof buf) <= 0) return "";
  return ResolvedPath(buf);
#else
  char buf[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink adds no terminating zero, so the length must come from n.
  std::string exe(buf, static_cast<size_t>(n));
  // A program replaced on disk while it runs shows as "<path> (deleted)".
  constexpr std::string_view deleted = " (deleted)";
  if (exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
  return exe;
#endif
}

bool RunsExecutable(pid_t pid, const std::string& exe) {
  const std::string want = ResolvedPath(exe);
  // Two failed lookups would both be "" and compare equal, hence the test for empty.
  return !want.empty() && ExecutableOf(pid) == want;
}

bool RunsProgramIn(pid_t pid, const std::string& name, const std::string& folder) {
  const std::string exe = ExecutableOf(pid);
  if (exe.empty() || BaseName(exe) != name) return false;
  const std::string dir = ResolvedPath(folder);
  // Only the immediate folder counts: a program in /a/b does not match folder /a.
  return !dir.empty() && DirName(exe) == dir;
}

}  // namespace kelvra::platform
