#include "internal/openaiclient/openaiclient.h"

#include <vector>

#include <fmt/format.h>

#include "internal/httpclient/httpclient.h"
#include "internal/platform/json.h"
#include "internal/platform/text.h"

namespace kelvra::openaiclient {

namespace {

namespace pf = kelvra::platform;

// Field order is the body's key order: alphabetical.
struct body {
  std::optional<layout::Draft> Layout;
  std::string Model;
  std::string NegativePrompt;
  std::string Prompt;
  std::string ResponseFormat = "b64_json";
  int64_t Seed = 0;
  std::string Size;
  int Steps = 0;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::make_tuple(field("layout", &body::Layout, OmitEmpty), field("model", &body::Model, OmitEmpty),
                           field("negative_prompt", &body::NegativePrompt, OmitEmpty),
                           field("prompt", &body::Prompt, OmitEmpty), field("response_format", &body::ResponseFormat),
                           field("seed", &body::Seed, OmitEmpty), field("size", &body::Size),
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

// The message of an answer in the OpenAI error form ({"error":{"message":...}}); any other
// body as it came.
std::string errorText(const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object() && doc["error"].contains("message") &&
      doc["error"]["message"].is_string())
    return doc["error"]["message"].get<std::string>();
  return body;
}

// The first image of a 200 answer, with the seed and model the server reported.
kelvra::Result<Result> firstImage(const httpclient::Reply& reply) {
  if (reply.Status() != 200) return Fail(Errorf("server status {}: {}", reply.Status(), errorText(reply.body)));
  auto decoded = json::Parse<answer>(reply.body);
  if (!decoded) return Fail(Wrap(decoded.error(), "Antwort konnte nicht geparst werden"));
  if (decoded->Data.empty() || decoded->Data.front().B64JSON.empty()) {
    return Fail(Error("Server-Antwort enthaelt kein Bild"));
  }
  const image& first = decoded->Data.front();
  Result out;
  out.B64 = first.B64JSON;
  out.Bytes = static_cast<int>(out.B64.size());
  out.Seed = first.Seed;
  out.Model = reply.Header("X-Kelvra-Model");
  return out;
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
  return json::Encode(b);
}

kelvra::Result<Result> Generate(std::stop_token stop, const std::string& baseURL, const Request& req,
                                std::chrono::milliseconds timeout) {
  if (req.Prompt.empty() && !req.Layout) return Fail(Error("Prompt darf nicht leer sein"));
  httpclient::Request post;
  post.method = "POST";
  post.url = baseURL + "/v1/images/generations";
  post.headers = {"Content-Type: application/json"};
  post.body = requestBody(req);
  post.stop = stop;
  post.timeout = timeout;
  post.direct = true;
  post.stopAtOnce = true;  // the panel's cancel button must not wait for the server
  const auto start = std::chrono::steady_clock::now();
  auto reply = httpclient::Do(post);
  if (!reply) {
    if (reply.error().cancelled()) return Fail(reply.error());
    return Fail(Errorf("POST {}: Post {}: {}", post.url, pf::Quote(post.url), reply.error().message()));
  }
  auto out = firstImage(*reply);
  if (out) out->Elapsed = std::chrono::steady_clock::now() - start;
  return out;
}

}  // namespace kelvra::openaiclient
