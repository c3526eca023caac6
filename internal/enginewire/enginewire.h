#pragma once
// What Kelvra and the engine (sd-server) say to each other over HTTP: the image request bodies,
// the engine's answer, the status document of the image server's /kelvra/status as the panel
// and the command line read it, and the engine's base URL. One declaration of each, shared by
// the server, the generator's runner, the panel and the stand-in engine.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace kelvra::enginewire {

// The engine's routes.
inline constexpr std::string_view Txt2ImgPath = "/sdapi/v1/txt2img";
inline constexpr std::string_view Img2ImgPath = "/sdapi/v1/img2img";
inline constexpr std::string_view SamplersPath = "/sdapi/v1/samplers";  // answers once the model is loaded
inline constexpr std::string_view LorasPath = "/sdapi/v1/loras";        // re-reads the LoRA folder

// A LoRA as the engine's "lora" list takes it: a path inside its --lora-model-dir.
struct Lora {
  std::string Path;
  double Multiplier = 1.0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("path", &Lora::Path), json::field("multiplier", &Lora::Multiplier));
  }
};

// Body of POST /sdapi/v1/txt2img, in the form kelvra-generate posts (and shows on a dry run):
// members in writing order, empty ones left out where marked; the seed always (-1: the engine
// draws one).
struct Txt2ImgRequest {
  std::string Prompt;
  std::string NegativePrompt;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Steps = 0;
  double CfgScale = 0;
  int64_t Seed = 0;
  std::string SamplerName;
  int64_t BatchSize = 0;
  std::vector<enginewire::Lora> Lora;

  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using R = Txt2ImgRequest;
    return std::make_tuple(field("prompt", &R::Prompt), field("negative_prompt", &R::NegativePrompt, OmitEmpty),
                           field("width", &R::Width, OmitEmpty), field("height", &R::Height, OmitEmpty),
                           field("steps", &R::Steps, OmitEmpty), field("cfg_scale", &R::CfgScale, OmitEmpty),
                           field("seed", &R::Seed), field("sampler_name", &R::SamplerName, OmitEmpty),
                           field("batch_size", &R::BatchSize, OmitEmpty), field("lora", &R::Lora, OmitEmpty));
  }
};

// The same body in the form the image server posts: the size always, the seed only when set,
// the keys in the order its request log and the engine's have always shown them.
struct GatewayTxt2Img : Txt2ImgRequest {
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using R = Txt2ImgRequest;
    return std::make_tuple(field("prompt", &R::Prompt), field("width", &R::Width), field("height", &R::Height),
                           field("steps", &R::Steps, OmitEmpty), field("batch_size", &R::BatchSize, OmitEmpty),
                           field("seed", &R::Seed, OmitEmpty), field("cfg_scale", &R::CfgScale, OmitEmpty),
                           field("sampler_name", &R::SamplerName, OmitEmpty),
                           field("negative_prompt", &R::NegativePrompt, OmitEmpty), field("lora", &R::Lora, OmitEmpty));
  }
};

// Body of POST /sdapi/v1/img2img: the txt2img members, then the input image and strength.
struct Img2ImgRequest : Txt2ImgRequest {
  std::vector<std::string> InitImages;  // base64
  double DenoisingStrength = 0;         // 0: the engine's default
  std::string Mask;                     // base64; white is the area to change

  static constexpr auto jsonFields() {
    using json::field;
    using R = Img2ImgRequest;
    return std::tuple_cat(Txt2ImgRequest::jsonFields(),
                          std::make_tuple(field("init_images", &R::InitImages),
                                          field("denoising_strength", &R::DenoisingStrength, json::OmitEmpty),
                                          field("mask", &R::Mask, json::OmitEmpty)));
  }
};

// The img2img body as the image server posts it: its txt2img keys, then the input image, the
// mask and the strength.
struct GatewayImg2Img : Img2ImgRequest {
  static constexpr auto jsonFields() {
    using json::field;
    using json::OmitEmpty;
    using R = Img2ImgRequest;
    return std::tuple_cat(GatewayTxt2Img::jsonFields(),
                          std::make_tuple(field("init_images", &R::InitImages), field("mask", &R::Mask, OmitEmpty),
                                          field("denoising_strength", &R::DenoisingStrength, OmitEmpty)));
  }
};

// The engine's answer to either request; only the images are read.
struct ImagesResponse {
  std::vector<std::string> Images;  // base64 PNGs, one per batch_size
  static constexpr auto jsonFields() { return std::make_tuple(json::field("images", &ImagesResponse::Images)); }
};

// One engine's state as the image server reports it.
struct EngineStatus {
  std::string State;      // "unloaded", "loading", "loaded", "unloading"
  std::string KeepAlive;  // duration text; "-1" for ever
  int64_t UnloadIn = -1;  // seconds until the idle engine unloads; -1: not counting down
  int64_t Active = 0;     // jobs at the engine
  std::string LastError;
  static constexpr auto jsonFields() {
    using json::field;
    using E = EngineStatus;
    return std::make_tuple(field("state", &E::State), field("keep_alive", &E::KeepAlive),
                           field("unload_in", &E::UnloadIn), field("active", &E::Active),
                           field("last_error", &E::LastError, json::OmitEmpty));
  }
};

// One model's engine on a server that serves several.
struct EngineEntry {
  std::string Model;
  std::string State;
  std::string KeepAlive;
  int64_t UnloadIn = -1;
  int64_t Active = 0;
  std::string LastError;
  int64_t Port = 0;
  bool Default = false;
  static constexpr auto jsonFields() {
    using json::field;
    using E = EngineEntry;
    return std::make_tuple(field("model", &E::Model), field("state", &E::State), field("keep_alive", &E::KeepAlive),
                           field("unload_in", &E::UnloadIn), field("active", &E::Active),
                           field("last_error", &E::LastError, json::OmitEmpty), field("port", &E::Port),
                           field("default", &E::Default));
  }
};

// The document of GET /kelvra/status: the default model's engine, then every model's.
struct StatusDocument : EngineStatus {
  std::vector<EngineEntry> Engines;
  static constexpr auto jsonFields() {
    return std::tuple_cat(EngineStatus::jsonFields(),
                          std::make_tuple(json::field("engines", &StatusDocument::Engines, json::OmitEmpty)));
  }
};

// An engine's base URL, "http://host:port" without a path, as the supervisor hands it out and
// the engine prints it ("listening on: ...").
struct EngineURL {
  std::string host;  // without the brackets of an IPv6 literal
  int port = 0;
  std::string String() const;  // "http://host:port", an IPv6 host in brackets
};

// Reads "http://host[:port]" with trailing "/" ignored (port 80 when absent). Errors:
// `unsupported engine URL "..."` for another scheme or a path, `invalid port in engine URL "..."`.
Result<EngineURL> ParseEngineURL(std::string_view url);

}  // namespace kelvra::enginewire
