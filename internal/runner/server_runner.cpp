#include <cstdio>
#include <cstdlib>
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
  // The loop looks one element ahead, so the last element can be a value but never a key; a lone
  // trailing flag is dropped.
  while (i + 1 < args.size()) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') {
      ++i;
      continue;
    }
    const std::string& next = args[i + 1];
    if (!next.empty() && next[0] == '-') {
      // Advancing by one lets the next element be tried as a key: in {"--vae-tiling", "--steps",
      // "20"} the pair --steps 20 is still found.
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
  // Joining text and flag in one element keeps an empty text attached to the flag. The output is
  // written only after a successful parse, so refused text cannot disturb it.
  if (fs.Parse({"-v=" + s}).outcome != platform::FlagSet::Outcome::Ok) return false;
  out = *v;
  return true;
}

// The first of the flags with a non-empty value.
const std::string* firstOf(const std::map<std::string, std::string>& m, std::initializer_list<const char*> keys) {
  // The order of the keys decides, not the order of the arguments, and an empty value passes the
  // turn to the next key. The returned pointer points into the map and is valid only while the map
  // lives.
  for (const char* k : keys) {
    auto it = m.find(k);
    if (it != m.end() && !it->second.empty()) return &it->second;
  }
  return nullptr;
}

}  // namespace

void parseArgsInto(sdTxt2ImgRequest& body, const std::vector<std::string>& args) {
  const auto m = argsToMap(args);
  // Converts into a local first, so a missing flag or refused text such as "many" leaves the
  // member as it was.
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

ServerRunner::ServerRunner(std::string baseURL, std::chrono::milliseconds timeout)
    : baseURL_(std::move(baseURL)), timeout_(timeout) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

ServerRunner::~ServerRunner() { (void)Close(); }

Status ServerRunner::Close() { return {}; }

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

// Redirects are followed as by the standard HTTP client: at most 10; 307 and 308 repeat the
// POST with its body, 301 to 303 continue as GET. The whole exchange ends after timeout_.
httpclient::Request ServerRunner::request(std::stop_token stop, const std::string& url) const {
  httpclient::Request req;
  req.url = url;
  req.stop = stop;
  req.timeout = timeout_;
  return req;
}

namespace {

// The first image's bytes out of the engine's answer.
Result<std::string> imageOf(const httpclient::Reply& reply) {
  if (reply.Status() != 200) return Fail(Errorf("sd-server returned {}: {}", reply.Status(), reply.body));
  auto parsedBody = json::Parse<sdResponse>(reply.body);
  if (!parsedBody) return Fail(Wrap(parsedBody.error(), "parsing response"));
  if (parsedBody->Images.empty()) return Fail(Error("sd-server returned no images"));
  auto bytes = Base64Decode(parsedBody->Images.front());
  if (!bytes) return Fail(Wrap(bytes.error(), "decoding image data"));
  // An empty image is no image: saving it would report a picture that does not exist.
  if (bytes->empty()) return Fail(Error("sd-server returned no images"));
  return std::move(*bytes);
}

}  // namespace

Result<std::string> ServerRunner::postJSON(std::stop_token stop, const std::string& path, const std::string& json) {
  const std::string url = baseURL_ + path;
  // Building the request: the address must parse.
  if (auto st = httpclient::CheckURL(url); !st) return Fail(Wrap(st.error(), "building request"));
  httpclient::Request req = request(stop, url);
  req.method = "POST";
  req.headers = {"Content-Type: application/json"};
  req.body = json;
  httpclient::Failure failure;
  req.failure = &failure;
  auto reply = httpclient::Do(req, session_);
  if (!reply) {
    if (reply.error().cancelled()) return Fail(Wrap(reply.error(), "POST {}: Post {}", path, platform::Quote(url)));
    // The answer began and then broke off: a failure of reading it, not of reaching the engine.
    if (failure.kind == httpclient::FailureKind::Transfer && failure.status != 0)
      return Fail(Wrap(reply.error(), "reading response"));
    return Fail(Wrap(reply.error(), "POST {}: Post {}", path, platform::Quote(url)));
  }
  return imageOf(*reply);
}

Status ServerRunner::refreshLoras(std::stop_token stop) {
  const std::string url = baseURL_ + std::string(enginewire::LorasPath);
  auto reply = httpclient::Do(request(stop, url), session_);
  if (!reply) return Fail(Wrap(reply.error(), "GET {}", platform::Quote(url)));
  if (reply->Status() != 200)
    return Fail(Errorf("sd-server returned {} for its LoRA list: {}", reply->Status(), reply->body));
  return {};
}

// ---- Generate ----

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
