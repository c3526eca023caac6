/*
 * Wraps POSIX file calls so that failures come back as Result or Status with the operation and
 * path in the message, and adds path functions that work on text. JoinPath, DirName and Abs end in
 * CleanPath, so their results share one normal form. Both readers open a descriptor in their own
 * way and hand it to readAndClose, which closes it. WriteFileAtomic joins several pieces in a
 * fixed order: CreateTemp, writeAll, fsync, fchmod, close, rename, SyncDir. Where a close comes
 * between a failed call and its report, errno is saved first.
 */
#include "internal/platform/files/files.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace kelvra::platform {

namespace {

// An unset variable and an empty one give the same result, so callers test only empty().
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

int closeRetry(int fd) {
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone either way.
  return ::close(fd);
}

// write may take fewer bytes than offered, so p and left advance by n until nothing remains. A
// call interrupted before it wrote anything is repeated, and empty data makes no call.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

std::string randomDigits() {
  // One generator per thread needs no lock. The digits only have to make clashes rare; O_EXCL in
  // CreateTemp settles those that happen.
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(rng()));
}

}  // namespace

// Builds out element by element from the text alone. Links are not looked up, so "a/link/.."
// becomes "a" wherever link points. "/a/./b/../c" grows as "/a", "/a/b", "/a", "/a/c".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // dotdot is the length of out that a ".." must not remove: the leading slash of a rooted path,
  // or the ".." elements already kept in a relative one.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path may climb above its start: "a/../../b" becomes "../b". A rooted one
        // cannot, so "/../b" becomes "/b".
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // With an empty a, the joining slash would turn "b" into "/b", a rooted path.
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string DirName(std::string_view p) {
  size_t i = p.size();
  while (i > 0 && p[i - 1] != '/') --i;
  // The cut keeps its slash and CleanPath drops it: "/a/b" gives "/a", and "b" gives ".". A
  // trailing slash ends the last element, so "a/b/" gives "a/b".
  return CleanPath(p.substr(0, i));
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p.remove_prefix(i + 1);
  // Only slashes were given, so the name is the root itself.
  if (p.empty()) return "/";
  return std::string(p);
}

bool IsAbsPath(std::string_view p) { return !p.empty() && p[0] == '/'; }

Result<std::string> Getwd() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    // ERANGE means the buffer was too small; the loop doubles it and asks again.
    if (errno != ERANGE) return Fail(Error("getwd: " + ErrnoText(errno)));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> Abs(std::string_view p) {
  if (IsAbsPath(p)) return CleanPath(p);
  auto wd = Getwd();
  if (!wd) return Fail(wd.error());
  return JoinPath(*wd, p);
}

Result<std::string> UserHomeDir() {
  std::string home = envOr("HOME");
  if (home.empty()) return Fail(Error("$HOME is not defined"));
  return home;
}

Result<std::string> UserCacheDir() {
#if defined(__APPLE__)
  std::string home = envOr("HOME");
  if (home.empty()) return Fail(Error("$HOME is not defined"));
  return home + "/Library/Caches";
#else
  std::string dir = envOr("XDG_CACHE_HOME");
  if (dir.empty()) {
    std::string home = envOr("HOME");
    if (home.empty()) return Fail(Error("neither $XDG_CACHE_HOME nor $HOME are defined"));
    return home + "/.cache";
  }
  // A relative value would make the result depend on the working directory.
  if (!IsAbsPath(dir)) return Fail(Error("path in $XDG_CACHE_HOME is relative"));
  return dir;
#endif
}

Result<std::string> UserConfigDir() {
#if defined(__APPLE__)
  std::string home = envOr("HOME");
  if (home.empty()) return Fail(Error("$HOME is not defined"));
  return home + "/Library/Application Support";
#else
  std::string dir = envOr("XDG_CONFIG_HOME");
  if (dir.empty()) {
    std::string home = envOr("HOME");
    if (home.empty()) return Fail(Error("neither $XDG_CONFIG_HOME nor $HOME are defined"));
    return home + "/.config";
  }
  if (!IsAbsPath(dir)) return Fail(Error("path in $XDG_CONFIG_HOME is relative"));
  return dir;
#endif
}

Result<std::string> ExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // Without a buffer the call only stores the size it needs, closing NUL included.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Fail(Error("executable path unavailable"));
  // Cuts the string at the NUL, which would otherwise count as part of the path.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  if (!IsAbsPath(buf)) return Abs(buf);
  return CleanPath(buf);
#else
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(PathError("readlink", "/proc/self/exe", errno));
    // readlink cuts a long target without an error, so a completely filled buffer may hold only
    // part of the path and is enlarged.
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      // The kernel marks a replaced binary; the name is still the one we were started as.
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
      return path;
    }
    buf.resize(buf.size() * 2);
  }
#endif
}

namespace {
Result<std::string> readAndClose(int fd, const std::string& path);
}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return readAndClose(fd, path);
}

Result<std::string> ReadRegularFile(const std::string& path) {
  // Opened without waiting: a FIFO in the file's place would block the open until a writer came.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct stat st{};
  // Asks the open descriptor and not the path, so the file checked is the file read even if the
  // name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    closeRetry(fd);
    return Fail(Error("read " + path + ": not a regular file"));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode was needed only for the open; the other flags are kept.
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return readAndClose(fd, path);
}

