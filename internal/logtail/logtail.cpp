/*
 * Follows a growing text file and hands out its lines, and on request the pieces of a line that is
 * being redrawn. Follow waits for the file to open, then reads until nothing is left, sleeps, and
 * checks that the text already read is still there, starting over if not. The follower keeps the
 * read position, the last bytes before it and the unfinished line, and these must move together.
 * Callbacks run on the thread that called Follow, which blocks until stop is requested.
 */
#include "internal/logtail/logtail.h"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

namespace kelvra::logtail {

namespace {

constexpr size_t kBufSize = 4096;
constexpr size_t kAnchor = 64;          // bytes before the read position that must stay in place
constexpr size_t kMaxPartial = 1 << 20;  // a "line" longer than this is handed out as it is

// Device, inode, size and modification time in nanoseconds together identify one state of a file.
std::optional<FileMark> markOf(const struct stat& st) {
  return FileMark{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size,
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Sleeps for d or until stop; true when stop was requested.
bool sleepOrStop(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // Nothing notifies and the condition stays false, so the wait ends by time or by the stop token,
  // and stop_requested tells which.
  return cv.wait_for(lock, stop, d, [] { return false; }) || stop.stop_requested();
}

// Repeats short and interrupted reads. At the end of the file or on an error it returns what it
// has, so the result can be shorter than n.
std::string preadAll(int fd, size_t n, int64_t at) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, at + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Borrows the descriptor, the callback and the options: they must outlive it, and Follow does the
// closing.
class follower {
 public:
  follower(int fd, const std::function<void(const std::string&)>& line, const Options& opts)
      : fd_(fd), line_(line), opts_(opts) {}

  // Starts at size as if everything before it had been read. For 5000 bytes the anchor is loaded
  // from 4936 to 5000.
  void skipTo(int64_t size) {
    offset_ = size;
    size_t n = static_cast<size_t>(std::min<int64_t>(size, kAnchor));
    anchor_ = preadAll(fd_, n, size - static_cast<int64_t>(n));
  }

  // False when the file was truncated or rewritten below the read position.
  bool stillInPlace() {
    struct stat st{};
    // A failed fstat proves nothing about the content, so reading goes on.
    if (::fstat(fd_, &st) != 0) return true;
    if (st.st_size < offset_) return false;
    if (anchor_.empty()) return true;
    // Catches a file that was rewritten and has already grown past the old position, which the
    // size alone would not show.
    return preadAll(fd_, anchor_.size(), offset_ - static_cast<int64_t>(anchor_.size())) == anchor_;
  }

  void restart() {
    offset_ = 0;
    anchor_.clear();
    partial_.clear();
    reported_ = 0;
  }

  // Reads what is there; false at the end of the file (or on a read error).
  bool readSome() {
    char buf[kBufSize];
    ssize_t n = ::pread(fd_, buf, sizeof buf, offset_);
    // Reports progress so that the caller tries again at once instead of sleeping.
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    std::string_view data(buf, static_cast<size_t>(n));
    offset_ += n;
    anchor_.append(data);
    if (anchor_.size() > kAnchor) anchor_.erase(0, anchor_.size() - kAnchor);
    // With "ab\ncd" the line "ab" goes out and "cd" waits in partial_ for its line feed.
    for (size_t nl; (nl = data.find('\n')) != std::string_view::npos;) {
      partial_.append(data.substr(0, nl + 1));
      data.remove_prefix(nl + 1);
      finishLine();
    }
    partial_.append(data);
    segments(partial_.size());
    if (partial_.size() > kMaxPartial) finishLine();
    return true;
  }

 private:
  // Hands out the segments of partial_[reported_, end) that are complete.
  void segments(size_t end) {
    if (!opts_.segment) return;
    // Resumes after what was already handed out, so no segment is sent twice.
    std::string_view rest(partial_.data() + reported_, end - reported_);
    size_t pos = 0;
    for (;;) {
      size_t cr = rest.find('\r', pos);
      size_t erase = rest.find("\x1b[K", pos);
      size_t stop;
      size_t next;
      if (cr == std::string_view::npos && erase == std::string_view::npos) break;
      // Whichever mark comes first ends the segment. An erase sequence stays in it for Clean to
      // remove; a carriage return is skipped.
      if (erase != std::string_view::npos && (cr == std::string_view::npos || erase < cr)) {
        stop = erase + 3;
        next = stop;
      } else {
        stop = cr;
        next = cr + 1;
      }
      std::string seg = Clean(rest.substr(pos, stop - pos));
      if (!seg.empty()) opts_.segment(seg);
      pos = next;
    }
    // For "10%\r20%\r30" the segments are "10%" and "20%", reported_ becomes 8 and "30" waits. A
    // sequence split between two reads is found once its rest arrives.
    reported_ += pos;
  }

  void finishLine() {
    // Leaves out the line's own ending, so that the carriage return of a CR LF does not count as a
    // redraw. Stopping at reported_ keeps the length in segments from wrapping below zero.
    size_t end = partial_.size();
    while (end > reported_ && (partial_[end - 1] == '\n' || partial_[end - 1] == '\r')) --end;
    segments(end);
    std::string text = Clean(partial_);
    partial_.clear();
    reported_ = 0;
    if (!text.empty()) line_(text);
  }

  int fd_;
  const std::function<void(const std::string&)>& line_;
  const Options& opts_;
  int64_t offset_ = 0;
  std::string anchor_;   // the last bytes read, ending at offset_
  std::string partial_;  // text after the last line feed
  size_t reported_ = 0;  // how much of partial_ went out as segments
};

}  // namespace

// Gives nullopt when the file cannot be examined, for instance because it does not exist yet.
std::optional<FileMark> Mark(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return markOf(st);
}

// Fails only if the file could not be opened before the timeout or a stop; a stop after that is a
// normal end.
Status Follow(const std::string& path, std::stop_token stop, const std::function<void(const std::string&)>& line,
              const Options& opts) {
  int fd = -1;
  int lastErr = 0;
  auto deadline = std::chrono::steady_clock::now() + OpenTimeout;
  for (;;) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) break;
    // Saved at once, since later calls may overwrite errno.
    lastErr = errno;
    if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline) {
      return Fail(PathError("open", path, lastErr));
    }
    if (sleepOrStop(stop, std::chrono::milliseconds(50))) return Fail(PathError("open", path, lastErr));
  }

  follower f(fd, line, opts);
  struct stat st{};
  // Examines the opened descriptor, not the path, so the mark belongs to the file that is read. If
  // it matches, the old content is skipped.
  if (opts.skipIfUnchanged && ::fstat(fd, &st) == 0 && markOf(st) == opts.skipIfUnchanged) f.skipTo(st.st_size);
  while (!stop.stop_requested()) {
    if (f.readSome()) continue;
    if (sleepOrStop(stop, PollInterval)) break;
    // Checked only after a pause, before reading resumes at the old position.
    if (!f.stillInPlace()) f.restart();
  }
  ::close(fd);
  return {};
}

// Returns what a terminal line would finally show: "10%\r20%\r\n" gives "20%". The line ending
// must go first, or the last carriage return would be the one at the end and nothing would remain.
std::string Clean(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (size_t cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
  static const RE2 control(R"(\x1b\[[0-9;?]*[a-zA-Z])");
  std::string out(line);
  // Sequences go before trailing blanks, because blanks can stand in front of one: "50% " followed
  // by an erase sequence becomes "50%".
  RE2::GlobalReplace(&out, control, "");
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

}  // namespace kelvra::logtail
