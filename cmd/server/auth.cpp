#include "cmd/server/auth.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

#include <openssl/crypto.h>

#include "cmd/server/requestlog.h"
#include "internal/platform/text.h"

namespace kelvra::server {

std::string hostOf(std::string_view remote) {
  // net.SplitHostPort's rules; on any error the whole text is the host.
  if (!remote.empty() && remote.front() == '[') {
    auto end = remote.find(']');
    if (end == std::string_view::npos) return std::string(remote);
    if (end + 1 == remote.size() || remote[end + 1] != ':') return std::string(remote);
    auto host = remote.substr(1, end - 1);
    if (remote.find(']', end + 1) != std::string_view::npos || remote.find('[', 1) != std::string_view::npos)
      return std::string(remote);
    return std::string(host);
  }
  auto colon = remote.rfind(':');
  if (colon == std::string_view::npos) return std::string(remote);
  auto host = remote.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::string(remote);  // too many colons
  if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos ||
      remote.substr(colon + 1).find_first_of("[]") != std::string_view::npos)
    return std::string(remote);
  return std::string(host);
}

bool isLoopbackIP(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

bool isLoopback(std::string_view remote) { return isLoopbackIP(hostOf(remote)); }

bool isCORSPath(std::string_view path) { return path == "/v1/images/generations" || path == "/v1/models"; }

std::string bearerToken(std::string_view authorization) {
  std::string h = platform::TrimSpace(authorization);
  if (h.size() > 7 && platform::EqualFold(std::string_view(h).substr(0, 7), "bearer ")) {
    return platform::TrimSpace(std::string_view(h).substr(7));
  }
  return "";
}

std::string bearerToken(const httplib::Request& r) { return bearerToken(r.get_header_value("Authorization")); }

bool constantTimeEqual(std::string_view a, std::string_view b) {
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
