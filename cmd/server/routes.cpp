#include "cmd/server/routes.h"

#include <arpa/inet.h>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "cmd/server/openai_errors.h"
#include "cmd/server/openai_links.h"
#include "internal/enginewire/enginewire.h"
#include "internal/httpconn/guard.h"
#include "internal/httpconn/httpconn.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"

namespace kelvra::server {

using platform::Logf;

// Keeps a bare pointer to cli until the returned handle is dropped, so the client must outlive the
// handle, and this object must outlive both.
std::shared_ptr<void> inflight::track(httplib::Client& cli) {
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = next_++;
    clients_[id] = &cli;
  }
  // Closes a race with cancelAll(), which requests the stop before it walks the list. A client
  // registered too late for that walk sees the request here.
  if (stop_.stop_requested()) cli.stop();
  // A shared_ptr calls its deleter even when the pointer is null, which makes it usable as a plain
  // scope guard.
  return std::shared_ptr<void>(nullptr, [this, id](void*) {
    std::lock_guard lk(mu_);
    clients_.erase(id);
  });
}

void inflight::cancelAll() {
  // Comes first so that later registrations notice it, and runs outside the lock because stop
  // callbacks execute in the calling thread.
  stop_.request_stop();
  std::lock_guard lk(mu_);
  for (auto& [id, cli] : clients_) cli->stop();
}

// A limit of 0 is raised to 1, as otherwise no job could ever start.
jobQueue::jobQueue(size_t inFlight, std::function<void(int64_t)> onWaiting)
    : inFlight_(inFlight < 1 ? 1 : inFlight), onWaiting_(std::move(onWaiting)) {}

// Waits for a place in order of arrival. The returned handle gives the place back when its last
// copy is dropped; it refers to this queue, which must therefore outlive it. Fails with Cancelled
// when the token is stopped or gone() reports that the client left.
Result<std::shared_ptr<void>> jobQueue::Enter(std::stop_token ctx, const std::function<bool()>& gone) {
  std::unique_lock lk(mu_);
  const uint64_t ticket = next_++;
  waiting_.push_back(ticket);
  // Runs under the lock, so the callback should be short and must not call back into the queue.
  // Both exits below balance this +1 with a -1.
  if (onWaiting_) onWaiting_(1);
  for (;;) {
    // front() is valid here because this call's own ticket stays in the list until one of the two
    // exits removes it.
    if (waiting_.front() == ticket && running_ < inFlight_) {
      waiting_.pop_front();
      ++running_;
      if (onWaiting_) onWaiting_(-1);
      cv_.notify_all();  // the next in line may have a place too
      return std::shared_ptr<void>(nullptr, [this](void*) { leave(); });
    }
    // Wakes up at intervals even without a signal, since nothing notifies the condition variable
    // when a client leaves.
    cv_.wait_for(lk, pollEvery);
    // A turn that has come up is taken before the checks for leaving are made.
    if (waiting_.front() == ticket && running_ < inFlight_) continue;
    // gone() is foreign code and may be slow, so other jobs can enter and leave while it runs.
    lk.unlock();
    const bool quit = ctx.stop_requested() || (gone && gone());
    lk.lock();
    if (quit) {
      // The ticket may stand anywhere in the line. If it was at the front, the next job can now
      // go, which is why the others are woken.
      std::erase(waiting_, ticket);
      if (onWaiting_) onWaiting_(-1);
      cv_.notify_all();
      return Fail(Cancelled());
    }
  }
}

// Wakes all waiters, because only the one at the front may proceed and a single wake-up could
// reach another.
void jobQueue::leave() {
  std::lock_guard lk(mu_);
  --running_;
  cv_.notify_all();
}

size_t jobQueue::Running() {
  std::lock_guard lk(mu_);
  return running_;
}

