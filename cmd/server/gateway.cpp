#include "cmd/server/gateway.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <poll.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "cmd/server/auth.h"
#include "cmd/server/engine.h"
#include "cmd/server/routes.h"
#include "internal/httpconn/connections.h"
#include "internal/httpconn/guard.h"
#include "internal/httpconn/httpconn.h"
#include "cmd/server/openai.h"
#include "cmd/server/models_http.h"
#include "cmd/server/openai_errors.h"
#include "cmd/server/openai_links.h"
#include "internal/reqlog/writer.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"

namespace kelvra::server {

namespace {

using platform::Logf;

bool carriesBody(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// An unread request body up to this size is read and dropped so the connection can serve its
// next request; a larger one ends the connection after the answer.
constexpr uint64_t maxDiscard = 1u << 20;

// The request announces a body (a length other than 0, or chunked framing).
bool announcesBody(const httplib::Request& req) {
  return isChunked(req) || (req.has_header("Content-Length") && contentLength(req) != uint64_t{0});
}

int socketOf(const httplib::Request& req) {
  return httpconn::ConnectionSocket(req.remote_addr, req.remote_port, req.local_port);
}

// After the answer: the client gets the end of the stream, and what it still sends is read
// and dropped for a short while, so that closing does not reset the connection (and with
// it the answer) under a client that is still sending.
void lingerAndEnd(int fd) {
  if (fd < 0) return;
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buf[16384];
  for (uint64_t total = 0; total < 16 * maxDiscard && std::chrono::steady_clock::now() < deadline;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) < 0) break;
    if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    if (n > 0) total += static_cast<uint64_t>(n);
  }
  httpconn::StopReading(fd);
}

// The connection ends after this answer: it says "Connection: close" and, once written,
// the connection is wound down by lingerAndEnd.
void endConnection(const httplib::Request& req, httplib::Response& res) {
  const_cast<httplib::Request&>(req).headers.emplace("Connection", "close");
  const int fd = socketOf(req);
  if (res.content_provider_) {
    httpconn::StopReading(fd);  // a streamed answer: nothing more is read, the rest is httplib's
    return;
  }
  // The answer becomes a provided body, whose releaser runs on this connection's thread once
  // the answer was written.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  res.set_content_provider(
      body->size(), type,
      [body](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, std::min(length, body->size() - offset));
      },
      [fd](bool) { lingerAndEnd(fd); });
  if (type.empty()) res.headers.erase("Content-Type");
}

// Leaves the connection at the start of the next request: a body the handler did not read
// is drained when it is small, else the connection ends after this answer.
void discardUnreadBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  const auto len = contentLength(req);
  if (reader && (!len || *len <= maxDiscard)) {
    uint64_t seen = 0;
    const bool ok = (*reader)([&](const char*, size_t n) {
      seen += n;
      return seen <= maxDiscard;
    });
    if (ok && seen <= maxDiscard) return;
  }
  endConnection(req, res);
}

// The front's answer, when it gives one: a refusal (true: the connection must end) or a
// pre-flight (false). An allowed origin gets its CORS headers on every answer.
std::optional<bool> refuseAtTheFront(const siteRule& sites, const httplib::Request& req, httplib::Response& res,
                                     requestLog* rl) {
  auto refuse = [&](int status, const std::string& kind, const std::string& message, bool end) {
    requestEntry e;
    e.At = std::chrono::system_clock::now();
    e.Remote = joinHostPort(peerHost(req.remote_addr), req.remote_port);
    e.Result = fmt::format("abgewiesen ({}): {}", status, message);
    e.Prompt = req.method + " " + req.path;
    writeRequestLog(rl, e);
    writeJSONError(res, status, kind, "Kelvra: " + message);
    return std::optional<bool>(end);
  };
  if (auto bad = httpconn::FramingProblem(req)) return refuse(bad->status, "invalid_request_error", bad->message, true);
  if (!hostAllowed(sites, req.get_header_value("Host")))
    return refuse(403, "forbidden", "Host " + platform::Quote(req.get_header_value("Host")) +
                                        " is not a name of this server (allowed_hosts)", false);
  const bool hasOrigin = req.has_header("Origin");
  const std::string origin = req.get_header_value("Origin");
  if (hasOrigin && !originAllowed(sites, origin))
    return refuse(403, "forbidden", "Origin " + platform::Quote(origin) + " may not use this server (allowed_origins)",
                  false);
  if (hasOrigin) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
  }
  if (req.method != "OPTIONS") return std::nullopt;
  // A pre-flight carries no credentials; it is answered here and never reaches a route.
  res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.set_header("Access-Control-Allow-Headers",
                 allowedRequestHeaders(req.get_header_value("Access-Control-Request-Headers")));
  res.set_header("Access-Control-Max-Age", "600");
  res.status = 204;
  return std::optional<bool>(false);
}

