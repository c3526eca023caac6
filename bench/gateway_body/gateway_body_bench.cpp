// What request bodies cost the gateway. Starts kelvra-server with the demo engine in a temporary
// installation (loopback only) and, for each body shape, opens N connections at once that each
// send a body of S MiB; the engine is slow, so all but one job wait in the queue holding what
// their request left. Prints the server's peak resident memory (VmHWM) over its resident memory
// before the burst, and that growth as a multiple of the bytes sent (the reference, measured in
// the same run): 1.0 means a body costs what it weighs.
//
//   gateway_body_bench [-clients N] [-mib S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <thread>

#include "tests/integration/gateway/harness.h"

namespace {

using namespace kelvra::gwtest;

long statusKiB(pid_t pid, const char* field) {
  std::istringstream in(readFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return 0;
}

// One client: connects, sends head and body (the body in pieces of one reused buffer), then
// holds the connection open until `release` says so, reading whatever the server answers.
class client {
 public:
  client(int port, std::string head, size_t bodyBytes, std::string prefix, std::string suffix)
      : head_(std::move(head)), prefix_(std::move(prefix)), suffix_(std::move(suffix)), fill_(bodyBytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Ends a send that the server does not read (a job whose body waits for its turn).
  void hangUp() { ::shutdown(fd_, SHUT_RDWR); }
  // Sends everything; false when the server stopped taking it (it answered early).
  bool send() {
    if (!ok_ || !all(head_) || !all(prefix_)) return false;
    static const std::string piece(1 << 20, 'a');
    for (size_t left = fill_; left > 0;) {
      const size_t n = std::min(left, piece.size());
      if (!all(std::string_view(piece).substr(0, n))) return false;
      left -= n;
    }
    return all(suffix_);
  }
  // The status line of the answer when one came within `limit`.
  std::string answer(std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = Clock::now() + limit;
    char buf[4096];
    while (got.find("\r\n") == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
  }

 private:
  bool all(std::string_view d) {
    while (!d.empty()) {
      const ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string head_, prefix_, suffix_;
  size_t fill_;
};

struct shape {
  const char* name;
  const char* what;  // how the body is refused or held
  std::string path, type, prefix, suffix;
  bool waits;  // the requests wait in the queue (the engine is busy with the first)
};

// Jobs waiting for their turn and at the engine.
int jobsHeld(const installation& in) {
  auto r = in.client().Get("/metrics");
  if (!r) return -1;
  int n = 0;
  for (const char* gauge : {"kelvra_jobs_waiting", "kelvra_jobs_in_flight"}) {
    std::smatch m;
    if (!std::regex_search(r->body, m, std::regex(std::string("\n") + gauge + " (\\d+)\n"))) return -1;
    n += std::stoi(m[1]);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 8, mib = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "-clients") clients = std::clamp(std::atoi(argv[i + 1]), 1, 64);
    if (a == "-mib") mib = std::clamp(std::atoi(argv[i + 1]), 1, 63);
  }
  if (!std::getenv("KELVRA_BUILD_BIN")) ::setenv("KELVRA_BUILD_BIN", KELVRA_BIN_DIR, 1);
  const size_t bytes = static_cast<size_t>(mib) << 20;
  const std::string boundary = "kelvrabenchboundary";
  const std::vector<shape> shapes = {
      {"generation, long prompt", "held in the queue", "/v1/images/generations", "application/json",
       R"({"size":"64x64","response_format":"b64_json","prompt":")", R"("})", true},
      {"edit, image part", "refused after the form", "/v1/images/edits", "multipart/form-data; boundary=" + boundary,
       "--" + boundary + "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nx\r\n--" + boundary +
           "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\nContent-Type: image/png\r\n\r\n",
       "\r\n--" + boundary + "--\r\n", false},
      {"forwarded to the engine", "streamed through", "/sdapi/v1/txt2img", "application/json", R"({"prompt":")",
       R"("})", true},
  };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("gateway body memory: %d clients x %d MiB at once, loopback, demo engine\n", clients, mib);
  for (const auto& s : shapes) {
    installation in;
    if (!in.ready()) {
      std::fprintf(stderr, "build kelvra-server and the demo engine first (%s)\n", buildBin().c_str());
      return 1;
    }
    auto* srv = in.serve("demo", {"-keep-alive", "-1"}, {"KELVRA_DEMO_JOB_MS=600000", "KELVRA_DEMO_LOAD_MS=0"});
    if (!srv) {
      std::fprintf(stderr, "%s\n", in.lastError.c_str());
      return 1;
    }
    const long before = statusKiB(srv->pid(), "VmRSS:");
    const size_t length = s.prefix.size() + bytes + s.suffix.size();
    std::vector<std::unique_ptr<client>> cs;
    for (int i = 0; i < clients; ++i) {
      const std::string head = fmt::format(
          "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n", s.path, s.type, length);
      cs.push_back(std::make_unique<client>(in.port, head, bytes, s.prefix, s.suffix));
    }
    const auto t0 = Clock::now();
    std::vector<std::thread> senders;
    std::atomic<int> sent{0};
    for (auto& c : cs) senders.emplace_back([&c, &sent] { sent += c->send() ? 1 : 0; });
    // Held bodies: every job waits in the queue or runs (its body read and decoded,
    // or, forwarded, not yet read at all); refused bodies: the first answer.
    bool settled = true;
    std::string refused;
    if (s.waits) {
      settled = eventually([&] { return jobsHeld(in) >= clients; }, 60s);
      if (!settled) refused = fmt::format("{} jobs held", jobsHeld(in));
    } else {
      for (auto& c : cs) refused = c->answer(120s);  // the last one's
    }
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    // What stays once the moment's buffers are gone.
    std::this_thread::sleep_for(1s);
    const long now = statusKiB(srv->pid(), "VmRSS:");
    const long peak = statusKiB(srv->pid(), "VmHWM:");
    const double sentMiB = static_cast<double>(clients) * mib;
    const double grewMiB = static_cast<double>(peak - before) / 1024.0;
    for (auto& c : cs) c->hangUp();
    for (auto& t : senders) t.join();
    std::printf("  %-26s (%s)%s: before %.0f MiB, peak %.0f MiB, held %.0f MiB (%.2f x); peak growth %.0f MiB = %.2f x "
                "the %.0f MiB sent (%d of %d bodies sent whole before the hang-up, %.1f s)%s%s\n",
                s.name, s.what, settled ? "" : " [not all jobs reached the queue]", before / 1024.0, peak / 1024.0,
                now / 1024.0, (now - before) / 1024.0 / sentMiB, grewMiB, grewMiB / sentMiB, sentMiB, sent.load(), clients, took,
                refused.empty() ? "" : "; ", refused.c_str());
    cs.clear();
    srv->stop();
  }
  return 0;
}
