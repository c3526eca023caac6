// sd-server stand-in: an HTTP server that "keeps a model loaded" and answers
// the engine's generation routes with test-pattern PNGs.
#include <filesystem>
#include <httplib.h>

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <cmath>
#include <limits>
#include <type_traits>
#include <cstdlib>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "internal/enginewire/enginewire.h"
#include "internal/httpconn/httpconn.h"
#include "internal/image/codec.h"
#include "tools/demo-engine/common.h"

namespace de = kelvra::demoengine;
using nlohmann::json;
namespace wire = kelvra::enginewire;

namespace {

// Bounds batch_size and n alike. checkJobLimits tests it after the command-line defaults are
// merged in, so a --batch-count above it shows up as a 400 on each request that leaves the field
// out, not as a failed start.
constexpr int kMaxBatch = 16;
constexpr int kMaxSteps = 1000;

// Only advertised by the samplers route. A request's sampler name is not looked up here; render
// just writes it to the log.
const char* const kSamplers[] = {"euler",     "euler_a", "heun",    "dpm2",          "dpm++2s_a",
                                 "dpm++2m",   "dpm++2mv2", "ipndm", "ipndm_v",       "lcm",
                                 "ddim_trailing", "tcd"};

// One generation request with the defaults already merged in. Size, seed, prompt, salt and the
// keep/mask pair shape the picture, while steps goes to simulateSampling and the sampler to the
// log.
struct Job {
  std::string prompt;
  std::string negativePrompt;
  std::string sampler;
  int width = 512;
  int height = 512;
  int steps = 20;
  int batch = 1;
  double cfgScale = 7.0;
  int64_t seed = 42;
  uint64_t salt = 0;  // mixes the input images into the picture
  // img2img with a mask: the input picture, kept where the mask is black (the engine's
  // convention: white is the area to change). Empty: the whole picture is new.
  std::optional<kelvra::image::Picture> keep, mask;
};

// The pattern with the kept part of the input laid over it, both scaled to the job's size.
void applyMask(const Job& job, std::vector<uint8_t>& rgb) {
  // The two are set as a pair by generate when a mask is sent. The edits route sets neither, so
  // its pattern passes through unchanged.
  if (!job.keep || !job.mask) return;
  for (int y = 0; y < job.height; ++y) {
    for (int x = 0; x < job.width; ++x) {
      auto at = [&](const kelvra::image::Picture& p) {
        // Nearest-neighbour scaling by integer division, which rounds down and so stays inside the
        // source: for a 256 wide picture in a 512 wide job, x = 511 gives 511 * 256 / 512 = 255.
        // The casts come before the multiplication so that the product is not formed in int.
        const size_t px = static_cast<size_t>(x) * static_cast<size_t>(p.width) / static_cast<size_t>(job.width);
        const size_t py = static_cast<size_t>(y) * static_cast<size_t>(p.height) / static_cast<size_t>(job.height);
        return &p.rgba[(py * static_cast<size_t>(p.width) + px) * 4];
      };
      // Only the mask's red byte is looked at, not its alpha. A value of 128 or more counts as
      // white and leaves the generated pixel in place.
      if (at(*job.mask)[0] >= 128) continue;
      const uint8_t* src = at(*job.keep);
      // The source has four bytes per pixel and the target three, hence the different strides; the
      // input's alpha is dropped.
      std::copy(src, src + 3, &rgb[(static_cast<size_t>(y) * static_cast<size_t>(job.width) + static_cast<size_t>(x)) * 3]);
    }
  }
}

// Reads an optional number field; absent or null keeps `value`.
template <typename T>
bool readNumber(const json& body, const char* key, T& value, std::string& err) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  // Range-checked, since converting an out-of-range number is undefined.
  using Lim = std::numeric_limits<T>;
  bool ok = false;
  if (it->is_number_unsigned()) {
    ok = it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  if (ok || it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    // Whole numbers are compared as int64_t, so a width of 3000000000 is refused instead of
    // wrapping when cast to int. For a floating T the test stops at the first operand, because
    // casting the limits of a double to int64_t would itself be undefined.
    ok = std::is_floating_point_v<T> ||
         (v >= static_cast<int64_t>(Lim::lowest()) && v <= static_cast<int64_t>(Lim::max()));
    if (ok) value = static_cast<T>(v);
  } else if (it->is_number_float()) {
    const double v = it->get<double>();
    // The upper bound is exclusive because int64_t's maximum rounds up to 2^63 as a double, a
    // value that no longer fits. A fraction is accepted for an integer field and cut off by the
    // cast: 512.9 becomes 512.
    ok = std::isfinite(v) && v >= static_cast<double>(Lim::lowest()) && v < static_cast<double>(Lim::max());
    if (ok) value = static_cast<T>(v);
  }
  // Strings, booleans, arrays and objects match no branch and end here, so "512" in quotes is an
  // error. The caller's value is untouched on failure.
  if (!ok) err = fmt::format("invalid value for {}: {}", key, it->dump());
  return ok;
}

// Same contract as readNumber, so generate can chain both with &&: an absent or null field is a
// success that keeps the default, and err is written only on failure.
bool readString(const json& body, const char* key, std::string& value, std::string& err) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) {
    err = fmt::format("invalid value for {}: {}", key, it->dump());
    return false;
  }
  value = it->get<std::string>();
  return true;
}

