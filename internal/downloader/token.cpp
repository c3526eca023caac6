/*
 * Decides whether a request to a URL gets the token, answering with the token or an empty string.
 * The URL is split into lower-cased scheme and host; a loopback host passes if hosts.loopback is
 * set, otherwise one modelHosts entry must match both parts. A URL that can't be split gets
 * nothing.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <string_view>

#include "internal/downloader/downloader.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/text/text.h"

namespace kelvra::downloader {

namespace {

bool isLoopback(std::string_view host) {
  if (host == "localhost") return true;
  std::string bare(host);
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
    in6_addr a6{};
    return inet_pton(AF_INET6, bare.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  return inet_pton(AF_INET, bare.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// The host itself or a subdomain of it: "cdn.hf.co" under "hf.co", not "evilhf.co".
bool underDomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The longer-than test keeps the index from wrapping. For "cdn.hf.co" it is 9 - 5 - 1 = 3, the
  // dot; for "evilhf.co" it is the "l".
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::string TokenFor(const std::string& url, const std::string& token, const TokenHosts& hosts) {
  if (token.empty()) return "";
  std::string scheme, host;
  if (!httpclient::SchemeAndHost(url, scheme, host)) return "";
  if (hosts.loopback && (scheme == "http" || scheme == "https") && isLoopback(host)) return token;
  for (const std::string& allowed : hosts.modelHosts) {
    const auto sep = allowed.find("://");
    if (sep == std::string::npos) continue;
    if (scheme == platform::ToLower(allowed.substr(0, sep)) &&
        underDomain(host, platform::ToLower(allowed.substr(sep + 3))))
      return token;
  }
  return "";
}

}  // namespace kelvra::downloader
