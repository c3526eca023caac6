#pragma once
// The OpenAI image routes: POST /v1/images/generations (one txt2img job on the engine),
// /v1/images/edits and /v1/images/variations (one img2img job each). Every request reads as
// its phases: decode (body or form into a request), plan (the engine job and what the answer
// will be), run (the turn in the queue, the engine, the job) and answer (JSON or an event
// stream). Images come back inline (b64_json, the default) or as links to files written to the
// output folder ("url").
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "cmd/server/engine.h"
#include "cmd/server/registry.h"
#include "cmd/server/routes.h"
#include "internal/config/config.h"
#include "internal/enginewire/enginewire.h"
#include "internal/layout/layout.h"
#include "internal/platform/json/json.h"

namespace kelvra::server {


// The engine's records (internal/enginewire): a LoRA of its "lora" list, the txt2img body as
// the gateway writes it, and its answer.
using SDLora = enginewire::Lora;
using SDServerRequest = enginewire::GatewayTxt2Img;
using SDServerResponse = enginewire::ImagesResponse;

// A LoRA a request asks for; an absent weight is 1.0.
struct OpenAILora {
  std::string Name;
  std::optional<double> Weight;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("name", &OpenAILora::Name), json::field("weight", &OpenAILora::Weight));
  }
};

struct OpenAIRequest {
  std::string Model;  // resolved by resolveModel
  std::string Prompt;
  int64_t N = 0;
  std::string Size;
  std::string ResponseFormat;  // "b64_json" (or absent) inline, "url" a link to a file
  std::string Quality;
  std::string Style;  // accepted, unused
  std::string User;   // accepted, unused
  int64_t Steps = 0;
  int64_t Seed = 0;
  double CfgScale = 0;
  std::string SamplingMethod;
  std::string NegativePrompt;
  std::optional<layout::Draft> Layout;
  std::string OutputFormat;                    // png (default), jpeg, webp
  std::optional<int64_t> OutputCompression;    // 0..100, jpeg and webp
  std::string Background;                      // asked for; what is made is always opaque
  bool Stream = false;
  std::vector<OpenAILora> Loras;  // besides the <lora:name:weight> tags of the prompt
  // The keep_alive value's JSON text exactly as sent (any type); empty when absent. Filled by
  // decodeOpenAIRequest, not by the field binding.
  std::string KeepAlive;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::make_tuple(
        field("model", &OpenAIRequest::Model, OmitEmpty), field("prompt", &OpenAIRequest::Prompt),
        field("n", &OpenAIRequest::N, OmitEmpty), field("size", &OpenAIRequest::Size, OmitEmpty),
        field("response_format", &OpenAIRequest::ResponseFormat, OmitEmpty),
        field("quality", &OpenAIRequest::Quality, OmitEmpty), field("style", &OpenAIRequest::Style, OmitEmpty),
        field("user", &OpenAIRequest::User, OmitEmpty), field("steps", &OpenAIRequest::Steps, OmitEmpty),
        field("seed", &OpenAIRequest::Seed, OmitEmpty), field("cfg_scale", &OpenAIRequest::CfgScale, OmitEmpty),
        field("sampling_method", &OpenAIRequest::SamplingMethod, OmitEmpty),
        field("negative_prompt", &OpenAIRequest::NegativePrompt, OmitEmpty),
        field("layout", &OpenAIRequest::Layout, OmitEmpty),
        field("output_format", &OpenAIRequest::OutputFormat, OmitEmpty),
        field("output_compression", &OpenAIRequest::OutputCompression, OmitEmpty),
        field("background", &OpenAIRequest::Background, OmitEmpty), field("stream", &OpenAIRequest::Stream, OmitEmpty),
        field("loras", &OpenAIRequest::Loras, OmitEmpty));
  }
};

struct OpenAIResponseData {
  std::string URL;
  std::string B64JSON;
  int64_t Seed = 0;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::make_tuple(field("url", &OpenAIResponseData::URL, OmitEmpty),
                           field("b64_json", &OpenAIResponseData::B64JSON, OmitEmpty),
                           field("seed", &OpenAIResponseData::Seed, OmitEmpty));
  }
};

// What was really made, as OpenAI's answers name it.
struct madeAs {
  std::string Background = "opaque";  // the engine paints every pixel
  std::string OutputFormat;
  std::string Quality;  // the quality word that chose the steps; "" when none did
  std::string Size;     // "WxH"
};

