#pragma once
// The socket behind a served request, found by its addresses, and whether its client is still
// there. The HTTP library hands handlers the addresses but not the socket; the gateway needs it
// to notice a client that leaves while its job waits, and to end a connection whose request
// body was not read. Header-only so the stand-in engine can use it too.
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvra::server {

namespace peersocket {

inline int portOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

inline std::string hostOf(const sockaddr_storage& a, socklen_t len) {
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return "";
  return host;
}

// fd is a TCP socket between exactly these two ends.
inline bool matches(int fd, const std::string& remoteAddr, int remotePort, int localPort) {
  sockaddr_storage peer{}, local{};
  socklen_t plen = sizeof peer, llen = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return false;
  if (portOf(peer) != remotePort) return false;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 || portOf(local) != localPort) return false;
  return hostOf(peer, plen) == remoteAddr;
}

}  // namespace peersocket

// The open socket whose peer is remoteAddr:remotePort and whose own port is localPort;
// -1 when there is none. A connection is served on one thread, so the answer is kept per
// thread and only checked again on the next call.
inline int connectionSocket(const std::string& remoteAddr, int remotePort, int localPort) {
  thread_local int cached = -1;
  if (cached >= 0 && peersocket::matches(cached, remoteAddr, remotePort, localPort)) return cached;
  cached = -1;
  DIR* d = ::opendir("/dev/fd");
  if (!d) return -1;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    if (peersocket::matches(static_cast<int>(fd), remoteAddr, remotePort, localPort)) {
      cached = static_cast<int>(fd);
      break;
    }
  }
  ::closedir(d);
  return cached;
}

// The client closed or reset its side of the connection. Looks without waiting.
inline bool peerGone(int fd) {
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
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
  return false;
}

// Nothing more is read from the connection: the answer still goes out, then the connection
// ends because the next read sees the end of the stream.
inline void stopReading(int fd) {
  if (fd >= 0) ::shutdown(fd, SHUT_RD);
}

}  // namespace kelvra::server
