#include "cmd/server/openai.h"
#include "internal/platform/encoding.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/reqlog/writer.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace kelvra::server {

using platform::Logf;
using platform::Quote;

namespace {

// The request-log entry of one request, written when the handler ends, whatever the outcome.
struct entryScope {
  requestLog* rl = nullptr;  // none: nothing is written
  requestEntry e;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  ~entryScope() {
    e.Duration = std::chrono::steady_clock::now() - t0;
    writeRequestLog(rl, e);
  }
};

// Releases the engine when the handler ends, with the request's keep-alive if it had one.
struct releaseScope {
  engineLike* eng;
  KeepAliveValue keep;
  ~releaseScope() { eng->Release(keep.d, keep.set); }
};

// "http://host:port" -> host, port. The supervisor only ever hands out that form.
Result<std::pair<std::string, int>> hostPort(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (!platform::HasPrefix(url, scheme)) return Fail(Errorf("unsupported engine URL {}", Quote(url)));
  std::string rest = url.substr(scheme.size());
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) return std::pair{rest, 80};
  std::string host = rest.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  try {
    port = std::stoi(rest.substr(colon + 1));
  } catch (...) {
    return Fail(Errorf("invalid port in engine URL {}", Quote(url)));
  }
  return std::pair{host, port};
}

// Writes one image as openai_<nanoseconds>.png; a name already taken moves to the next number
// so two images of the same instant never overwrite each other. The bytes go to a temporary
// file first, which gets its name only once complete (a full disk leaves no broken image).
Result<std::string> writeImage(const std::string& outputDir, std::string_view data) {
  const std::string dir = outputDir.empty() ? "." : outputDir;
  if (auto st = platform::MkdirAll(dir, 0755); !st) return Fail(st.error());
  auto tmp = platform::CreateTemp(dir, ".openai-*.png.tmp");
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
    std::string path = platform::JoinPath(outputDir, fmt::format("openai_{}.png", ns));
    // A link never replaces a file that has the name already.
    if (::link(tmp->path.c_str(), path.c_str()) != 0) {
      if (errno == EEXIST && attempt < 1000) continue;
      return Fail(PathError("link", path, errno));
    }
    auto abs = platform::Abs(path);
    return abs ? *abs : path;
  }
}

}  // namespace