// Returns an empty string when the job is acceptable, otherwise the message for a 400. Both routes
// call it as the last step before render, because the picture is built from these sizes.
std::string checkJobLimits(Job& job) {
  if (job.width < 1 || job.width > de::kMaxSide || job.height < 1 || job.height > de::kMaxSide) {
    return fmt::format("invalid size {}x{}: width and height must lie between 1 and {}", job.width,
                       job.height, de::kMaxSide);
  }
  if (job.batch < 1 || job.batch > kMaxBatch) {
    return fmt::format("invalid batch_size {}: must lie between 1 and {}", job.batch, kMaxBatch);
  }
  // No lower bound is tested here: both callers have replaced a non-positive step count before
  // they call.
  if (job.steps > kMaxSteps) return fmt::format("invalid steps {}: at most {}", job.steps, kMaxSteps);
  return {};
}

// Decodes an input image given as base64, optionally as a data URL.
std::optional<std::string> decodeImage(const std::string& text) {
  // A view, so that cutting off the data URL's header does not copy the much longer base64 text.
  std::string_view v = text;
  if (v.starts_with("data:")) {
    auto comma = v.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    // Everything up to and including the first comma goes: "data:image/png;base64,AAAA" leaves
    // "AAAA". The media type in the header is not looked at.
    v.remove_prefix(comma + 1);
  }
  auto bytes = de::base64Decode(v);
  // Text that decodes to nothing counts as a failure too, so callers need to test only the
  // optional. Whether the bytes are a picture is not checked here.
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

// Holds the simulated model and answers the HTTP routes. Handlers run on several server threads at
// once: each copies defaults_ into its own Job, checks it without a lock, and then queues on mu_
// in render, so parsing and refusals go on while a picture is being made.
class Engine {
 public:
  // The values are stored without a range check. They are tested by checkJobLimits together with
  // the request's own fields, once per request.
  explicit Engine(const de::Params& params) : params_(params) {
    defaults_.width = static_cast<int>(params.getInt("--width", 512));
    defaults_.height = static_cast<int>(params.getInt("--height", 512));
    defaults_.steps = static_cast<int>(params.getInt("--steps", 20));
    defaults_.batch = static_cast<int>(params.getInt("--batch-count", 1));
    defaults_.cfgScale = params.getFloat("--cfg-scale", 7.0);
    defaults_.seed = params.getInt("--seed", 42);
    defaults_.sampler = params.get("--sampling-method", "euler_a");
    defaults_.negativePrompt = params.get("--negative-prompt");
  }

  // Takes mu_ as a job does, since ensureLoadedLocked expects its caller to hold it.
  void loadNow() {
    std::lock_guard lock(mu_);
    ensureLoadedLocked();
  }

  // The handlers capture this, so the engine has to outlive the server it registers with; main
  // declares it first for that reason.
  void route(httplib::Server& svr) {
    svr.Get(std::string(wire::SamplersPath), [](const httplib::Request&, httplib::Response& res) {
      json list = json::array();
      for (const char* s : kSamplers) list.push_back({{"name", s}, {"aliases", {s}}, {"options", json::object()}});
      res.set_content(list.dump(), "application/json");
    });
    // Besides answering, this call replaces the set that checkLoras tests against, so it changes
    // which later requests are accepted.
    svr.Get(std::string(wire::LorasPath), [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(refreshLoras().dump(), "application/json");
    });
    svr.Get("/sdapi/v1/options", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{}", "application/json");
    });
    svr.Post(std::string(wire::Txt2ImgPath), [this](const httplib::Request& req, httplib::Response& res) {
      generate(req, res, false);
    });
    svr.Post(std::string(wire::Img2ImgPath), [this](const httplib::Request& req, httplib::Response& res) {
      generate(req, res, true);
    });
    svr.Post("/v1/images/edits", [this](const httplib::Request& req, httplib::Response& res) {
      edits(req, res);
    });
    svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      // httplib runs the error handler for each 4xx and 5xx answer, including those written by
      // fail. The empty-body test keeps their messages from being overwritten.
      if (res.status == 404 && res.body.empty()) {
        res.set_content(json{{"error", fmt::format("not found: {} {}", req.method, req.path)}}.dump(),
                        "application/json");
      }
    });
    svr.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
          std::string what = "unknown error";
          try {
            // An exception_ptr cannot be inspected directly; rethrowing it is the way to reach
            // what(). Something thrown that is not a std::exception keeps the text "unknown
            // error".
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            what = e.what();
          } catch (...) {
          }
          LOG_ERROR("request failed: {}", what);
          res.status = 500;
          res.set_content(json{{"error", what}}.dump(), "application/json");
        });
    svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      LOG_DEBUG("{} {} -> {}", req.method, req.path, res.status);
    });
  }

 private:
  static void fail(httplib::Response& res, int status, const std::string& msg) {
    res.status = status;
    res.set_content(json{{"error", msg}}.dump(), "application/json");
  }

  // The fault switches shared by every generation route; true when one answered.
  static bool injectFault(httplib::Response& res) {
    // The switches are tried in a fixed order, so a forced status wins over garbage, and garbage
    // over an empty image list. Callers record the request first, which keeps faulted requests in
    // the record.
    if (auto status = de::envInt("KELVRA_DEMO_STATUS")) {
      LOG_ERROR("KELVRA_DEMO_STATUS is set: answering {}", *status);
      fail(res, static_cast<int>(*status), fmt::format("demo engine: forced status {}", *status));
      return true;
    }
    if (de::envFlag("KELVRA_DEMO_GARBAGE")) {
      LOG_WARN("KELVRA_DEMO_GARBAGE is set: answering a body that is not JSON");
      // Labelled as JSON on purpose, and with no status set, which httplib sends as 200: the
      // client finds out only when it parses the body.
      res.set_content("<html>this is not JSON", "application/json");
      return true;
    }
    if (de::envFlag("KELVRA_DEMO_NO_IMAGES")) {
      LOG_WARN("KELVRA_DEMO_NO_IMAGES is set: answering without images");
      res.set_content(R"({"images":[]})", "application/json");
      return true;
    }
    return false;
  }

  // mu_ must be held. The flag keeps the load to one per process, whether loadNow or the first job
  // triggers it.
  void ensureLoadedLocked() {
    if (loaded_) return;
    de::simulateLoad(params_);  // ends the process on a refused model
    loaded_ = true;
  }

  // Renders the job's pictures as base64 PNGs, one at a time like the engine.
  std::vector<std::string> render(const Job& job) {
    // Held for the whole batch, so jobs run strictly one after another. A waiting request keeps
    // its server worker busy, which is how boundedPool fills up under load.
    std::lock_guard lock(mu_);
    ensureLoadedLocked();
    // Taken after the lock and the load, so the logged time covers neither waiting for other jobs
    // nor loading the model.
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> images;
    for (int i = 0; i < job.batch; ++i) {
      // Each picture of a batch gets its own seed: a batch of 3 with seed 42 uses 42, 43 and 44.
      // The second picture can thus be had alone by asking for seed 43.
      const int64_t seed = job.seed + i;
      LOG_INFO("generating image {}/{}: {}x{}, {} steps, sampler {}, seed {}", i + 1, job.batch,
               job.width, job.height, job.steps, job.sampler, seed);
      de::simulateSampling(job.steps);
      auto rgb = de::renderPattern(job.width, job.height, seed, job.prompt, job.salt);
      applyMask(job, rgb);
      images.push_back(de::base64Encode(de::encodePng(job.width, job.height, rgb)));
    }
    LOG_INFO("generate_image completed in {:.2f}s",
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return images;
  }

  void generate(const httplib::Request& req, httplib::Response& res, bool img2img) {
    // The false turns exceptions off: bad JSON yields a discarded value and a 400 here, rather
    // than a throw that the exception handler would answer with 500.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      // The unparsed text is kept under "raw", so that a test can see what the client really sent.
      de::record({{"event", "request"}, {"path", req.path}, {"body", nullptr}, {"raw", req.body}});
      fail(res, 400, "invalid request body: expected a JSON object");
      return;
    }
    // Recorded before the faults and the field checks, so a request that is refused below still
    // appears.
    de::record({{"event", "request"}, {"path", req.path}, {"body", body}});
    if (injectFault(res)) return;

    Job job = defaults_;
    std::string err;
    // The chain stops at the first bad field, so err names exactly that one. Fields the request
    // leaves out keep the values copied from defaults_.
    bool ok = readString(body, "prompt", job.prompt, err) &&
              readString(body, "negative_prompt", job.negativePrompt, err) &&
              readString(body, "sampler_name", job.sampler, err) &&
              readNumber(body, "width", job.width, err) && readNumber(body, "height", job.height, err) &&
              readNumber(body, "steps", job.steps, err) && readNumber(body, "batch_size", job.batch, err) &&
              readNumber(body, "cfg_scale", job.cfgScale, err) && readNumber(body, "seed", job.seed, err);
    double strength = 0.75;
    if (ok && img2img) ok = readNumber(body, "denoising_strength", strength, err);
    if (!ok) return fail(res, 400, err);
    // Zero or less asks for the default, which may itself be non-positive: steps 0 gives 8 under
    // --steps 8, but 20 under --steps 0.
    if (job.steps <= 0) job.steps = defaults_.steps > 0 ? defaults_.steps : 20;
    // Drawn once per request, before render, so that a batch still counts up from a single seed.
    if (job.seed < 0) job.seed = de::randomSeed();
    if (img2img) {
      auto it = body.find("init_images");
      if (it == body.end() || !it->is_array() || it->empty()) {
        return fail(res, 400, "init_images: at least one base64 image is required");
      }
      for (const auto& img : *it) {
        // An element that is not a string is treated like bad base64, which avoids the exception
        // get would throw.
        auto bytes = img.is_string() ? decodeImage(img.get<std::string>()) : std::nullopt;
        if (!bytes) return fail(res, 400, "init_images: not a base64 image");
        // Each hash starts from the salt of the image before it, so the final salt depends on all
        // the init images and not just on the last.
        job.salt = de::hashBytes(*bytes, job.salt ^ 0xcbf29ce484222325ULL);
      }
      // A mask that is null or not a string counts as no mask, and the whole picture is then new.
      if (auto m = body.find("mask"); m != body.end() && m->is_string()) {
        auto maskBytes = decodeImage(m->get<std::string>());
        auto mask = maskBytes ? kelvra::image::Decode(*maskBytes) : Fail(kelvra::Error("not base64"));
        // The loop above kept only hashes, so the first image is decoded again. That loop has also
        // shown it to be a string with valid base64. Further init images affect the salt but are
        // never laid over the pattern.
        auto keep = kelvra::image::Decode(decodeImage((*it)[0].get<std::string>()).value_or(""));
        if (!mask || !keep) return fail(res, 400, "mask: the mask and the first init image must be PNG, JPEG or WebP pictures");
        job.mask = std::move(*mask);
        job.keep = std::move(*keep);
      }
    }
    if (err = checkLoras(body); !err.empty()) return fail(res, 400, err);
    if (err = checkJobLimits(job); !err.empty()) return fail(res, 400, err);

    // render blocks here until earlier jobs are done. "parameters" echoes the body as it was sent,
    // so defaults and a drawn seed do not appear in it.
    json out = {{"images", render(job)}, {"parameters", body}, {"info", ""}};
    res.set_content(out.dump(), "application/json");
  }

  // The LoRA files of --lora-model-dir (paths relative to it), read again as the engine does
  // only when GET /sdapi/v1/loras asks for them.
  json refreshLoras() {
    namespace fs = std::filesystem;
    const fs::path dir = params_.get("--lora-model-dir");
    // The list and the set are built from the same walk without holding loraMu_, so a slow disk
    // does not hold up checkLoras. With no directory configured both stay empty.
    json list = json::array();
    std::set<std::string> found;
    // Passed to the iterator so that a missing or unreadable directory ends the walk instead of
    // throwing; what was found until then is still listed.
    std::error_code ec;
    if (!dir.empty())
      for (fs::recursive_directory_iterator f(dir, ec), end; !ec && f != end; f.increment(ec))
        if (f->is_regular_file()) {
          // With /loras as the directory, /loras/styles/ink.safetensors is stored as
          // "styles/ink.safetensors" and listed under the name "ink". The extension is not
          // checked, so each regular file counts.
          found.insert(f->path().lexically_relative(dir).generic_string());
          list.push_back({{"name", f->path().stem().string()}, {"path", f->path().lexically_relative(dir).generic_string()}});
        }
    std::lock_guard lock(loraMu_);
    // The set is replaced as a whole, so a file deleted since the last listing is no longer
    // accepted.
    loras_ = std::move(found);
    return list;
  }

  // The request's "lora" list as the engine takes it: each path one of the LoRA files read at
  // the last GET /sdapi/v1/loras (the list itself is recorded with the body).
  std::string checkLoras(const json& body) {
    auto it = body.find("lora");
    // An empty result means accepted, and a request without a lora array needs no check.
    if (it == body.end() || !it->is_array()) return {};
    std::lock_guard lock(loraMu_);
    for (const auto& item : *it) {
      if (!item.is_object()) continue;
      const std::string path = item.value("path", "");
      if (path.empty()) return "lora.path required";
      // An exact match on the relative path, as the listing gave it. Until the first listing the
      // set is empty, so a client has to ask for the list before it can use an entry.
      if (!loras_.count(path)) return "invalid lora path: " + path;
    }
    return {};
  }

  // The OpenAI-style edit route: multipart form (or JSON) with prompt and image.
  void edits(const httplib::Request& req, httplib::Response& res) {
    Job job = defaults_;
    json fields = json::object();
    std::vector<std::string> images;
    if (req.is_multipart_form_data()) {
      json files = json::array();
      for (const auto& [name, part] : req.files) {
        // A part is a text field only if it has no filename and its name does not begin with
        // "image". So "image[]" without a filename is still a picture, and so is a part with a
        // filename, whatever its name.
        if (part.filename.empty() && name.rfind("image", 0) != 0) {
          fields[name] = part.content;
        } else {
          // Form parts carry the raw bytes and need no base64 step, unlike the JSON branch below.
          // The record keeps only their size.
          images.push_back(part.content);
          files.push_back({{"name", name}, {"filename", part.filename}, {"size", part.content.size()}});
        }
      }
      de::record({{"event", "request"}, {"path", req.path}, {"body", fields}, {"files", files}});
    } else {
      fields = json::parse(req.body, nullptr, false);
      if (fields.is_discarded() || !fields.is_object()) {
        de::record({{"event", "request"}, {"path", req.path}, {"body", nullptr}, {"raw", req.body}});
        return fail(res, 400, "invalid request body: expected multipart form data or a JSON object");
      }
      de::record({{"event", "request"}, {"path", req.path}, {"body", fields}});
      for (const char* key : {"image", "images"}) {
        auto it = fields.find(key);
        if (it == fields.end()) continue;
        // A single value is wrapped in an array, so one string and a list of strings take the same
        // path. Both keys may be present, and their pictures are added up.
        for (const auto& v : it->is_array() ? *it : json::array({*it})) {
          auto bytes = v.is_string() ? decodeImage(v.get<std::string>()) : std::nullopt;
          if (!bytes) return fail(res, 400, fmt::format("{}: not a base64 image", key));
          images.push_back(*bytes);
        }
      }
    }
    // Comes after parsing, because the record needs the parsed fields; a malformed body or a bad
    // base64 image therefore gets its 400 even with a fault switch set.
    if (injectFault(res)) return;
    if (images.empty()) return fail(res, 400, "image is required");

    auto text = [&](const char* key) -> std::string {
      auto it = fields.find(key);
      if (it == fields.end()) return {};
      // Form values are strings, while JSON may hold numbers. Dumping those gives the same text,
      // so n as 2 and n as "2" both reach atoi as "2".
      return it->is_string() ? it->get<std::string>() : it->dump();
    };
    job.prompt = text("prompt");
    // Text that is not a number becomes 0, which checkJobLimits then refuses as a batch size.
    if (auto n = text("n"); !n.empty()) job.batch = std::atoi(n.c_str());
    if (auto size = text("size"); !size.empty() && size != "auto") {
      // "1024x768" sets both sides. "1024" converts only one number and is refused. The range of
      // the two is left to checkJobLimits.
      if (std::sscanf(size.c_str(), "%dx%d", &job.width, &job.height) != 2) {
        return fail(res, 400, fmt::format("invalid size: {}", size));
      }
    }
    if (auto seed = text("seed"); !seed.empty()) job.seed = std::atoll(seed.c_str());
    if (job.seed < 0) job.seed = de::randomSeed();
    // This route reads no steps field, so only a non-positive --steps can lead here.
    if (job.steps <= 0) job.steps = 20;
    // Same chaining as in generate and over decoded bytes in both, so a picture gives the same
    // salt whether it came as a form file or as base64.
    for (const auto& img : images) job.salt = de::hashBytes(img, job.salt ^ 0xcbf29ce484222325ULL);
    if (auto err = checkJobLimits(job); !err.empty()) return fail(res, 400, err);

    json data = json::array();
    for (auto& b64 : render(job)) data.push_back({{"b64_json", std::move(b64)}});
    json out = {{"created", static_cast<int64_t>(std::time(nullptr))}, {"data", std::move(data)}};
    res.set_content(out.dump(), "application/json");
  }

  // A reference, so the Params in main must live as long as the engine.
  const de::Params& params_;
  // Written only by the constructor, which is why the handlers can copy it without a lock.
  Job defaults_;
  std::mutex mu_;  // one job at a time; also guards loaded_
  std::mutex loraMu_;  // guards loras_
  std::set<std::string> loras_;
  bool loaded_ = false;
};