// Expect: 100-continue is answered only once the request would be let in, on its head alone:
// the front's checks, then the key (where one is set). A client that may not send its body
// gets the refusal instead of the go-ahead, and the connection ends after it.
int continueOrRefuse(const siteRule& sites, const std::string& key, requestLog* rl, const httplib::Request& req,
                     httplib::Response& res) {
  // The front writes its CORS headers on a passing request too; those come with the answer.
  httplib::Response front;
  auto refused = refuseAtTheFront(sites, req, front, rl);
  if (!refused && !key.empty() && !platform::HasPrefix(req.path, imageLinkPrefix) &&
      !keyLetsIn(key, rl, req, joinHostPort(peerHost(req.remote_addr), req.remote_port), front))
    refused = true;
  if (!refused) return 100;
  res.status = front.status;
  res.body = std::move(front.body);
  for (auto& h : front.headers) res.headers.insert(std::move(h));
  if (*refused || announcesBody(req)) endAfterAnswer(req);
  return res.status;
}

// Request durations by route, taken when the answer is through (a streamed one included).
handlerFunc timeRoutes(std::shared_ptr<metrics> stats, std::vector<std::string> patterns, handlerFunc next) {
  std::vector<route> table;
  for (auto& p : patterns) table.push_back({std::move(p), nullptr});
  return [stats, table = std::move(table), next = std::move(next)](exchange& x) {
    x.lw->onDone = [stats, name = routeOf(table, x.req.path), t0 = std::chrono::steady_clock::now(),
                    before = std::move(x.lw->onDone)](const loggingResponseWriter& w) {
      if (before) before(w);
      stats->requestDone(name, std::chrono::steady_clock::now() - t0);
    };
    next(x);
  };
}

// Image links carry their own proof (a signed, expiring token), so they pass the access-key
// guard: a client fetches them with a plain GET, as it would an upstream image URL.
handlerFunc passImageLinks(std::shared_ptr<const imageLinks> links, handlerFunc guarded) {
  auto serveLink = handleImageLink(std::move(links));
  return [serveLink = std::move(serveLink), guarded = std::move(guarded)](exchange& x) {
    if (platform::HasPrefix(x.req.path, imageLinkPrefix)) return serveLink(x);
    guarded(x);
  };
}

// Runs the handler chain for one request; nothing a handler throws gets past here.
// bodyUnread: the request's body was left in the connection before any reader existed.
void serve(const handlerFunc& chain, const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader* reader, bool bodyUnread = false) {
  // Every answer here is a whole document: httplib would cut it to a Range header (and cut a
  // forwarded engine answer a second time). The header itself still reaches the engine.
  const_cast<httplib::Request&>(req).ranges.clear();
  bool touched = false;
  std::optional<httplib::ContentReader> raw, tracked;
  if (reader) {
    raw.emplace([&](httplib::ContentReceiver r) { return httpconn::ReadRawBody(req, *reader, std::move(r)); },
                [&](httplib::MultipartContentHeader h, httplib::ContentReceiver r) {
                  return (*reader)(std::move(h), std::move(r));
                });
    tracked.emplace(
        [&](httplib::ContentReceiver r) {
          touched = true;
          return (*raw)(std::move(r));
        },
        [&](httplib::MultipartContentHeader h, httplib::ContentReceiver r) {
          touched = true;
          return (*reader)(std::move(h), std::move(r));
        });
  }
  exchange x{req, res, tracked ? &*tracked : nullptr, joinHostPort(peerHost(req.remote_addr), req.remote_port),
             std::make_shared<loggingResponseWriter>(), false, [&req] { return httpconn::PeerGone(socketOf(req)); }};
  try {
    chain(x);
  } catch (const std::exception& e) {
    Logf("http: handler for {} {} failed: {}", req.method, req.path, e.what());
    if (!x.streaming) {
      res.headers.clear();
      if (platform::HasPrefix(req.path, "/v1/")) {
        writeAPIError(x, apiError{500, "server_error", "internal_error", "", "Internal Server Error"});
      } else {
        writePlainError(res, 500, "Internal Server Error");
      }
    }
  }
  // httplib reads a body only for the methods that usually carry one; any other body is
  // still in the connection, partly in httplib's own buffer, so only closing is safe.
  if (bodyUnread || (!reader && !carriesBody(req.method) && announcesBody(req))) {
    endConnection(req, res);
  } else if (reader && !touched && announcesBody(req)) {
    discardUnreadBody(req, res, &*raw);
  }
  x.lw->status = res.status > 0 ? res.status : 0;
  if (!x.streaming) x.lw->bytes = static_cast<int64_t>(res.body.size());
}

}  // namespace

