#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "internal/image/image.h"
#include "internal/platform/files.h"
#include "internal/platform/flags.h"
#include "internal/platform/text.h"
#include "internal/runner/runner.h"

namespace kelvra::runner {

// ---- Request bodies ----

std::map<std::string, std::string> argsToMap(const std::vector<std::string>& args) {
  std::map<std::string, std::string> m;
  size_t i = 0;
  while (i + 1 < args.size()) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') {
      ++i;
      continue;
    }
    const std::string& next = args[i + 1];
    if (!next.empty() && next[0] == '-') {
      ++i;  // a switch without value
      continue;
    }
    m[a] = next;
    i += 2;
  }
  return m;
}

namespace {

// strconv.ParseFloat's rules (hex mantissas, underscores between digits, inf/infinity with a
// sign, nan without; underflow is 0, overflow fails): the flag parser's float flags follow
// exactly these, so it reads the value.
bool parseFloat(const std::string& s, double& out) {
  platform::FlagSet fs("");
  double* v = fs.Float64("v", 0, "");
  if (fs.Parse({"-v=" + s}).outcome != platform::FlagSet::Outcome::Ok) return false;
  out = *v;
  return true;
}

// The first of the flags with a non-empty value.
const std::string* firstOf(const std::map<std::string, std::string>& m, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = m.find(k);
    if (it != m.end() && !it->second.empty()) return &it->second;
  }
  return nullptr;
}

}  // namespace

void parseArgsInto(sdTxt2ImgRequest& body, const std::vector<std::string>& args) {
  const auto m = argsToMap(args);
  auto intOf = [&](const char* flag, int64_t& member) {
    auto it = m.find(flag);
    int64_t v = 0;
    if (it != m.end() && image::ParseInt(it->second, v)) member = v;
  };
  intOf("--steps", body.Steps);
  if (auto it = m.find("--cfg-scale"); it != m.end()) {
    double v = 0;
    if (parseFloat(it->second, v)) body.CfgScale = v;
  }
  intOf("-W", body.Width);
  intOf("-H", body.Height);
  if (const auto* v = firstOf(m, {"--sampling-method", "--sampler"})) body.SamplerName = *v;
  if (const auto* v = firstOf(m, {"-n", "--negative-prompt"})) body.NegativePrompt = *v;
}

sdTxt2ImgRequest buildTxt2ImgBody(const GenerateRequest& req) {
  sdTxt2ImgRequest body;
  body.Prompt = req.Prompt;
  body.Seed = req.Seed;
  body.BatchSize = 1;
  body.Lora = req.Loras;
  std::vector<std::string> args = req.ProfileArgs;
  if (req.Model.DefaultArgs) args.insert(args.end(), req.Model.DefaultArgs->begin(), req.Model.DefaultArgs->end());
  args.insert(args.end(), req.ExtraArgs.begin(), req.ExtraArgs.end());
  parseArgsInto(body, args);
  const int m = req.Model.TileSize();
  body.Width = image::AlignToMultiple(body.Width, m);
  body.Height = image::AlignToMultiple(body.Height, m);
  return body;
}

Result<sdImg2ImgRequest> buildImg2ImgBody(const GenerateRequest& req) {
  auto data = platform::ReadFile(req.InputImage);
  if (!data) return Fail(Wrap(data.error(), "reading input image"));
  sdImg2ImgRequest body;
  static_cast<sdTxt2ImgRequest&>(body) = buildTxt2ImgBody(req);
  body.InitImages = {Base64Encode(*data)};
  body.DenoisingStrength = req.Strength > 0 ? req.Strength : 0.75;
  if (!req.Mask.empty()) {
    auto mask = platform::ReadFile(req.Mask);
    if (!mask) return Fail(Wrap(mask.error(), "reading mask"));
    body.Mask = Base64Encode(*mask);
  }
  return body;
}

// ---- HTTP ----

namespace {

std::once_flag curlInitOnce;

size_t appendBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  static_cast<std::string*>(userdata)->append(ptr, size * nmemb);
  return size * nmemb;
}

int checkStop(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::stop_token*>(clientp)->stop_requested() ? 1 : 0;
}

// Loopback addresses never go through a proxy from the environment.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      list = std::string(v) + "," + list;
      break;
    }
  }
  return list;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
};

struct Url {
  CURLU* h = curl_url();
  ~Url() { curl_url_cleanup(h); }
};

}  // namespace

ServerRunner::ServerRunner(std::string baseURL, std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)), timeout_(timeout) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ServerRunner::~ServerRunner() { (void)Close(); }

Status ServerRunner::Close() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
  curl_ = nullptr;
  return {};
}

std::unique_ptr<ServerRunner> NewServerRunner(const std::string& baseURL) {
  return std::make_unique<ServerRunner>(baseURL);
}

Result<std::string> ServerRunner::post(std::stop_token stop, const std::string& path, const sdTxt2ImgRequest& body) {
  auto text = EncodeBody(body);
  if (!text) return Fail(Wrap(text.error(), "marshalling request"));
  return postJSON(stop, path, *text);
}

Result<std::string> ServerRunner::post(std::stop_token stop, const std::string& path, const sdImg2ImgRequest& body) {
  auto text = EncodeBody(body);
  if (!text) return Fail(Wrap(text.error(), "marshalling request"));
  return postJSON(stop, path, *text);
}