// Set on the thread that serves a connection the engine had no room for.
thread_local bool tOverflow = false;

// The real engine's HTTP server: a few workers and a short line of accepted connections
// behind them; a connection beyond that is dropped unanswered.
class boundedPool : public httplib::TaskQueue {
 public:
  // The threads start in the constructor's body and not in the initialiser list, because work()
  // uses mu_, cv_, jobs_ and stop_, which are declared, and so initialised, after threads_.
  boundedPool(size_t workers, size_t line) : line_(line) {
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      // Counts waiting connections only, since a worker takes its job out of the deque before
      // running it. With 8 workers busy and 8 connections waiting, the next one goes to the
      // overflow thread.
      if (jobs_.size() < line_) {
        jobs_.push_back(std::move(fn));
        cv_.notify_one();
        return;
      }
    }
    // httplib hands over a connection only as a task; this one reads the request and drops it.
    std::thread([fn = std::move(fn)] {
      // Set on a fresh thread that ends with this connection, so the flag never needs clearing and
      // the pool's workers always see false.
      tOverflow = true;
      fn();
    }).detach();
  }
  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      // Changed under the lock, so a worker cannot test the condition, miss the change and then
      // sleep through the notification.
      stop_ = true;
      cv_.notify_all();
    }
    // Outside the lock, because a worker needs mu_ to wake up and leave.
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        // Reached with an empty deque only when stopping. Connections still in line at shutdown
        // are served first, then the worker returns.
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs without the lock, otherwise only one connection could be served at a time.
      fn();
    }
  }
  const size_t line_;
  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> jobs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// Real-like by default: httplib's listen backlog of 5 and a bounded pool, so a crowd of