namespace {

// The router of the options, or one for the single model they name.
std::shared_ptr<modelRouter> gatewayRouter(const GatewayOptions& d) {
  if (d.router) return d.router;
  config::Model one = d.model;
  if (one.ID.empty()) one.ID = d.modelID;
  return singleModelRouter(routedModel{one, d.qualityStepsSet, true}, d.eng,
                           std::make_shared<jobQueue>(d.inFlight, d.waiting), d.status, d.unload);
}

// Every route, in the order they are tried.
std::vector<route> gatewayRoutes(const imageRoutes& images, const std::shared_ptr<modelRouter>& router,
                                 const std::shared_ptr<inflight>& ctx) {
  std::vector<route> routes;
  routes.push_back({"/v1/images/generations", handleOpenAIGenerations(images)});
  routes.push_back({"/v1/images/edits", handleOpenAIEdits(images)});
  routes.push_back({"/v1/images/variations", handleOpenAIVariations(images)});
  routes.push_back({"/v1/images/upscale", handleUpscale(images)});
  const std::time_t startedAt = std::time(nullptr);
  routes.push_back({"/v1/models", handleModels(router, startedAt)});
  routes.push_back({"/v1/models/", handleModels(router, startedAt)});
  routes.push_back({"/kelvra/status", handleServerStatus(router)});
  routes.push_back({"/kelvra/unload", handleEngineUnload([router](const std::string& m) { return router->Unload(m); })});
  routes.push_back({"/metrics", handleMetrics(images.stats, [router] { return router->Gauges(); })});
  routes.push_back({"/sdapi/v1/", proxyToEngine(chooseByQuery(router), ctx, images.stats)});
  routes.push_back({"/sdcpp/v1/", proxyToEngine(chooseByQuery(router), ctx, images.stats)});
  routes.push_back({std::string(imageLinkPrefix), handleImageLink(images.links)});
  routes.push_back({"/v1/", handleUnknownV1()});  // last: every /v1/ path no route above takes
  return routes;
}

// The routes behind the key check, the request log and the route timing.
std::shared_ptr<handlerFunc> handlerChain(std::vector<route> routes, const GatewayOptions& d,
                                          const std::shared_ptr<const imageLinks>& links,
                                          const std::shared_ptr<requestLog>& rl, const std::shared_ptr<metrics>& stats) {
  std::vector<std::string> patterns;
  for (const auto& r : routes) patterns.push_back(r.pattern);
  handlerFunc chain = routeTable(std::move(routes));
  if (!d.apiKey.empty()) chain = passImageLinks(links, requireAPIKey(d.apiKey, rl.get(), std::move(chain)));
  chain = requestLogger(std::move(chain));
  chain = timeRoutes(stats, std::move(patterns), std::move(chain));
  // The request log lives as long as the handlers that write to it.
  return std::make_shared<handlerFunc>([chain = std::move(chain), rl](exchange& x) { chain(x); });
}

// One thread per connection and no cap: an image request holds its connection for minutes,
// and a hundred of them must not keep a status request waiting in a queue. At the end the
// pending engine calls are broken and the connections get a bounded time; stragglers are
// left to end on their own.
std::unique_ptr<httpconn::ThreadedServer> gatewayListener(const GatewayOptions& d, const std::shared_ptr<inflight>& ctx) {
  auto srv = std::make_unique<httpconn::ThreadedServer>(httpconn::ConnectionRule{
      .beforeWait = [ctx] { ctx->cancelAll(); },
      .grace = d.shutdownGrace,
      .stragglers = [](size_t open) { Logf("http: {} connection(s) still open at shutdown", open); },
      .letGo = true});
  srv->set_payload_max_length(maxRequestBody);
  // No time limit cuts a slow client or an idle kept-alive connection, and a kept-alive
  // connection serves any number of requests. httplib takes only finite limits (its waits
  // count in int milliseconds), so "none" is a week.
  constexpr auto noLimit = std::chrono::hours(24 * 7);
  srv->set_read_timeout(noLimit);
  srv->set_write_timeout(noLimit);
  srv->set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(noLimit).count());
  srv->set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  srv->set_tcp_nodelay(true);
  return srv;
}

