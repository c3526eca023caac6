#include "internal/httpclient/httpclient.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "internal/platform/text/text.h"
#include "internal/version/version.h"

namespace kelvra::httpclient {

struct Session::Handles {
  CURL* easy = nullptr;  // with its connection cache and DNS cache, kept between fetches
};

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
  CURL* curl = nullptr;
  std::stop_token stop;
  Response resp;
  bool hopOpen = false;    // headers of hops.back() still arriving
  bool announced = false;  // handler->OnResponse called
  std::optional<Error> handlerErr;
};

// A status line starts a hop; an informational answer (100 Continue) before it is dropped.
void startHop(Transfer* t, std::string_view line) {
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
}

// Every status line starts a hop; the blank line ends its headers. Lines after that (trailers)
// are ignored.
size_t onHeader(char* p, size_t size, size_t nitems, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t n = size * nitems;
  std::string_view line(p, n);
  if (line.starts_with("HTTP/")) {
    startHop(t, line);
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

Status announce(Transfer* t) {
  t->announced = true;
  char* eff = nullptr;
  if (curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff) t->resp.effectiveURL = eff;
  if (t->resp.hops.empty()) t->resp.hops.emplace_back();
  if (!t->handler) return {};
  return t->handler->OnResponse(t->resp);
}

size_t onWrite(char* p, size_t size, size_t nmemb, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t n = size * nmemb;
  if (!t->announced) {
    if (auto st = announce(t); !st) {
      t->handlerErr = st.error();
      return writeAbort(n);
    }
  }
  if (t->handler && n > 0) {
    if (auto st = t->handler->OnData(p, n); !st) {
      t->handlerErr = st.error();
      return writeAbort(n);
    }
  }
  return n;
}

// Checked at every step of the transfer (between connecting and sending, too), so a stop
// request sends nothing more once it is seen. curl calls it many times a second while data
// moves and about once a second while the peer is silent.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(ud)->stop.stop_requested() ? 1 : 0;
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

// Loopback addresses never go through a proxy from the environment; the hosts the environment
// exempts stay exempt. A lone "*" exempts every host (curl knows it only on its own).
std::string noProxyList(bool direct) {
  if (direct) return "*";
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    if (platform::TrimSpace(v) == "*") return "*";
    return std::string(v) + "," + list;
  }
  return list;
}

FailureKind kindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OK:
      return FailureKind::None;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return FailureKind::BadURL;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return FailureKind::Resolve;
    case CURLE_COULDNT_CONNECT:
      return FailureKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return FailureKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return FailureKind::TLS;
    default:
      return FailureKind::Transfer;
  }
}

// The request's own options: where, how long, which proxy, which headers and body.
Status setRequestOptions(CURL* c, const Request& req, const std::string& noProxy, const std::string& userAgent,
                         curl_slist* headers) {
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // A proxy's CONNECT answer is not a hop of the chain.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, req.bufferSize);
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.connectTimeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  if (req.lowSpeedBytes > 0 && req.lowSpeedTime.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, req.lowSpeedBytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.lowSpeedTime.count()));
  }
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET" && req.method != "HEAD") {
    return Fail(Errorf("net/http: invalid method {}", platform::Quote(req.method)));
  }
  if (!req.bearerToken.empty()) {
    // Sent by curl's own auth handling, which (with CURLOPT_UNRESTRICTED_AUTH off) withholds it
    // from a redirect to another host or port. A custom header would follow every redirect.
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BEARER));
    curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, req.bearerToken.c_str());
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  return {};
}

// The request's headers as curl takes them; a POST never waits for "100 Continue".
Result<std::unique_ptr<curl_slist, SlistDeleter>> headerList(const Request& req) {
  std::unique_ptr<curl_slist, SlistDeleter> list;
  auto add = [&list](const std::string& h) {
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const auto& h : req.headers)
    if (!add(h)) return Fail(Error("out of memory"));
  if (req.method == "POST" && !add("Expect:")) return Fail(Error("out of memory"));
  return list;
}

// Runs the transfer on a multi handle of its own, whose wait a stop request wakes at once.
// Returns nullopt when stopped.
std::optional<CURLcode> performWakeable(CURL* easy, std::stop_token stop) {
  CURLM* m = curl_multi_init();
  if (!m) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(m, easy);
  std::optional<CURLcode> rc;
  {
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    while (!stop.stop_requested()) {
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        rc = CURLE_OK;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left))
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(m, easy);
  curl_multi_cleanup(m);
  return rc;
}

// Runs the transfer; the progress callback ends it once a stop is requested (or, with
// stopAtOnce, the wake-up of its wait). Returns nullopt when stopped.
std::optional<CURLcode> performStoppable(Session::Handles& h, const Request& req) {
  std::optional<CURLcode> rc = req.stopAtOnce ? performWakeable(h.easy, req.stop) : curl_easy_perform(h.easy);
  if (rc == CURLE_ABORTED_BY_CALLBACK && req.stop.stop_requested()) return std::nullopt;
  return rc;
}

