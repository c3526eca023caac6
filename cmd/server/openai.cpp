#include "cmd/server/openai.h"
#include "internal/platform/encoding.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cmd/server/requestlog.h"
#include "internal/platform/files.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace kelvra::server {

using platform::Logf;
using platform::Quote;

namespace {

// The request-log entry of one request, written when the handler ends, whatever the outcome.
struct entryScope {
  requestLog* rl;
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
// so two images of the same instant never overwrite each other.
Result<std::string> writeImage(const std::string& outputDir, std::string_view data) {
  if (auto st = platform::MkdirAll(outputDir.empty() ? "." : outputDir, 0755); !st) return Fail(st.error());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  for (int attempt = 0;; ++attempt, ++ns) {
    std::string path = platform::JoinPath(outputDir, fmt::format("openai_{}.png", ns));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 1000) continue;
      return Fail(PathError("open", path, errno));
    }
    std::string_view rest = data;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return Fail(PathError("write", path, e));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return Fail(PathError("close", path, errno));
    auto abs = platform::Abs(path);
    return abs ? *abs : path;
  }
}

}  // namespace

handlerFunc handleOpenAIGenerations(engineLike* eng, const config::Model& model, bool qualityStepsSet,
                                    std::string outputDir, requestLog* rl, std::shared_ptr<inflight> ctx,
                                    std::shared_ptr<jobQueue> q) {
  const std::vector<std::string> args = model.DefaultArgs.value_or(std::vector<std::string>{});
  const int64_t defSteps = modelDefaultInt(args, "--steps");
  const double defCfg = modelDefaultFloat(args, "--cfg-scale");
  const std::string defSampler = modelDefault(args, "--sampling-method");
  Logf("openai-handler ready: steps={} cfg={:.2f} sampler={} (from model.default_args={})", defSteps, defCfg,
       Quote(defSampler), platform::FormatList(args));
  std::optional<std::map<std::string, int>> qualityTable;
  if (qualityStepsSet || !model.QualitySteps.empty()) qualityTable = model.QualitySteps;

  return [=](exchange& x) {
    // 1-2
    if (applyCORS(x.res, x.req)) return;
    if (x.req.method != "POST") {
      writePlainError(x.res, 405, "Method not allowed");
      return;
    }
    // 3
    auto body = readBody(x);
    if (body.kind == bodyResult::tooLarge) {
      writePlainError(x.res, 413, "Request body too large");
      return;
    }
    Result<OpenAIRequest> decoded = Fail(Error("body not read"));
    if (body.kind == bodyResult::ok) decoded = decodeOpenAIRequest(body.body);
    if (!decoded) {
      writePlainError(x.res, 400, "Invalid request body");
      return;
    }
    OpenAIRequest& req = *decoded;
    // 4
    int64_t seed = req.Seed;
    if (seed == 0) seed = randomSeed();
    // 5
    entryScope entry{rl, {}};
    entry.e.At = std::chrono::system_clock::now();
    entry.e.Remote = x.remote;
    entry.e.Seed = seed;
    entry.e.Prompt = req.Prompt;
    entry.e.Result = "Fehler";
    // 6
    Logf("openai-in:  prompt={} size={} n={} quality={} steps={} seed={} cfg={:.2f} sampler={}",
         Quote(truncate(req.Prompt, 60)), Quote(req.Size), req.N, Quote(req.Quality), req.Steps, seed, req.CfgScale,
         Quote(req.SamplingMethod));
    // 7
    auto [width, height] = parseSize(req.Size);
    entry.e.Width = width;
    entry.e.Height = height;
    // 8
    std::string prompt = req.Prompt;
    if (req.Layout) {
      std::string msg;
      if (!model.Layout) {
        msg = fmt::format("Modell {} versteht keine Layouts -- dafuer MOSS-Image starten", Quote(model.ID));
      } else if (!platform::TrimSpace(req.Prompt).empty()) {
        msg = "prompt und layout schliessen sich aus -- die Szene gehoert in layout.summary.caption";
      } else if (auto compiled = req.Layout->Compile(width, height); !compiled) {
        msg = compiled.error().message();
      } else {
        prompt = *compiled;
      }
      if (!msg.empty()) {
        entry.e.Result = "Fehler: " + msg;
        writePlainError(x.res, 400, msg);
        return;
      }
    }
    entry.e.Prompt = prompt;
    // 9
    SDServerRequest sd;
    sd.Prompt = prompt;
    sd.Width = width;
    sd.Height = height;
    sd.Seed = seed;
    sd.NegativePrompt = req.NegativePrompt;
    std::string stepsSrc, cfgSrc, samplerSrc;
    if (req.Steps != 0) {
      sd.Steps = req.Steps;
      stepsSrc = "request";
    } else if (int64_t q = stepsFromQuality(req.Quality, qualityTable ? &*qualityTable : nullptr); q > 0) {
      sd.Steps = q;
      stepsSrc = "quality";
    } else if (defSteps != 0) {
      sd.Steps = defSteps;
      stepsSrc = "model.default_args";
    } else {
      stepsSrc = "(none, sd-server default)";
    }
    if (req.CfgScale != 0) {
      sd.CfgScale = req.CfgScale;
      cfgSrc = "request";
    } else if (defCfg != 0) {
      sd.CfgScale = defCfg;
      cfgSrc = "model.default_args";
    } else {
      cfgSrc = "(none, sd-server default 7.0!)";
    }
    if (!req.SamplingMethod.empty()) {
      sd.SamplingMethod = req.SamplingMethod;
      samplerSrc = "request";
    } else if (!defSampler.empty()) {
      sd.SamplingMethod = defSampler;
      samplerSrc = "model.default_args";
    } else {
      samplerSrc = "(none, sd-server default)";
    }
    sd.BatchSize = req.N < 1 ? 1 : req.N;
    // 10
    Logf("openai-out: prompt={} neg={} size={}x{} batch={} steps={} ({}) cfg={:.2f} ({}) sampler={} ({}) seed={}",
         Quote(truncate(sd.Prompt, 60)), Quote(truncate(sd.NegativePrompt, 40)), sd.Width, sd.Height, sd.BatchSize,
         sd.Steps, stepsSrc, sd.CfgScale, cfgSrc, Quote(sd.SamplingMethod), samplerSrc, seed);
    entry.e.Steps = sd.Steps;
    // 11
    auto keep = parseKeepAlive(req.KeepAlive);
    if (!keep) {
      entry.e.Result = "Fehler: " + keep.error().message();
      writePlainError(x.res, 400, keep.error().message());
      return;
    }
    // 12: wait for the turn at the engine (a client that leaves meanwhile cancels), then
    // hold the engine; the place in the queue goes after the engine was released.
    auto turn = q->Enter(ctx->token(), x.gone);
    Result<Acquired> acq = turn ? eng->Acquire(ctx->token()) : Fail(turn.error());
    if (!acq) {
      entry.e.Result = "Fehler: Engine nicht verfuegbar: " + acq.error().message();
      writePlainError(x.res, 503, "Engine not available: " + acq.error().message());
      return;
    }
    releaseScope release{eng, *keep};
    // 13
    std::string loadNote;
    if (acq->load > Duration(0)) {
      loadNote = fmt::format(" (Modell geladen in {:.1f} s)", std::chrono::duration<double>(acq->load).count());
    }
    // 14
    const std::string url = acq->url + "/sdapi/v1/txt2img";
    auto hp = hostPort(acq->url);
    std::optional<httplib::Result> r;
    httplib::Error transportErr = httplib::Error::Unknown;
    if (hp) {
      httplib::Client cli(hp->first, hp->second);
      cli.set_keep_alive(false);
      cli.set_tcp_nodelay(true);
      cli.set_connection_timeout(std::chrono::seconds(10));
      // The job takes as long as it takes.
      cli.set_read_timeout(std::chrono::hours(24 * 365));
      cli.set_write_timeout(std::chrono::hours(24));
      auto tracked = ctx->track(cli);
      r.emplace(cli.Post("/sdapi/v1/txt2img", json::Encode(sd), "application/json"));
      if (!*r) transportErr = r->error();
    }
    if (!hp || !*r) {
      std::string err = fmt::format("Post {}: {}", Quote(url), hp ? transportError(transportErr) : hp.error().message());
      entry.e.Result = "Fehler: sd-server nicht erreichbar: " + err;
      writePlainError(x.res, 500, "Failed to contact sd-server: " + err);
      return;
    }
    // 15
    const httplib::Response& resp = **r;
    if (resp.status != 200) {
      entry.e.Result = fmt::format("Fehler: sd-server {}: {}", resp.status, truncate(resp.body, 200));
      // A status a client cannot take as an answer to its request becomes a gateway error.
      int code = resp.status >= 200 && resp.status <= 599 ? resp.status : 502;
      writePlainError(x.res, code, fmt::format("sd-server error ({}): {}", resp.status, resp.body));
      return;
    }
    // 16
    auto parsed = json::Parse<SDServerResponse>(resp.body);
    if (!parsed) {
      entry.e.Result = "Fehler: Antwort von sd-server unlesbar";
      writePlainError(x.res, 500, "Failed to decode sd-server response");
      return;
    }
    // 17
    OpenAIResponse out;
    out.Created = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                      .count();
    if (!parsed->Images.empty()) out.Data.emplace();
    for (const auto& img : parsed->Images) {
      OpenAIResponseData d;
      // The engine gives image i of a batch the seed s+i.
      d.Seed = static_cast<int64_t>(static_cast<uint64_t>(seed) + out.Data->size());
      if (req.ResponseFormat == "b64_json") {
        d.B64JSON = img;
      } else {
        auto bytes = platform::Base64Decode(img);
        Result<std::string> path = bytes ? writeImage(outputDir, *bytes) : Fail(bytes.error());
        if (!path) {
          // A URL to a file that was not written would report a failure as success.
          entry.e.Result = "Fehler: Bild nicht gespeichert: " + path.error().message();
          writePlainError(x.res, 500, "Failed to save image: " + path.error().message());
          return;
        }
        d.URL = "file://" + *path;
      }
      out.Data->push_back(std::move(d));
    }
    // 18
    entry.e.Result = (parsed->Images.empty() ? "Fehler: sd-server lieferte kein Bild" : "ok") + loadNote;
    // 19
    writeJSONText(x.res, 200, json::Encode(out));
  };
}

}  // namespace kelvra::server