struct OpenAIResponse {
  int64_t Created = 0;
  std::optional<std::vector<OpenAIResponseData>> Data;  // null when the engine returned no image
  std::string Background, OutputFormat, Quality, Size;
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::make_tuple(field("created", &OpenAIResponse::Created), field("data", &OpenAIResponse::Data),
                           field("background", &OpenAIResponse::Background, OmitEmpty),
                           field("output_format", &OpenAIResponse::OutputFormat, OmitEmpty),
                           field("quality", &OpenAIResponse::Quality, OmitEmpty),
                           field("size", &OpenAIResponse::Size, OmitEmpty));
  }
};

// ---- helpers (openai_ext.cpp) ----

// The element after the first one equal to flag; "" when there is none.
std::string modelDefault(const std::vector<std::string>& args, std::string_view flag);
int64_t modelDefaultInt(const std::vector<std::string>& args, std::string_view flag);  // 0 if absent or bad
double modelDefaultFloat(const std::vector<std::string>& args, std::string_view flag);  // 0 if absent or bad
// Steps for a quality word: the model's table when it has one (0 for a missing key), else
// low 4, medium 8, standard 8, high 16, hd 20, anything else 0. The word is lower-cased.
int64_t stepsFromQuality(std::string_view quality, const std::map<std::string, int>* table);
// Uniform in 1..2147483647.
int64_t randomSeed();
// s, or its first n bytes and "…".
std::string truncate(std::string_view s, size_t n);
// "512x768" -> 512, 768; anything that does not split into two numbers keeps 1024 for that side.
std::pair<int64_t, int64_t> parseSize(std::string_view size);
// Decodes the request body's first JSON value. Errors: empty, not JSON, wrong shape, too deep.
Result<OpenAIRequest> decodeOpenAIRequest(std::string_view body);
// The same for a body the caller gives up: its text is freed once parsed, so that text,
// document and request are never all held at once.
Result<OpenAIRequest> decodeOpenAIBody(std::string&& body);
// The JSON text of the last member of the object doc whose key matches name (exactly or
// ignoring case, as keys bind to fields); nullopt when there is none. doc must be valid JSON.
std::optional<std::string> rawMember(std::string_view doc, std::string_view name);
class imageLinks;

// What the image routes share: the engine, the served model, the queue, the request log, the
// links to written files and where the engine's progress can be read.
struct imageRoutes {
  // Which model a request's `model` names, with its engine and queue; null: eng, model and q
  // below serve every request (a request naming another model is refused).
  std::shared_ptr<modelRouter> router;
  engineLike* eng = nullptr;
  config::Model model;
  bool qualityStepsSet = false;  // the catalogue entry has a quality_steps map, which then rules even when empty
  std::string outputDir;
  requestLog* rl = nullptr;
  std::shared_ptr<inflight> ctx;
  std::shared_ptr<jobQueue> q;
  std::shared_ptr<metrics> stats;             // null: not counted
  std::shared_ptr<const imageLinks> links;    // null: links to the output folder, made here
  std::function<std::string()> engineStep;    // e.g. "sampling 3/20"; null or "": not known
  std::chrono::milliseconds keepAliveEvery{5000};  // comment lines of an event stream
  std::string loraDir;                        // the engine's --lora-model-dir; empty: no LoRAs
  std::vector<config::Model> loras;           // the catalogue's LoRA entries (the families they fit)
  std::string cliBinary;                      // the engine's sd-cli, which upscales; empty: no upscaling
  std::string modelsDir;                      // where the model's upscaler file is looked for
};

// The handler for one served model; the model's defaults are read (and logged) here once.
// Jobs wait for their turn at the engine in q.
handlerFunc handleOpenAIGenerations(imageRoutes r);
// POST /v1/images/edits (multipart form: image or image[], mask, prompt, ...).
handlerFunc handleOpenAIEdits(imageRoutes r);
// POST /v1/images/variations (multipart form: image, n, size, ...): an edit without a prompt.
handlerFunc handleOpenAIVariations(imageRoutes r);
// POST /v1/images/upscale (multipart form: image, scale 2 or 4, response_format, output_format):
// the picture enlarged with the model's upscaler, run by the engine's sd-cli.
handlerFunc handleUpscale(imageRoutes r);

// The step the engine's log shows last ("sampling 3/20"), read from the end of the log file;
// "" when it shows none.
std::string lastEngineStep(const std::string& logPath);
// Whether the entry of model id in the catalogue file has a quality_steps map (an object
// under that key, matched as keys bind to fields); the catalogue record cannot tell an empty
// map from a missing one.
bool catalogueHasQualitySteps(const std::string& modelsPath, const std::string& id);

}  // namespace kelvra::server
