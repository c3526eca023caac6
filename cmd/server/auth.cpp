/*
 * Admits or refuses HTTP requests by where they come from and the access key they carry.
 * requireAPIKey wraps a handler: loopback peers and pre-flights on the two CORS paths go straight
 * through, while other requests have their Authorization header reduced to a token and compared
 * with the key. A refusal is logged, then answered with a 401 JSON document, and the wrapped
 * handler does not run.
 */
#include "cmd/server/auth.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

#include <openssl/crypto.h>

#include "internal/reqlog/writer.h"
#include "internal/platform/text.h"

namespace kelvra::server {

bool isLoopback(std::string_view remote) { return isLoopbackIP(hostOf(remote)); }

bool isCORSPath(std::string_view path) { return path == "/v1/images/generations" || path == "/v1/models"; }

std::string bearerToken(std::string_view authorization) {
  std::string h = platform::TrimSpace(authorization);
  // The outer trim cuts "Bearer " to six characters, so a scheme without a token fails the length
  // test here.
  if (h.size() > 7 && platform::EqualFold(std::string_view(h).substr(0, 7), "bearer ")) {
    return platform::TrimSpace(std::string_view(h).substr(7));
  }
  return "";
}

std::string bearerToken(const httplib::Request& r) { return bearerToken(r.get_header_value("Authorization")); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both buffers, so unequal sizes must leave here.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

handlerFunc requireAPIKey(std::string key, requestLog* rl, handlerFunc next) {
  return [key = std::move(key), rl, next = std::move(next)](exchange& x) {
    // A pre-flight carries no credentials, so it passes, but only where it is answered as
    // one: elsewhere OPTIONS would reach real work (a forwarded path starts the engine).
    const bool preflight = x.req.method == "OPTIONS" && isCORSPath(x.req.path);
    if (preflight || isLoopback(x.remote)) {
      next(x);
      return;
    }
    const std::string token = bearerToken(x.req);
    // The empty check must come first: constantTimeEqual calls two empty texts equal.
    if (!token.empty() && constantTimeEqual(token, key)) {
      next(x);
      return;
    }
    const std::string reason = token.empty() ? "Zugriffsschluessel fehlt" : "Zugriffsschluessel falsch";
    requestEntry e;
    e.At = std::chrono::system_clock::now();
    e.Remote = x.remote;
    e.Result = "abgewiesen (401): " + reason;
    e.Prompt = x.req.method + " " + x.req.path;
    writeRequestLog(rl, e);
    x.res.set_header("WWW-Authenticate", "Bearer realm=\"kelvra\"");
    nlohmann::json doc = {{"error",
                           {{"code", "invalid_api_key"},
                            {"message", "Kelvra: " + reason + " (Authorization: Bearer <key>)"},
                            {"type", "invalid_request_error"}}}};
    writeJSON(x.res, 401, doc);
  };
}

}  // namespace kelvra::server
