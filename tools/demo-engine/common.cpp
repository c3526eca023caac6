/*
 * Plumbing for a simulated image generator: it turns a command line into a Params, goes through
 * the motions of loading and sampling, and computes a coloured pattern that it packs as a PNG.
 * parseArgs matches arguments against the kOptions table and stores them under their long names,
 * which are the keys later lookups must use. Log lines and progress bars share one mutex, while
 * setVerbose writes a plain global without a lock and so belongs before any thread starts.
 * KELVRA_DEMO_* environment variables set delays, forced exits and hangs, and name the file that
 * receives JSON records.
 */
#include "tools/demo-engine/common.h"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace kelvra::demoengine {

namespace {

std::mutex g_outMu;  // one writer at a time on stdout/stderr, so bars and lines do not mix
bool g_verbose = false;

// Each tag is five characters wide, so the text after it lines up; the return after the switch
// covers a value outside the enum.
const char* levelTag(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO ";
    case Level::Warn: return "WARN ";
    case Level::Error: return "ERROR";
  }
  return "INFO ";
}

void sleepMs(double ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

// Uses the steady clock, so a change of the wall clock during a run cannot bend the measured
// times.
double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Bool options take no value; for the other kinds parseArgs consumes the next argument and checks
// Int and Float as numbers.
enum class Kind { Str, Int, Float, Bool };

struct OptionDef {
  const char* shortName;  // nullptr when there is none
  const char* longName;
  Kind kind;
  const char* help;
};

// One table feeds both the parser and the help text, so an option added here is accepted and
// listed at once. The long name is the key under which parseArgs stores it.
const OptionDef kOptions[] = {
    {"-m", "--model", Kind::Str, "path to a whole model file (single-file checkpoint)"},
    {nullptr, "--diffusion-model", Kind::Str, "path to the standalone diffusion model"},
    {nullptr, "--vae", Kind::Str, "path to the VAE"},
    {nullptr, "--llm", Kind::Str, "path to the LLM text encoder"},
    {nullptr, "--llm_vision", Kind::Str, "path to the LLM vision encoder"},
    {nullptr, "--tokenizer", Kind::Str, "path to the tokenizer"},
    {nullptr, "--clip_l", Kind::Str, "path to the clip-l text encoder"},
    {nullptr, "--clip_g", Kind::Str, "path to the clip-g text encoder"},
    {nullptr, "--t5xxl", Kind::Str, "path to the t5xxl text encoder"},
    {nullptr, "--taesd", Kind::Str, "path to a tiny autoencoder"},
    {nullptr, "--upscale-model", Kind::Str, "path to an upscaler model"},
    {nullptr, "--upscale-repeats", Kind::Int, "how often to run the upscaler"},
    {nullptr, "--photo-maker", Kind::Str, "path to a PhotoMaker model"},
    {nullptr, "--pm-id-images-dir", Kind::Str, "folder of reference face photos"},
    {nullptr, "--pm-style-strength", Kind::Float, "PhotoMaker style strength"},
    {"-t", "--threads", Kind::Int, "number of threads"},
    {"-p", "--prompt", Kind::Str, "the prompt"},
    {"-n", "--negative-prompt", Kind::Str, "the negative prompt"},
    {nullptr, "--cfg-scale", Kind::Float, "guidance scale (default 7.0)"},
    {nullptr, "--guidance", Kind::Float, "distilled guidance"},
    {nullptr, "--strength", Kind::Float, "denoising strength for img2img (default 0.75)"},
    {"-H", "--height", Kind::Int, "image height in pixels (default 512)"},
    {"-W", "--width", Kind::Int, "image width in pixels (default 512)"},
    {nullptr, "--steps", Kind::Int, "sampling steps (default 20)"},
    {nullptr, "--sampling-method", Kind::Str, "sampler name (default euler_a)"},
    {nullptr, "--scheduler", Kind::Str, "noise scheduler"},
    {"-s", "--seed", Kind::Int, "seed, negative for a random one (default 42)"},
    {"-b", "--batch-count", Kind::Int, "images per request (default 1)"},
    {"-o", "--output", Kind::Str, "output PNG path"},
    {"-i", "--init-img", Kind::Str, "input image for img2img"},
    {"-r", "--ref-image", Kind::Str, "reference image (may be repeated)"},
    {nullptr, "--rng", Kind::Str, "random number generator"},
    {nullptr, "--clip-skip", Kind::Int, "CLIP layers to skip"},
    {nullptr, "--listen-ip", Kind::Str, "address to listen on (default 127.0.0.1)"},
    {nullptr, "--listen-port", Kind::Int, "port to listen on (default 1234)"},
    {"-M", "--mode", Kind::Str, "run mode"},
    {nullptr, "--vae-tiling", Kind::Bool, "decode in tiles"},
    {nullptr, "--vae-on-cpu", Kind::Bool, "keep the VAE on the CPU"},
    {nullptr, "--clip-on-cpu", Kind::Bool, "keep the text encoders on the CPU"},
    {nullptr, "--offload-to-cpu", Kind::Bool, "offload weights to the CPU"},
    {nullptr, "--diffusion-fa", Kind::Bool, "flash attention in the diffusion model"},
    {nullptr, "--eager-load", Kind::Bool, "load the model before listening"},
    {"-v", "--verbose", Kind::Bool, "print debug lines"},
    {nullptr, "--color", Kind::Bool, "coloured log tags"},
    {"-h", "--help", Kind::Bool, "show this help"},
};

// Matches whole arguments, so "--steps=20" is unknown while "--steps 20" works. The pointer leads
// into the static table and stays valid for the whole run.
const OptionDef* findOption(std::string_view arg) {
  for (const auto& o : kOptions) {
    if (arg == o.longName || (o.shortName != nullptr && arg == o.shortName)) return &o;
  }
  return nullptr;
}

// Accepts a decimal number that fills the whole string: "-5" passes, while "+5", " 5", "12px" and
// values beyond int64_t fail. On "12px" out has already become 12 when false is returned, so
// callers must not use out after a failure.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseFloat(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  // The end check refuses trailing text such as "7.5x"; isfinite refuses "inf", "nan" and overflow
  // such as "1e999", which strtod turns into infinity.
  return end == s.c_str() + s.size() && std::isfinite(out);
}