namespace {
// Takes over fd and closes it on success and on failure alike, so callers must not use it
// afterwards.
Result<std::string> readAndClose(int fd, const std::string& path) {
  std::string data;
  struct stat st{};
  // The size is only a hint for the reservation. Files under /proc report 0 and a file may grow,
  // so the loop reads until read returns 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      closeRetry(fd);
      return Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  closeRetry(fd);
  return data;
}
}  // namespace

// O_TRUNC empties the file before the first byte is written, so a failure can leave it short;
// WriteFileAtomic keeps the old content instead. The mode counts only when the file is created,
// and the umask is taken off it.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathError("open", path, errno));
  auto st = writeAll(fd, data, path);
  // close can be the first call to report a delayed write failure. An earlier error from writeAll
  // takes precedence.
  if (closeRetry(fd) != 0 && st) return Fail(PathError("close", path, errno));
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = DirName(path);
  // The temporary file sits beside its target because rename cannot cross file systems. For "/d/x"
  // the pattern is ".x.tmp-*" in "/d".
  auto tmp = CreateTemp(dir, "." + BaseName(path) + ".tmp-*");
  if (!tmp) return Fail(tmp.error());
  auto discard = [&](Error e) {
    ::unlink(tmp->path.c_str());
    return Fail(std::move(e));
  };
  if (auto st = writeAll(tmp->fd, data, tmp->path); !st) {
    closeRetry(tmp->fd);
    return discard(st.error());
  }
  // Flushed before the rename, or a crash could leave the final name on a file whose data never
  // reached the disk.
  if (::fsync(tmp->fd) != 0) {
    int e = errno;
    closeRetry(tmp->fd);
    return discard(PathError("sync", tmp->path, e));
  }
  // CreateTemp opens with 0600. fchmod ignores the umask, so the target gets exactly mode.
  if (::fchmod(tmp->fd, mode) != 0) {
    int e = errno;
    closeRetry(tmp->fd);
    return discard(PathError("chmod", tmp->path, e));
  }
  if (closeRetry(tmp->fd) != 0) return discard(PathError("close", tmp->path, errno));
  if (::rename(tmp->path.c_str(), path.c_str()) != 0)
    return discard(Error("rename " + tmp->path + " " + path + ": " + ErrnoText(errno)));
  // Make the rename itself durable; the data is already safe, so a failure here is not reported.
  (void)SyncDir(dir);
  return {};
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  closeRetry(fd);
  // EINVAL is what a file system gives that cannot sync a folder; it counts as success.
  if (rc != 0 && err != EINVAL) return Fail(PathError("fsync", dir, err));
  return {};
}

// Creates parents first by calling itself on the path without its last element. For "a/b/c" with
// nothing there, it descends to "a" and then makes "a", "a/b" and "a/b/c". A folder already in
// place is success, and its mode is left alone.
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  // j is 0 for "a" and 1 for "/a"; neither has a parent left to create.
  if (j > 1) {
    if (auto parent = MkdirAll(path.substr(0, j - 1), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // "a/." and races with another creator end here with the folder in place.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, e));
  }
  return {};
}

// Takes a file, a link or an empty folder without asking first which it is. A folder with content
// stays and is reported.
Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int e = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  int e1 = errno;
  // rmdir on a file says ENOTDIR on every system; otherwise its complaint is the real one.
  if (e1 != ENOTDIR) e = e1;
  return Fail(PathError("remove", path, e));
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  int e = errno;
  return Fail(Error("rename " + from + " " + to + ": " + ErrnoText(e),
                    e == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic));
}

Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) == 0) return {};
  return Fail(PathError("chmod", path, errno));
}

// stat follows links, so a dangling link counts as missing, as does a path that may not be
// searched.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<int64_t> FileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

// The last "*" becomes random digits; without one they go at the end. The caller owns both the
// open descriptor and the file on disk.
Result<TempFile> CreateTemp(const std::string& dir, const std::string& pattern) {
  if (pattern.find('/') != std::string::npos)
    return Fail(Error("createtemp " + pattern + ": pattern contains path separator"));
  std::string prefix = pattern, suffix;
  if (size_t star = pattern.rfind('*'); star != std::string::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  std::string base = dir;
  if (base.empty()) {
    base = envOr("TMPDIR");
    if (base.empty()) base = "/tmp";
  }
  if (base.back() != '/') base += '/';
  prefix = base + prefix;
  for (int attempt = 0;; ++attempt) {
    std::string name = prefix + randomDigits() + suffix;
    // O_EXCL fails with EEXIST when the name is taken, so an existing file is never opened and the
    // next round tries other digits.
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, name};
    if (errno != EEXIST) return Fail(PathError("open", name, errno));
    if (attempt >= 10000) return Fail(Error("createtemp " + prefix + "*" + suffix + ": file already exists"));
  }
}

Result<uint64_t> FreeBytes(const std::string& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(PathError("statfs", path, errno));
  // f_bavail leaves out blocks reserved for the superuser and counts in units of f_frsize: 1000
  // blocks of 4096 give 4096000 bytes.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

// On Linux this starts writing the range to disk without waiting for it to finish. It promises no
// durability, which still takes an fsync, and on other systems it does nothing.
void StartWriteback(int fd, int64_t offset, int64_t length) {
#ifdef __linux__
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

}  // namespace kelvra::platform
