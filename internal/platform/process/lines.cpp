/*
 * Cuts a byte stream into lines, carrying an unfinished line in pending_ from one chunk to the
 * next. ReadLines feeds it from a descriptor and finishes it at the end, on an error or on a stop.
 */
#include "internal/platform/process/lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kelvra::platform {

void LineSplitter::deliver(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  onLine_(std::move(line));
}

void LineSplitter::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view part = chunk.substr(0, nl);
    // Never more than kMaxLine pending: the rest of a long line follows as further pieces.
    while (pending_.size() + part.size() > kMaxLine) {
      // A line of exactly kMaxLine bytes stays whole; one of 2 * kMaxLine + 10 gives two full
      // pieces and leaves 10 bytes pending.
      size_t take = kMaxLine - pending_.size();
      pending_.append(part.substr(0, take));
      part.remove_prefix(take);
      onLine_(std::move(pending_));
      pending_.clear();
    }
    pending_.append(part);
    if (nl == std::string_view::npos) return;
    deliver(std::move(pending_));
    pending_.clear();
    chunk.remove_prefix(nl + 1);
  }
}

void LineSplitter::Finish() {
  if (pending_.empty()) return;
  deliver(std::move(pending_));
  pending_.clear();
}

void ReadLines(int fd, const std::function<void(std::string)>& onLine, const std::function<bool()>& stopped) {
  LineSplitter lines(onLine);
  char buf[65536];
  for (;;) {
    if (stopped) {
      if (stopped()) break;
      // Polling first keeps a silent pipe from blocking in read, where stopped() would not be
      // asked.
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, 200);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    lines.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  lines.Finish();
  ::close(fd);
}

}  // namespace kelvra::platform
