#include "cmd/server/openai.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <fcntl.h>
#include <limits>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/server/openai_errors.h"
#include "cmd/server/openai_links.h"
#include "cmd/server/models_http.h"
#include "internal/image/codec.h"
#include "internal/imagemeta/imagemeta.h"
#include "internal/logtail/logtail.h"
#include "internal/lora/lora.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/files/files.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"
#include "internal/reqlog/writer.h"
#include "internal/runner/upscale.h"
#include "internal/sdlog/sdlog.h"
#include "internal/version/version.h"

namespace kelvra::server {

using platform::Logf;
using platform::Quote;

namespace {

// An input picture may be this large, as upstream allows.
constexpr size_t maxInputImage = 50u << 20;
// Sides the engine is asked for; outside them it fails late or runs out of memory.
constexpr int64_t minSide = 16, maxSide = 4096;
constexpr int64_t maxImages = 10;

// The request-log entry of one request, written when the request ends, whatever the outcome.
struct entryScope {
  requestLog* rl = nullptr;  // none: nothing is written
  requestEntry e;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  entryScope() = default;
  entryScope(const entryScope&) = delete;
  entryScope& operator=(const entryScope&) = delete;
  ~entryScope() {
    e.Duration = std::chrono::steady_clock::now() - t0;
    writeRequestLog(rl, e);
  }
};

// Writes one image as openai_<nanoseconds>.<ext> and returns the file's name; a name already
// taken moves to the next number so two images of the same instant never overwrite each other.
// The bytes go to a temporary file first, which gets its name only once complete (a full disk
// leaves no broken image).
Result<std::string> writeImage(const std::string& outputDir, std::string_view data, std::string_view ext) {
  const std::string dir = outputDir.empty() ? "." : outputDir;
  if (auto st = platform::MkdirAll(dir, 0755); !st) return Fail(st.error());
  auto tmp = platform::CreateTemp(dir, ".openai-*.tmp");
  if (!tmp) return Fail(tmp.error());
  struct removeTemp {
    std::string path;
    ~removeTemp() { ::unlink(path.c_str()); }
  } cleanup{tmp->path};
  for (std::string_view rest = data; !rest.empty();) {
    ssize_t n = ::write(tmp->fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(tmp->fd);
      return Fail(PathError("write", tmp->path, e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(tmp->fd, 0644) != 0 || ::fsync(tmp->fd) != 0) {
    int e = errno;
    ::close(tmp->fd);
    return Fail(PathError("write", tmp->path, e));
  }
  if (::close(tmp->fd) != 0) return Fail(PathError("close", tmp->path, errno));
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  for (int attempt = 0;; ++attempt, ++ns) {
    std::string name = fmt::format("openai_{}.{}", ns, ext);
    std::string path = platform::JoinPath(outputDir, name);
    // A link never replaces a file that has the name already.
    if (::link(tmp->path.c_str(), path.c_str()) != 0) {
      if (errno == EEXIST && attempt < 1000) continue;
      return Fail(PathError("link", path, errno));
    }
    return name;
  }
}

// What the handlers know of a served model, read once when they are built.
struct modelDefaults {
  config::Model model;
  int64_t steps = 0;
  double cfg = 0;
  std::string sampler;
  std::optional<std::map<std::string, int>> qualityTable;
  int64_t width = 1024, height = 1024;  // "size": "auto"
};

std::shared_ptr<const modelDefaults> readModelDefaults(const config::Model& model, bool qualityStepsSet) {
  auto m = std::make_shared<modelDefaults>();
  const std::vector<std::string> args = model.DefaultArgs.value_or(std::vector<std::string>{});
  m->model = model;
  m->steps = modelDefaultInt(args, "--steps");
  m->cfg = modelDefaultFloat(args, "--cfg-scale");
  m->sampler = modelDefault(args, "--sampling-method");
  for (const char* f : {"-W", "--width"})
    if (int64_t v = modelDefaultInt(args, f); v > 0) m->width = v;
  for (const char* f : {"-H", "--height"})
    if (int64_t v = modelDefaultInt(args, f); v > 0) m->height = v;
  Logf("openai-handler ready: steps={} cfg={:.2f} sampler={} (from model.default_args={})", m->steps, m->cfg,
       Quote(m->sampler), platform::FormatList(args));
  if (qualityStepsSet || !model.QualitySteps.empty()) m->qualityTable = model.QualitySteps;
  return m;
}

// Each model's defaults, read once, when a request first names it.
class defaultsCache {
 public:
  std::shared_ptr<const modelDefaults> get(const routedModel& r) {
    std::lock_guard lk(mu_);
    auto& m = byID_[r.model.ID];
    if (!m) m = readModelDefaults(r.model, r.qualityStepsSet);
    return m;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const modelDefaults>> byID_;
};

// Everything one route needs, built once.
struct routeContext {
  imageRoutes r;
  std::shared_ptr<defaultsCache> defaults;
};

// The model a request asks for, with the engine and queue that serve it: the one place that
// decides it. An unknown or missing model is 404 model_not_found.
std::expected<std::shared_ptr<const modelDefaults>, apiError> resolveModel(const routeContext& c, exchange& x,
                                                                           const std::string& requested,
                                                                           modelTarget& target) {
  auto t = c.r.router->Resolve(requested);
  if (!t) return std::unexpected(modelError(t.error()));
  target = std::move(*t);
  // Which model served the request, for callers that keep a record of it.
  x.res.set_header("X-Kelvra-Model", target.info.model.ID);
  return c.defaults->get(target.info);
}

enum class jobKind { generation, edit, variation, upscale };

// One request on its way, from plan to answer.
struct imageJob {
  jobKind kind = jobKind::generation;
  entryScope entry;
  OpenAIRequest req;
  std::shared_ptr<const modelDefaults> model;
  modelTarget target;  // the model's engine and queue
  SDServerRequest sd;
  std::string initImage;  // base64 PNG (edits, variations)
  std::string mask;       // base64 grey PNG, white = change; "" = all of it
  double strength = 0;    // 0: the engine's default
  std::string format = "png";
  int compression = 100;
  madeAs made;
  KeepAliveValue keep;
  std::string linkBase;  // "http://addr:port" the request reached
  bool local = false;    // the client is on this machine
  std::string loadNote;
  bool promptInEntry = false;  // req.Prompt moved out: the prompt as sent is entry.e.Prompt

  const std::string& promptAsSent() const { return promptInEntry ? entry.e.Prompt : req.Prompt; }
  std::string enginePath() const {
    return std::string(kind == jobKind::generation ? enginewire::Txt2ImgPath : enginewire::Img2ImgPath);
  }
  std::string eventPrefix() const { return kind == jobKind::generation ? "image_generation" : "image_edit"; }
  void setResult(std::string result) { entry.e.Result = std::move(result); }
};

using apiResult = std::expected<void, apiError>;

void startEntry(const routeContext& c, const exchange& x, imageJob& job, int64_t seed);

// The job's model, engine and queue; false with the refusal answered and logged.
bool takeModel(const routeContext& c, exchange& x, imageJob& job) {
  auto model = resolveModel(c, x, job.req.Model, job.target);
  if (!model) {
    startEntry(c, x, job, 0);
    job.setResult("Fehler: " + model.error().message);
    writeAPIError(x, model.error());
    return false;
  }
  job.model = *model;
  return true;
}

// ---- decode ----

apiError tooLarge() { return apiError{413, "invalid_request_error", "request_too_large", "", "Request body too large"}; }
apiError invalidBody() {
  return apiError{400, "invalid_request_error", "invalid_json", "", "Invalid request body"};
}

// The JSON body of a generation. Parsing a long string costs a few times its size for a
// moment (the parser's growing buffer, the document, the request), so large bodies are
// decoded one at a time: many connections at once cost what their requests hold, not the
// sum of their peaks.
std::expected<OpenAIRequest, apiError> decodeJSONBody(exchange& x) {
  auto body = readBody(x);
  if (body.kind == bodyResult::tooLarge) return std::unexpected(tooLarge());
  if (body.kind != bodyResult::ok) return std::unexpected(invalidBody());
  static std::mutex largeDecode;
  std::unique_lock oneAtATime(largeDecode, std::defer_lock);
  if (body.body.size() > (1u << 20)) oneAtATime.lock();
  auto decoded = decodeOpenAIBody(std::move(body.body));
  if (!decoded) return std::unexpected(invalidBody());
  return std::move(*decoded);
}

// The edits and variations form: files and fields as they came.
struct formParts {
  std::vector<std::string> images;
  std::optional<std::string> mask;
  std::map<std::string, std::string> fields;
};

std::expected<formParts, apiError> readForm(exchange& x) {
  // Refused before anything is read, the body is drained by the gateway and the connection
  // serves its next request.
  if (!x.req.is_multipart_form_data() || !x.reader)
    return std::unexpected(invalidParam("image", "invalid_request", "Expected a multipart/form-data body with an image"));
  if (x.req.get_header_value("Content-Type").find("boundary=") == std::string::npos)
    return std::unexpected(invalidParam("image", "invalid_request", "The multipart/form-data body names no boundary"));
  formParts parts;
  std::string name;
  std::string* into = nullptr;
  size_t total = 0;
  bool over = false;
  const bool ok = (*x.reader)(
      [&](const httplib::MultipartFormData& h) {
        name = h.name;
        if (name == "image" || name == "image[]") {
          parts.images.emplace_back();
          into = &parts.images.back();
        } else if (name == "mask") {
          parts.mask.emplace();
          into = &*parts.mask;
        } else {
          into = &parts.fields[name];
          into->clear();
        }
        return true;
      },
      [&](const char* data, size_t n) {
        total += n;
        if (total > maxRequestBody) over = true;
        if (over || !into) return !over;
        into->append(data, n);
        return true;
      });
  if (over || x.res.status == 413 || !ok) {
    // Where a broken form ended is unknown, so this connection ends after the answer.
    endAfterAnswer(x.req);
    return std::unexpected(over || x.res.status == 413 ? tooLarge() : invalidBody());
  }
  return parts;
}

std::optional<int64_t> formInt(const std::string& s) {
  int64_t v = 0;
  const std::string t = platform::TrimSpace(s);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}
std::optional<double> formFloat(const std::string& s) {
  double v = 0;
  const std::string t = platform::TrimSpace(s);
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The form's fields as a request, with the strength of an edit.
std::expected<OpenAIRequest, apiError> formRequest(const formParts& f, double& strength) {
  OpenAIRequest req;
  auto text = [&](const char* k) -> std::string {
    auto it = f.fields.find(k);
    return it == f.fields.end() ? "" : it->second;
  };
  req.Prompt = text("prompt");
  req.Model = text("model");
  req.Size = text("size");
  req.ResponseFormat = text("response_format");
  req.OutputFormat = text("output_format");
  req.Quality = text("quality");
  req.Background = text("background");
  req.User = text("user");
  req.NegativePrompt = text("negative_prompt");
  req.SamplingMethod = text("sampling_method");
  const std::string stream = platform::ToLower(platform::TrimSpace(text("stream")));
  req.Stream = stream == "true" || stream == "1";
  if (!stream.empty() && !req.Stream && stream != "false" && stream != "0")
    return std::unexpected(invalidParam("stream", "invalid_value", "stream must be true or false"));
  struct intField {
    const char* key;
    int64_t* into;
  };
  for (auto [key, into] : {intField{"n", &req.N}, intField{"steps", &req.Steps}, intField{"seed", &req.Seed}}) {
    if (text(key).empty()) continue;
    auto v = formInt(text(key));
    if (!v) return std::unexpected(invalidParam(key, "invalid_value", fmt::format("{} must be an integer", key)));
    *into = *v;
  }
  if (!text("output_compression").empty()) {
    auto v = formInt(text("output_compression"));
    if (!v) return std::unexpected(invalidParam("output_compression", "invalid_value", "output_compression must be an integer"));
    req.OutputCompression = *v;
  }
  struct floatField {
    const char* key;
    double* into;
  };
  for (auto [key, into] : {floatField{"cfg_scale", &req.CfgScale}, floatField{"strength", &strength}}) {
    if (text(key).empty()) continue;
    auto v = formFloat(text(key));
    if (!v) return std::unexpected(invalidParam(key, "invalid_value", fmt::format("{} must be a number", key)));
    *into = *v;
  }
  if (strength < 0 || strength > 1)
    return std::unexpected(invalidParam("strength", "invalid_value", "strength must lie between 0 and 1"));
  if (!text("loras").empty()) {
    auto loras = json::Parse<std::vector<OpenAILora>>(text("loras"));
    if (!loras)
      return std::unexpected(invalidParam("loras", "invalid_value",
                                          "loras muss eine JSON-Liste von {\"name\", \"weight\"} sein"));
    req.Loras = std::move(*loras);
  }
  if (!text("keep_alive").empty()) {
    const std::string k = text("keep_alive");
    req.KeepAlive = formFloat(k) ? k : json::WriteValue(nlohmann::json(k));
  }
  return req;
}

// ---- plan ----

// The options every route shares, checked before anything reaches the engine.
apiResult checkOptions(const OpenAIRequest& req, imageJob& job) {
  if (req.N != 0 && (req.N < 1 || req.N > maxImages))
    return std::unexpected(invalidParam("n", "invalid_value", fmt::format("n must lie between 1 and {}", maxImages)));
  if (!req.ResponseFormat.empty() && req.ResponseFormat != "b64_json" && req.ResponseFormat != "url")
    return std::unexpected(invalidParam("response_format", "invalid_value",
                                        fmt::format("response_format {} is not available: b64_json or url",
                                                    Quote(req.ResponseFormat))));
  const std::string format = platform::ToLower(req.OutputFormat);
  if (!format.empty() && format != "png" && format != "jpeg" && format != "webp")
    return std::unexpected(invalidParam("output_format", "invalid_value",
                                        fmt::format("output_format {} is not available: png, jpeg or webp",
                                                    Quote(req.OutputFormat))));
  if (req.OutputCompression && (*req.OutputCompression < 0 || *req.OutputCompression > 100))
    return std::unexpected(invalidParam("output_compression", "invalid_value",
                                        "output_compression must lie between 0 and 100"));
  const std::string bg = platform::ToLower(req.Background);
  if (!bg.empty() && bg != "auto" && bg != "opaque" && bg != "transparent")
    return std::unexpected(invalidParam("background", "invalid_value",
                                        fmt::format("background {} is not available: auto, opaque or transparent",
                                                    Quote(req.Background))));
  job.format = format.empty() ? "png" : format;
  job.compression = req.OutputCompression ? static_cast<int>(*req.OutputCompression) : 100;
  job.made.OutputFormat = job.format;
  return {};
}

// "WxH" in digits only, "auto" or nothing. Sizes outside what the engine takes are refused.
std::expected<std::pair<int64_t, int64_t>, apiError> planSize(const std::string& size,
                                                              std::pair<int64_t, int64_t> automatic) {
  if (size.empty() || size == "auto") {
    if (automatic.first >= minSide && automatic.first <= maxSide && automatic.second >= minSide &&
        automatic.second <= maxSide)
      return automatic;
    return std::unexpected(invalidParam("size", "invalid_size",
                                        fmt::format("size {}x{} is not available: width and height must lie between {} and {}",
                                                    automatic.first, automatic.second, minSide, maxSide)));
  }
  const auto x = size.find('x');
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() <= 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (x == std::string::npos || !digits(std::string_view(size).substr(0, x)) || !digits(std::string_view(size).substr(x + 1)))
    return std::unexpected(invalidParam("size", "invalid_size",
                                        fmt::format("size {} is not of the form WIDTHxHEIGHT (e.g. 1024x1024) or auto",
                                                    Quote(size))));
  const int64_t w = std::stoll(size.substr(0, x)), h = std::stoll(size.substr(x + 1));
  if (w < minSide || w > maxSide || h < minSide || h > maxSide)
    return std::unexpected(invalidParam("size", "invalid_size",
                                        fmt::format("size {} is not available: width and height must lie between {} and {}",
                                                    size, minSide, maxSide)));
  return std::pair{w, h};
}

// The prompt for the engine: the request's own, or its layout compiled for this size. The
// error text is the 400 answer.
Result<std::string> resolvePrompt(const OpenAIRequest& req, const config::Model& model, int64_t width,
                                  int64_t height) {
  if (!req.Layout) return req.Prompt;
  if (!model.Layout)
    return Fail(Errorf("Modell {} versteht keine Layouts -- dafuer MOSS-Image starten", Quote(model.ID)));
  if (!platform::TrimSpace(req.Prompt).empty())
    return Fail(Error("prompt und layout schliessen sich aus -- die Szene gehoert in layout.summary.caption"));
  return req.Layout->Compile(width, height);
}

// Steps, guidance and sampler: the request's own, then the quality word (steps only), then
// the model's defaults; what is left at zero the engine chooses. Logs where each came from.
void chooseSettings(const modelDefaults& m, const OpenAIRequest& req, imageJob& job) {
  SDServerRequest& sd = job.sd;
  std::string stepsSrc = "request", cfgSrc = "request", samplerSrc = "request";
  const int64_t fromQuality = stepsFromQuality(req.Quality, m.qualityTable ? &*m.qualityTable : nullptr);
  if (req.Steps != 0) {
    sd.Steps = req.Steps;
  } else if (fromQuality > 0) {
    sd.Steps = fromQuality;
    stepsSrc = "quality";
    job.made.Quality = platform::ToLower(req.Quality);
  } else if (m.steps != 0) {
    sd.Steps = m.steps;
    stepsSrc = "model.default_args";
  } else {
    stepsSrc = "(none, sd-server default)";
  }
  if (req.CfgScale != 0) {
    sd.CfgScale = req.CfgScale;
  } else if (m.cfg != 0) {
    sd.CfgScale = m.cfg;
    cfgSrc = "model.default_args";
  } else {
    cfgSrc = "(none, sd-server default 7.0!)";
  }
  if (!req.SamplingMethod.empty()) {
    sd.SamplerName = req.SamplingMethod;
  } else if (!m.sampler.empty()) {
    sd.SamplerName = m.sampler;
    samplerSrc = "model.default_args";
  } else {
    samplerSrc = "(none, sd-server default)";
  }
  sd.BatchSize = req.N < 1 ? 1 : req.N;
  Logf("openai-out: prompt={} neg={} size={}x{} batch={} steps={} ({}) cfg={:.2f} ({}) sampler={} ({}) seed={}",
       Quote(truncate(sd.Prompt, 60)), Quote(truncate(sd.NegativePrompt, 40)), sd.Width, sd.Height, sd.BatchSize,
       sd.Steps, stepsSrc, sd.CfgScale, cfgSrc, Quote(sd.SamplerName), samplerSrc, sd.Seed);
}

// The LoRAs of the request's list and of its prompt's tags, checked against the LoRA folder
// and the model; the tags leave the prompt the engine gets.
apiResult planLoras(const routeContext& c, imageJob& job) {
  auto tagged = lora::TakeTags(job.sd.Prompt);
  auto refusal = [](const lora::Refusal& r, const char* param) -> apiResult {
    return std::unexpected(invalidParam(param, r.Code, r.Message));
  };
  if (!tagged) return refusal(tagged.error(), "prompt");
  std::vector<lora::Wanted> wanted;
  for (const auto& l : job.req.Loras) wanted.push_back({l.Name, l.Weight.value_or(1.0)});
  for (auto& l : tagged->Loras) wanted.push_back(std::move(l));
  if (wanted.empty()) return {};
  job.sd.Prompt = std::move(tagged->Prompt);
  if (c.r.loraDir.empty())
    return std::unexpected(invalidParam("loras", "lora_not_found", "Dieser Server hat keinen LoRA-Ordner"));
  auto applied = lora::Resolve(wanted, c.r.loraDir, job.model->model, c.r.loras);
  if (!applied) return refusal(applied.error(), job.req.Loras.empty() ? "prompt" : "loras");
  for (const auto& a : *applied) job.sd.Lora.push_back(SDLora{a.Path, a.Multiplier});
  return {};
}

// Starts the log entry: from here on the request leaves one line in the request log.
void startEntry(const routeContext& c, const exchange& x, imageJob& job, int64_t seed) {
  job.entry.rl = c.r.rl;
  job.entry.e.At = std::chrono::system_clock::now();
  job.entry.e.Remote = x.remote;
  job.entry.e.Seed = seed;
  job.entry.e.Prompt = job.req.Prompt;
  job.entry.e.Result = "Fehler";
}

// The engine job of a request: size, prompt, settings and keep-alive. automatic is the size of
// "auto" (the model's own, or an edit's input picture).
apiResult planJob(const routeContext& c, exchange& x, imageJob& job, std::pair<int64_t, int64_t> automatic) {
  const OpenAIRequest& req = job.req;
  // A negative seed is the usual "random" of image tools: like an absent one it is drawn here,
  // so the answer and the log name the seed that was used.
  const int64_t seed = req.Seed > 0 ? req.Seed : randomSeed();
  startEntry(c, x, job, seed);
  Logf("openai-in:  prompt={} size={} n={} quality={} steps={} seed={} cfg={:.2f} sampler={}",
       Quote(truncate(req.Prompt, 60)), Quote(req.Size), req.N, Quote(req.Quality), req.Steps, seed, req.CfgScale,
       Quote(req.SamplingMethod));
  auto refuse = [&](apiError e) -> apiResult {
    job.setResult("Fehler: " + e.message);
    return std::unexpected(std::move(e));
  };
  if (auto st = checkOptions(req, job); !st) return refuse(st.error());
  auto size = planSize(req.Size, automatic);
  if (!size) {
    job.entry.e.Width = parseSize(req.Size).first;
    job.entry.e.Height = parseSize(req.Size).second;
    return refuse(size.error());
  }
  const auto [width, height] = *size;
  job.entry.e.Width = width;
  job.entry.e.Height = height;
  job.made.Size = fmt::format("{}x{}", width, height);
  if (req.Layout) {
    auto prompt = resolvePrompt(req, job.model->model, width, height);
    if (!prompt) return refuse(invalidParam("layout", "invalid_layout", prompt.error().message()));
    job.entry.e.Prompt = *prompt;
    job.sd.Prompt = std::move(*prompt);
  } else {
    // The prompt as sent: the log entry holds it since startEntry, the engine's request takes
    // the request's own. A long prompt is kept twice, not three times, while the job waits.
    job.sd.Prompt = std::move(job.req.Prompt);
    job.promptInEntry = true;
  }
  if (auto st = planLoras(c, job); !st) return refuse(st.error());
  // The engine refuses an empty prompt; a blank one asks it for nothing in particular.
  if (job.kind != jobKind::generation && platform::TrimSpace(job.sd.Prompt).empty()) job.sd.Prompt = " ";
  job.sd.Width = width;
  job.sd.Height = height;
  job.sd.Seed = seed;
  job.sd.NegativePrompt = req.NegativePrompt;
  chooseSettings(*job.model, req, job);
  job.entry.e.Steps = job.sd.Steps;
  auto keep = parseKeepAlive(req.KeepAlive);
  if (!keep) return refuse(invalidParam("keep_alive", "invalid_value", keep.error().message()));
  job.keep = *keep;
  job.linkBase = gatewayBase(x.req);
  job.local = localPeer(x);
  return {};
}

// An input picture of an edit: a PNG, JPEG or WebP of at most 50 MB, handed to the engine as
// a PNG (the engine reads no WebP).
std::expected<image::Picture, apiError> readPicture(const std::string& bytes, const char* param) {
  if (bytes.size() > maxInputImage)
    return std::unexpected(invalidParam(param, "image_too_large", fmt::format("{} is larger than 50 MB", param)));
  auto pic = image::Decode(bytes, static_cast<int>(maxSide));
  if (!pic)
    return std::unexpected(invalidParam(param, "invalid_image_format",
                                        fmt::format("{} is not a usable PNG, JPEG or WebP picture: {}", param,
                                                    pic.error().message())));
  return std::move(*pic);
}

// The input picture and mask of an edit or variation, in the engine's form.
apiResult planInput(const formParts& f, imageJob& job, std::pair<int64_t, int64_t>& inputSize) {
  if (f.images.empty()) return std::unexpected(invalidParam("image", "missing_image", "image is required"));
  if (f.images.size() > 1)
    return std::unexpected(invalidParam("image", "invalid_value", "this engine edits one image at a time; send one image"));
  auto pic = readPicture(f.images[0], "image");
  if (!pic) return std::unexpected(pic.error());
  inputSize = {pic->width, pic->height};
  auto png = image::EncodePNG(*pic);
  if (!png) return std::unexpected(apiError{500, "server_error", "image_conversion_failed", "", png.error().message()});
  job.initImage = platform::Base64Encode(*png);
  if (!f.mask) return {};
  if (job.kind == jobKind::variation)
    return std::unexpected(invalidParam("mask", "invalid_value", "variations take no mask"));
  auto mask = readPicture(*f.mask, "mask");
  if (!mask) return std::unexpected(mask.error());
  if (mask->width != pic->width || mask->height != pic->height)
    return std::unexpected(invalidParam("mask", "invalid_mask_size",
                                        fmt::format("mask is {}x{}, the image {}x{}: they must be the same size",
                                                    mask->width, mask->height, pic->width, pic->height)));
  auto grey = image::TransparencyMaskPNG(*mask);
  if (!grey) return std::unexpected(apiError{500, "server_error", "image_conversion_failed", "", grey.error().message()});
  job.mask = platform::Base64Encode(*grey);
  return {};
}

// ---- run ----

std::string engineBody(const imageJob& job) {
  if (job.kind == jobKind::generation) return json::Encode(job.sd);
  enginewire::GatewayImg2Img body;
  static_cast<enginewire::Txt2ImgRequest&>(body) = job.sd;
  body.InitImages = {job.initImage};
  body.Mask = job.mask;
  body.DenoisingStrength = job.strength > 0 ? job.strength : 0;
  return json::Encode(body);
}

// One exchange with the engine: connecting may take 10 s, the job as long as it takes; a
// server shutdown (ctx) ends it at once.
httpclient::Request engineRequest(const std::string& url, const inflight& ctx) {
  httpclient::Request req;
  req.url = url;
  req.stop = ctx.token();
  req.stopAtOnce = true;
  req.connectTimeout = std::chrono::seconds(10);
  return req;
}

// What a failed exchange with the engine says in the log and the answer.
Error engineTransportError(const Error& err, const httpclient::Failure& f) { return Error(transportError(err, f)); }

// POSTs the job to the engine; the job takes as long as it takes.
Result<httpclient::Reply> postJob(const std::string& baseURL, const imageJob& job, inflight& ctx) {
  if (auto u = enginewire::ParseEngineURL(baseURL); !u) return Fail(u.error());
  httpclient::Session session;
  httpclient::Failure failure;
  // The engine reads the LoRA folder only when its list is asked for; a job's paths are
  // looked up in what it read last.
  if (!job.sd.Lora.empty()) {
    auto req = engineRequest(baseURL + std::string(enginewire::LorasPath), ctx);
    req.failure = &failure;
    if (auto listed = httpclient::Do(req, session); !listed) return Fail(engineTransportError(listed.error(), failure));
  }
  auto req = engineRequest(baseURL + job.enginePath(), ctx);
  req.method = "POST";
  req.headers = {"Content-Type: application/json"};
  req.body = engineBody(job);
  req.failure = &failure;
  // The answer is held whole, however many images it carries.
  auto r = httpclient::Do(req, session, std::numeric_limits<size_t>::max());
  if (!r) return Fail(engineTransportError(r.error(), failure));
  return r;
}

// The engine's images out of its answer; the error (and the log result) when it failed.
std::expected<SDServerResponse, apiError> engineImages(imageJob& job, const Result<httpclient::Reply>& r,
                                                       const std::string& baseURL) {
  if (!r) {
    std::string err = fmt::format("Post {}: {}", Quote(baseURL + job.enginePath()), r.error().message());
    job.setResult("Fehler: sd-server nicht erreichbar: " + err);
    return std::unexpected(apiError{500, "server_error", "engine_unreachable", "", "Failed to contact sd-server: " + err});
  }
  if (r->Status() != 200) {
    job.setResult(fmt::format("Fehler: sd-server {}: {}", r->Status(), truncate(r->body, 200)));
    // A status a client cannot take as an answer to its request becomes a gateway error.
    const int code = r->Status() >= 400 && r->Status() <= 599 ? r->Status() : 502;
    return std::unexpected(apiError{code, code < 500 ? "invalid_request_error" : "server_error", "engine_error", "",
                                    fmt::format("sd-server error ({}): {}", r->Status(), r->body)});
  }
  auto parsed = json::Parse<SDServerResponse>(r->body);
  if (!parsed) {
    job.setResult("Fehler: Antwort von sd-server unlesbar");
    return std::unexpected(apiError{500, "server_error", "engine_bad_answer", "", "Failed to decode sd-server response"});
  }
  return std::move(*parsed);
}

// The turn in the queue, the engine and the job. The engine is released (with the request's
// keep-alive) and the place in the queue given up before this returns.
std::expected<SDServerResponse, apiError> runJob(const routeContext& c, imageJob& job,
                                                 const std::function<bool()>& gone) {
  engineLike* eng = job.target.eng;
  auto turn = job.target.q->Enter(c.r.ctx->token(), gone);
  Result<Acquired> acq = turn ? eng->Acquire(c.r.ctx->token()) : Fail(turn.error());
  if (!acq) {
    if (c.r.stats) c.r.stats->jobDone(acq.error().cancelled() ? jobResult::cancelled : jobResult::error);
    job.setResult("Fehler: Engine nicht verfuegbar: " + acq.error().message());
    return std::unexpected(apiError{503, "server_error", "engine_unavailable", "",
                                    "Engine not available: " + acq.error().message()});
  }
  if (acq->load > Duration(0))
    job.loadNote = fmt::format(" (Modell geladen in {:.1f} s)", std::chrono::duration<double>(acq->load).count());
  auto images = engineImages(job, postJob(acq->url, job, *c.r.ctx), acq->url);
  eng->Release(job.keep.d, job.keep.set);
  if (!images && c.r.stats) c.r.stats->jobDone(jobResult::error);
  return images;
}

// ---- answer ----

// How one image leaves the server.
enum class handOutAs { base64, bytes };

// The settings that made image `index` of the job, as the image carries them inside.
imagemeta::Settings imageSettings(const imageJob& job, size_t index) {
  imagemeta::Settings s;
  s.Prompt = job.req.Layout ? job.req.Layout->Summary.Caption : job.promptAsSent();
  if (job.req.Layout) s.Layout = json::Encode(*job.req.Layout);
  s.NegativePrompt = job.sd.NegativePrompt;
  if (job.model) s.Model = job.model->model.ID;
  s.Seed = static_cast<int64_t>(static_cast<uint64_t>(job.sd.Seed) + index);
  s.Steps = static_cast<int>(job.sd.Steps);
  s.Guidance = job.sd.CfgScale;
  s.Sampler = job.sd.SamplerName;
  s.Width = static_cast<int>(job.sd.Width);
  s.Height = static_cast<int>(job.sd.Height);
  s.Strength = job.strength;
  s.Mask = !job.mask.empty();
  for (const auto& l : job.sd.Lora) s.Loras.push_back({l.Path, l.Multiplier});
  if (!job.initImage.empty()) {
    if (auto src = platform::Base64Decode(job.initImage)) s.SourceImageSHA256 = platform::SHA256Hex(*src);
  }
  s.ElapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - job.entry.t0).count();
  s.Version = version::Version;
  s.Created = imagemeta::LocalTimestamp();
  return s;
}

// Every image handed out passes here, inline or into a file: the picture in the format asked
// for, with the settings that made it inside. An image whose settings cannot be put in goes
// out as it is (the log says why): the picture matters more than its record.
Result<std::string> handOut(const imageJob& job, const std::string& engineBase64, size_t index, handOutAs as) {
  auto bytes = platform::Base64Decode(engineBase64);
  // Inline PNGs the engine sent are passed on as they came when they cannot be read.
  if (!bytes && job.format == "png" && as == handOutAs::base64) return engineBase64;
  if (!bytes) return Fail(bytes.error());
  if (job.format != "png") {
    auto pic = image::Decode(*bytes);
    if (!pic) return Fail(Wrap(pic.error(), "reading the engine's image"));
    bytes = image::Encode(*pic, job.format, job.compression);
    if (!bytes) return Fail(bytes.error());
  }
  auto withSettings = imagemeta::Embed(*bytes, imageSettings(job, index));
  if (!withSettings) {
    platform::Logf("Einstellungen nicht ins Bild geschrieben: {}", withSettings.error().message());
    if (job.format == "png" && as == handOutAs::base64) return engineBase64;
  } else {
    bytes = std::move(withSettings);
  }
  return as == handOutAs::base64 ? platform::Base64Encode(*bytes) : std::move(*bytes);
}

// One image as it goes out: inline, or a file in the output folder and a link to it.
Result<OpenAIResponseData> deliver(const routeContext& c, const imageJob& job, const std::string& engineBase64,
                                   size_t index) {
  OpenAIResponseData d;
  // Image i of a batch has the seed s+i at the engine.
  d.Seed = static_cast<int64_t>(static_cast<uint64_t>(job.sd.Seed) + index);
  const bool asFile = job.req.ResponseFormat == "url";
  auto out = handOut(job, engineBase64, index, asFile ? handOutAs::bytes : handOutAs::base64);
  if (!out) return Fail(out.error());
  if (!asFile) {
    d.B64JSON = std::move(*out);
    return d;
  }
  auto name = writeImage(c.r.outputDir, *out, job.format);
  if (!name) return Fail(name.error());
  d.URL = job.linkBase + c.r.links->pathFor(*name);
  return d;
}

// The whole answer's images; the error (and the log result) when one could not be handed out.
std::expected<OpenAIResponse, apiError> buildAnswer(const routeContext& c, imageJob& job, const SDServerResponse& images) {
  OpenAIResponse out;
  out.Created =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (!images.Images.empty()) out.Data.emplace();
  for (const auto& img : images.Images) {
    auto d = deliver(c, job, img, out.Data->size());
    if (!d) {
      // A link to a file that was not written would report a failure as success.
      job.setResult("Fehler: Bild nicht gespeichert: " + d.error().message());
      return std::unexpected(apiError{500, "server_error", "image_not_saved", "", "Failed to save image: " + d.error().message()});
    }
    out.Data->push_back(std::move(*d));
  }
  out.Background = job.made.Background;
  out.OutputFormat = job.made.OutputFormat;
  out.Quality = job.made.Quality;
  out.Size = job.made.Size;
  job.setResult((images.Images.empty() ? "Fehler: sd-server lieferte kein Bild" : "ok") + job.loadNote);
  return out;
}

void countJob(const routeContext& c, const imageJob& job) {
  if (c.r.stats) c.r.stats->jobDone(platform::HasPrefix(job.entry.e.Result, "ok") ? jobResult::ok : jobResult::error);
}

// ---- the event stream ----

std::string sseData(const nlohmann::json& doc) { return "data: " + json::WriteValue(doc) + "\n\n"; }

// The completed events of the answer (one per image), or an error event.
std::string finalEvents(const imageJob& job, const std::expected<OpenAIResponse, apiError>& answer) {
  if (!answer) {
    nlohmann::json doc = apiErrorDocument(answer.error(), job.local);
    doc["type"] = "error";
    return sseData(doc);
  }
  if (!answer->Data || answer->Data->empty()) {
    nlohmann::json doc = apiErrorDocument(apiError{500, "server_error", "no_image", "", "sd-server returned no image"},
                                          job.local);
    doc["type"] = "error";
    return sseData(doc);
  }
  std::string out;
  for (const auto& d : *answer->Data) {
    nlohmann::json ev = {{"type", job.eventPrefix() + ".completed"},
                         {"created_at", answer->Created},
                         {"background", answer->Background},
                         {"output_format", answer->OutputFormat},
                         {"size", answer->Size},
                         {"seed", d.Seed}};
    if (!d.B64JSON.empty()) ev["b64_json"] = d.B64JSON;
    if (!d.URL.empty()) ev["url"] = d.URL;
    if (!answer->Quality.empty()) ev["quality"] = answer->Quality;
    out += sseData(ev);
  }
  return out;
}

// The job runs on a thread of its own while the connection's thread writes a comment line at
// least every keepAliveEvery, then the events.
struct streamState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string events;
  std::thread worker;
  std::shared_ptr<loggingResponseWriter> lw;
  ~streamState() {
    if (!worker.joinable()) return;
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();  // the worker let go last: it is ending anyway
    } else {
      worker.join();
    }
  }
};

void answerStream(const routeContext& c, exchange& x, std::unique_ptr<imageJob> jobPtr) {
  x.streaming = true;
  auto st = std::make_shared<streamState>();
  st->lw = x.lw;
  std::shared_ptr<imageJob> job(std::move(jobPtr));
  st->worker = std::thread([c, job, st, gone = x.gone] {
    auto images = runJob(c, *job, gone);
    std::expected<OpenAIResponse, apiError> answer =
        images ? buildAnswer(c, *job, *images) : std::expected<OpenAIResponse, apiError>(std::unexpected(images.error()));
    if (images) countJob(c, *job);
    std::string events = finalEvents(*job, answer);
    std::lock_guard lk(st->mu);
    st->events = std::move(events);
    st->done = true;
    st->cv.notify_all();
  });
  x.res.status = 200;
  x.res.set_header("Cache-Control", "no-cache");
  x.res.set_header("X-Accel-Buffering", "no");
  const auto every = c.r.keepAliveEvery;
  auto step = c.r.engineStep;
  x.res.set_chunked_content_provider(
      "text/event-stream",
      [st, every, step](size_t, httplib::DataSink& sink) {
        std::unique_lock lk(st->mu);
        if (!st->cv.wait_for(lk, every, [&] { return st->done; })) {
          lk.unlock();
          const std::string at = step ? step() : "";
          const std::string line = ": kelvra: working" + (at.empty() ? "" : ", " + at) + "\n";
          st->lw->bytes += static_cast<int64_t>(line.size());
          return sink.write(line.data(), line.size());
        }
        const std::string events = std::move(st->events);
        lk.unlock();
        st->lw->bytes += static_cast<int64_t>(events.size());
        if (!sink.write(events.data(), events.size())) return false;
        sink.done();
        return true;
      },
      [st](bool) {
        if (st->worker.joinable()) st->worker.join();
        st->lw.reset();
      });
}

// ---- the routes ----

// After decode and plan: runs the job and answers, as JSON or as an event stream.
void runAndAnswer(const routeContext& c, exchange& x, std::unique_ptr<imageJob> job) {
  if (job->req.Stream) return answerStream(c, x, std::move(job));
  auto images = runJob(c, *job, x.gone);
  if (!images) return writeAPIError(x, images.error());
  auto answer = buildAnswer(c, *job, *images);
  countJob(c, *job);
  if (!answer) return writeAPIError(x, answer.error());
  writeJSONText(x.res, 200, json::Encode(*answer));
}

bool refuseMethod(exchange& x) {
  if (applyCORS(x.res, x.req)) return true;
  if (x.req.method == "POST") return false;
  writeAPIError(x, apiError{405, "invalid_request_error", "method_not_allowed", "", "Method not allowed"});
  return true;
}

routeContext contextOf(imageRoutes r) {
  routeContext c;
  if (!r.router) {
    r.router = singleModelRouter(routedModel{r.model, r.qualityStepsSet, true}, r.eng, r.q, nullptr, nullptr);
  }
  c.defaults = std::make_shared<defaultsCache>();
  // The default model's defaults are read (and logged) at start-up.
  if (auto def = r.router->Resolve(""); def) (void)c.defaults->get(def->info);
  if (!r.links) r.links = std::make_shared<imageLinks>(r.outputDir);
  c.r = std::move(r);
  return c;
}

// Edits and variations: the form, the input picture and the job.
handlerFunc imageToImage(imageRoutes r, jobKind kind) {
  auto c = std::make_shared<routeContext>(contextOf(std::move(r)));
  return [c, kind](exchange& x) {
    if (refuseMethod(x)) return;
    auto form = readForm(x);
    if (!form) return writeAPIError(x, form.error());  // an unreadable body leaves no log entry
    auto job = std::make_unique<imageJob>();
    job->kind = kind;
    auto req = formRequest(*form, job->strength);
    if (!req) return writeAPIError(x, req.error());
    job->req = std::move(*req);
    if (kind == jobKind::variation) job->req.Prompt.clear();
    if (!takeModel(*c, x, *job)) return;
    std::pair<int64_t, int64_t> inputSize{job->model->width, job->model->height};
    if (auto st = planInput(*form, *job, inputSize); !st) {
      startEntry(*c, x, *job, 0);
      job->setResult("Fehler: " + st.error().message);
      return writeAPIError(x, st.error());
    }
    // The job holds the picture in the engine's form from here on.
    *form = formParts{};
    if (auto st = planJob(*c, x, *job, inputSize); !st) return writeAPIError(x, st.error());
    runAndAnswer(*c, x, std::move(job));
  };
}

// ---- upscaling ----

// The model's upscaler file; the error answers a request for it.
std::expected<std::string, apiError> upscalerOf(const routeContext& c, const config::Model& model) {
  const std::string path = model.UpscaleModelFile.empty()
                               ? ""
                               : config::AbsPath(config::FindModelFile(c.r.modelsDir, model.UpscaleModelFile));
  if (path.empty() || !platform::IsRegularFile(path) || c.r.cliBinary.empty())
    return std::unexpected(apiError{400, "invalid_request_error", "upscaler_not_available", "model",
                                    model.UpscaleModelFile.empty()
                                        ? fmt::format("Modell {} hat keinen Upscaler (upscale_model_file)", Quote(model.ID))
                                        : fmt::format("Upscaler {} von Modell {} fehlt -- erst herunterladen (kelvra-models download {})",
                                                      Quote(model.UpscaleModelFile), Quote(model.ID), model.ID)});
  return path;
}

// The upscale form: the picture (as the engine reads it) and the factor, checked.
apiResult planUpscale(const routeContext& c, const formParts& f, imageJob& job, int& scale) {
  if (f.images.size() != 1)
    return std::unexpected(invalidParam("image", "missing_image", "Genau ein Bild (image) wird vergroessert"));
  auto it = f.fields.find("scale");
  const auto v = it == f.fields.end() ? std::optional<int64_t>(2) : formInt(it->second);
  if (!v || (*v != 2 && *v != 4))
    return std::unexpected(invalidParam("scale", "invalid_value", "scale muss 2 oder 4 sein"));
  scale = static_cast<int>(*v);
  auto pic = readPicture(f.images[0], "image");
  if (!pic) return std::unexpected(pic.error());
  if (static_cast<int64_t>(pic->width) * scale > runner::maxUpscaledSide || static_cast<int64_t>(pic->height) * scale > runner::maxUpscaledSide)
    return std::unexpected(invalidParam("scale", "upscale_too_large",
                                        fmt::format("{}x{} mal {} ergaebe mehr als {} Pixel je Seite", pic->width,
                                                    pic->height, scale, runner::maxUpscaledSide)));
  job.made.Size = fmt::format("{}x{}", pic->width * scale, pic->height * scale);
  job.entry.e.Width = job.sd.Width = pic->width * scale;
  job.entry.e.Height = job.sd.Height = pic->height * scale;
  auto png = image::EncodePNG(*pic);
  if (!png) return std::unexpected(apiError{500, "server_error", "image_conversion_failed", "", png.error().message()});
  job.initImage = platform::Base64Encode(*png);
  if (auto up = upscalerOf(c, job.model->model); !up) return std::unexpected(up.error());
  return {};
}

// The picture at scale times its size, made during a turn of the job queue.
std::expected<SDServerResponse, apiError> upscaleJob(const routeContext& c, imageJob& job, int scale,
                                                     const std::function<bool()>& gone) {
  auto turn = job.target.q->Enter(c.r.ctx->token(), gone);
  if (!turn) {
    job.setResult("Fehler: " + turn.error().message());
    return std::unexpected(apiError{503, "server_error", "engine_unavailable", "", "Engine not available: " + turn.error().message()});
  }
  auto fail = [&](const Error& e) -> std::expected<SDServerResponse, apiError> {
    job.setResult("Fehler: Vergroessern fehlgeschlagen: " + e.message());
    return std::unexpected(apiError{500, "server_error", "upscale_failed", "", "Vergroessern fehlgeschlagen: " + e.message()});
  };
  auto up = upscalerOf(c, job.model->model);
  if (!up) return std::unexpected(up.error());
  auto in = image::Decode(platform::Base64Decode(job.initImage).value_or(""));
  if (!in) return fail(in.error());
  auto sized = runner::Upscale(c.r.ctx->token(), c.r.cliBinary, *up, *in, scale);
  if (!sized) return fail(sized.error());
  auto png = image::EncodePNG(*sized);
  if (!png) return fail(png.error());
  SDServerResponse out;
  out.Images.push_back(platform::Base64Encode(*png));
  return out;
}

}  // namespace

handlerFunc handleOpenAIGenerations(imageRoutes r) {
  auto c = std::make_shared<routeContext>(contextOf(std::move(r)));
  return [c](exchange& x) {
    if (refuseMethod(x)) return;
    auto req = decodeJSONBody(x);
    if (!req) return writeAPIError(x, req.error());  // an undecodable body leaves no log entry
    auto job = std::make_unique<imageJob>();
    job->req = std::move(*req);
    if (!takeModel(*c, x, *job)) return;
    if (auto st = planJob(*c, x, *job, {job->model->width, job->model->height}); !st) return writeAPIError(x, st.error());
    runAndAnswer(*c, x, std::move(job));
  };
}

handlerFunc handleOpenAIEdits(imageRoutes r) { return imageToImage(std::move(r), jobKind::edit); }

handlerFunc handleUpscale(imageRoutes r) {
  auto c = std::make_shared<routeContext>(contextOf(std::move(r)));
  return [c](exchange& x) {
    if (refuseMethod(x)) return;
    auto form = readForm(x);
    if (!form) return writeAPIError(x, form.error());
    auto job = std::make_unique<imageJob>();
    job->kind = jobKind::upscale;
    // The form's fields as an edit's; of them the model and how the image is handed out count.
    double strength = 0;
    auto req = formRequest(*form, strength);
    if (!req) return writeAPIError(x, req.error());
    job->req = std::move(*req);
    if (!takeModel(*c, x, *job)) return;
    startEntry(*c, x, *job, 0);
    job->linkBase = gatewayBase(x.req);
    job->local = localPeer(x);
    int scale = 2;
    apiResult st = checkOptions(job->req, *job);
    if (st) st = planUpscale(*c, *form, *job, scale);
    if (!st) {
      job->setResult("Fehler: " + st.error().message);
      return writeAPIError(x, st.error());
    }
    job->entry.e.Prompt = fmt::format("(vergroessert {}x)", scale);
    auto images = upscaleJob(*c, *job, scale, x.gone);
    if (!images) return writeAPIError(x, images.error());
    auto answer = buildAnswer(*c, *job, *images);
    countJob(*c, *job);
    if (!answer) return writeAPIError(x, answer.error());
    writeJSONText(x.res, 200, json::Encode(*answer));
  };
}
handlerFunc handleOpenAIVariations(imageRoutes r) { return imageToImage(std::move(r), jobKind::variation); }

std::string lastEngineStep(const std::string& logPath) {
  const int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  constexpr off_t window = 16 * 1024;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  const off_t from = size > window ? size - window : 0;
  std::string tail(static_cast<size_t>(size - from), '\0');
  const ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
  ::close(fd);
  if (n <= 0) return "";
  tail.resize(static_cast<size_t>(n));
  // Progress bars are carriage-return separated segments; the last one that reads counts.
  size_t end = tail.size();
  while (end > 0) {
    const size_t start = tail.find_last_of("\r\n", end - 1);
    const size_t s = start == std::string::npos ? 0 : start + 1;
    if (auto p = sdlog::Parse(logtail::Clean(std::string_view(tail).substr(s, end - s))))
      return fmt::format("{} {}/{}", p->Kind, p->Step, p->Steps);
    if (start == std::string::npos) break;
    end = start;
  }
  return "";
}

}  // namespace kelvra::server