Result<std::string> ServerRunner::postJSON(std::stop_token stop, const std::string& path, const std::string& json) {
  const std::string url = baseURL_ + path;

  // Building the request: the address must parse and name a scheme we can speak.
  Url parsed;
  if (!parsed.h) return Fail(Error("building request: out of memory"));
  if (CURLUcode uc = curl_url_set(parsed.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); uc != CURLUE_OK) {
    return Fail(Errorf("building request: parse {}: {}", platform::Quote(url), curl_url_strerror(uc)));
  }
  const auto transportError = [&](std::string_view cause) {
    return Errorf("POST {}: Post {}: {}", path, platform::Quote(url), cause);
  };
  char* scheme = nullptr;
  std::string schemeText;
  if (curl_url_get(parsed.h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    schemeText = scheme;
    curl_free(scheme);
  }
  if (schemeText != "http" && schemeText != "https") {
    return Fail(transportError(fmt::format("unsupported protocol scheme {}", platform::Quote(schemeText))));
  }

  if (!curl_) curl_ = curl_easy_init();
  CURL* h = static_cast<CURL*>(curl_);
  if (!h) return Fail(transportError("cannot create HTTP client"));
  curl_easy_reset(h);

  std::string response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SList headers;
  headers.list = curl_slist_append(nullptr, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip for large bodies (input images).
  headers.list = curl_slist_append(headers.list, "Expect:");
  const std::string noProxy = noProxyList();

  curl_easy_setopt(h, CURLOPT_CURLU, parsed.h);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed as by the standard HTTP client: at most 10; 307 and 308 repeat the
  // POST with its body, 301 to 303 continue as GET.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, json.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkStop);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(Wrap(Cancelled(), "POST {}: Post {}", path, platform::Quote(url)));
  if (rc != CURLE_OK) {
    if (rc == CURLE_WRITE_ERROR || (rc == CURLE_RECV_ERROR && status != 0)) {
      return Fail(Errorf("reading response: {}", errbuf[0] ? errbuf : curl_easy_strerror(rc)));
    }
    return Fail(transportError(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }

  if (status != 200) return Fail(Errorf("sd-server returned {}: {}", status, response));

  auto parsedBody = json::Parse<sdResponse>(response);
  if (!parsedBody) return Fail(Wrap(parsedBody.error(), "parsing response"));
  if (parsedBody->Images.empty()) return Fail(Error("sd-server returned no images"));
  auto bytes = Base64Decode(parsedBody->Images.front());
  if (!bytes) return Fail(Wrap(bytes.error(), "decoding image data"));
  // An empty image is no image: saving it would report a picture that does not exist.
  if (bytes->empty()) return Fail(Error("sd-server returned no images"));
  return std::move(*bytes);
}

// ---- Generate ----

Status ServerRunner::refreshLoras(std::stop_token stop) {
  const std::string url = baseURL_ + "/sdapi/v1/loras";
  if (!curl_) curl_ = curl_easy_init();
  CURL* h = static_cast<CURL*>(curl_);
  if (!h) return Fail(Error("GET /sdapi/v1/loras: cannot create HTTP client"));
  curl_easy_reset(h);
  std::string response;
  const std::string noProxy = noProxyList();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkStop);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(Wrap(Cancelled(), "GET {}", platform::Quote(url)));
  if (rc != CURLE_OK) return Fail(Errorf("GET {}: {}", platform::Quote(url), curl_easy_strerror(rc)));
  if (status != 200) return Fail(Errorf("sd-server returned {} for its LoRA list: {}", status, response));
  return {};
}

Result<GenerateResult> ServerRunner::Generate(std::stop_token stop, const GenerateRequest& req) {
  const auto start = std::chrono::steady_clock::now();
  const std::string outputFile = OutputFilePath(req.OutputDir, req.Model.ID);

  if (req.DryRun) {
    // The text-to-image body is shown even with an input image, which is not read.
    auto text = EncodeBody(buildTxt2ImgBody(req), 2);
    if (!text) return Fail(Wrap(text.error(), "marshalling request"));
    fmt::print(stdout, "dry-run: POST {}/sdapi/v1/txt2img\n{}\n", baseURL_, *text);
    std::fflush(stdout);
    return GenerateResult{outputFile, std::chrono::nanoseconds{0}};
  }

  if (!req.OutputDir.empty()) {
    if (auto st = platform::MkdirAll(req.OutputDir, 0755); !st) return Fail(Wrap(st.error(), "creating output dir"));
  }

  // The engine reads its LoRA folder only when asked for the list; the job's paths are looked
  // up in what it read last.
  if (!req.Loras.empty()) {
    if (auto st = refreshLoras(stop); !st) return Fail(st.error());
  }
  Result<std::string> image;
  if (!req.InputImage.empty()) {
    auto body = buildImg2ImgBody(req);
    if (!body) return Fail(body.error());
    image = post(stop, "/sdapi/v1/img2img", *body);
  } else {
    image = post(stop, "/sdapi/v1/txt2img", buildTxt2ImgBody(req));
  }
  if (!image) return Fail(image.error());

  // Written beside the target and renamed, so a failed write leaves no half picture behind.
  if (auto st = platform::WriteFileAtomic(outputFile, *image, 0644); !st) {
    return Fail(Wrap(st.error(), "writing output image"));
  }

  const auto elapsed = std::chrono::steady_clock::now() - start;
  fmt::print(stdout, "\nimage saved: {} ({:.1f}s)\n", outputFile, std::chrono::duration<double>(elapsed).count());
  std::fflush(stdout);
  return GenerateResult{outputFile, std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)};
}

}  // namespace kelvra::runner
