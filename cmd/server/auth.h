#pragma once
// The access-key guard: requests from other machines must carry the key as a bearer token
// when one is set; requests from this machine never need it.
#include <string>
#include <string_view>
#include <vector>

#include "cmd/server/routes.h"
#include "internal/httpconn/httpconn.h"

namespace kelvra::server {


// Host part of "host:port" ("[::1]:80" -> "::1"); the whole text when it has no port.
inline std::string hostOf(std::string_view remote) { return httpconn::HostOf(remote); }
// True only for an IP address in 127.0.0.0/8, ::1, or an IPv4-mapped form of these.
inline bool isLoopbackIP(std::string_view host) { return httpconn::IsLoopbackIP(host); }
// isLoopbackIP of the host part; a host that is not an IP address is not loopback.
bool isLoopback(std::string_view remote);

// The routes that answer CORS pre-flights (the OpenAI ones).
bool isCORSPath(std::string_view path);

// The token of an "Authorization: Bearer <token>" header (scheme word in any case, blanks
// trimmed); empty when there is none.
std::string bearerToken(std::string_view authorization);
std::string bearerToken(const httplib::Request& r);

// Equal length and content, in time that does not depend on where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// The names this gateway answers to and the web origins that may call it.
struct siteRule {
  std::vector<std::string> hosts;    // allowed_hosts: further names (any case) for the Host header
  std::vector<std::string> origins;  // allowed_origins: further origins, exact (any case)
};
// The Host header names this machine: a loopback name or address, the machine's host name
// (also with ".local"), one of its interface addresses, or a listed name. A request without
// a Host header (HTTP/1.0) passes.
bool hostAllowed(const siteRule& rule, std::string_view hostHeader);
// The Origin may use the gateway: a page on a loopback name or address (http or https, any
// port), the panel's own window (kelvra://app), or a listed origin. "null" never.
bool originAllowed(const siteRule& rule, std::string_view origin);
// The Access-Control-Request-Headers of a pre-flight, answered as they came when they are a
// list of header names; else the headers the clients of the image API send.
std::string allowedRequestHeaders(std::string_view requested);

// Wraps next: loopback peers and pre-flights of the CORS routes pass; others need the key, else 401 JSON and an entry
// in rl (when there is one). The peer is the connection's address (exchange::remote), never a
// header. An empty key is the caller's business: the guard is only installed with a key.
handlerFunc requireAPIKey(std::string key, requestLog* rl, handlerFunc next);
// The guard's verdict on one request from remote (host:port): true lets it pass; false has
// written the 401 answer into res and its entry into rl. Looks at the head only.
bool keyLetsIn(const std::string& key, requestLog* rl, const httplib::Request& req, const std::string& remote,
               httplib::Response& res);

}  // namespace kelvra::server
