/*
 * Serves one accepted connection from its first byte to its close, and gives request handlers a
 * view of the head as it was sent. serveConnection waits for a request, opens its head on a
 * guardStream, publishes that stream in a thread-local and lets the callback parse and answer
 * through it. The stream counts head bytes as they are read and answers 408 or 431 itself when a
 * limit breaks. The free functions for handlers read the same thread-local, so they work only on
 * the serving thread while its request runs. FramingProblem judges the raw head together with the
 * decoded headers.
 */
#include "internal/httpconn/guard.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/httpconn/httpconn.h"
#include "internal/platform/text/text.h"

namespace kelvra::httpconn {

namespace {

using clock = std::chrono::steady_clock;

// The numeric flags keep getnameinfo from asking DNS. A failure gives an empty host and port 0.
std::string numericHost(const sockaddr_storage& a, socklen_t len, int& port) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    port = 0;
    return "";
  }
  port = std::atoi(serv);
  return host;
}

// The socket of one connection, read through a buffer that outlives each request, with the
// head of every request held to the limits. Only one thread uses it.
class guardStream : public httplib::Stream {
 public:
  // The stream borrows the socket; serveConnection closes it. writeTime bounds each wait for room
  // to send, not the whole answer.
  guardStream(int sock, const RequestLimits& l, std::chrono::milliseconds writeTime)
      : sock_(sock), limits_(l), writeTime_(writeTime) {}

