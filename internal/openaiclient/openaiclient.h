#pragma once
// The panel's client of the image server's OpenAI-style route. The panel only talks to servers
// on its own machine, so no proxy from the environment is used.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/layout/layout.h"
#include "internal/platform/error/error.h"

namespace kelvra::openaiclient {

struct Lora {
  std::string Name;  // a file of the server's LoRA folder
  double Weight = 1.0;
};

struct Request {
  std::string Prompt;
  int Steps = 0;     // 0 or less: the server's choice
  int64_t Seed = 0;  // 0: the server draws one
  int Width = 0;     // below 1: 1024
  int Height = 0;    // below 1: 1024
  std::string NegativePrompt;
  std::optional<layout::Draft> Layout;  // sent instead of the prompt
  std::string Model;                    // a catalogue ID; empty: the server's default model
  double CfgScale = 0;                  // 0 or less: the server's choice (the model's default)
  std::string SamplingMethod{};         // an engine sampler name; empty: the server's choice
  std::vector<Lora> Loras{};
};

// Image to image: the request's settings applied to a source picture, and where a mask is
// given, only to its transparent area.
struct Edit {
  std::string Image;  // the source file's bytes (PNG, JPEG or WebP)
  std::string Mask;   // a PNG of the source's size, transparent where the picture changes; "" for none
  double Strength = 0;  // 0: the server's default
};

struct Result {
  std::string B64;  // the first image's base64 text as the server sent it
  int Bytes = 0;    // length of B64
  std::chrono::nanoseconds Elapsed{0};
  int64_t Seed = 0;  // as the server reported it, 0 when it did not
  std::string Model;  // the model that served it, as the server reported it; "" when it did not
};

// The whole exchange may take this long (large images on slow machines).
inline constexpr std::chrono::seconds kTimeout{1200};

// Posts one request to baseURL + "/v1/images/generations" and returns the first image. A stop
// request ends the exchange at once with an error of the Cancelled kind ("context canceled").
kelvra::Result<Result> Generate(std::stop_token stop, const std::string& baseURL, const Request& req,
                                std::chrono::milliseconds timeout = kTimeout);

// The same through baseURL + "/v1/images/edits" (a multipart form) with the source picture.
kelvra::Result<Result> GenerateFrom(std::stop_token stop, const std::string& baseURL, const Request& req,
                                    const Edit& edit, std::chrono::milliseconds timeout = kTimeout);

// The picture at scale (2 or 4) times its size, through baseURL + "/v1/images/upscale" with the
// upscaler of model ("" for the server's default model).
kelvra::Result<Result> Upscale(std::stop_token stop, const std::string& baseURL, const std::string& picture,
                               int scale, const std::string& model, std::chrono::milliseconds timeout = kTimeout);

// The request body: keys in alphabetical order, optional ones left out.
std::string requestBody(const Request& req);

}  // namespace kelvra::openaiclient
