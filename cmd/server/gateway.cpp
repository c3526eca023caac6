#include "cmd/server/gateway.h"

#include <condition_variable>
#include <sys/socket.h>
#include <thread>

#include "cmd/server/auth.h"
#include "cmd/server/engine.h"
#include "cmd/server/engine_http.h"
#include "cmd/server/openai.h"
#include "cmd/server/requestlog.h"
#include "internal/platform/log.h"

namespace kelvra::server {

namespace {

using platform::Logf;

// Connections being served; the server waits on it at shutdown.
struct connCount {
  std::mutex mu;
  std::condition_variable cv;
  int64_t live = 0;

  void add() {
    std::lock_guard lk(mu);
    ++live;
  }
  void done() {
    std::lock_guard lk(mu);
    --live;
    cv.notify_all();
  }
  bool waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return live == 0; });
  }
};

// One thread per connection and no cap: an image request holds its connection for minutes,
// and a hundred of them must not keep a status request waiting in a queue.
class connectionQueue : public httplib::TaskQueue {
 public:
  connectionQueue(std::shared_ptr<connCount> count, std::shared_ptr<inflight> ctx, std::chrono::milliseconds grace)
      : count_(std::move(count)), ctx_(std::move(ctx)), grace_(grace) {}

  void enqueue(std::function<void()> fn) override {
    count_->add();
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    auto run = [count = count_, task] {
      try {
        (*task)();
      } catch (...) {
        // A connection's failure ends that connection only.
      }
      *task = nullptr;
      count->done();
    };
    try {
      std::thread(run).detach();
    } catch (const std::system_error&) {
      run();  // no thread to be had: serve it here rather than drop it
    }
  }

  // Called by listen() once the listener is closed: breaks pending engine calls and waits a
  // bounded time for the connections; stragglers are left to end on their own.
  void shutdown() override {
    ctx_->cancelAll();
    if (!count_->waitIdle(grace_)) Logf("http: {} connection(s) still open at shutdown", count_->live);
  }

 private:
  std::shared_ptr<connCount> count_;
  std::shared_ptr<inflight> ctx_;
  std::chrono::milliseconds grace_;
};

class gatewayServer : public httplib::Server {
 public:
  gatewayServer(std::shared_ptr<connCount> count, std::shared_ptr<inflight> ctx, std::chrono::milliseconds grace)
      : count_(count), ctx_(ctx), grace_(grace) {
    new_task_queue = [this] {
      // httplib listens with a tiny backlog; a burst of clients should not wait for SYN retries.
      socket_t s = svr_sock_;
      if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
      return new connectionQueue(count_, ctx_, grace_);
    };
  }
  ~gatewayServer() override {
    ctx_->cancelAll();
    (void)count_->waitIdle(grace_);
  }

 private:
  std::shared_ptr<connCount> count_;
  std::shared_ptr<inflight> ctx_;
  std::chrono::milliseconds grace_;
};

bool carriesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// Runs the handler chain for one request; nothing a handler throws gets past here.
void serve(const handlerFunc& chain, const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader* reader) {
  // Every answer here is a whole document: httplib would cut it to a Range header (and cut a
  // forwarded engine answer a second time). The header itself still reaches the engine.
  const_cast<httplib::Request&>(req).ranges.clear();
  exchange x{req, res, reader, joinHostPort(peerHost(req.remote_addr), req.remote_port),
             std::make_shared<loggingResponseWriter>()};
  try {
    chain(x);
  } catch (const std::exception& e) {
    Logf("http: handler for {} {} failed: {}", req.method, req.path, e.what());
    if (!x.streaming) {
      res.headers.clear();
      writePlainError(res, 500, "Internal Server Error");
    }
  }
  x.lw->status = res.status > 0 ? res.status : 0;
  if (!x.streaming) x.lw->bytes = static_cast<int64_t>(res.body.size());
}

}  // namespace

std::unique_ptr<httplib::Server> newGateway(gatewayDeps d) {
  auto ctx = std::make_shared<inflight>();
  auto count = std::make_shared<connCount>();
  auto rl = newRequestLog(d.requestLogPath);

  std::vector<route> routes;
  routes.push_back({"/v1/images/generations", handleOpenAIGenerations(d.eng, d.model, d.outputDir, rl.get(), ctx)});
  routes.push_back({"/v1/models", handleOpenAIModels(d.modelID, std::time(nullptr))});
  routes.push_back({"/kelvra/status", handleEngineStatus(d.status)});
  routes.push_back({"/kelvra/unload", handleEngineUnload(d.status, d.unload)});
  routes.push_back({"/v1/images/edits", proxyToEngine(d.eng, ctx)});
  routes.push_back({"/sdapi/v1/", proxyToEngine(d.eng, ctx)});
  routes.push_back({"/sdcpp/v1/", proxyToEngine(d.eng, ctx)});
  handlerFunc chain = routeTable(std::move(routes));
  if (!d.apiKey.empty()) chain = requireAPIKey(d.apiKey, rl.get(), std::move(chain));
  chain = requestLogger(std::move(chain));
  // The request log lives as long as the handlers that write to it.
  auto handler = std::make_shared<handlerFunc>([chain = std::move(chain), rl](exchange& x) { chain(x); });

  auto srv = std::make_unique<gatewayServer>(count, ctx, d.shutdownGrace);
  srv->set_payload_max_length(maxRequestBody);
  // Per read/write; a request as a whole may take as long as its job does.
  srv->set_read_timeout(std::chrono::seconds(120));
  srv->set_write_timeout(std::chrono::seconds(120));
  srv->set_tcp_nodelay(true);

  // httplib would buffer a chunked body of a GET without limit; such requests are refused
  // before anything is read.
  srv->set_pre_routing_handler([handler](const httplib::Request& req, httplib::Response& res) {
    if (!carriesBody(req.method) && req.has_header("Transfer-Encoding")) {
      writePlainError(res, 400, "Bad Request");
      return httplib::Server::HandlerResponse::Handled;
    }
    // httplib routes only the common methods; the routes answer any method, so the others
    // (bodiless) go to the handler chain from here.
    if (req.method == "TRACE" || req.method == "CONNECT") {
      serve(*handler, req, res, nullptr);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  auto plain = [handler](const httplib::Request& req, httplib::Response& res) { serve(*handler, req, res, nullptr); };
  auto withBody = [handler](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& rd) {
    serve(*handler, req, res, &rd);
  };
  srv->Get(".*", plain);
  srv->Options(".*", plain);
  srv->Post(".*", withBody);
  srv->Put(".*", withBody);
  srv->Patch(".*", withBody);
  srv->Delete(".*", withBody);
  return srv;
}

std::unique_ptr<httplib::Server> NewGatewayServer(const GatewayOptions& opts) {
  gatewayDeps d;
  engine* eng = opts.eng;
  d.eng = eng;
  d.status = [eng] { return eng->Status(); };
  d.unload = [eng] { return eng->Unload(); };
  d.modelID = opts.modelID;
  d.model = opts.model;
  d.apiKey = opts.apiKey;
  d.outputDir = opts.outputDir;
  d.requestLogPath = opts.requestLogPath;
  return newGateway(std::move(d));
}

}  // namespace kelvra::server