void report(const Request& req, FailureKind kind, const Transfer* t) {
  if (!req.failure) return;
  req.failure->kind = kind;
  req.failure->status = t ? t->resp.Status() : 0;
}

// The scheme check of Fetch: done here, not left to curl, which would guess "http" for a URL
// without a scheme.
Status checkScheme(const std::string& url) {
  auto scheme = schemeOf(url);
  if (!scheme) return Fail(scheme.error());
  if (!isWebScheme(*scheme)) return Fail(Errorf("unsupported protocol scheme {}", platform::Quote(*scheme)));
  return {};
}

// What a finished transfer comes to: the handler's error, cancellation, curl's failure or the
// chain of responses.
Result<Response> outcome(const Request& req, Transfer& t, std::optional<CURLcode> rc, const char* errbuf) {
  if (t.handlerErr) {
    report(req, FailureKind::Sink, &t);
    return Fail(*t.handlerErr);
  }
  if (!rc) {
    report(req, FailureKind::Cancelled, &t);
    return Fail(Cancelled());
  }
  if (*rc != CURLE_OK) {
    Error err(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(*rc)));
    report(req, kindOf(*rc), &t);
    // The final response's headers arrived complete but its body broke off before the first
    // byte: the handler still sees the response, so the failure counts as one of the body.
    if (!t.announced && !t.resp.hops.empty() && !t.hopOpen && t.resp.hops.back().status >= 200 &&
        !isFollowedRedirect(t.resp.hops.back())) {
      if (auto st = announce(&t); !st) return Fail(st.error());
    }
    return Fail(std::move(err));
  }
  if (!t.announced) {
    if (auto st = announce(&t); !st) {
      report(req, FailureKind::Sink, &t);
      return Fail(st.error());
    }
  }
  report(req, FailureKind::None, &t);
  return std::move(t.resp);
}

class collector final : public Handler {
 public:
  explicit collector(size_t max) : max_(max) {}
  Status OnResponse(const Response&) override { return {}; }
  Status OnData(const char* data, size_t n) override {
    if (body.size() + n > max_) return Fail(Errorf("answer larger than {} bytes", max_));
    body.append(data, n);
    return {};
  }
  std::string body;

 private:
  size_t max_;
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

bool SchemeAndHost(const std::string& url, std::string& scheme, std::string& host) {
  globalInit();
  struct CurlString {
    char* p = nullptr;
    ~CurlString() { curl_free(p); }
  };
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  CurlString sc, h;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &sc.p, 0) != CURLUE_OK) return false;
  if (curl_url_get(u.get(), CURLUPART_HOST, &h.p, 0) != CURLUE_OK) return false;
  scheme = platform::ToLower(sc.p);
  host = platform::ToLower(h.p);
  return !host.empty();
}

Session::Session() : h_(std::make_unique<Handles>()) {
  globalInit();
  h_->easy = curl_easy_init();
}

Session::~Session() {
  if (h_->easy) curl_easy_cleanup(h_->easy);
}

Result<Response> Fetch(const Request& req, Handler* handler) {
  Session once;
  return Fetch(req, handler, once);
}

Result<Response> Fetch(const Request& req, Handler* handler, Session& session) {
  globalInit();
  report(req, FailureKind::BadURL, nullptr);
  if (req.stop.stop_requested()) {
    report(req, FailureKind::Cancelled, nullptr);
    return Fail(Cancelled());
  }
  if (auto st = checkScheme(req.url); !st) return Fail(st.error());
  Session::Handles& h = session.handles();
  if (!h.easy) return Fail(Error("curl_easy_init failed"));
  // Options of an earlier request go; its open connections stay for this one.
  curl_easy_reset(h.easy);

  Transfer t;
  t.handler = handler;
  t.curl = h.easy;
  t.stop = req.stop;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string userAgent = std::string("kelvra/") + version::Version;
  const std::string noProxy = noProxyList(req.direct);
  auto headers = headerList(req);
  if (!headers) return Fail(headers.error());
  if (auto st = setRequestOptions(h.easy, req, noProxy, userAgent, headers->get()); !st) return Fail(st.error());
  curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h.easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h.easy, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(h.easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h.easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h.easy, CURLOPT_XFERINFODATA, &t);

  auto rc = performStoppable(h, req);
  auto out = outcome(req, t, rc, errbuf);
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(h.easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, nullptr);
  return out;
}

Result<Reply> Do(const Request& req, size_t maxBody) {
  Session once;
  return Do(req, once, maxBody);
}

Result<Reply> Do(const Request& req, Session& session, size_t maxBody) {
  collector sink(maxBody);
  auto resp = Fetch(req, &sink, session);
  if (!resp) return Fail(resp.error());
  return Reply{std::move(*resp), std::move(sink.body)};
}

}  // namespace kelvra::httpclient
