#pragma once
// HTTP client for the model host, on libcurl: redirects followed (at most 10) with the headers
// of every hop kept, the bearer token sent to the first host only (never along a redirect to
// another host or port), proxies from the environment, TLS verified, http and https only.
// The final body is pushed to a handler in blocks as it arrives; nothing is buffered beyond
// curl's receive buffer.
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error.h"

namespace kelvra::downloader {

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

struct Request {
  std::string method = "GET";  // "GET" or "HEAD"
  std::string url;
  std::string bearerToken;  // empty: no Authorization header
  // Further request headers ("Range: bytes=10-"), sent on every hop of the redirect chain.
  std::vector<std::string> headers;
  std::stop_token stop;     // cancels the exchange, also while waiting for data
  long timeoutMs = 0;       // the whole exchange; 0: no limit
  long bufferSize = 256 * 1024;
};

// Receives the final response. Called on the fetching thread; an error returned from either
// call stops the transfer, and Fetch returns that error unchanged.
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

// A connection kept between requests: fetches through one Session reuse its open connections
// (keep-alive) and its DNS cache. Used by one thread at a time.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  void* handle() const { return handle_; }

 private:
  void* handle_;
};

// Performs the request. Errors: a handler's error unchanged; cancellation through `stop` as
// Cancelled() ("context canceled"); a scheme other than http or https as
// `unsupported protocol scheme "ftp"` ("" when the URL has none); any other failure
// (connection, TLS, redirect loop or more than 10 redirects, a body cut short) with curl's
// description as the message. The caller tells failures before and after OnResponse apart by
// whether its handler saw the response: a final response whose headers arrived complete is
// handed to OnResponse even when its body breaks off before the first byte.
Result<Response> Fetch(const Request& req, Handler* handler);
// The same through a session's connections.
Result<Response> Fetch(const Request& req, Handler* handler, Session& session);

}  // namespace kelvra::downloader