  // A new request starts: its head must be complete by now + headTime.
  void beginHead() {
    // The read buffer is left alone here: bytes of a pipelined request that came with the previous
    // one are the start of this head.
    inHead_ = true;
    raw_.clear();
    lineLen_ = 0;
    lines_ = 0;
    // A fixed point in time, so a client sending one byte now and then does not extend it.
    headDeadline_ = clock::now() + limits_.headTime;
  }
  // Waits up to limit for the first byte of the next request, in slices so that the server's
  // end is seen; false when none came or the peer left.
  bool awaitRequest(std::chrono::milliseconds limit, const std::function<bool()>& running) {
    if (off_ < len_) return true;
    const auto deadline = clock::now() + limit;
    while (running()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) return false;
      pollfd p{sock_, POLLIN, 0};
      // With 250 ms left the waits are 100, 100 and about 50 ms, with running() asked before each.
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
      if (r < 0 && errno != EINTR) return false;
      // Readable also means closed by the peer; fill then returns 0 and the wait reports false.
      if (r > 0) return fill(std::chrono::milliseconds(0)) > 0;
    }
    return false;
  }
  // The stream answered on its own (the head broke a limit): whatever the library writes
  // after that is dropped, and the connection ends.
  bool answered() const { return answered_; }
  void endAfter() { endAfter_ = true; }
  bool ending() const { return endAfter_; }
  const std::string& rawHead() const { return raw_; }

  bool is_readable() const override { return off_ < len_ || waitFor(POLLIN, readLimit()); }
  // Stays true after a refusal so that the library goes on to write(), which drops its answer.
  bool is_writable() const override { return answered_ || waitFor(POLLOUT, writeTime_); }

  ssize_t read(char* ptr, size_t size) override {
    if (answered_) return -1;
    if (off_ == len_ && fill(readLimit()) <= 0) {
      // 408 is for a head that ran out of time; a peer that left earlier, or a body that stalls,
      // just ends the read.
      if (inHead_ && clock::now() >= headDeadline_) refuse(408, "Request Timeout");
      return -1;
    }
    size_t n = std::min(size, len_ - off_);
    // The read stops at the end of the head, so body bytes in the same buffer stay for the next
    // call and are neither counted nor recorded as head.
    if (inHead_) n = takeHead(n);
    if (n == 0) return -1;
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // Claims the full size, so the library takes its dropped answer as sent.
    if (answered_) return static_cast<ssize_t>(size);
    return sendAll(ptr, size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    ip = numericHost(a, len, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    ip = numericHost(a, len, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // A head gets what remains until its deadline, while a body gets the full bodyRead for each
  // wait: with a headTime of 10 s and 7 s gone, the next head read waits at most 3 s.
  std::chrono::milliseconds readLimit() const {
    if (!inHead_) return limits_.bodyRead;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(headDeadline_ - clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  bool waitFor(short events, std::chrono::milliseconds limit) const {
    const auto deadline = clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      pollfd p{sock_, events, 0};
      // A negative timeout would make poll wait forever, and one beyond an int would not fit,
      // hence the clamp. After EINTR the loop waits for the remainder only.
      const int r = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
      // A hangup or error counts as ready, so the recv or send that follows reports what happened.
      if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
      if (r == 0 || errno != EINTR) return false;
    }
  }

  // Reads what the socket has into the empty buffer, waiting up to limit; bytes read, 0 at the
  // end of the stream or when nothing came in time, -1 on an error.
  ssize_t fill(std::chrono::milliseconds limit) {
    // Drops whatever the buffer held, so callers come here only when off_ has reached len_.
    off_ = len_ = 0;
    if (!waitFor(POLLIN, limit)) return 0;
    for (;;) {
      const ssize_t n = ::recv(sock_, buf_, sizeof buf_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) len_ = static_cast<size_t>(n);
      return n;
    }
  }

  // How many of the next n buffered bytes the head may take: it ends after the empty line
  // that follows the request line; a line or a head over the limits refuses the request.
  size_t takeHead(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const char c = buf_[off_ + i];
      raw_.push_back(c);
      ++lineLen_;
      // Line endings count towards both limits: with maxLine at 100, a line of 99 characters plus
      // CR LF is refused at its last byte.
      if (lineLen_ > limits_.maxLine || raw_.size() > limits_.maxHead) {
        refuse(431, "Request Header Fields Too Large");
        return 0;
      }
      if (c != '\n') continue;
      const bool empty = lineLen_ == 1 || (lineLen_ == 2 && raw_[raw_.size() - 2] == '\r');
      lineLen_ = 0;
      // Empty lines before the request line do not end the head. In "\r\nGET / HTTP/1.1\r\nHost:
      // a\r\n\r\n" the first one meets lines_ == 0 and is passed over; the last meets lines_ == 2
      // and ends it.
      if (empty && lines_ > 0) {
        inHead_ = false;
        return i + 1;
      }
      if (!empty) ++lines_;
    }
    return n;
  }

  void refuse(int status, std::string_view text) {
    // The length includes the closing newline: "Request Timeout" has 15 characters, so 16 is
    // declared.
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
                               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(text.size() + 1) + "\r\n\r\n" + std::string(text) + "\n";
    (void)sendAll(answer.data(), answer.size());
    // From here read() fails and write() discards, and the emptied raw_ leaves CurrentRawHead()
    // with nothing to show.
    answered_ = true;
    raw_.clear();
    raw_.shrink_to_fit();
  }

  ssize_t sendAll(const char* ptr, size_t size) {
    size_t done = 0;
    while (done < size) {
      // A stall or error after a partial send returns the bytes that went out; -1 means none did.
      if (!waitFor(POLLOUT, writeTime_)) return done > 0 ? static_cast<ssize_t>(done) : -1;
      // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE, which by
      // default ends the process.
      const ssize_t n = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return done > 0 ? static_cast<ssize_t>(done) : -1;
      }
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  const int sock_;
  const RequestLimits limits_;
  const std::chrono::milliseconds writeTime_;
  char buf_[16384];
  // Unread bytes are those from off_ up to len_; equal values mean an empty buffer.
  size_t off_ = 0, len_ = 0;
  bool inHead_ = false;
  bool answered_ = false;
  bool endAfter_ = false;
  std::string raw_;
  size_t lineLen_ = 0, lines_ = 0;
  clock::time_point headDeadline_{};
};

// Set by serveConnection around one request and null otherwise, so handlers reach their
// connection's stream without being passed it.
thread_local guardStream* tCurrent = nullptr;

// After the answer: the client sees the end of the stream; what it still sends is dropped for
// up to two seconds or 16 MiB.
void lingerAndClose(int sock) {
  ::shutdown(sock, SHUT_WR);
  // Closing with unread input can make TCP send a reset that destroys the answer before the client
  // has read it, so the input is drained first. The close itself is left to serveConnection.
  const auto deadline = clock::now() + std::chrono::seconds(2);
  char buf[16384];
  for (size_t total = 0; total < (16u << 20) && clock::now() < deadline;) {
    pollfd p{sock, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) break;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n > 0) total += static_cast<size_t>(n);
  }
}

bool remotePeer(int sock) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // A peer whose address cannot be read counts as remote and so falls under the cap.
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len) != 0) return true;
  int port = 0;
  return !IsLoopbackIP(numericHost(a, len, port));
}

// The length is given because the set contains a NUL, at which a plain C string would end.
bool hasCtl(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

bool takesNoBody(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "CONNECT";
}

}  // namespace

void EndAfterAnswer() {
  if (tCurrent) tCurrent->endAfter();
}

// The view points into the stream's own string: copy what must outlive the request.
std::string_view CurrentRawHead() { return tCurrent ? std::string_view(tCurrent->rawHead()) : std::string_view(); }

// Gives the first match, trimmed. nullopt means absent, while a header sent without a value gives
// an empty string.
std::optional<std::string> RawHeader(std::string_view name) {
  std::string_view head = CurrentRawHead();
  bool first = true;
  while (!head.empty()) {
    const size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (first) {  // the request line
      first = false;
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !platform::EqualFold(line.substr(0, colon), name)) continue;
    return platform::TrimSpace(line.substr(colon + 1));
  }
  return std::nullopt;
}