size_t jobQueue::Waiting() {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

std::string transportError(httplib::Error err) {
  switch (err) {
    case httplib::Error::Success: return "no error";
    case httplib::Error::Connection: return "connection failed";
    case httplib::Error::ConnectionTimeout: return "connection timed out";
    case httplib::Error::Read: return "reading the answer failed";
    case httplib::Error::Write: return "sending the request failed";
    case httplib::Error::Canceled: return "context canceled";
    case httplib::Error::BindIPAddress: return "binding the local address failed";
    case httplib::Error::Compression: return "decompressing the answer failed";
    default: return httplib::to_string(err);
  }
}

std::string transportError(const Error& err, const httpclient::Failure& f) {
  switch (f.kind) {
    case httpclient::FailureKind::Connect:
    case httpclient::FailureKind::Resolve: return transportError(httplib::Error::Connection);
    case httpclient::FailureKind::Timeout: return transportError(httplib::Error::ConnectionTimeout);
    case httpclient::FailureKind::Cancelled: return transportError(httplib::Error::Canceled);
    default: return err.message();
  }
}

// An IPv6 address needs brackets to keep its colons apart from the port: "::1" with 8080 gives
// "[::1]:8080". The host must come without brackets, or it would get a second pair.
std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string peerHost(const std::string& addr) {
  constexpr std::string_view mapped = "::ffff:";
  if (addr.size() > mapped.size() && platform::EqualFold(std::string_view(addr).substr(0, mapped.size()), mapped)) {
    std::string v4 = addr.substr(mapped.size());
    in_addr a{};
    if (inet_pton(AF_INET, v4.c_str(), &a) == 1) return v4;
  }
  return addr;
}

namespace {

}  // namespace

bool isChunked(const httplib::Request& r) {
  return platform::ToLower(r.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
}

// Chunked framing overrides any Content-Length. An empty result therefore means that the length is
// not known, not that it is zero.
std::optional<uint64_t> contentLength(const httplib::Request& r) {
  if (isChunked(r) || !r.has_header("Content-Length")) return std::nullopt;
  return httpconn::ParseContentLength(r.get_header_value("Content-Length"));
}

void endAfterAnswer(const httplib::Request& req) {
  auto& headers = const_cast<httplib::Headers&>(req.headers);
  headers.erase("Connection");
  headers.emplace("Connection", "close");
  httpconn::EndAfterAnswer();
}

bodyResult readBody(exchange& x, size_t max) {
  bodyResult out;
  if (!x.reader) {
    // Methods without a body reader: httplib has read what there was.
    if (x.req.body.size() > max) return {bodyResult::tooLarge, {}};
    out.body = x.req.body;
    return out;
  }
  const auto announced = contentLength(x.req);
  if (announced && *announced > max) return {bodyResult::tooLarge, {}};
  // Held once, in one piece of the announced size; a chunked body grows as it comes.
  if (announced) out.body.reserve(static_cast<size_t>(*announced));
  bool over = false;
  const bool ok = (*x.reader)([&](const char* data, size_t n) {
    if (out.body.size() + n > max) {
      over = true;
      return false;  // refused where it crosses the limit, the rest is never read
    }
    out.body.append(data, n);
    return true;
  });
  if (over || x.res.status == 413 || !ok) {
    // Where the body stopped, the connection is out of step: it ends after the answer.
    endAfterAnswer(x.req);
    return {over || x.res.status == 413 ? bodyResult::tooLarge : bodyResult::failed, {}};
  }
  return out;
}

void writeJSONText(httplib::Response& res, int code, std::string text) {
  text += '\n';
  res.status = code;
  res.set_content(std::move(text), "application/json");
}

void writeJSON(httplib::Response& res, int code, const nlohmann::json& doc) {
  writeJSONText(res, code, json::WriteValue(doc));
}

void writeJSONError(httplib::Response& res, int code, const std::string& kind, const std::string& message) {
  writeJSON(res, code, nlohmann::json{{"error", {{"message", message}, {"type", kind}}}});
}

void writePlainError(httplib::Response& res, int code, const std::string& message) {
  res.status = code;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(message + "\n", "text/plain; charset=utf-8");
}

bool applyCORS(httplib::Response& res, const httplib::Request& req) {
  // The CORS headers are the gateway front's, for every route and an allowed origin only.
  if (req.method == "OPTIONS") {
    res.status = 204;
    return true;
  }
  return false;
}

handlerFunc handleEngineUnload(std::function<Result<engineStatus>(const std::string& model)> unload) {
  return [unload = std::move(unload)](exchange& x) {
    if (x.req.method != "POST") {
      writePlainError(x.res, 405, "Method not allowed");
      return;
    }
    std::string model = x.req.get_param_value("model");
    if (model.empty()) {
      auto body = readBody(x, 1 << 16);
      auto doc = nlohmann::json::parse(body.body, nullptr, false);
      if (doc.is_object() && doc.contains("model") && doc["model"].is_string()) model = doc["model"].get<std::string>();
    }
    auto st = unload(model);
    if (!st) {
      writeJSONError(x.res, st.error().notFound() ? 404 : 409, st.error().notFound() ? "model_not_found" : "busy",
                     st.error().message());
      return;
    }
    writeJSONText(x.res, 200, json::Encode(*st));
  };
}

namespace {

// The first match wins, so a specific path has to stand before a subtree that contains it: "/v1/"
// ahead of "/v1/models" would take both. A pattern "/a/" does not match "/a". The result points
// into routes and is valid only as long as that vector is unchanged.
const route* findRoute(const std::vector<route>& routes, const std::string& path) {
  for (const auto& r : routes) {
    bool subtree = !r.pattern.empty() && r.pattern.back() == '/';
    if (subtree ? platform::HasPrefix(path, r.pattern) : path == r.pattern) return &r;
  }
  return nullptr;
}

}  // namespace

std::string routeOf(const std::vector<route>& routes, const std::string& path) {
  const route* r = findRoute(routes, path);
  // Returns the pattern and not the path, so the possible results are limited to the table's
  // entries and "other", whatever clients ask for.
  return r ? r->pattern : "other";
}

handlerFunc routeTable(std::vector<route> routes) {
  return [routes = std::move(routes)](exchange& x) {
    if (const route* r = findRoute(routes, x.req.path)) {
      r->handler(x);
      return;
    }
    writePlainError(x.res, 404, "404 page not found");
  };
}

handlerFunc handleMetrics(std::shared_ptr<metrics> stats, std::function<metrics::gauges()> gauges) {
  return [stats, gauges = std::move(gauges)](exchange& x) {
    if (x.req.method != "GET") {
      writePlainError(x.res, 405, "Method not allowed");
      return;
    }
    x.res.status = 200;
    x.res.set_content(stats->write(gauges()), "text/plain; version=0.0.4; charset=utf-8");
  };
}

handlerFunc requestLogger(handlerFunc next) {
  return [next = std::move(next)](exchange& x) {
    if (x.req.path == "/v1/models") {
      next(x);
      return;
    }
    auto t0 = std::chrono::steady_clock::now();
    const std::string path = imageLinkLogged(x.req.path);
    Logf("HTTP {} {} from {} ...", x.req.method, path, x.remote);
    x.lw->onDone = [method = x.req.method, path, remote = x.remote, t0,
                    before = std::move(x.lw->onDone)](const loggingResponseWriter& w) {
      if (before) before(w);
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      Logf("HTTP {} {} from {} -> {} ({} bytes, {})", method, path, remote, w.status, w.bytes,
           platform::FormatDuration(took));
    };
    next(x);
  };
}

// ---- reverse proxy ----

namespace {

// A bounded byte queue between the connection's thread and the thread talking to the engine.
class bytePipe {
 public:
  explicit bytePipe(size_t cap) : cap_(cap) {}

  // Blocks while full. False once the reading side gave up.
  bool push(const char* data, size_t n) {
    std::unique_lock lk(mu_);
    // The cap is soft: push waits only until the queue is below it and then takes the whole chunk,
    // so a chunk larger than the cap cannot block for good. Both sides wait on the same condition
    // variable, hence notify_all throughout.
    cv_.wait(lk, [&] { return aborted_ || size_ < cap_; });
    if (aborted_) return false;
    q_.emplace_back(data, n);
    size_ += n;
    cv_.notify_all();
    return true;
  }
  // Marks the regular end: chunks already queued are still delivered before pop reports end.
  void closeWrite() {
    std::lock_guard lk(mu_);
    eof_ = true;
    cv_.notify_all();
  }
  // Unlike closeWrite, this throws queued data away and makes both sides fail from now on. It is
  // how either side frees the other from a blocking wait.
  void abort() {
    std::lock_guard lk(mu_);
    aborted_ = true;
    q_.clear();
    size_ = 0;
    cv_.notify_all();
  }
  bool aborted() {
    std::lock_guard lk(mu_);
    return aborted_;
  }
  enum popResult { data, end, broken };
  popResult pop(std::string& out) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return aborted_ || eof_ || !q_.empty(); });
    if (aborted_) return broken;
    // After the wait, an empty queue can only mean that eof_ is set. Checking eof_ first would
    // lose the chunks still queued.
    if (q_.empty()) return end;
    out = std::move(q_.front());
    q_.pop_front();
    size_ -= out.size();
    cv_.notify_all();
    return data;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  size_t size_ = 0;
  const size_t cap_;
  bool eof_ = false;
  bool aborted_ = false;
};

// Besides the fixed names, headers the sender lists under Connection are meant for this hop alone:
// "Connection: close, X-Trace" also drops X-Trace.
bool isHopHeader(const std::string& name, const std::vector<std::string>& connectionTokens) {
  static const char* hop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                              "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
  for (const char* h : hop)
    if (platform::EqualFold(name, h)) return true;
  for (const auto& t : connectionTokens)
    if (platform::EqualFold(name, t)) return true;
  return false;
}

std::vector<std::string> connectionTokens(const httplib::Headers& h) {
  std::vector<std::string> out;
  auto range = h.equal_range("Connection");
  for (auto it = range.first; it != range.second; ++it) {
    for (auto& t : platform::Split(it->second, ",")) {
      std::string tt = platform::TrimSpace(t);
      if (!tt.empty()) out.push_back(tt);
    }
  }
  return out;
}

// The exchange with the engine, shared by the connection's thread, the engine-side thread
// and the response body provider. It stays on cpp-httplib's client, unlike the programs' other
// requests: both bodies stream through bounded pipes in the same header and body types the
// server side hands over, with back-pressure both ways, and stop() breaks it at once.
struct proxyCall {
  proxyCall(const std::string& host, int port) : cli(host, port) {
    // Target and body pass through untouched: no second encoding of the path and no unpacking,
    // which would make the engine's Content-Length wrong. The day-long read and write limits leave
    // room for an engine that is silent while it works.
    cli.set_url_encode(false);
    cli.set_decompress(false);
    cli.set_keep_alive(false);
    cli.set_tcp_nodelay(true);
    cli.set_connection_timeout(std::chrono::seconds(10));
    cli.set_read_timeout(std::chrono::hours(24));
    cli.set_write_timeout(std::chrono::hours(24));
  }
  httplib::Client cli;
  bytePipe up{1 << 20};    // request body towards the engine
  bytePipe down{1 << 20};  // response body towards the client
  // Guards the fields from haveHead to headers. status and headers are filled before haveHead is
  // set, so a thread that has seen haveHead under the lock may then read them without it.
  std::mutex mu;
  std::condition_variable cv;
  bool haveHead = false;
  bool done = false;
  bool ok = false;
  httplib::Error err = httplib::Error::Success;
  int status = 0;
  httplib::Headers headers;
  std::thread worker;
  // Declared after cli and so destroyed before it, which removes the bare pointer to cli from the
  // inflight list in time.
  std::shared_ptr<void> tracked;

  // Also returns when the exchange ended without a head, so the caller must check haveHead
  // afterwards.
  void waitHead() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return haveHead || done; });
  }
  // The worker holds a copy of the shared pointer, so the last copy may be dropped on the worker
  // itself, where a join could not succeed.
  ~proxyCall() {
    if (worker.joinable()) worker.detach();  // finish() was not reached; never block here
  }
  // The pipes and the client are stopped first, because the worker may be blocked in any of the
  // three and the join would then hang. Must not be called on the worker.
  void finish() {
    up.abort();
    down.abort();
    cli.stop();
    if (worker.joinable()) worker.join();
    tracked.reset();
  }
};

}  // namespace

