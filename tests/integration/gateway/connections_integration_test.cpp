// The gateway's connections end to end: the real kelvra-server in front of the stand-in engine
// in its default (real-like) mode, which drops connections beyond a few. Many waiting clients,
// a client that leaves while it waits, kept-alive connections and the listen addresses.
#include <arpa/inet.h>
#include <atomic>
#include <future>
#include <netinet/in.h>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/integration/gateway/fixture.h"

namespace kelvra::gwtest {
namespace {

using ::testing::HasSubstr;

// A client connection spoken to by hand, so that several requests share it.
class rawConn {
 public:
  rawConn(int family, const std::string& ip, int port) {
    fd_ = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage a{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto& a6 = reinterpret_cast<sockaddr_in6&>(a);
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET6, ip.c_str(), &a6.sin6_addr);
      len = sizeof a6;
    } else {
      auto& a4 = reinterpret_cast<sockaddr_in&>(a);
      a4.sin_family = AF_INET;
      a4.sin_port = htons(static_cast<uint16_t>(port));
      ::inet_pton(AF_INET, ip.c_str(), &a4.sin_addr);
      len = sizeof a4;
    }
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~rawConn() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  bool send(const std::string& data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  struct answer {
    int status = 0;  // 0: no answer
    std::string head, body;
  };
  // Reads one answer with a Content-Length body; what follows it stays for the next call.
  answer read() {
    answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return a;
    }
    a.head = buf_.substr(0, end);
    std::smatch m;
    const size_t len = std::regex_search(a.head, m, std::regex("Content-Length: (\\d+)", std::regex::icase))
                           ? std::stoul(m[1])
                           : 0;
    while (buf_.size() < end + 4 + len) {
      if (!fill()) return a;
    }
    a.body = buf_.substr(end + 4, len);
    buf_.erase(0, end + 4 + len);
    if (a.head.rfind("HTTP/1.1 ", 0) == 0) a.status = std::stoi(a.head.substr(9, 3));
    return a;
  }
  // The server has closed the connection (end of stream, nothing more to read).
  bool closedByPeer() { return buf_.empty() && !fill(); }

 private:
  bool fill() {
    char b[8192];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string request(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& extraHeaders = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders;
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// ::1 can be bound and reached on this machine.
bool haveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class ConnectionsIT : public installationTest {
 protected:
  serverProc* serve(const std::vector<std::string>& flags, const std::vector<std::string>& env = {}) {
    return installationTest::serve("demo", flags, env);
  }
  // Prompts of the generation requests the engine received, in order.
  std::vector<std::string> enginePrompts() {
    std::vector<std::string> out;
    std::istringstream lines(readFile(in.record()));
    for (std::string line; std::getline(lines, line);) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "request" && j["body"].is_object())
        out.push_back(j["body"].value("prompt", ""));
    }
    return out;
  }
};

TEST_F(ConnectionsIT, TwoHundredImageRequestsAllAnsweredInArrivalOrder) {
  // Slower than the clients arrive, so that the queue grows.
  ASSERT_TRUE(serve({"-keep-alive", "-1"}, {"KELVRA_DEMO_JOB_MS=40"}));
  constexpr int kClients = 200;
  std::vector<int> codes(kClients, -1);
  std::atomic<int> done{0};
  std::vector<std::thread> clients;
  int maxActive = 0;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", in.port);
      c.set_connection_timeout(10s);
      c.set_read_timeout(120s);
      auto r = c.Post("/v1/images/generations",
                      json{{"prompt", fmt::format("client {}", i)}, {"size", "64x64"}, {"response_format", "b64_json"}}
                          .dump(),
                      "application/json");
      codes[static_cast<size_t>(i)] = r ? r->status : -1;
      ++done;
    });
    // The next client only once this one holds its place: a job is counted as active from
    // its place in the queue until it is released, and as done only after that, so active +
    // done reaches i+1 only when job i has its place. Status stays answered meanwhile.
    json st;
    ASSERT_TRUE(eventually(
        [&] {
          st = in.status();
          return st.value("active", 0) + done >= i + 1;
        },
        20s))
        << "client " << i << " not counted; last status " << st.dump();
    maxActive = std::max(maxActive, st.value("active", 0));
    if (i % 20 == 10) {
      auto c = in.client();
      c.set_read_timeout(5s);
      auto un = c.Post("/kelvra/unload", "", "text/plain");
      ASSERT_TRUE(un) << "unload unanswered while image requests wait";
      EXPECT_THAT(un->status, ::testing::AnyOf(200, 409));
    }
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(codes[static_cast<size_t>(i)], 200) << "client " << i;
  EXPECT_GT(maxActive, 2) << "waiting jobs are not counted as active";
  EXPECT_EQ(done, kClients);