bool ReadRawBody(const httplib::Request& req, const httplib::ContentReader& reader, httplib::ContentReceiver receiver) {
  if (!req.is_multipart_form_data()) return reader(std::move(receiver));
  auto& headers = const_cast<httplib::Headers&>(req.headers);
  auto it = headers.find("Content-Type");
  std::string type = std::move(it->second);
  // A multipart type would send the library into its form parser; under this one the receiver gets
  // the body as plain bytes. The real type is put back whether or not the read succeeds.
  it->second = "application/octet-stream";
  const bool ok = reader(std::move(receiver));
  it->second = std::move(type);
  return ok;
}

std::optional<Refusal> FramingProblem(const httplib::Request& req) {
  // As sent: a NUL anywhere in the head, or a CR that ends no line.
  const std::string_view raw = CurrentRawHead();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0' || (raw[i] == '\r' && (i + 1 == raw.size() || raw[i + 1] != '\n')))
      return Refusal{400, "Bad Request: a control character in the request head"};
  }
  // After decoding ("%0d%0a" in a value becomes a line break).
  size_t lengths = 0, encodings = 0;
  for (const auto& [k, v] : req.headers) {
    if (hasCtl(k) || hasCtl(v)) return Refusal{400, "Bad Request: a line break or NUL in header " + platform::Quote(k)};
    if (platform::EqualFold(k, "Content-Length")) {
      // Repeats count even when they agree: two headers of "5" are refused below.
      ++lengths;
      if (!ParseContentLength(v)) return Refusal{400, "Bad Request: Content-Length must be one decimal number"};
    }
    if (platform::EqualFold(k, "Transfer-Encoding")) {
      ++encodings;
      // "gzip, chunked" is refused with 501 too, since the whole value must be "chunked".
      if (!platform::EqualFold(platform::TrimSpace(v), "chunked"))
        return Refusal{501, "Not Implemented: Transfer-Encoding " + platform::Quote(v)};
    }
  }
  if (lengths > 1) return Refusal{400, "Bad Request: more than one Content-Length"};
  if (encodings > 1) return Refusal{400, "Bad Request: more than one Transfer-Encoding"};
  if (lengths && encodings) return Refusal{400, "Bad Request: Content-Length and Transfer-Encoding together"};
  // A GET with "Content-Length: 0" passes, one with 5 is refused. The value was already checked in
  // the loop and occurs at most once here.
  if (takesNoBody(req.method) &&
      (encodings || (lengths && ParseContentLength(req.get_header_value("Content-Length")).value_or(0) > 0)))
    return Refusal{400, "Bad Request: " + req.method + " takes no body"};
  return std::nullopt;
}

namespace detail {

// Takes over the socket and closes it on every return. The result is that of the last request
// served, false when there was none.
bool serveConnection(int sock, const RequestLimits& limits, std::atomic<size_t>& remoteOpen,
                     const std::function<bool(httplib::Stream&, bool closeConnection, bool& closed)>& one,
                     const std::function<bool()>& running, size_t maxRequests, std::chrono::milliseconds writeTime) {
  guardStream strm(sock, limits, writeTime);
  const bool remote = remotePeer(sock);
  // Gives the place back on any exit once one is held; for loopback peers, or without a cap, open
  // stays null.
  struct slot {
    std::atomic<size_t>* open = nullptr;
    ~slot() {
      if (open) open->fetch_sub(1);
    }
  } held;
  bool ret = false;
  if (remote && limits.maxRemote > 0) {
    // Adding before comparing lets two threads never share the last place. With a cap of 2 and two
    // open, fetch_add returns 2, so this connection backs out and gets 503.
    if (remoteOpen.fetch_add(1) >= limits.maxRemote) {
      remoteOpen.fetch_sub(1);
      static constexpr std::string_view busy =
          "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nRetry-After: 5\r\nContent-Length: 0\r\n\r\n";
      (void)strm.write(busy.data(), busy.size());
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      return false;
    }
    held.open = &remoteOpen;
  }
  for (size_t count = 0; count < maxRequests && running(); ++count) {
    if (!strm.awaitRequest(count == 0 ? limits.headTime : limits.idle, running)) break;
    strm.beginHead();
    tCurrent = &strm;
    bool closed = false;
    // The last permitted request tells the library to close: with maxRequests at 100 that is count
    // 99.
    ret = one(strm, count + 1 == maxRequests, closed);
    tCurrent = nullptr;
    // Tested before the result, so a handler's EndAfterAnswer() drains the input even when the
    // request itself failed.
    if (strm.ending()) {
      lingerAndClose(sock);
      break;
    }
    if (!ret || closed || strm.answered()) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace detail

}  // namespace kelvra::httpconn
