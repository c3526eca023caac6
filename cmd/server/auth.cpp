/*
 * Decides who may use the gateway, by access key, Host name and web origin. keyLetsIn judges a
 * request by its peer address and bearer token and, on refusal, writes both the log entry and the
 * 401 answer; requireAPIKey wraps a handler around that verdict. hostAllowed and originAllowed
 * compare names after lowerHost has brought them to one form. They share the loopback test, so
 * local names pass without being listed.
 */
#include "cmd/server/auth.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <unistd.h>
#include <cstring>
#include <netinet/in.h>

#include <openssl/crypto.h>

#include "internal/httpconn/guard.h"
#include "internal/reqlog/writer.h"
#include "internal/platform/text/text.h"

namespace kelvra::server {

bool isLoopback(std::string_view remote) { return isLoopbackIP(hostOf(remote)); }

bool isCORSPath(std::string_view path) { return path == "/v1/images/generations" || path == "/v1/models"; }

std::string bearerToken(std::string_view authorization) {
  // Trimmed before the length test: "Bearer " shrinks to six characters and gives no token, while
  // "bearer    abc" keeps its scheme and blank in the first seven and yields "abc".
  std::string h = platform::TrimSpace(authorization);
  if (h.size() > 7 && platform::EqualFold(std::string_view(h).substr(0, 7), "bearer ")) {
    return platform::TrimSpace(std::string_view(h).substr(7));
  }
  return "";
}

// The key is compared as it was sent: the library percent-decodes header values.
std::string bearerToken(const httplib::Request& r) {
  return bearerToken(httpconn::RawHeader("Authorization").value_or(r.get_header_value("Authorization")));
}

namespace {

// Brings a host to the form used for comparing: "[::1]" becomes "::1" and "Example.com." becomes
// "example.com". One trailing dot is dropped, not several.
std::string lowerHost(std::string_view h) {
  std::string out = platform::ToLower(h);
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Expects a name from lowerHost. "app.localhost" passes by its suffix; "mylocalhost" does not, as
// the dot is part of the test.
bool loopbackName(const std::string& host) {
  return host == "localhost" || host.ends_with(".localhost") || isLoopbackIP(host);
}

// This machine's host name and interface addresses, as looked up now.
bool ownName(const std::string& host) {
  char name[256] = {};
  // One byte less than the buffer is offered, so a cut-off name still ends in the zero set above.
  if (::gethostname(name, sizeof name - 1) == 0) {
    const std::string own = platform::ToLower(name);
    if (host == own || host == own + ".local") return true;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // An interface may come without an address, and some entries carry other families, such as
    // link-layer ones.
    if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
    char buf[NI_MAXHOST];
    const socklen_t len = a->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::getnameinfo(a->ifa_addr, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string ip = platform::ToLower(buf);
    // "fe80::1%eth0" is compared as "fe80::1".
    if (auto pct = ip.find('%'); pct != std::string::npos) ip.resize(pct);  // the zone of a link-local address
    found = ip == host;
  }
  ::freeifaddrs(list);
  return found;
}

}  // namespace

bool hostAllowed(const siteRule& rule, std::string_view hostHeader) {
  if (platform::TrimSpace(hostHeader).empty()) return true;
  const std::string host = lowerHost(httpconn::HostOf(platform::TrimSpace(hostHeader)));
  // A header that holds something but no name, such as a lone dot, is refused, unlike a missing
  // one.
  if (host.empty()) return false;
  if (loopbackName(host)) return true;
  for (const auto& h : rule.hosts)
    if (lowerHost(h) == host) return true;
  // Comes last because it asks the system for the host name and interfaces on each call.
  return ownName(host);
}

bool originAllowed(const siteRule& rule, std::string_view origin) {
  const std::string o = platform::ToLower(platform::TrimSpace(origin));
  if (o == "kelvra://app") return true;
  for (const auto& allowed : rule.origins)
    if (platform::ToLower(platform::TrimSpace(allowed)) == o) return true;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!o.starts_with(scheme)) continue;
    const std::string rest = o.substr(scheme.size());
    if (rest.empty() || rest.find_first_of("/?#@") != std::string::npos) return false;
    return loopbackName(lowerHost(httpconn::HostOf(rest)));
  }
  return false;
}

std::string allowedRequestHeaders(std::string_view requested) {
  static constexpr std::string_view fallback = "Content-Type, Authorization, Accept";
  std::vector<std::string> names;
  for (const auto& part : platform::Split(std::string(requested), ",")) {
    std::string n = platform::TrimSpace(part);
    // Blank pieces are dropped, so "X-A, ,X-B" is answered as "X-A, X-B"; a single bad name
    // replaces the whole list with the fallback.
    if (n.empty()) continue;
    // Header names are tokens; anything else is not answered back.
    if (n.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-.^_`|~") !=
        std::string::npos)
      return std::string(fallback);
    names.push_back(std::move(n));
  }
  return names.empty() ? std::string(fallback) : platform::Join(names, ", ");
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool keyLetsIn(const std::string& key, requestLog* rl, const httplib::Request& req, const std::string& remote,
               httplib::Response& res) {
  // A pre-flight carries no credentials, so it passes, but only where it is answered as
  // one: elsewhere OPTIONS would reach real work (a forwarded path starts the engine).
  const bool preflight = req.method == "OPTIONS" && isCORSPath(req.path);
  if (preflight || isLoopback(remote)) return true;
  const std::string token = bearerToken(req);
  // An empty token is turned away before comparing, so it could not match even an empty key.
  if (!token.empty() && constantTimeEqual(token, key)) return true;
  const std::string reason = token.empty() ? "Zugriffsschluessel fehlt" : "Zugriffsschluessel falsch";
  requestEntry e;
  e.At = std::chrono::system_clock::now();
  e.Remote = remote;
  e.Result = "abgewiesen (401): " + reason;
  // No prompt is known from the head, so the method and path fill that column of the log.
  e.Prompt = req.method + " " + req.path;
  writeRequestLog(rl, e);
  res.set_header("WWW-Authenticate", "Bearer realm=\"kelvra\"");
  nlohmann::json doc = {{"error",
                         {{"code", "invalid_api_key"},
                          {"message", "Kelvra: " + reason + " (Authorization: Bearer <key>)"},
                          {"type", "invalid_request_error"}}}};
  writeJSON(res, 401, doc);
  return false;
}

handlerFunc requireAPIKey(std::string key, requestLog* rl, handlerFunc next) {
  // The handler keeps its own key and next, but rl stays a plain pointer and must outlive the
  // handler.
  return [key = std::move(key), rl, next = std::move(next)](exchange& x) {
    if (keyLetsIn(key, rl, x.req, x.remote, x.res)) next(x);
  };
}

}  // namespace kelvra::server
