/*
 * Finds the socket behind a request by comparing both ends of the process's open descriptors with
 * the given addresses, then looks at that socket or ends its read side. ConnectionSocket's result
 * can go straight to PeerGone or StopReading, which both accept the -1 for "not found". The one
 * thing kept between calls is the descriptor remembered per thread. HostOf strips the port and
 * brackets that would make IsLoopbackIP say no.
 */
#include "internal/httpconn/httpconn.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/platform/text/text.h"

namespace kelvra::httpconn {

namespace {

// The -1 for other address families equals no real port, so a Unix socket fails the comparison in
// matches.
int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

std::string numericHost(const sockaddr_storage& a, socklen_t len) {
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return "";
  return host;
}

// fd is a TCP socket between exactly these two ends.
bool matches(int fd, const std::string& remoteAddr, int remotePort, int localPort) {
  // Descriptors of any kind may come in; getpeername fails on files, pipes and listening sockets,
  // which rules them out. Ports are compared first because turning the address into text costs
  // more.
  sockaddr_storage peer{}, local{};
  socklen_t plen = sizeof peer, llen = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return false;
  if (portOf(peer) != remotePort) return false;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 || portOf(local) != localPort) return false;
  return numericHost(peer, plen) == remoteAddr;
}

}  // namespace

int ConnectionSocket(const std::string& remoteAddr, int remotePort, int localPort) {
  thread_local int cached = -1;
  // The remembered number may have been closed and reused for another connection since, so it
  // counts only if both ends still match.
  if (cached >= 0 && matches(cached, remoteAddr, remotePort, localPort)) return cached;
  cached = -1;
  DIR* d = ::opendir("/dev/fd");
  if (!d) return -1;
  // The open directory has a descriptor of its own that shows up in the listing; it is skipped, as
  // are "." and "..", which are not numbers.
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    if (matches(static_cast<int>(fd), remoteAddr, remotePort, localPort)) {
      cached = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(d);
  return cached;
}

bool PeerGone(int fd) {
  if (fd < 0) return false;
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
#ifdef POLLRDHUP
  p.events |= POLLRDHUP;
#endif
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
#ifdef POLLRDHUP
  if (p.revents & POLLRDHUP) return true;
#endif
  if (p.revents & POLLIN) {
    // Readable: either the end of the stream or bytes of a next request.
    char c;
    // Peeking leaves the byte in place for whoever reads the next request. A result of 0 is the
    // end of the stream; EAGAIN and EINTR say nothing about the peer.
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  return false;
}

void StopReading(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RD);
}

std::optional<uint64_t> ParseContentLength(std::string_view value) {
  const std::string v = platform::TrimSpace(value);
  if (v.empty() || v.front() == '+' || v.front() == '-') return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // "12a" stops before the end and 18446744073709551616 overflows 64 bits; both are refused rather
  // than cut short.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string HostOf(std::string_view remote) {
  // net.SplitHostPort's rules; on any error the whole text is the host.
  if (!remote.empty() && remote.front() == '[') {
    auto end = remote.find(']');
    if (end == std::string_view::npos) return std::string(remote);
    if (end + 1 == remote.size() || remote[end + 1] != ':') return std::string(remote);
    auto host = remote.substr(1, end - 1);
    if (remote.find(']', end + 1) != std::string_view::npos || remote.find('[', 1) != std::string_view::npos)
      return std::string(remote);
    return std::string(host);
  }
  auto colon = remote.rfind(':');
  if (colon == std::string_view::npos) return std::string(remote);
  auto host = remote.substr(0, colon);
  // A bare "::1" splits at its last colon into ":" and "1"; the colon left in the host part means
  // the text stays whole.
  if (host.find(':') != std::string_view::npos) return std::string(remote);  // too many colons
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos ||
      remote.substr(colon + 1).find_first_of("[]") != std::string_view::npos)
    return std::string(remote);
  return std::string(host);
}

bool IsLoopbackIP(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace kelvra::httpconn