// Hands every request to the chain: first the checks at the front, then by method.
void attachChain(httplib::Server& srv, const std::shared_ptr<handlerFunc>& handler, const GatewayOptions& d,
                 const std::shared_ptr<requestLog>& rl) {
  // Before any route and before a body is read: framing that could split a request, names
  // and origins of other sites, pre-flights.
  siteRule sites{d.allowedHosts, d.allowedOrigins};
  srv.set_pre_routing_handler([handler, sites, rl](const httplib::Request& req, httplib::Response& res) {
    if (auto refused = refuseAtTheFront(sites, req, res, rl.get())) {
      if (announcesBody(req) || *refused) endConnection(req, res);  // the body is still in the connection
      return httplib::Server::HandlerResponse::Handled;
    }
    // httplib routes only the common methods; the routes answer any method, so the others
    // go to the handler chain from here, before httplib would read a body for them.
    if (req.method == "TRACE" || req.method == "CONNECT") {
      serve(*handler, req, res, nullptr, announcesBody(req));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  srv.set_expect_100_continue_handler([sites, rl, key = d.apiKey](const httplib::Request& req, httplib::Response& res) {
    return continueOrRefuse(sites, key, rl.get(), req, res);
  });

  auto plain = [handler](const httplib::Request& req, httplib::Response& res) { serve(*handler, req, res, nullptr); };
  auto withBody = [handler](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& rd) {
    serve(*handler, req, res, &rd);
  };
  srv.Get(".*", plain);
  srv.Options(".*", plain);
  srv.Post(".*", withBody);
  srv.Put(".*", withBody);
  srv.Patch(".*", withBody);
  srv.Delete(".*", withBody);
}

}  // namespace

std::unique_ptr<httplib::Server> NewGatewayServer(GatewayOptions d) {
  auto ctx = std::make_shared<inflight>();
  auto rl = newRequestLog(d.requestLogPath);
  auto stats = d.stats ? d.stats : std::make_shared<metrics>();
  auto router = gatewayRouter(d);
  auto links = std::make_shared<const imageLinks>(d.outputDir);
  const imageRoutes images{.router = router,
                           .eng = nullptr,
                           .model = {},
                           .qualityStepsSet = false,
                           .outputDir = d.outputDir,
                           .rl = rl.get(),
                           .ctx = ctx,
                           .q = nullptr,
                           .stats = stats,
                           .links = links,
                           .engineStep = d.engineStep,
                           .keepAliveEvery = d.streamKeepAlive,
                           .loraDir = d.loraDir,
                           .loras = d.loras,
                           .cliBinary = d.cliBinary,
                           .modelsDir = d.modelsDir};
  auto handler = handlerChain(gatewayRoutes(images, router, ctx), d, links, rl, stats);
  auto srv = gatewayListener(d, ctx);
  attachChain(*srv, handler, d, rl);
  return srv;
}

void WithSupervisor(GatewayOptions& o, engine* eng) {
  o.eng = eng;
  o.status = [eng] { return eng->Status(); };
  o.unload = [eng]() -> Result<engineStatus> {
    engineStatus after;
    if (auto st = eng->Unload(&after); !st) return Fail(st.error());
    return after;
  };
  o.waiting = [eng](int64_t delta) { eng->AddWaiting(delta); };
  o.engineStep = [path = eng->LogPath()] { return lastEngineStep(path); };
}

}  // namespace kelvra::server
