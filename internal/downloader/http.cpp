#include "internal/downloader/http.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/downloader/netfail.h"
#include "internal/platform/text.h"
#include "internal/version/version.h"

namespace kelvra::downloader {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string trimOWS(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

struct Transfer {
  Handler* handler = nullptr;
  std::stop_token stop;
  Response resp;
  bool hopOpen = false;   // headers of hops.back() still arriving
  bool announced = false;  // handler->OnResponse called
  std::optional<Error> handlerErr;
};

// Every status line starts a hop; the blank line ends its headers. Lines after that (trailers)
// are ignored.
size_t onHeader(char* p, size_t size, size_t nitems, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t n = size * nitems;
  std::string_view line(p, n);
  if (line.starts_with("HTTP/")) {
    // An informational answer (100 Continue) is not a response of the chain.
    if (!t->resp.hops.empty() && t->resp.hops.back().status >= 100 && t->resp.hops.back().status < 200)
      t->resp.hops.pop_back();
    Hop hop;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), hop.status);
    }
    t->resp.hops.push_back(std::move(hop));
    t->hopOpen = true;
    return n;
  }
  if (!t->hopOpen || t->resp.hops.empty()) return n;
  if (line == "\r\n" || line == "\n") {
    t->hopOpen = false;
    return n;
  }
  auto& headers = t->resp.hops.back().headers;
  if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
    headers.back().second += " " + trimOWS(line);
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  headers.emplace_back(trimOWS(line.substr(0, colon)), trimOWS(line.substr(colon + 1)));
  return n;
}

size_t writeAbort(size_t n) {
#ifdef CURL_WRITEFUNC_ERROR
  (void)n;
  return CURL_WRITEFUNC_ERROR;
#else
  return n == 0 ? 1 : 0;
#endif
}

Status announce(Transfer* t, CURL* curl) {
  t->announced = true;
  char* eff = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) t->resp.effectiveURL = eff;
  if (t->resp.hops.empty()) t->resp.hops.emplace_back();
  if (!t->handler) return {};
  return t->handler->OnResponse(t->resp);
}

struct WriteCtx {
  Transfer* t;
  CURL* curl;
};

size_t onWrite(char* p, size_t size, size_t nmemb, void* ud) {
  auto* w = static_cast<WriteCtx*>(ud);
  Transfer* t = w->t;
  size_t n = size * nmemb;
  if (!t->announced) {
    auto st = announce(t, w->curl);
    if (!st) {
      t->handlerErr = st.error();
      return writeAbort(n);
    }
  }
  if (t->handler && n > 0) {
    auto st = t->handler->OnData(p, n);
    if (!st) {
      t->handlerErr = st.error();
      return writeAbort(n);
    }
  }
  return n;
}

int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  return t->stop.stop_requested() ? 1 : 0;
}

// The scheme as a URL parser that lower-cases it would see: letters first, then letters, digits,
// "+", "-" or ".", ended by a colon. No such prefix means no scheme (""); a leading colon is
// a parse error.
Result<std::string> schemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Error("missing protocol scheme"));
      return platform::ToLower(url.substr(0, i));
    }
    return std::string();
  }
  return std::string();
}

bool isWebScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// A redirect that curl follows: its body is skipped and the next hop is requested.
bool isFollowedRedirect(const Hop& h) {
  switch (h.status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return h.Has("Location");
    default:
      return false;
  }
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string Hop::Get(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (platform::EqualFold(k, name)) return v;
  return "";
}

bool Hop::Has(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (platform::EqualFold(k, name)) return true;
  return false;
}

int64_t Response::ContentLength() const {
  if (hops.empty()) return -1;
  const Hop& h = hops.back();
  if (platform::ToLower(h.Get("Transfer-Encoding")).find("chunked") != std::string::npos) return -1;
  if (!h.Has("Content-Length")) return -1;
  std::string v = h.Get("Content-Length");
  int64_t n = -1;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || ptr != v.data() + v.size() || n < 0) return -1;
  return n;
}

Status CheckURL(const std::string& url) {
  globalInit();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Fail(Error("out of memory"));
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f)
      return Fail(Errorf("parse {}: net/url: invalid control character in URL", platform::Quote(url)));
  auto scheme = schemeOf(url);
  if (!scheme) return Fail(Errorf("parse {}: {}", platform::Quote(url), scheme.error().message()));
  // Another scheme is refused when the request is sent, as a failure of the exchange.
  if (!isWebScheme(*scheme)) return {};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Fail(Errorf("parse {}: {}", platform::Quote(url), curl_url_strerror(rc)));
  return {};
}

Session::Session() {
  globalInit();
  handle_ = curl_easy_init();
}

Session::~Session() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<Response> Fetch(const Request& req, Handler* handler) {
  Session once;
  return Fetch(req, handler, once);
}

Result<Response> Fetch(const Request& req, Handler* handler, Session& session) {
  globalInit();
  if (req.stop.stop_requested()) return Fail(Cancelled());
  // Checked here, not left to curl, which would guess "http" for a URL without a scheme.
  auto scheme = schemeOf(req.url);
  if (!scheme) return Fail(scheme.error());
  if (!isWebScheme(*scheme)) return Fail(Errorf("unsupported protocol scheme {}", platform::Quote(*scheme)));
  CURL* c = static_cast<CURL*>(session.handle());
  if (!c) return Fail(Error("curl_easy_init failed"));
  // Options of an earlier request go; its open connections stay for this one.
  curl_easy_reset(c);

  Transfer t;
  t.handler = handler;
  t.stop = req.stop;
  WriteCtx wctx{&t, c};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string userAgent = std::string("kelvra/") + version::Version;

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // A proxy's CONNECT answer is not a hop of the chain.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, req.bufferSize);
  if (req.timeoutMs > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!req.bearerToken.empty()) {
    // Sent by curl's own auth handling, which (with CURLOPT_UNRESTRICTED_AUTH off) withholds it
    // from a redirect to another host or port. A custom header would follow every redirect.
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, req.bearerToken.c_str());
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : req.headers) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (!next) return Fail(Error("out of memory"));
    (void)headers.release();
    headers.reset(next);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &wctx);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  if (t.handlerErr) return Fail(*t.handlerErr);
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.stop.stop_requested()) return Fail(Cancelled());
  if (rc != CURLE_OK) {
    Error err = ClassifyNetFailure(TransportFailureOf(c, rc), 0, "", errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
    // The final response's headers arrived complete but its body broke off before the first
    // byte: the handler still sees the response, so the failure counts as one of the body.
    if (!t.announced && !t.resp.hops.empty() && !t.hopOpen && t.resp.hops.back().status >= 200 &&
        !isFollowedRedirect(t.resp.hops.back())) {
      if (auto st = announce(&t, c); !st) return Fail(st.error());
    }
    return Fail(std::move(err));
  }
  if (!t.announced) {
    auto st = announce(&t, c);
    if (!st) return Fail(st.error());
  }
  return std::move(t.resp);
}

}  // namespace kelvra::downloader