namespace {

// A forwarded POST is an image job; other methods only ask.
void countJob(metrics* stats, const exchange& x, jobResult r) {
  if (stats && x.req.method == "POST") stats->jobDone(r);
}

// The engine's turn and the engine itself, held for one forwarded exchange. Dropping the last
// copy releases the engine with the default keep-alive, then the queue place.
using engineHold = std::shared_ptr<void>;

// Takes the job's turn (POSTs make the engine work; other methods pass straight) and the
// engine. On failure the answer is written and nothing returned.
std::optional<engineHold> takeTurnAndEngine(exchange& x, engineLike* eng, inflight& ctx, jobQueue& q, std::string& url,
                             metrics* stats) {
  const bool job = x.req.method == "POST";
  std::shared_ptr<void> place;
  Result<Acquired> acq = Fail(Error(""));
  if (job) {
    auto turn = q.Enter(ctx.token(), x.gone);
    // The engine is asked for only after the turn has come, so waiting jobs do not hold it. If
    // Acquire fails, place is dropped on return and the next job moves up.
    acq = turn ? eng->Acquire(ctx.token()) : Fail(turn.error());
    if (turn) place = std::move(*turn);
  } else {
    acq = eng->Acquire(ctx.token());
  }
  if (!acq) {
    if (job && stats) stats->jobDone(acq.error().cancelled() ? jobResult::cancelled : jobResult::error);
    writeJSONError(x.res, 503, "engine_unavailable", "Engine not available: " + acq.error().message());
    return std::nullopt;
  }
  url = acq->url;
  return std::shared_ptr<void>(nullptr, [eng, place = std::move(place)](void*) mutable {
    // Released before the place is given up, so the next job cannot enter while this one still
    // holds the engine. A zero duration with false means that no keep-alive was given.
    eng->Release(Duration(0), false);
    place.reset();
  });
}

// The outgoing request: method, target and the client's headers without the hop-by-hop ones,
// the client's address appended to X-Forwarded-For, and a body fed from call->up.
httplib::Request outgoingRequest(const exchange& x, const std::shared_ptr<proxyCall>& call, bool hasBody,
                                 std::optional<uint64_t> length) {
  httplib::Request up;
  up.method = x.req.method;
  // The target still carries the query string, which the path alone would lose.
  up.path = x.req.target.empty() ? x.req.path : x.req.target;
  const auto tokens = connectionTokens(x.req.headers);
  std::string forwarded;
  for (const auto& [k, v] : x.req.headers) {
    // httplib files the peer and local addresses among the headers; they are not the client's.
    if (isHopHeader(k, tokens) || platform::EqualFold(k, "Content-Length") ||
        platform::EqualFold(k, "Accept-Encoding") || platform::EqualFold(k, "REMOTE_ADDR") ||
        platform::EqualFold(k, "REMOTE_PORT") || platform::EqualFold(k, "LOCAL_ADDR") ||
        platform::EqualFold(k, "LOCAL_PORT"))
      continue;
    // Several such headers are merged into one list: "a" and "b" from client c go out as "a, b,
    // c".
    if (platform::EqualFold(k, "X-Forwarded-For")) {
      forwarded += (forwarded.empty() ? "" : ", ") + v;
      continue;
    }
    up.headers.emplace(k, v);
  }
  const std::string clientIP = peerHost(x.req.remote_addr);
  up.headers.emplace("X-Forwarded-For", forwarded.empty() ? clientIP : forwarded + ", " + clientIP);
  if (hasBody) {
    // With a length the body must not end early; chunked, its end is the last chunk.
    const bool chunked = !length;
    // Runs on the worker and blocks in pop until the connection's thread delivers. With a known
    // length it is asked only while bytes are missing, so an end at that point has to fail the
    // send.
    up.content_provider_ = [call, chunked](size_t, size_t, httplib::DataSink& sink) {
      std::string chunk;
      switch (call->up.pop(chunk)) {
        case bytePipe::data:
          return sink.write(chunk.data(), chunk.size());
        case bytePipe::end:
          if (!chunked) return false;
          sink.done();
          return true;
        default:
          return false;
      }
    };
    if (!chunked) {
      up.content_length_ = *length;
    } else {
      up.is_chunked_content_provider_ = true;
      up.headers.emplace("Transfer-Encoding", "chunked");
    }
  }
  // Called as soon as the head is in, so the client's answer can begin while the engine is still
  // sending the body.
  up.response_handler = [call](const httplib::Response& r) {
    std::lock_guard lk(call->mu);
    call->status = r.status;
    call->headers = r.headers;
    call->haveHead = true;
    call->cv.notify_all();
    return true;
  };
  // A slow client fills the pipe, push blocks, and the engine is slowed down in turn. Once the
  // pipe is aborted, the false return cancels the transfer.
  up.content_receiver = [call](const char* data, size_t n, uint64_t, uint64_t) { return call->down.push(data, n); };
  return up;
}

// Sends the request on a thread of its own, so the body can be copied to it from here.
void sendToEngine(const std::shared_ptr<proxyCall>& call, httplib::Request up) {
  // The request's callbacks hold copies of call, but the request belongs to this thread's function
  // and not to call, so the cycle ends with the thread.
  call->worker = std::thread([call, up = std::move(up)]() mutable {
    httplib::Response r;
    httplib::Error err = httplib::Error::Success;
    bool ok = call->cli.send(up, r, err);
    // The engine may answer without reading the whole body. This frees a connection thread that is
    // blocked pushing into a full pipe.
    call->up.abort();
    // A failed transfer must not look like a regular end, or a truncated answer would reach the
    // client as a complete one.
    if (ok) {
      call->down.closeWrite();
    } else {
      call->down.abort();
    }
    std::lock_guard lk(call->mu);
    if (ok && !call->haveHead) {
      // httplib skips the response handler for answers without a body (HEAD, 204).
      call->status = r.status;
      call->headers = r.headers;
      call->haveHead = true;
    }
    call->ok = ok;
    call->err = err;
    call->done = true;
    call->cv.notify_all();
  });
}

// Copies the client's body to the engine as it arrives. The whole body is read even when the
// engine side gave up, so the connection stays in step for its next request; one over the
// limit is refused where it crosses it, and the connection ends. False when the answer (413
// or 400) has been written instead.
bool copyRequestBody(exchange& x, proxyCall& call) {
  size_t total = 0;
  bool over = false;
  bool read = (*x.reader)([&](const char* data, size_t n) {
    total += n;
    if (total > maxRequestBody) {
      over = true;
      return false;  // refused where it crosses the limit, the rest is never read
    }
    (void)call.up.push(data, n);  // false: the engine side gave up; keep reading
    return true;
  });
  if (over || x.res.status == 413 || !read) {
    call.finish();
    endAfterAnswer(x.req);
    if (over || x.res.status == 413) {
      writePlainError(x.res, 413, "Request body too large");
    } else {
      writePlainError(x.res, 400, "Bad Request");
    }
    return false;
  }
  call.up.closeWrite();
  return true;
}

// The answer's head as it goes back: status and headers without hop-by-hop ones; type and
// length are kept apart because httplib sets them with the body.
struct answerHead {
  std::string contentType;
  bool hasType = false;
  std::optional<uint64_t> length;
};

// Waits for the engine's head and copies it. False when the engine could not be reached
// (502, empty body).
bool copyResponseHead(exchange& x, proxyCall& call, answerHead& head) {
  call.waitHead();
  bool haveHead;
  {
    std::lock_guard lk(call.mu);
    haveHead = call.haveHead;
  }
  if (!haveHead) {
    call.finish();
    Logf("http: proxy error: {}", transportError(call.err));
    x.res.status = 502;
    return false;
  }
  x.res.status = call.status;
  const auto respTokens = connectionTokens(call.headers);
  for (const auto& [k, v] : call.headers) {
    if (platform::EqualFold(k, "Content-Length")) {
      head.length = httpconn::ParseContentLength(v);
      continue;
    }
    if (platform::EqualFold(k, "Content-Type")) {
      if (!head.hasType) head.contentType = v;
      head.hasType = true;
      continue;
    }
    if (isHopHeader(k, respTokens)) continue;
    // Which pages may read the answer is the gateway's decision, not the engine's.
    if (platform::HasPrefix(platform::ToLower(k), "access-control-")) continue;
    x.res.headers.emplace(k, v);
  }
  return true;
}

// Answers without a body end here: HEAD (with the length a GET would get), 1xx, 204, 304 and
// an empty body. True when the answer is complete.
bool answerWithoutBody(exchange& x, proxyCall& call, const answerHead& head) {
  if (x.req.method == "HEAD") {
    call.finish();
    if (head.length) {
      // The provider is there only to announce the length and never supplies a byte. Setting it
      // also sets a Content-Type, which is removed again if the engine sent none.
      x.res.set_content_provider(*head.length, head.contentType,
                                 [](size_t, size_t, httplib::DataSink&) { return false; });
      if (!head.hasType) x.res.headers.erase("Content-Type");
    } else if (head.hasType) {
      x.res.set_header("Content-Type", head.contentType);
    }
    return true;
  }
  const int st = call.status;
  // Only a length known to be 0 counts as empty. An unknown length means that a stream follows.
  if (st == 204 || st == 304 || (st >= 100 && st < 200) || (head.length && *head.length == 0)) {
    call.finish();
    if (head.hasType) x.res.set_header("Content-Type", head.contentType);
    return true;
  }
  return false;
}

// The body streams after the handler returned; the engine stays held until it is through.
void streamResponseBody(exchange& x, std::shared_ptr<proxyCall> call, const answerHead& head, engineHold hold) {
  x.streaming = true;
  auto lw = x.lw;
  const bool chunked = !head.length;
  // Called after the handler has returned, so it captures shared copies and nothing that belongs
  // to x. Each call passes on one chunk, waiting for the engine if need be.
  auto pump = [call, lw, chunked](httplib::DataSink& sink) {
    std::string chunk;
    switch (call->down.pop(chunk)) {
      case bytePipe::data:
        lw->bytes += static_cast<int64_t>(chunk.size());
        return sink.write(chunk.data(), chunk.size());
      case bytePipe::end:
        if (!chunked) return false;  // shorter than announced
        sink.done();
        return true;
      default:
        return false;
    }
  };
  // Runs when the library is done with the body, whether or not it was sent in full. finish()
  // comes before the hold is dropped, so the next job cannot start while this exchange is still
  // talking to the engine.
  auto releaser = [call, lw, hold = std::move(hold)](bool) mutable {
    call->finish();
    hold.reset();
    lw.reset();
  };
  if (head.length) {
    x.res.set_content_provider(
        *head.length, head.contentType, [pump](size_t, size_t, httplib::DataSink& sink) { return pump(sink); },
        releaser);
  } else {
    x.res.set_chunked_content_provider(
        head.contentType, [pump](size_t, httplib::DataSink& sink) { return pump(sink); }, releaser);
  }
  if (!head.hasType) x.res.headers.erase("Content-Type");
}

}  // namespace

