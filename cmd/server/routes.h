#pragma once
// The gateway's routes: status, unload, model list, the reverse proxy to the engine, CORS,
// the request logger and the JSON and plain-text answer forms they share.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "cmd/server/engine.h"
#include "cmd/server/metrics.h"
#include "internal/config/config.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/error/error.h"
#include "internal/reqlog/writer.h"

namespace kelvra::server {

using reqlog::newRequestLog;
using reqlog::requestEntry;
using reqlog::requestLog;
using reqlog::writeRequestLog;

// Largest request body the gateway takes; a larger one gets 413 without being kept in memory.
inline constexpr size_t maxRequestBody = 64u << 20;

// Status and body bytes of one answer, for the request logger. When a body streams after the
// handler returned, whoever streams it holds this record and adds the bytes; the logger's
// closing line is written when the last holder lets go.
struct loggingResponseWriter {
  int status = 0;  // 0 until known
  int64_t bytes = 0;
  std::function<void(const loggingResponseWriter&)> onDone;
  ~loggingResponseWriter() {
    if (onDone) onDone(*this);
  }
};

// One request as the handlers see it.
struct exchange {
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader = nullptr;  // the body of POST/PUT/PATCH/DELETE, else nullptr
  std::string remote;                              // the connection's peer, host:port
  std::shared_ptr<loggingResponseWriter> lw;       // never null inside the handler chain
  bool streaming = false;                          // the body is written after the handler returns
  std::function<bool()> gone{};                    // the client left; null: never looked at
};

using handlerFunc = std::function<void(exchange&)>;

// Tracks the forwarding proxy's blocking calls to the engine so that a server shutdown can
// break them, and hands out the cancellation token of the server's lifetime, which ends the
// calls made through internal/httpclient (the image jobs).
class inflight {
 public:
  std::stop_token token() const { return stop_.get_token(); }
  // Registers a client for cancelAll; the returned guard unregisters it. The client must
  // outlive the guard.
  std::shared_ptr<void> track(httplib::Client& cli);
  void cancelAll();

 private:
  std::stop_source stop_;
  std::mutex mu_;
  uint64_t next_ = 0;
  std::map<uint64_t, httplib::Client*> clients_;
};

// Jobs that make the engine work wait here, in arrival order, for one of inFlight places;
// only jobs holding a place go to the engine. The engine works on one image at a time and
// holds few connections, so the gateway keeps the waiting ones itself. onWaiting(+1/-1)
// tells the supervisor how many wait (they count as active jobs).
class jobQueue {
 public:
  jobQueue(size_t inFlight, std::function<void(int64_t)> onWaiting);
  // Blocks until it is this job's turn; the handle holds the place until it is dropped.
  // Fails with "context canceled" when ctx stops or gone() says the client left (looked at
  // every pollEvery while waiting); the job then leaves the queue.
  Result<std::shared_ptr<void>> Enter(std::stop_token ctx, const std::function<bool()>& gone);
  size_t Waiting();
  size_t Running();  // jobs holding a place

  std::chrono::milliseconds pollEvery{100};

 private:
  void leave();
  const size_t inFlight_;
  std::function<void(int64_t)> onWaiting_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint64_t> waiting_;  // tickets in arrival order
  uint64_t next_ = 0;
  size_t running_ = 0;
};

// Chunked framing wins over a Content-Length that comes with it, as httplib reads it.
bool isChunked(const httplib::Request& r);
// The announced body length; nullopt when absent, not a number, or the body is chunked.
std::optional<uint64_t> contentLength(const httplib::Request& r);

// The rest of the request's body stays unread: the answer says the connection ends, and it
// ends once the answer is out.
void endAfterAnswer(const httplib::Request& req);

// Body of the request, at most `max` bytes, held once. A larger body is refused before it is
// read (by its Content-Length) or where it crosses the limit; the connection then ends after
// the answer.
struct bodyResult {
  enum Kind { ok, tooLarge, failed } kind = ok;
  std::string body;
};
bodyResult readBody(exchange& x, size_t max = maxRequestBody);

// Answer forms. JSON documents: HTML characters escaped, a line end after the document.
void writeJSON(httplib::Response& res, int code, const nlohmann::json& doc);  // keys sorted
void writeJSONText(httplib::Response& res, int code, std::string text);       // a finished document
// {"error":{"message":...,"type":...}}
void writeJSONError(httplib::Response& res, int code, const std::string& kind, const std::string& message);
// The plain-text error: text/plain, nosniff, the message and a line end.
void writePlainError(httplib::Response& res, int code, const std::string& message);

// Answers a pre-flight with 204 and returns true for it (the gateway's front answers them
// before any route; its CORS headers are already on res).
bool applyCORS(httplib::Response& res, const httplib::Request& req);

// unload(model) answers the status as it was right after the unload began; model is the
// request's optional `model` (query, or a JSON body's member), "" when it names none. An
// error of the NotFound kind is 404.
handlerFunc handleEngineUnload(std::function<Result<engineStatus>(const std::string& model)> unload);
// The engine and queue a forwarded request goes to; false when the answer is written instead.
using engineChoice = std::function<bool(exchange& x, engineLike*& eng, std::shared_ptr<jobQueue>& q)>;
// Holds the engine (Acquire/Release) for the whole forwarded exchange, body included. A POST
// makes the engine work and first waits for its turn in q; other methods pass straight.
// Forwarded POSTs count as image jobs in stats (when given).
handlerFunc proxyToEngine(engineChoice choose, std::shared_ptr<inflight> ctx, std::shared_ptr<metrics> stats = nullptr);
// GET /metrics: the figures in the Prometheus text format, with the queues and the engine
// states read as the page is written.
handlerFunc handleMetrics(std::shared_ptr<metrics> stats, std::function<metrics::gauges()> gauges);

// The route table: exact paths and subtree prefixes (trailing "/"); anything else 404.
struct route {
  std::string pattern;
  handlerFunc handler;
};
handlerFunc routeTable(std::vector<route> routes);
// The pattern of the route that takes path; "other" when none does.
std::string routeOf(const std::vector<route>& routes, const std::string& path);

// Logs "HTTP %s %s from %s ..." before and "... -> %d (%d bytes, %s)" after each request,
// except for the path /v1/models.
handlerFunc requestLogger(handlerFunc next);


// What went wrong in a call to the engine, in words.
std::string transportError(httplib::Error err);
// The same for a call through the HTTP client: the words above for a failure to connect, a
// connect timeout and a stop; curl's description otherwise.
std::string transportError(const Error& err, const httpclient::Failure& f);

// The peer as host:port, an IPv6 host in brackets.
std::string joinHostPort(const std::string& host, int port);
// The peer's address as the platform reports it, an IPv4-mapped IPv6 address
// ("::ffff:192.168.1.20", from a dual-stack listener) as plain IPv4.
std::string peerHost(const std::string& addr);

}  // namespace kelvra::server
