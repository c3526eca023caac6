#include "internal/openaiclient/openaiclient.h"

#include <curl/curl.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/json.h"
#include "internal/platform/text.h"

namespace kelvra::openaiclient {

namespace {

namespace pf = kelvra::platform;

// Field order is the body's key order: alphabetical.
struct body {
  double CfgScale = 0;
  std::optional<layout::Draft> Layout;
  std::string Model;
  std::string NegativePrompt;
  std::string Prompt;
  std::string ResponseFormat = "b64_json";
  std::string SamplingMethod;
  int64_t Seed = 0;
  std::string Size;
  int Steps = 0;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::make_tuple(field("cfg_scale", &body::CfgScale, OmitEmpty), field("layout", &body::Layout, OmitEmpty), field("model", &body::Model, OmitEmpty),
                           field("negative_prompt", &body::NegativePrompt, OmitEmpty),
                           field("prompt", &body::Prompt, OmitEmpty), field("response_format", &body::ResponseFormat),
                           field("sampling_method", &body::SamplingMethod, OmitEmpty), field("seed", &body::Seed, OmitEmpty), field("size", &body::Size),
                           field("steps", &body::Steps, OmitEmpty));
  }
};

struct image {
  std::string B64JSON;
  int64_t Seed = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("b64_json", &image::B64JSON), json::field("seed", &image::Seed));
  }
};

struct answer {
  std::vector<image> Data;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("data", &answer::Data)); }
};

std::once_flag curlInit;

size_t collect(char* ptr, size_t size, size_t nmemb, void* out) {
  static_cast<std::string*>(out)->append(ptr, size * nmemb);
  return size * nmemb;
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
};

void commonOptions(CURL* h, const std::string& url, std::string* response, char* errbuf,
                   std::chrono::milliseconds timeout) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, response);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
}

std::string curlText(CURLcode rc, const char* errbuf) { return errbuf[0] ? errbuf : curl_easy_strerror(rc); }

// The message of an answer in the OpenAI error form ({"error":{"message":...}}); any other
// body as it came.
std::string errorText(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object() && doc["error"].contains("message") &&
      doc["error"]["message"].is_string())
    return doc["error"]["message"].get<std::string>();
  return body;
}

// Runs one transfer; a stop request wakes the wait at once and abandons the transfer.
// Returns false when stopped.
bool performStoppable(std::stop_token stop, CURL* h, CURLcode& rc) {
  CURLM* m = curl_multi_init();
  curl_multi_add_handle(m, h);
  bool stopped = false;
  rc = CURLE_OK;
  {
    std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      if (stop.stop_requested()) {
        stopped = true;
        break;
      }
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        }
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(m, h);
  curl_multi_cleanup(m);
  return !stopped;
}

}  // namespace

std::string requestBody(const Request& req) {
  body b;
  b.Size = fmt::format("{}x{}", req.Width < 1 ? 1024 : req.Width, req.Height < 1 ? 1024 : req.Height);
  if (req.Layout) {
    b.Layout = req.Layout;
  } else {
    b.Prompt = req.Prompt;
  }
  b.NegativePrompt = req.NegativePrompt;
  b.Model = req.Model;
  b.Steps = req.Steps > 0 ? req.Steps : 0;
  b.Seed = req.Seed;
  b.CfgScale = req.CfgScale > 0 ? req.CfgScale : 0;
  b.SamplingMethod = req.SamplingMethod;
  return json::Encode(b);
}

kelvra::Result<Result> Generate(std::stop_token stop, const std::string& baseURL, const Request& req,
                                std::chrono::milliseconds timeout) {
  if (req.Prompt.empty() && !req.Layout) return Fail(Error("Prompt darf nicht leer sein"));
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  const std::string url = baseURL + "/v1/images/generations";
  const std::string payload = requestBody(req);
  const auto start = std::chrono::steady_clock::now();

  Easy easy;
  if (!easy.h) return Fail(Errorf("POST {}: cannot create HTTP client", url));
  std::string response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  commonOptions(easy.h, url, &response, errbuf, timeout);
  easy.headers = curl_slist_append(nullptr, "Content-Type: application/json");
  easy.headers = curl_slist_append(easy.headers, "Expect:");
  curl_easy_setopt(easy.h, CURLOPT_HTTPHEADER, easy.headers);
  curl_easy_setopt(easy.h, CURLOPT_POST, 1L);
  curl_easy_setopt(easy.h, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(easy.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));

  CURLcode rc = CURLE_OK;
  if (!performStoppable(stop, easy.h, rc)) return Fail(Cancelled());
  if (rc != CURLE_OK) return Fail(Errorf("POST {}: Post {}: {}", url, pf::Quote(url), curlText(rc, errbuf)));

  long status = 0;
  curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Fail(Errorf("server status {}: {}", status, errorText(response)));

  auto decoded = json::Parse<answer>(response);
  if (!decoded) return Fail(Wrap(decoded.error(), "Antwort konnte nicht geparst werden"));
  if (decoded->Data.empty() || decoded->Data.front().B64JSON.empty()) {
    return Fail(Error("Server-Antwort enthaelt kein Bild"));
  }
  const image& first = decoded->Data.front();
  Result out;
  out.B64 = first.B64JSON;
  out.Bytes = static_cast<int>(out.B64.size());
  out.Elapsed = std::chrono::steady_clock::now() - start;
  out.Seed = first.Seed;
  struct curl_header* served = nullptr;
  if (curl_easy_header(easy.h, "X-Kelvra-Model", 0, CURLH_HEADER, -1, &served) == CURLHE_OK && served) {
    out.Model = served->value;
  }
  return out;
}

}  // namespace kelvra::openaiclient