namespace {

// What the handler knows of the served model, read once when it is built.
struct modelDefaults {
  config::Model model;
  int64_t steps = 0;
  double cfg = 0;
  std::string sampler;
  std::optional<std::map<std::string, int>> qualityTable;
};

// One request on its way: the log entry (written when the request ends, whatever the
// outcome, after the engine was released), the decoded request and the job for the engine.
struct generation {
  entryScope entry;
  OpenAIRequest req;
  SDServerRequest sd;
  KeepAliveValue keep;
};

// The body as an OpenAIRequest; false when the answer (413, 400) is written instead.
bool decode(exchange& x, OpenAIRequest& out) {
  auto body = readBody(x);
  if (body.kind == bodyResult::tooLarge) {
    writePlainError(x.res, 413, "Request body too large");
    return false;
  }
  Result<OpenAIRequest> decoded = Fail(Error("body not read"));
  if (body.kind == bodyResult::ok) decoded = decodeOpenAIRequest(body.body);
  if (!decoded) {
    writePlainError(x.res, 400, "Invalid request body");
    return false;
  }
  out = std::move(*decoded);
  return true;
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
void chooseSettings(const modelDefaults& m, const OpenAIRequest& req, SDServerRequest& sd) {
  std::string stepsSrc = "request", cfgSrc = "request", samplerSrc = "request";
  const int64_t fromQuality = stepsFromQuality(req.Quality, m.qualityTable ? &*m.qualityTable : nullptr);
  if (req.Steps != 0) {
    sd.Steps = req.Steps;
  } else if (fromQuality > 0) {
    sd.Steps = fromQuality;
    stepsSrc = "quality";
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
    sd.SamplingMethod = req.SamplingMethod;
  } else if (!m.sampler.empty()) {
    sd.SamplingMethod = m.sampler;
    samplerSrc = "model.default_args";
  } else {
    samplerSrc = "(none, sd-server default)";
  }
  sd.BatchSize = req.N < 1 ? 1 : req.N;
  Logf("openai-out: prompt={} neg={} size={}x{} batch={} steps={} ({}) cfg={:.2f} ({}) sampler={} ({}) seed={}",
       Quote(truncate(sd.Prompt, 60)), Quote(truncate(sd.NegativePrompt, 40)), sd.Width, sd.Height, sd.BatchSize,
       sd.Steps, stepsSrc, sd.CfgScale, cfgSrc, Quote(sd.SamplingMethod), samplerSrc, sd.Seed);
}

// The job for the engine. A negative seed is the usual "random" of image tools: like an
// absent one it is drawn here, so the answer and the log name the seed that was used.
// False when the answer (400) is written instead.
bool plan(exchange& x, const modelDefaults& m, generation& g) {
  const OpenAIRequest& req = g.req;
  const int64_t seed = req.Seed > 0 ? req.Seed : randomSeed();
  g.entry.e.At = std::chrono::system_clock::now();
  g.entry.e.Remote = x.remote;
  g.entry.e.Seed = seed;
  g.entry.e.Prompt = req.Prompt;
  g.entry.e.Result = "Fehler";
  Logf("openai-in:  prompt={} size={} n={} quality={} steps={} seed={} cfg={:.2f} sampler={}",
       Quote(truncate(req.Prompt, 60)), Quote(req.Size), req.N, Quote(req.Quality), req.Steps, seed, req.CfgScale,
       Quote(req.SamplingMethod));
  auto [width, height] = parseSize(req.Size);
  g.entry.e.Width = width;
  g.entry.e.Height = height;
  auto prompt = resolvePrompt(req, m.model, width, height);
  if (!prompt) {
    g.entry.e.Result = "Fehler: " + prompt.error().message();
    writePlainError(x.res, 400, prompt.error().message());
    return false;
  }
  g.entry.e.Prompt = *prompt;
  g.sd.Prompt = *prompt;
  g.sd.Width = width;
  g.sd.Height = height;
  g.sd.Seed = seed;
  g.sd.NegativePrompt = req.NegativePrompt;
  chooseSettings(m, req, g.sd);
  g.entry.e.Steps = g.sd.Steps;
  auto keep = parseKeepAlive(req.KeepAlive);
  if (!keep) {
    g.entry.e.Result = "Fehler: " + keep.error().message();
    writePlainError(x.res, 400, keep.error().message());
    return false;
  }
  g.keep = *keep;
  return true;
}

// POSTs the job to the engine's txt2img; the job takes as long as it takes.
Result<httplib::Response> postJob(const std::string& baseURL, const SDServerRequest& sd, inflight& ctx) {
  auto hp = hostPort(baseURL);
  if (!hp) return Fail(hp.error());
  httplib::Client cli(hp->first, hp->second);
  cli.set_keep_alive(false);
  cli.set_tcp_nodelay(true);
  cli.set_connection_timeout(std::chrono::seconds(10));
  cli.set_read_timeout(std::chrono::hours(24 * 365));
  cli.set_write_timeout(std::chrono::hours(24));
  auto tracked = ctx.track(cli);
  auto r = cli.Post("/sdapi/v1/txt2img", json::Encode(sd), "application/json");
  if (!r) return Fail(Error(transportError(r.error())));
  return std::move(*r);
}

// The engine's images; null with the answer (and the log result) written when it failed.
std::optional<SDServerResponse> engineImages(exchange& x, generation& g, const Result<httplib::Response>& r,
                                             const std::string& baseURL) {
  if (!r) {
    std::string err = fmt::format("Post {}: {}", Quote(baseURL + "/sdapi/v1/txt2img"), r.error().message());
    g.entry.e.Result = "Fehler: sd-server nicht erreichbar: " + err;
    writePlainError(x.res, 500, "Failed to contact sd-server: " + err);
    return std::nullopt;
  }
  if (r->status != 200) {
    g.entry.e.Result = fmt::format("Fehler: sd-server {}: {}", r->status, truncate(r->body, 200));
    // A status a client cannot take as an answer to its request becomes a gateway error.
    const int code = r->status >= 200 && r->status <= 599 ? r->status : 502;
    writePlainError(x.res, code, fmt::format("sd-server error ({}): {}", r->status, r->body));
    return std::nullopt;
  }
  auto parsed = json::Parse<SDServerResponse>(r->body);
  if (!parsed) {
    g.entry.e.Result = "Fehler: Antwort von sd-server unlesbar";
    writePlainError(x.res, 500, "Failed to decode sd-server response");
    return std::nullopt;
  }
  return std::move(*parsed);
}

// The OpenAI answer: each image inline or as a file, with its seed (image i of a batch has
// the seed s+i at the engine).
void answer(exchange& x, generation& g, const SDServerResponse& images, const std::string& outputDir,
            const std::string& loadNote) {
  OpenAIResponse out;
  out.Created = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (!images.Images.empty()) out.Data.emplace();
  for (const auto& img : images.Images) {
    OpenAIResponseData d;
    d.Seed = static_cast<int64_t>(static_cast<uint64_t>(g.sd.Seed) + out.Data->size());
    if (g.req.ResponseFormat == "b64_json") {
      d.B64JSON = img;
    } else {
      auto bytes = platform::Base64Decode(img);
      Result<std::string> path = bytes ? writeImage(outputDir, *bytes) : Fail(bytes.error());
      if (!path) {
        // A URL to a file that was not written would report a failure as success.
        g.entry.e.Result = "Fehler: Bild nicht gespeichert: " + path.error().message();
        writePlainError(x.res, 500, "Failed to save image: " + path.error().message());
        return;
      }
      d.URL = "file://" + *path;
    }
    out.Data->push_back(std::move(d));
  }
  g.entry.e.Result = (images.Images.empty() ? "Fehler: sd-server lieferte kein Bild" : "ok") + loadNote;
  writeJSONText(x.res, 200, json::Encode(out));
}

}  // namespace

handlerFunc handleOpenAIGenerations(engineLike* eng, const config::Model& model, bool qualityStepsSet,
                                    std::string outputDir, requestLog* rl, std::shared_ptr<inflight> ctx,
                                    std::shared_ptr<jobQueue> q, std::shared_ptr<metrics> stats) {
  auto m = std::make_shared<modelDefaults>();
  const std::vector<std::string> args = model.DefaultArgs.value_or(std::vector<std::string>{});
  m->model = model;
  m->steps = modelDefaultInt(args, "--steps");
  m->cfg = modelDefaultFloat(args, "--cfg-scale");
  m->sampler = modelDefault(args, "--sampling-method");
  Logf("openai-handler ready: steps={} cfg={:.2f} sampler={} (from model.default_args={})", m->steps, m->cfg,
       Quote(m->sampler), platform::FormatList(args));
  if (qualityStepsSet || !model.QualitySteps.empty()) m->qualityTable = model.QualitySteps;

  return [=](exchange& x) {
    if (applyCORS(x.res, x.req)) return;
    if (x.req.method != "POST") {
      writePlainError(x.res, 405, "Method not allowed");
      return;
    }
    generation g;
    if (!decode(x, g.req)) return;  // an undecodable body leaves no log entry
    g.entry.rl = rl;
    g.entry.t0 = std::chrono::steady_clock::now();
    if (!plan(x, *m, g)) return;
    // Wait for the turn at the engine (a client that leaves meanwhile cancels), then hold the
    // engine; the place in the queue goes after the engine was released.
    auto turn = q->Enter(ctx->token(), x.gone);
    Result<Acquired> acq = turn ? eng->Acquire(ctx->token()) : Fail(turn.error());
    if (!acq) {
      if (stats) stats->jobDone(acq.error().cancelled() ? jobResult::cancelled : jobResult::error);
      g.entry.e.Result = "Fehler: Engine nicht verfuegbar: " + acq.error().message();
      writePlainError(x.res, 503, "Engine not available: " + acq.error().message());
      return;
    }
    releaseScope release{eng, g.keep};
    std::string loadNote;
    if (acq->load > Duration(0)) {
      loadNote = fmt::format(" (Modell geladen in {:.1f} s)", std::chrono::duration<double>(acq->load).count());
    }
    auto images = engineImages(x, g, postJob(acq->url, g.sd, *ctx), acq->url);
    if (images) answer(x, g, *images, outputDir, loadNote);
    if (stats) stats->jobDone(platform::HasPrefix(g.entry.e.Result, "ok") ? jobResult::ok : jobResult::error);
  };
}

}  // namespace kelvra::server
