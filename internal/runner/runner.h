#pragma once
// One generation job turned into one engine run: CLIRunner runs sd-cli once, ServerRunner
// posts the job to an sd-server that is already running.
//
// Engine arguments are assembled so that, where a flag repeats, the last occurrence wins in
// this order: profile, model defaults, seed, the user's extra arguments.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/config/types.h"
#include "internal/enginewire/enginewire.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/encoding.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace kelvra::runner {

// A LoRA of the LoRA folder and its multiplier, as the engine applies it. Path: relative to
// LoraDir, checked by the caller.
using LoraUse = enginewire::Lora;

// One job, filled by kelvra-generate.
struct GenerateRequest {
  config::Model Model;      // the catalogue entry to run
  std::string Prompt;       // may be empty
  std::string InputImage;   // edit-mode input image; "" for none
  // With either of these the input image is the start of an image-to-image job (its mask
  // white where it changes) instead of an edit model's reference.
  std::string Mask;         // "" for none
  double Strength = 0;      // 0: the engine's default
  std::vector<LoraUse> Loras;
  std::string LoraDir;      // the engine's --lora-model-dir (cli)
  std::string IDImagesDir;  // PhotoMaker reference photos; "" for none
  int64_t Seed = -1;        // negative: no seed is passed, the engine chooses
  bool DryRun = false;      // show what would be done, do nothing
  std::string OutputDir;
  std::string ModelsDir;
  std::string SDBinary;     // the sd-cli executable
  std::string WorkDir;      // engine working folder; "" inherits ours
  std::vector<std::string> ProfileArgs;
  std::vector<std::string> ExtraArgs;
};

struct GenerateResult {
  std::string OutputPath;
  std::chrono::nanoseconds Duration{0};  // zero for a dry run
};

class Runner {
 public:
  virtual ~Runner() = default;
  virtual Status Close() = 0;
  // Blocks until the image is made or the job failed. A stop request ends the engine run or
  // the HTTP request early with an error.
  virtual Result<GenerateResult> Generate(std::stop_token stop, const GenerateRequest& req) = 0;
};

// "<outputDir>/<model id>_<unix seconds>.png"; two runs in the same second share the name.
std::string OutputFilePath(const std::string& outputDir, const std::string& modelID);

// Display form of an argument list: elements holding a blank, tab, line feed, double quote,
// single quote or backslash are wrapped in double quotes with inner double quotes escaped.
// Never parsed back.
std::string shellJoin(const std::vector<std::string>& args);

// Runs sd-cli once per image with its output passed straight through. Holds no state.
class CLIRunner : public Runner {
 public:
  Status Close() override { return {}; }
  Result<GenerateResult> Generate(std::stop_token stop, const GenerateRequest& req) override;
};

// The sd-cli argument list for the job, in the fixed order described at the top of this file,
// with repeated switches removed, width and height aligned (notices on standard output) and
// the upscaler added when the requested size reaches the model's threshold.
std::vector<std::string> buildArgs(const std::string& outputFile, const GenerateRequest& req);

// ---- Server runner ----

// The engine's bodies and answer (internal/enginewire).
using sdTxt2ImgRequest = enginewire::Txt2ImgRequest;
using sdImg2ImgRequest = enginewire::Img2ImgRequest;
using sdResponse = enginewire::ImagesResponse;

// Compact and indented JSON forms of the bodies (Go-compatible escaping and numbers).
Result<std::string> EncodeBody(const sdTxt2ImgRequest& body, int indent = 0);
Result<std::string> EncodeBody(const sdImg2ImgRequest& body, int indent = 0);

// Flag -> value, left to right; a flag followed by another flag (or a negative number) is a
// switch and gets no entry; a later occurrence replaces an earlier one.
std::map<std::string, std::string> argsToMap(const std::vector<std::string>& args);
// Applies --steps, --cfg-scale, -W, -H, --sampling-method/--sampler and -n/--negative-prompt;
// values that do not convert leave the member unchanged. Everything else is not sent.
void parseArgsInto(sdTxt2ImgRequest& body, const std::vector<std::string>& args);
// Profile, model and extra arguments applied in that order, width and height aligned silently.
sdTxt2ImgRequest buildTxt2ImgBody(const GenerateRequest& req);
// Reads and base64-encodes the input image. Error: "reading input image: ...".
Result<sdImg2ImgRequest> buildImg2ImgBody(const GenerateRequest& req);

using platform::Base64Decode;
using platform::Base64Encode;

inline constexpr std::chrono::seconds kServerRequestTimeout{600};

class ServerRunner : public Runner {
 public:
  // Trailing "/" characters of baseURL are removed. `timeout` bounds each request as a whole.
  explicit ServerRunner(std::string baseURL, std::chrono::milliseconds timeout = kServerRequestTimeout);
  ~ServerRunner() override;

  const std::string& baseURL() const { return baseURL_; }
  Status Close() override;
  Result<GenerateResult> Generate(std::stop_token stop, const GenerateRequest& req) override;
  // Posts the body as JSON to baseURL+path and returns the first image's bytes.
  Result<std::string> post(std::stop_token stop, const std::string& path, const sdTxt2ImgRequest& body);
  Status refreshLoras(std::stop_token stop);  // GET /sdapi/v1/loras
  Result<std::string> post(std::stop_token stop, const std::string& path, const sdImg2ImgRequest& body);

 private:
  Result<std::string> postJSON(std::stop_token stop, const std::string& path, const std::string& json);
  httpclient::Request request(std::stop_token stop, const std::string& url) const;

  std::string baseURL_;
  std::chrono::milliseconds timeout_;
  httpclient::Session session_;  // the engine's connection, kept between requests
};

std::unique_ptr<ServerRunner> NewServerRunner(const std::string& baseURL);

}  // namespace kelvra::runner
