#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "internal/downloader/downloader.h"
#include "internal/platform/text/text.h"

namespace kelvra::downloader {

namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// The scheme and host (lower case; an IPv6 address in brackets) of a URL as the client reads it.
bool schemeAndHost(const std::string& url, std::string& scheme, std::string& host) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  CurlString s, h;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &s.p, 0) != CURLUE_OK) return false;
  if (curl_url_get(u.get(), CURLUPART_HOST, &h.p, 0) != CURLUE_OK) return false;
  scheme = platform::ToLower(s.p);
  host = platform::ToLower(h.p);
  return !host.empty();
}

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
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::string TokenFor(const std::string& url, const std::string& token, const TokenHosts& hosts) {
  if (token.empty()) return "";
  std::string scheme, host;
  if (!schemeAndHost(url, scheme, host)) return "";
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
