/*
 * Sends image requests to a server over HTTP and turns the reply into a single image or an error.
 * Generate sends the JSON text built by requestBody, while GenerateFrom and Upscale fill a
 * multipart form. All three end in post, which runs the exchange and times it, and firstImage,
 * which reads the reply. Replies with a status other than 200 go through serverRefusal, which
 * picks the error code. No state is kept between calls.
 */
#include "internal/openaiclient/openaiclient.h"

#include <vector>

#include <fmt/format.h>

#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/multipart.h"
#include "internal/platform/json/json.h"
#include "internal/platform/text/text.h"

namespace kelvra::openaiclient {

namespace {

namespace pf = kelvra::platform;

// Field order is the body's key order: alphabetical.
struct loraField {
  std::string Name;
  double Weight = 1.0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("name", &loraField::Name), json::field("weight", &loraField::Weight));
  }
};

// The JSON body of a generation request. Fields marked OmitEmpty vanish while they hold an empty
// or zero value, so the server's own default applies; response_format and size lack the mark and
// are written in every body.
struct body {
  double CfgScale = 0;
  std::optional<layout::Draft> Layout;
  std::vector<loraField> Loras;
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
    return std::make_tuple(field("cfg_scale", &body::CfgScale, OmitEmpty), field("layout", &body::Layout, OmitEmpty),
                           field("loras", &body::Loras, OmitEmpty),
                           field("model", &body::Model, OmitEmpty),
                           field("negative_prompt", &body::NegativePrompt, OmitEmpty),
                           field("prompt", &body::Prompt, OmitEmpty), field("response_format", &body::ResponseFormat),
                           field("sampling_method", &body::SamplingMethod, OmitEmpty),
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
  // With exceptions switched off, text that is not JSON yields a discarded value. That value is no
  // object, so the body is returned unchanged.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object() && doc["error"].contains("message") &&
      doc["error"]["message"].is_string())
    return doc["error"]["message"].get<std::string>();
  return body;
}

// "server status <status>: <the server's message>"; the engine's own refusals (the server's code
// "engine_error") are told apart from the server's.
Error serverRefusal(long status, const std::string& body) {
  auto doc = nlohmann::json::parse(body, nullptr, false);
  // A missing code falls back to a JSON null, which does not equal the string, so such an answer
  // counts as the server's refusal.
  const bool engine = doc.is_object() && doc.contains("error") && doc["error"].is_object() &&
                      doc["error"].value("code", nlohmann::json()) == "engine_error";
  std::string text = errorText(body);
  // The message is formatted before text is moved into the arguments below; the other order would
  // format an emptied string.
  std::string msg = fmt::format("server status {}: {}", status, text);
  // Only the status travels as an argument here; the engine's own words remain in the message.
  if (engine) return Error(Code::ServerEngine, {std::to_string(status)}, std::move(msg));
  return Error(Code::ServerStatus, {std::to_string(status), std::move(text)}, std::move(msg));
}

// The first image of a 200 answer, with the seed and model the server reported.
kelvra::Result<Result> firstImage(const httpclient::Reply& reply) {
  // Other success codes, such as 204, are treated as refusals too.
  if (reply.Status() != 200) return Fail(serverRefusal(reply.Status(), reply.body));
  auto decoded = json::Parse<answer>(reply.body);
  if (!decoded) return Fail(WrapCoded(decoded.error(), Code::ServerBadAnswer, "Antwort konnte nicht geparst werden"));
  // Covers an empty list as well as a first entry without picture data. Later entries are not
  // consulted, so an empty first one fails even if a second holds an image.
  if (decoded->Data.empty() || decoded->Data.front().B64JSON.empty()) {
    return Fail(Coded(Code::ServerNoImage, "Server-Antwort enthaelt kein Bild"));
  }
  const image& first = decoded->Data.front();
  Result out;
  out.B64 = first.B64JSON;
  // Counts base64 characters, not decoded bytes: "QUJD" gives 4 although it decodes to 3 bytes.
  out.Bytes = static_cast<int>(out.B64.size());
  out.Seed = first.Seed;
  // The model comes from a response header, whereas image and seed come from the JSON body.
  out.Model = reply.Header("X-Kelvra-Model");
  return out;
}

}  // namespace

std::string requestBody(const Request& req) {
  body b;
  // Each side falls back separately: width -5 with height 640 becomes "1024x640".
  b.Size = fmt::format("{}x{}", req.Width < 1 ? 1024 : req.Width, req.Height < 1 ? 1024 : req.Height);
  // With a layout, Prompt stays empty and OmitEmpty drops its key, so the body carries one of the
  // two and not both. The negative prompt is sent either way.
  if (req.Layout) {
    b.Layout = req.Layout;
  } else {
    b.Prompt = req.Prompt;
  }
  b.NegativePrompt = req.NegativePrompt;
  b.Model = req.Model;
  // Negative values are raised to 0 so that OmitEmpty removes the key: -3 steps leave no "steps"
  // in the body. The seed is passed on untouched, so -1 is sent and only 0 disappears.
  b.Steps = req.Steps > 0 ? req.Steps : 0;
  b.Seed = req.Seed;
  b.CfgScale = req.CfgScale > 0 ? req.CfgScale : 0;
  b.SamplingMethod = req.SamplingMethod;
  for (const Lora& l : req.Loras) b.Loras.push_back({l.Name, l.Weight});
  return json::Encode(b);
}