handlerFunc proxyToEngine(engineChoice choose, std::shared_ptr<inflight> ctx, std::shared_ptr<metrics> stats) {
  return [choose = std::move(choose), ctx, stats](exchange& x) {
    const auto length = contentLength(x.req);
    if (length && *length > maxRequestBody) {
      writePlainError(x.res, 413, "Request body too large");
      return;
    }
    engineLike* eng = nullptr;
    std::shared_ptr<jobQueue> q;
    if (!choose(x, eng, q)) return;
    std::string url;
    auto hold = takeTurnAndEngine(x, eng, *ctx, *q, url, stats.get());
    if (!hold) return;
    auto target = enginewire::ParseEngineURL(url);
    if (!target) {
      writeJSONError(x.res, 502, "engine_url", target.error().message());
      return;
    }
    auto call = std::make_shared<proxyCall>(target->host, target->port);
    call->tracked = ctx->track(call->cli);
    const bool hasBody = x.reader && (isChunked(x.req) || (length && *length > 0));
    sendToEngine(call, outgoingRequest(x, call, hasBody, isChunked(x.req) ? std::nullopt : length));
    if (hasBody && !copyRequestBody(x, *call)) return countJob(stats.get(), x, jobResult::error);
    answerHead head;
    if (!copyResponseHead(x, *call, head)) return countJob(stats.get(), x, jobResult::error);
    countJob(stats.get(), x, x.res.status >= 200 && x.res.status < 400 ? jobResult::ok : jobResult::error);
    if (answerWithoutBody(x, *call, head)) return;
    streamResponseBody(x, std::move(call), head, std::move(*hold));
  };
}

}  // namespace kelvra::server
