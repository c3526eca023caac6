#pragma once
// The one HTTP client of the programs, on libcurl: every outgoing request (the model host,
// the engine, the panel's calls to its server) goes through Fetch.
//
//   - Time limits per request: connecting, the whole exchange, and a floor on the speed.
//   - Cancellation through a std::stop_token, checked at every step of the transfer: at once
//     while data moves, within about a second while the peer is silent (at once with
//     stopAtOnce, for a caller that waits on a silent peer for minutes).
//   - Proxies come from the environment, except for loopback addresses, which never go through
//     one; `direct` skips proxies for every host.
//   - Redirects are followed (at most 10) with the headers of every hop kept. The bearer token
//     goes to the first host only (never along a redirect to another host or port); the further
//     headers of a request ("Range: ...") are sent on every hop.
//   - http and https only; TLS verified.
//   - The final body is pushed to a Handler in blocks as it arrives; nothing is buffered beyond
//     curl's receive buffer. Do() collects a small answer in memory instead.
//   - libcurl is initialised once for the process, by the first use of this package.
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error/error.h"

namespace kelvra::httpclient {

// One response of a redirect chain.
struct Hop {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  // First value of the header, name compared ignoring case; "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// The whole chain: hops[0] answered the request, hops.back() is the final response.
struct Response {
  std::vector<Hop> hops;
  std::string effectiveURL;  // URL of the final request

  const Hop& Final() const { return hops.back(); }
  int Status() const { return hops.empty() ? 0 : hops.back().status; }
  // Declared length of the final response; -1 when it declares none (or is chunked).
  int64_t ContentLength() const;
};

// Why an exchange failed, for code that decides by the kind of failure rather than by curl's
// wording (a retry, a coded error for the user).
enum class FailureKind {
  None,       // the exchange completed; the answer's status is in the Response
  Cancelled,  // the stop token fired
  BadURL,     // the URL does not parse or names a scheme other than http or https
  Resolve,    // the host name did not resolve
  Connect,    // the connection was refused or could not be made
  Timeout,    // a time limit of the request ran out (connect, total or low speed)
  TLS,        // the TLS handshake or the certificate check failed
  Transfer,   // the connection broke, a redirect loop, a malformed answer
  Sink,       // the handler refused a block (its error is the exchange's error: a full disk, ...)
};

// What a failed (or completed) exchange leaves for a classifier: the kind, and the status of
// the last response seen (0 when none arrived).
struct Failure {
  FailureKind kind = FailureKind::None;
  int status = 0;
};

struct Request {
  std::string method = "GET";  // "GET", "HEAD" or "POST"
  std::string url;
  // Empty: no Authorization header. The model host's token is set through
  // downloader::TokenFor, which keeps it from the other hosts.
  std::string bearerToken;
  // Further request headers ("Range: bytes=10-"), sent on every hop of the redirect chain.
  std::vector<std::string> headers;
  std::string body;         // POST: sent as it is, with the Content-Type the headers name
  std::stop_token stop;     // cancels the exchange, also while waiting for data
  std::chrono::milliseconds timeout{0};         // the whole exchange; 0: no limit
  std::chrono::milliseconds connectTimeout{0};  // 0: curl's default (300 s)
  // Fails the exchange when fewer than lowSpeedBytes per second arrive for lowSpeedTime.
  long lowSpeedBytes = 0;
  std::chrono::seconds lowSpeedTime{0};
  bool followRedirects = true;
  bool direct = false;      // no proxy for any host (loopback never uses one)
  // A stop also wakes a silent wait at once. The exchange then keeps no connection open for a
  // later one through the same session.
  bool stopAtOnce = false;
  long bufferSize = 256 * 1024;
  // When set, receives the kind of failure of the exchange (FailureKind::None on success).
  Failure* failure = nullptr;
};

// Receives the final response. Called on the fetching thread; an error returned from either
// call stops the transfer, and Fetch returns that error unchanged (FailureKind::Sink).
class Handler {
 public:
  virtual ~Handler() = default;
  // Once, when the final response's headers are complete and before any of its body
  // (also when the body is empty).
  virtual Status OnResponse(const Response& resp) = 0;
  // Each block of the final body.
  virtual Status OnData(const char* data, size_t n) = 0;
};

// Parses a URL as Fetch will; the error is the parser's complaint. A scheme other than http or
// https passes here: Fetch refuses it ("unsupported protocol scheme \"ftp\"").
Status CheckURL(const std::string& url);

// The scheme and host of a URL as Fetch reads it, both in lower case (an IPv6 address in
// brackets); false when it cannot be parsed or names no host.
bool SchemeAndHost(const std::string& url, std::string& scheme, std::string& host);

// Connections kept between requests: fetches through one Session reuse its open connections
// (keep-alive) and its DNS cache. Used by one thread at a time.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  struct Handles;
  Handles& handles() const { return *h_; }

 private:
  std::unique_ptr<Handles> h_;
};

// Performs the request. Errors: a handler's error unchanged; cancellation through `stop` as
// Cancelled() ("context canceled"); a scheme other than http or https as
// `unsupported protocol scheme "ftp"` ("" when the URL has none); any other failure (a URL
// curl cannot parse, connection, TLS, time limit, redirect loop or more than 10 redirects, a
// body cut short) with curl's description as the message. CheckURL first gives the parser's
// complaint in the form `parse "<url>": <reason>`. The caller tells failures before and after
// OnResponse apart by whether its handler saw the response: a final response whose headers
// arrived complete is handed to OnResponse even when its body breaks off before the first byte.
Result<Response> Fetch(const Request& req, Handler* handler);
// The same through a session's connections.
Result<Response> Fetch(const Request& req, Handler* handler, Session& session);

// A whole answer held in memory.
struct Reply {
  Response resp;
  std::string body;
  int Status() const { return resp.Status(); }
  // First value of the final response's header; "" when absent.
  std::string Header(std::string_view name) const { return resp.hops.empty() ? "" : resp.Final().Get(name); }
};

// Fetch with the final body collected; bodies beyond maxBody bytes fail the exchange
// ("answer larger than N bytes", FailureKind::Sink). Errors as Fetch's.
Result<Reply> Do(const Request& req, size_t maxBody = 64u << 20);
Result<Reply> Do(const Request& req, Session& session, size_t maxBody = 64u << 20);

}  // namespace kelvra::httpclient
