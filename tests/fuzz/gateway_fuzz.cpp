// libFuzzer harness (built by scripts/fuzz-gateway.sh with Debian's clang): every input is
// sent as the bytes of one connection to the gateway fuzz host, whose answer is read until it
// closes or a moment passes. The host must stay alive and keep answering; if it dies, the
// input that did it is reported as a crash. Only this harness is compiled by clang (the
// project's C++23 code is not), so libFuzzer sees the host as a black box.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int port() {
  static int p = [] {
    const char* v = std::getenv("KELVRA_FUZZ_PORT");
    return v ? std::atoi(v) : 0;
  }();
  return p;
}

pid_t hostPid() {
  static pid_t p = [] {
    const char* v = std::getenv("KELVRA_FUZZ_PID");
    return v ? static_cast<pid_t>(std::atoi(v)) : 0;
  }();
  return p;
}

int connectHost() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!connected && fd >= 0 && errno == EINTR) {
    // libFuzzer's timer interrupted the call; the connection goes on being made.
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    connected = ::poll(&p, 1, 5000) > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    if (!connected) errno = err ? err : ETIMEDOUT;
  }
  if (!connected) {
    std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Closed with a reset: thousands of connections a second would otherwise use up the local
  // ports in TIME_WAIT, which is no finding about the gateway.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ::signal(SIGPIPE, SIG_IGN);
  const int fd = connectHost();
  if (fd < 0) {
    const bool alive = hostPid() <= 0 || ::kill(hostPid(), 0) == 0;
    std::fprintf(stderr, "gateway fuzz host does not accept connections (%s)\n", alive ? "still running" : "gone");
    std::abort();
  }
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) break;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
  ::close(fd);
  if (hostPid() > 0 && ::kill(hostPid(), 0) != 0) {
    std::fprintf(stderr, "gateway fuzz host died on this input\n");
    std::abort();
  }
  return 0;
}
