#pragma once
// POST /v1/images/generations: an OpenAI images request (with our own extensions) becomes
// one txt2img job on the engine; the images come back inline or as files in the output folder.
#include <cstdint>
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
#include "internal/layout/layout.h"
#include "internal/platform/json.h"

namespace kelvra::server {


struct OpenAIRequest {
  std::string Model;  // a catalogue ID; empty or one of OpenAI's names: the server's default model
  std::string Prompt;
  int64_t N = 0;
  std::string Size;
  std::string ResponseFormat;  // "b64_json" inline, anything else files
  std::string Quality;
  std::string Style;  // accepted, unused
  std::string User;   // accepted, unused
  int64_t Steps = 0;
  int64_t Seed = 0;
  double CfgScale = 0;
  std::string SamplingMethod;
  std::string NegativePrompt;
  std::optional<layout::Draft> Layout;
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
        field("layout", &OpenAIRequest::Layout, OmitEmpty));
  }
};

// The engine's txt2img body.
struct SDServerRequest {
  std::string Prompt;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Steps = 0;
  int64_t BatchSize = 0;
  int64_t Seed = 0;
  double CfgScale = 0;
  std::string SamplingMethod;
  std::string NegativePrompt;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    return std::make_tuple(
        field("prompt", &SDServerRequest::Prompt), field("width", &SDServerRequest::Width),
        field("height", &SDServerRequest::Height), field("steps", &SDServerRequest::Steps, OmitEmpty),
        field("batch_size", &SDServerRequest::BatchSize, OmitEmpty), field("seed", &SDServerRequest::Seed, OmitEmpty),
        field("cfg_scale", &SDServerRequest::CfgScale, OmitEmpty),
        field("sampler_name", &SDServerRequest::SamplingMethod, OmitEmpty),
        field("negative_prompt", &SDServerRequest::NegativePrompt, OmitEmpty));
  }
};

struct SDServerResponse {
  std::vector<std::string> Images;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("images", &SDServerResponse::Images)); }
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

struct OpenAIResponse {
  int64_t Created = 0;
  std::optional<std::vector<OpenAIResponseData>> Data;  // null when the engine returned no image
  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("created", &OpenAIResponse::Created), field("data", &OpenAIResponse::Data));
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
// The JSON text of the last member of the object doc whose key matches name (exactly or
// ignoring case, as keys bind to fields); nullopt when there is none. doc must be valid JSON.
std::optional<std::string> rawMember(std::string_view doc, std::string_view name);
// The handler; the request's `model` picks the model through router, whose defaults are read
// (and logged) once per model. A model's quality_steps map rules even when empty when its
// entry has one (routedModel::qualityStepsSet). Jobs wait for their turn at the model's
// engine in its queue.
handlerFunc handleOpenAIGenerations(std::shared_ptr<modelRouter> router, std::string outputDir, requestLog* rl,
                                    std::shared_ptr<inflight> ctx, std::shared_ptr<metrics> stats = nullptr);
// Whether the entry of model id in the catalogue file has a quality_steps map (an object
// under that key, matched as keys bind to fields); the catalogue record cannot tell an empty
// map from a missing one.
bool catalogueHasQualitySteps(const std::string& modelsPath, const std::string& id);

}  // namespace kelvra::server