// Being noreturn matters to parseArgs, which goes on to use the option pointer right after its
// null check.
[[noreturn]] void argError(Program program, const char* argv0, const std::string& msg) {
  printHelp(program, argv0);
  std::fflush(stdout);
  std::fprintf(stderr, "error: %s\n", msg.c_str());
  std::exit(1);
}

bool isReadableFile(const std::string& path) {
  struct stat st {};
  // The type check comes first because opening a directory as a stream can succeed on some
  // platforms; stat follows symbolic links, so a link to a regular file passes.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::binary);
  return in.good();
}

// Scrambles a 64-bit value so that nearby inputs, such as seeds 42 and 43, give unrelated colours.
// Every step can be undone, so two different inputs never give the same result; the first addition
// keeps 0 from mapping to 0. Overflow wraps, as unsigned arithmetic defines.
uint64_t mix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Model and component flags, in the order their files are "loaded".
const char* const kModelFileOptions[] = {
    "--model", "--diffusion-model", "--vae",   "--llm",   "--llm_vision",    "--tokenizer",
    "--clip_l", "--clip_g",         "--t5xxl", "--taesd", "--upscale-model", "--photo-maker",
};

}  // namespace

void setVerbose(bool verbose) { g_verbose = verbose; }

void logLine(Level level, const char* file, int line, const std::string& msg) {
  // The LOG_ macros format their message before this call, so a dropped debug line still costs its
  // formatting and evaluates its arguments.
  if (level == Level::Debug && !g_verbose) return;
  std::lock_guard lock(g_outMu);
  std::FILE* out = level == Level::Error ? stderr : stdout;
  std::string text = fmt::format("[{}] {}:{:<4} - {}\n", levelTag(level), file, line, msg);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void quickExit(int status) {
  {
    // Waits for a line in progress to finish. The mutex is not recursive, so a caller must not
    // hold it here.
    std::lock_guard lock(g_outMu);
    // _Exit need not flush stdio buffers, so without these calls the last lines could be lost.
    std::fflush(stdout);
    std::fflush(stderr);
  }
  std::_Exit(status);
}

void progressBar(BarKind kind, int step, int steps, const std::string& speed) {
  constexpr int kWidth = 50;
  // Integer maths rounds down: step 3 of 20 gives 50 * 3 / 20 = 7 filled cells. The clamp keeps
  // pos within 0 to 50, and a total of zero draws a full bar instead of dividing by zero.
  const int pos = steps > 0 ? kWidth * std::clamp(step, 0, steps) / steps : kWidth;
  std::string bar;
  bar.reserve(kWidth);
  for (int i = 0; i < kWidth; ++i) {
    if (kind == BarKind::Loading) {
      bar += i < pos ? '#' : ' ';
    } else {
      // The arrow head sits on the first unfilled cell, so it disappears when pos reaches 50 and
      // the bar is full.
      bar += i < pos ? '=' : (i == pos ? '>' : ' ');
    }
  }
  // The carriage return redraws over the previous state, and the escape sequence clears what a
  // longer previous text would leave behind on the right.
  std::string text = fmt::format("\r  |{}| {}/{} - {}\x1b[K", bar, step, steps, speed);
  if (step >= steps) text += '\n';
  std::lock_guard lock(g_outMu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Switches the unit so the number stays at 1 or above: 0.8 s per step reads "1.25it/s", 2.5 s
// reads "2.50s/it". Zero or negative times are raised to a microsecond to avoid dividing by zero.
std::string samplingSpeed(double secondsPerStep) {
  if (secondsPerStep <= 0) secondsPerStep = 1e-6;
  if (secondsPerStep > 1.0) return fmt::format("{:.2f}s/it", secondsPerStep);
  return fmt::format("{:.2f}it/s", 1.0 / secondsPerStep);
}

// Units are powers of 1024, and MB/s is the smallest one: 524288 bytes per second reads
// "0.50MB/s".
std::string loadingSpeed(double bytesPerSecond) {
  constexpr double kMB = 1024.0 * 1024.0;
  constexpr double kGB = kMB * 1024.0;
  if (bytesPerSecond >= kGB) return fmt::format("{:.2f}GB/s", bytesPerSecond / kGB);
  return fmt::format("{:.2f}MB/s", bytesPerSecond / kMB);
}

bool Params::has(const std::string& name) const { return values.contains(name); }

std::string Params::get(const std::string& name, const std::string& def) const {
  auto it = values.find(name);
  // The last occurrence wins: "--steps 10 --steps 30" yields "30". back() relies on an entry
  // having at least one value, which holds because parseArgs creates entries by pushing one.
  return it == values.end() ? def : it->second.back();
}

const std::vector<std::string>& Params::all(const std::string& name) const {
  // Static so that the returned reference outlives the call when the option is absent.
  static const std::vector<std::string> kEmpty;
  auto it = values.find(name);
  return it == values.end() ? kEmpty : it->second;
}

bool Params::flag(const std::string& name) const {
  return std::find(switches.begin(), switches.end(), name) != switches.end();
}

int64_t Params::getInt(const std::string& name, int64_t def) const {
  int64_t v = def;
  // Returns v only on success, since a failed parse may have changed it. After parseArgs this
  // matters for options not declared as Int, because Int values were checked there.
  if (has(name) && parseInt(get(name), v)) return v;
  return def;
}

double Params::getFloat(const std::string& name, double def) const {
  double v = def;
  if (has(name) && parseFloat(get(name), v)) return v;
  return def;
}

void printHelp(Program program, const char* argv0) {
  std::string text = fmt::format(
      "usage: {} [options]\n\n"
      "Kelvra demo engine: a TEST-PATTERN GENERATOR, not a real diffusion engine.\n"
      "{}\n"
      "It accepts the engine's flags, but every picture is a coloured pattern\n"
      "computed from seed, prompt and size. Point sd_binary_path at a real engine\n"
      "build to get real images.\n\n"
      "options:\n",
      argv0,
      program == Program::Server
          ? "sd-server: serves the engine's HTTP routes (/sdapi/v1/txt2img, /sdapi/v1/img2img, ...)."
          : "sd-cli: writes one PNG per run to the -o path.");
  for (const auto& o : kOptions) {
    std::string names = o.shortName != nullptr ? fmt::format("{}, {}", o.shortName, o.longName)
                                               : fmt::format("    {}", o.longName);
    if (o.kind != Kind::Bool) names += " <value>";
    text += fmt::format("  {:<32} {}\n", names, o.help);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Walks the arguments once from left to right and stops at the first bad one. Values are kept as
// text, and getInt and getFloat parse them again on demand.
Params parseArgs(int argc, char** argv, Program program) {
  Params p;
  const char* argv0 = argc > 0 ? argv[0] : "sd";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    const OptionDef* o = findOption(arg);
    if (o == nullptr) argError(program, argv0, fmt::format("unknown argument: {}", arg));
    if (o->kind == Kind::Bool) {
      if (std::string_view(o->longName) == "--help") {
        // Help ends the run as soon as it is reached, so a mistake before it is still reported as
        // an error while one after it goes unnoticed.
        printHelp(program, argv0);
        std::exit(0);
      }
      // Skips a repeated switch, so the vector behaves as a set.
      if (!p.flag(o->longName)) p.switches.emplace_back(o->longName);
      continue;
    }
    if (i + 1 >= argc) argError(program, argv0, fmt::format("missing value for argument: {}", arg));
    // The next argument is taken as it stands even if it starts with a dash, which lets "-s -5"
    // pass a negative seed. It also means "-p --help" makes "--help" the prompt.
    std::string value = argv[++i];
    int64_t iv = 0;
    double fv = 0;
    if (o->kind == Kind::Int && !parseInt(value, iv)) {
      argError(program, argv0, fmt::format("invalid integer value for {}: {}", arg, value));
    }
    if (o->kind == Kind::Float && !parseFloat(value, fv)) {
      argError(program, argv0, fmt::format("invalid number for {}: {}", arg, value));
    }
    // Filed under the long name, so "-W 640" is found by looking up "--width".
    p.values[o->longName].push_back(std::move(value));
  }
  return p;
}

std::optional<int64_t> envInt(const char* name) {
  const char* v = std::getenv(name);
  int64_t out = 0;
  // Text that is not a whole number counts as unset, so a mistyped variable silently gives the
  // caller's default.
  if (v == nullptr || !parseInt(v, out)) return std::nullopt;
  return out;
}

int64_t envInt(const char* name, int64_t def) { return envInt(name).value_or(def); }

bool envFlag(const char* name) {
  const char* v = std::getenv(name);
  // Only an empty value and exactly "0" mean off; "false" switches the flag on.
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

namespace {
std::string gRecordModel;  // set once at start, before any request thread
}  // namespace

void recordModel(std::string modelFile) { gRecordModel = std::move(modelFile); }

void record(const nlohmann::json& event) {
  const char* path = std::getenv("KELVRA_DEMO_RECORD");
  if (path == nullptr || *path == '\0') return;
  // Works on a copy because the event is const and gains fields here. Events that are not JSON
  // objects are written without the extra fields.
  nlohmann::json withModel = event;
  if (withModel.is_object()) {
    if (!gRecordModel.empty()) withModel["model"] = gRecordModel;
    withModel["at_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  }
  // One write per line in append mode, so concurrent requests and several
  // engine processes never interleave inside a line.
  std::string line = withModel.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::FILE* f = std::fopen(path, "a");
  if (f == nullptr) {
    // A record that cannot be written is reported but does not stop the run.
    LOG_WARN("cannot open record file '{}'", path);
    return;
  }
  // The buffer holds the whole line with room to spare, so nothing is pushed out until fclose
  // flushes it. setvbuf has to come before any other operation on the stream.
  std::setvbuf(f, nullptr, _IOFBF, line.size() + 1);
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

void recordStart(int argc, char** argv) {
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  record({{"event", "start"}, {"argv", std::move(args)}});
}

// Both a blocked mask and an ignored disposition survive exec, so a parent can pass on either one
// alone; that is why the two are tested separately.
void warnIfTermSignalMasked() {
  sigset_t mask;
  sigemptyset(&mask);
  // With a null new set the call changes nothing and just reads the current mask.
  if (pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0 && sigismember(&mask, SIGTERM) == 1) {
    LOG_WARN("SIGTERM is blocked (inherited from the parent process): SIGTERM will not end me");
  }
  struct sigaction sa {};
  if (sigaction(SIGTERM, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) {
    LOG_WARN("SIGTERM is ignored (inherited from the parent process): SIGTERM will not end me");
  }
}

// A missing main model ends the check at once; after that, faults are collected in ok so that one
// run reports them all.
bool checkModelFiles(const Params& params) {
  if (!params.has("--model") && !params.has("--diffusion-model")) {
    LOG_ERROR("the following arguments are required: model_path/diffusion_model");
    return false;
  }
  bool ok = true;
  for (const char* name : kModelFileOptions) {
    for (const auto& path : params.all(name)) {
      // The tokenizer is tested with access alone because it may also be a directory, which
      // isReadableFile would refuse.
      if (std::string_view(name) == "--tokenizer" ? ::access(path.c_str(), R_OK) == 0
                                                   : isReadableFile(path)) {
        continue;
      }
      // name + 2 skips the leading dashes, so "--vae" is logged as "vae".
      LOG_ERROR("{} file '{}' does not exist or is not readable", name + 2, path);
      ok = false;
    }
  }
  for (const auto& dir : params.all("--pm-id-images-dir")) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      LOG_ERROR("pm-id-images-dir '{}' is not a directory", dir);
      ok = false;
    }
  }
  return ok;
}

bool isSingleFileCheckpoint(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string head(kCheckpointMarker.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // The count check turns away files shorter than the marker; a file that cannot be opened reads 0
  // bytes and is also refused.
  return in.gcount() == static_cast<std::streamsize>(head.size()) && head == kCheckpointMarker;
}

// Logs the files, refuses a wrong checkpoint, then draws a 20-step bar. File contents are not
// loaded; their sizes merely feed the displayed speed.
void simulateLoad(const Params& params) {
  const auto t0 = std::chrono::steady_clock::now();
  LOG_INFO("test-pattern generator: simulating the model load, no model is really loaded");
  uintmax_t totalBytes = 0;
  for (const char* name : kModelFileOptions) {
    for (const auto& path : params.all(name)) {
      struct stat st {};
      // Anything that is not a regular file, such as a tokenizer directory, adds nothing to the
      // total.
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        totalBytes += static_cast<uintmax_t>(st.st_size);
      }
      LOG_INFO("loading {} from '{}'", name + 2, path);
    }
  }
  // A whole-model checkpoint carries its own layout, which only the
  // -m path detects; given as a bare diffusion model it is refused.
  for (const auto& path : params.all("--diffusion-model")) {
    if (isSingleFileCheckpoint(path)) {
      LOG_ERROR("get sd version from file failed: '{}'", path);
      LOG_ERROR("new_sd_ctx_t failed");
      quickExit(1);
    }
  }

  const int64_t loadMs = std::max<int64_t>(0, envInt("KELVRA_DEMO_LOAD_MS", 300));
  const auto exitCode = envInt("KELVRA_DEMO_EXIT_DURING_LOAD");
  const bool hang = envFlag("KELVRA_DEMO_HANG");
  if (hang) LOG_WARN("KELVRA_DEMO_HANG is set: the model never finishes loading");
  constexpr int kSteps = 20;
  for (int step = 1; step <= kSteps; ++step) {
    // Faults strike at step 11, after ten bar states have been drawn, so they look like a failure
    // halfway through loading. With both variables set, the exit wins over the hang.
    if (step == kSteps / 2 + 1) {
      if (exitCode) {
        LOG_ERROR("KELVRA_DEMO_EXIT_DURING_LOAD is set: exiting with status {}", *exitCode);
        quickExit(static_cast<int>(*exitCode));
      }
      while (hang) ::pause();
    }
    // The default 300 ms spread over 20 steps sleeps 15 ms each.
    sleepMs(static_cast<double>(loadMs) / kSteps);
    const double elapsed = std::max(secondsSince(t0), 1e-6);
    progressBar(BarKind::Loading, step, kSteps,
                loadingSpeed(static_cast<double>(totalBytes) * step / kSteps / elapsed));
  }
  LOG_INFO("loading tensors completed, taking {:.2f}s", secondsSince(t0));
  LOG_INFO("model loaded (test pattern generator)");
}

// Spreads the job time evenly, for example 100 ms over 20 steps is 5 ms each, and shows the
// average speed since the start. With steps at zero or below the loop is skipped, so nothing
// divides by zero.
void simulateSampling(int steps) {
  const int64_t jobMs = std::max<int64_t>(0, envInt("KELVRA_DEMO_JOB_MS", 100));
  const auto t0 = std::chrono::steady_clock::now();
  for (int step = 1; step <= steps; ++step) {
    sleepMs(static_cast<double>(jobMs) / steps);
    progressBar(BarKind::Sampling, step, steps, samplingSpeed(secondsSince(t0) / step));
  }
}

// FNV-1a over the bytes. Passing an earlier result as h continues that hash, so hashing "a" and
// then "b" equals hashing "ab"; empty data returns h unchanged. The unsigned loop variable keeps
// bytes from 0x80 up from being sign-extended into the upper bits.
uint64_t hashBytes(std::string_view data, uint64_t h) {
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Folds all inputs into one hash, takes both gradient colours from it, and fills the pixels row by
// row. Width and height must be positive, as the buffer size is computed from them unchecked.
std::vector<uint8_t> renderPattern(int width, int height, int64_t seed, std::string_view prompt,
                                   uint64_t salt) {
  uint64_t h = hashBytes(prompt);
  h = mix64(h ^ static_cast<uint64_t>(seed));
  // Width and height occupy separate halves of the word, so 512x256 and 256x512 give different
  // pictures.
  h = mix64(h ^ (static_cast<uint64_t>(width) << 32 | static_cast<uint32_t>(height)));
  h = mix64(h ^ salt);
  const uint64_t h2 = mix64(h);
  const uint8_t a[3] = {uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16)};
  const uint8_t b[3] = {uint8_t(h2), uint8_t(h2 >> 8), uint8_t(h2 >> 16)};
  // A 512x512 picture gets 64-pixel cells; the minimum of 8 keeps cell from becoming zero, which
  // would break the divisions below, when a side is under 8.
  const int cell = std::max(8, std::min(width, height) / 8);
  const double cx = width / 2.0;
  const double cy = height / 2.0;
  const double r = std::min(width, height) / 4.0;

  std::vector<uint8_t> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Diagonal gradient between two colours from the hash, a checkerboard
      // to show the pixel grid, and a disc in the complementary colour.
      const double t = (static_cast<double>(x) / std::max(1, width - 1) +
                        static_cast<double>(y) / std::max(1, height - 1)) / 2.0;
      const bool dark = ((x / cell) + (y / cell)) % 2 == 1;
      const double dx = x + 0.5 - cx;
      const double dy = y + 0.5 - cy;
      const bool disc = dx * dx + dy * dy <= r * r;
      for (int c = 0; c < 3; ++c) {
        double v = a[c] * (1.0 - t) + b[c] * t;
        if (dark) v *= 0.75;
        // Inverting comes after dimming: a value of 200 in a dark cell becomes 150, then 105
        // inside the disc, against 55 in a light cell. Dark cells therefore look brighter within
        // the disc.
        if (disc) v = 255.0 - v;
        rgb[i++] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
    }
  }
  return rgb;
}

namespace {

// Most significant byte first, as PNG requires whatever the host's order: 512 becomes 00 00 02 00.
void putU32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The length counts the data alone, while the checksum covers type plus data; for IHDR the length
// is 13. type must supply at least four characters.
void putChunk(std::string& out, const char* type, const std::string& data) {
  putU32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  putU32(out, static_cast<uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

// Expects rgb to hold width * height * 3 bytes and does not check it. An empty result means
// compression failed.
std::string encodePng(int width, int height, const std::vector<uint8_t>& rgb) {
  // The explicit length states the signature's eight bytes without relying on a terminator.
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  putU32(ihdr, static_cast<uint32_t>(width));
  putU32(ihdr, static_cast<uint32_t>(height));
  ihdr += '\x08';  // bit depth
  ihdr += '\x02';  // colour type: RGB
  ihdr += std::string(3, '\0');  // compression, filter, no interlace
  putChunk(png, "IHDR", ihdr);

  const size_t stride = static_cast<size_t>(width) * 3;
  std::string raw;
  // Each row gains one filter byte, so 512x512 takes 1537 * 512 = 786944 bytes.
  raw.reserve((stride + 1) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter type none
    raw.append(reinterpret_cast<const char*>(rgb.data()) + stride * static_cast<size_t>(y), stride);
  }
  // compressBound gives the worst-case size. compress2 then overwrites size with the real length,
  // and idat is cut to that.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string idat(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(idat.data()), &size,
                reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                Z_BEST_SPEED) != Z_OK) {
    return {};
  }
  idat.resize(size);
  putChunk(png, "IDAT", idat);
  putChunk(png, "IEND", "");
  return png;
}

std::string base64Encode(std::string_view data) {
  // Every started group of 3 bytes becomes 4 characters, so 4 bytes need 8. The extra byte holds
  // the terminator EVP_EncodeBlock writes, and the resize drops it.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean += c;
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  // Handled early because the padding check below calls back(), which needs a non-empty string.
  if (clean.empty()) return std::string();
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()),
                                static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  if (clean.back() == '=') ++pad;
  if (clean.size() >= 2 && clean[clean.size() - 2] == '=') ++pad;
  // "TQ==" decodes to 3 bytes with 2 of padding, leaving the single byte "M".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

int64_t randomSeed() {
  std::random_device rd;
  // Keeping 31 bits makes the result 0 to 2147483647; a negative seed would read as a request for
  // a random one.
  return static_cast<int64_t>(rd() & 0x7fffffffU);
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  // An empty file counts as success with empty out: copying nothing sets the fail state on ss, not
  // on in. If opening fails, out keeps its old content.
  return !in.bad();
}

}  // namespace kelvra::demoengine
