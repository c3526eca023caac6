// The gateway as the fuzzer sees it: the real route table, guard, front checks and proxy, over
// a stand-in engine on loopback that answers every request with a small JSON document. Prints
// the gateway's port on its first line, then serves until it is killed.
#include <cstdio>
#include <memory>
#include <thread>

#include <httplib.h>

#include "cmd/server/gateway.h"
#include "internal/httpconn/connections.h"

namespace {

class standInEngine : public kelvra::server::engineLike {
 public:
  explicit standInEngine(std::string url) : url_(std::move(url)) {}
  kelvra::Result<kelvra::server::Acquired> Acquire(std::stop_token) override {
    return kelvra::server::Acquired{url_, kelvra::server::Duration(0)};
  }
  void Release(kelvra::server::Duration, bool) override {}

 private:
  std::string url_;
};

}  // namespace

int main() {
  using namespace kelvra;
  httpconn::ThreadedServer engine;
  auto answer = [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"images":["aGVsbG8="],"info":"{\"seed\":1}"})", "application/json");
  };
  engine.Get(".*", answer);
  engine.Post(".*", answer);
  const int enginePort = engine.bind_to_any_port("127.0.0.1");
  if (enginePort <= 0) return 1;
  std::thread([&] { engine.listen_after_bind(); }).detach();

  standInEngine eng("http://127.0.0.1:" + std::to_string(enginePort));
  server::GatewayOptions o;
  o.eng = &eng;
  o.status = [] { return server::engineStatus{"loaded", "5m0s", 300, 0, ""}; };
  o.unload = []() -> Result<server::engineStatus> { return server::engineStatus{"unloading", "5m0s", 300, 0, ""}; };
  o.modelID = "fuzz";
  o.model.ID = "fuzz";
  o.apiKey = "fuzz-key";
  char dir[] = "/tmp/kelvra-fuzz-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  o.outputDir = std::string(dir) + "/output";
  o.requestLogPath = std::string(dir) + "/requests.log";
  auto gw = server::NewGatewayServer(std::move(o));
  const int port = gw->bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  gw->listen_after_bind();
  return 0;
}