// clients sees dropped connections as with the real engine. KELVRA_DEMO_WIDE=1 widens the
// backlog and queues every connection.
class engineServer : public httplib::Server {
 public:
  explicit engineServer(bool wide) {
    // httplib calls this factory when it starts accepting and owns the returned queue. By then the
    // socket is already listening, and the second listen call in the wide case only changes its
    // backlog.
    new_task_queue = [this, wide]() -> httplib::TaskQueue* {
      if (!wide) return new boundedPool(kWorkers, kLine);
      if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
      return new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
    };
    // Runs once the request has been read and before any route. Unhandled passes it on to the
    // routes; Handled ends it there, after the socket has been shut down, so the client sees a
    // closed connection and no answer.
    set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      if (!tOverflow) return HandlerResponse::Unhandled;
      LOG_WARN("no worker free: dropping the connection of {}:{}", req.remote_addr, req.remote_port);
      ::shutdown(kelvra::httpconn::ConnectionSocket(req.remote_addr, req.remote_port, req.local_port), SHUT_RDWR);
      return HandlerResponse::Handled;
    });
  }

 private:
  static constexpr size_t kWorkers = 8;
  static constexpr size_t kLine = 8;
};

}  // namespace

int main(int argc, char** argv) {
  de::recordStart(argc, argv);
  const de::Params params = de::parseArgs(argc, argv, de::Program::Server);
  de::setVerbose(params.flag("--verbose"));
  LOG_INFO("Kelvra demo engine sd-server: TEST-PATTERN GENERATOR, not a real diffusion engine");
  // Has to come before the block below, which masks SIGTERM itself.
  de::warnIfTermSignalMasked();
  if (auto ms = de::envInt("KELVRA_DEMO_TERM_MS")) {
    // An engine that takes its time to release its memory: SIGTERM ends it only after ms.
    // Blocked here, before any other thread exists, so only the waiting thread takes it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    std::thread([term, ms = *ms] {
      int sig = 0;
      // Takes the pending signal without running a handler, so the rest of the process carries on
      // during the delay.
      sigwait(&term, &sig);
      LOG_WARN("KELVRA_DEMO_TERM_MS is set: ending {} ms after SIGTERM", ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      // The signal is raised again with its default action and unblocked on this thread, so that
      // the process really dies of SIGTERM and its parent sees that, not an exit code.
      signal(SIGTERM, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
      raise(SIGTERM);
    }).detach();
  }
  if (!de::checkModelFiles(params)) return 1;
  // Which model served each request, for tests of several engines.
  de::recordModel(params.has("--model") ? params.get("--model", "") : params.get("--diffusion-model", ""));

  const int64_t port = params.getInt("--listen-port", 1234);
  // Zero is allowed and means that the system picks a free port.
  if (port < 0 || port > 65535) {
    LOG_ERROR("invalid listen port {}", port);
    return 1;
  }
  const std::string host = params.get("--listen-ip", "127.0.0.1");

  // Declared before the server and therefore destroyed after it, as the routes hold a pointer to
  // it.
  Engine engine(params);
  // Without --eager-load the model is loaded by the first job, and the
  // server answers at once.
  if (params.flag("--eager-load") || de::envFlag("KELVRA_DEMO_HANG")) engine.loadNow();

  engineServer svr(de::envFlag("KELVRA_DEMO_WIDE"));
  // The library's default adds SO_REUSEPORT, which would let a second
  // server share a port that is already taken; plain SO_REUSEADDR only.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  engine.route(svr);
  auto url = [&](int p) { return wire::EngineURL{host, p}.String(); };
  int bound = static_cast<int>(port);
  if (port != 0) {
    // A fixed port is logged before the bind. With port 0 the line has to wait until the bind has
    // returned the real number.
    LOG_INFO("listening on: {}", url(bound));
    if (!svr.bind_to_port(host, bound)) {
      LOG_ERROR("failed to listen on {}", url(bound));
      return 0;
    }
  } else {
    bound = svr.bind_to_any_port(host);
    if (bound < 0) {
      LOG_ERROR("failed to listen on {}", url(0));
      return 0;
    }
    LOG_INFO("listening on: {}", url(bound));
  }

  // Started after the bind, so the delay counts from the moment the port is taken and not from the
  // start of the process.
  if (auto after = de::envInt("KELVRA_DEMO_EXIT_AFTER_MS")) {
    std::thread([ms = *after] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      LOG_ERROR("KELVRA_DEMO_EXIT_AFTER_MS is set: exiting with status 3");
      de::quickExit(3);
    }).detach();
  }
  // Blocks the main thread for as long as the server runs.
  svr.listen_after_bind();
  return 0;
}