  // The engine got each job once, in arrival order give or take its in-flight window of two.
  auto prompts = enginePrompts();
  ASSERT_EQ(prompts.size(), static_cast<size_t>(kClients));
  for (size_t pos = 0; pos < prompts.size(); ++pos) {
    const int i = std::stoi(prompts[pos].substr(prompts[pos].find(' ') + 1));
    EXPECT_LE(std::abs(i - static_cast<int>(pos)), 2) << prompts[pos] << " reached the engine as job " << pos;
  }
}

TEST_F(ConnectionsIT, ClientThatLeavesWhileWaitingNeverReachesTheEngine) {
  ASSERT_TRUE(serve({"-keep-alive", "-1"}, {"KELVRA_DEMO_JOB_MS=1500"}));
  auto gen = [&](const std::string& prompt) {
    return std::async(std::launch::async, [&, prompt] {
      auto c = in.client();
      auto r = c.Post("/v1/images/generations", json{{"prompt", prompt}, {"size", "64x64"}}.dump(), "application/json");
      return r ? r->status : -1;
    });
  };
  auto active = [&] { return in.status().value("active", -1); };
  auto first = gen("first"), second = gen("second");
  ASSERT_TRUE(eventually([&] { return active() == 2; }, 10s)) << in.status().dump();

  rawConn leaver(AF_INET, "127.0.0.1", in.port);
  ASSERT_TRUE(leaver.send(request("POST", "/v1/images/generations", R"({"prompt":"leaver","size":"64x64"})",
                                  "Content-Type: application/json\r\n")));
  ASSERT_TRUE(eventually([&] { return active() == 3; }, 10s)) << in.status().dump();
  leaver.close();
  ASSERT_TRUE(eventually([&] { return active() == 2; }, 5s)) << "the job of a client that left still waits";

  auto third = gen("third");
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(second.get(), 200);
  EXPECT_EQ(third.get(), 200);
  EXPECT_THAT(enginePrompts(), ::testing::UnorderedElementsAre("first", "second", "third"));
}

TEST_F(ConnectionsIT, KeptAliveConnectionAnswersEveryRequestRight) {
  ASSERT_TRUE(serve({"-keep-alive", "-1"}));
  const std::string body(5000, 'x');
  struct Case {
    std::string method, path;
    int want;
    bool keeps;  // false: the body cannot be drained (a GET takes none), the connection ends after the answer
  };
  // Routes that answer without reading the body the request carries.
  const Case cases[] = {{"POST", "/nope", 404, true},         {"POST", "/v1/models", 405, true},
                        {"GET", "/kelvra/unload", 400, false}, {"POST", "/kelvra/status", 200, true},
                        {"PUT", "/kelvra/status", 200, true},  {"POST", "/kelvra/unload", 200, true}};
  auto c = std::make_unique<rawConn>(AF_INET, "127.0.0.1", in.port);
  ASSERT_TRUE(c->connected());
  int onThisConnection = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    ASSERT_TRUE(c->send(request(k.method, k.path, body)));
    auto a = c->read();
    EXPECT_EQ(a.status, k.want);
    if (!k.keeps) {
      EXPECT_THAT(a.head, HasSubstr("Connection: close"));
      EXPECT_TRUE(c->closedByPeer());
      c = std::make_unique<rawConn>(AF_INET, "127.0.0.1", in.port);
      onThisConnection = 0;
      continue;
    }
    // The next request on the same connection sees none of that body.
    ASSERT_TRUE(c->send(request("GET", "/kelvra/status")));
    auto st = c->read();
    EXPECT_EQ(st.status, 200) << st.head;
    EXPECT_TRUE(json::parse(st.body, nullptr, false).contains("state")) << st.body;
    onThisConnection += 2;
  }
  EXPECT_GT(onThisConnection, 5);
  // More than five requests so far on one connection, and it is still open.
  ASSERT_TRUE(c->send(request("GET", "/v1/models")));
  EXPECT_EQ(c->read().status, 200);