namespace {

// One POST to url with the given body; the answer's first image.
kelvra::Result<Result> post(std::stop_token stop, const std::string& url, std::chrono::milliseconds timeout,
                            std::string contentTypeLine, std::string payload) {
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {std::move(contentTypeLine)};
  req.body = std::move(payload);
  req.stop = stop;
  req.timeout = timeout;
  req.direct = true;
  req.stopAtOnce = true;  // the panel's cancel button must not wait for the server
  // A steady clock keeps the measured time unaffected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  auto reply = httpclient::Do(req);
  if (!reply) {
    // A cancellation is handed on unchanged so that callers can still recognise it with
    // cancelled(). Other transport failures are wrapped in a new error that names the URL.
    if (reply.error().cancelled()) return Fail(reply.error());
    return Fail(Errorf("POST {}: Post {}: {}", req.url, pf::Quote(req.url), reply.error().message()));
  }
  auto out = firstImage(*reply);
  // The time covers the exchange and the decoding of the reply, and is set only when an image came
  // out.
  if (out) out->Elapsed = std::chrono::steady_clock::now() - start;
  return out;
}

kelvra::Result<Result> postForm(std::stop_token stop, const std::string& url, std::chrono::milliseconds timeout,
                                const httpclient::Multipart& form) {
  // Header line and body must come from the same form, because a multipart body can be split only
  // with the boundary its header names.
  return post(stop, url, timeout, form.HeaderLine(), form.Body());
}

}  // namespace

kelvra::Result<Result> Generate(std::stop_token stop, const std::string& baseURL, const Request& req,
                                std::chrono::milliseconds timeout) {
  // Checked before anything is sent; a layout can stand in for the prompt here.
  if (req.Prompt.empty() && !req.Layout) return Fail(Coded(Code::PromptEmpty, "Prompt darf nicht leer sein"));
  return post(stop, baseURL + "/v1/images/generations", timeout, "Content-Type: application/json",
              requestBody(req));
}

kelvra::Result<Result> GenerateFrom(std::stop_token stop, const std::string& baseURL, const Request& req,
                                    const Edit& edit, std::chrono::milliseconds timeout) {
  // Stricter than Generate: the form has no layout field, so a layout cannot replace the prompt.
  if (req.Prompt.empty()) return Fail(Coded(Code::PromptEmpty, "Prompt darf nicht leer sein"));
  httpclient::Multipart f;
  f.File("image", "source.png", edit.Image, "image/png");
  // A form has no OmitEmpty, so from here on each optional field is guarded by hand. The limits
  // match requestBody: steps and cfg_scale must be above 0, while a seed is sent unless it is 0. A
  // new optional setting therefore needs a line in both places.
  if (!edit.Mask.empty()) f.File("mask", "mask.png", edit.Mask, "image/png");
  f.Text("prompt", req.Prompt);
  f.Text("response_format", "b64_json");
  f.Text("size", fmt::format("{}x{}", req.Width < 1 ? 1024 : req.Width, req.Height < 1 ? 1024 : req.Height));
  if (!req.Model.empty()) f.Text("model", req.Model);
  if (!req.NegativePrompt.empty()) f.Text("negative_prompt", req.NegativePrompt);
  if (req.Steps > 0) f.Text("steps", std::to_string(req.Steps));
  if (req.Seed != 0) f.Text("seed", std::to_string(req.Seed));
  if (edit.Strength > 0) f.Text("strength", fmt::format("{}", edit.Strength));
  if (req.CfgScale > 0) f.Text("cfg_scale", fmt::format("{}", req.CfgScale));
  if (!req.SamplingMethod.empty()) f.Text("sampling_method", req.SamplingMethod);
  if (!req.Loras.empty()) {
    std::vector<loraField> loras;
    for (const Lora& l : req.Loras) loras.push_back({l.Name, l.Weight});
    // The whole list travels as JSON text in one form field, for example
    // [{"name":"x","weight":0.5}], with the same keys as in the JSON body.
    f.Text("loras", json::Encode(loras));
  }
  return postForm(stop, baseURL + "/v1/images/edits", timeout, f);
}

kelvra::Result<Result> Upscale(std::stop_token stop, const std::string& baseURL, const std::string& picture,
                               int scale, const std::string& model, std::chrono::milliseconds timeout) {
  httpclient::Multipart f;
  f.File("image", "image.png", picture, "image/png");
  f.Text("scale", std::to_string(scale));
  f.Text("response_format", "b64_json");
  if (!model.empty()) f.Text("model", model);
  // There is no prompt to check here, and the reply is read by firstImage, so this route has to
  // answer in the same shape as the other two.
  return postForm(stop, baseURL + "/v1/images/upscale", timeout, f);
}

}  // namespace kelvra::openaiclient