  // A body too large to drain: the answer says so and the connection ends after it.
  rawConn big(AF_INET, "127.0.0.1", in.port);
  ASSERT_TRUE(big.send("POST /nope HTTP/1.1\r\nHost: localhost\r\nContent-Length: 50000000\r\n\r\n" + body));
  auto a = big.read();
  EXPECT_EQ(a.status, 404);
  EXPECT_THAT(a.head, HasSubstr("Connection: close"));
  EXPECT_TRUE(big.closedByPeer());
}

TEST_F(ConnectionsIT, ListenAddresses) {
  const bool v6 = haveIPv6Loopback();
  struct Case {
    std::vector<std::string> flags;
    std::string shown;  // host in the "OpenAI Proxy:" line
    bool onV4, onV6;
  };
  const Case cases[] = {
      {{}, "127.0.0.1", true, false},
      {{"-bind", "all", "-allow-lan-without-key"}, "0.0.0.0", true, true},
      {{"-bind", "0.0.0.0", "-allow-lan-without-key"}, "0.0.0.0", true, true},
      {{"-bind", "127.0.0.1"}, "127.0.0.1", true, false},
      {{"-bind", "[::1]"}, "[::1]", false, true},
      {{"-bind", "::1"}, "[::1]", false, true},
  };
  for (const auto& c : cases) {
    const std::string name = c.flags.empty() ? "no -bind" : c.flags[1];
    SCOPED_TRACE(name);
    if (!v6 && c.onV6 && !c.onV4) continue;  // needs ::1; reported below
    std::vector<std::string> args{"start", "-m", "demo", "-p", std::to_string(in.port)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    in.procs.push_back(std::make_unique<serverProc>(buildBin() / "kelvra-server", args, in.inst, in.root / "run", in.env({})));
    serverProc* s = in.procs.back().get();
    ASSERT_TRUE(eventually([&] { return s->out().find("management layer active") != std::string::npos; }, 30s))
        << s->out() << s->err();
    EXPECT_THAT(s->out(), HasSubstr(fmt::format("OpenAI Proxy: http://{}:{}/v1/images/generations\n", c.shown, in.port)));
    auto answers = [&](int family, const std::string& ip) {
      rawConn r(family, ip, in.port);
      return r.connected() && r.send(request("GET", "/v1/models")) && r.read().status == 200;
    };
    // The address it should answer on first (the line comes just before listening starts).
    if (c.onV4) {
      EXPECT_TRUE(eventually([&] { return answers(AF_INET, "127.0.0.1"); }, 5s));
    }
    if (c.onV6) {
      EXPECT_TRUE(eventually([&] { return answers(AF_INET6, "::1"); }, 5s));
    }
    if (!c.onV4) {
      EXPECT_FALSE(answers(AF_INET, "127.0.0.1"));
    }
    if (!c.onV6 && v6) {
      EXPECT_FALSE(answers(AF_INET6, "::1"));
    }
    EXPECT_EQ(s->stop(), 0) << s->err();
  }
  if (!v6) GTEST_SKIP() << "::1 is not available on this machine: the IPv6 listen forms were not tried";
}

}  // namespace
}  // namespace kelvra::gwtest
