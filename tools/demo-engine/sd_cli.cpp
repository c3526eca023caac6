// sd-cli stand-in: one test-pattern image per run, written to the -o path.
#include <chrono>
#include <cstdio>
#include <fstream>

#include "internal/image/codec.h"
#include "tools/demo-engine/common.h"

namespace de = kelvra::demoengine;

namespace {

// Writes the PNG to out, as the engine logs it; false (logged) when there is nothing to write
// or the write failed.
bool saveImage(const std::string& out, const std::string& png) {
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(png.data(), static_cast<std::streamsize>(png.size()));
  // Closing flushes the buffer, so a write error that shows up only then is still caught by the
  // test below.
  file.close();
  if (png.empty() || !file) {
    LOG_ERROR("save result image to '{}' failed", out);
    return false;
  }
  LOG_INFO("save result image to '{}'", out);
  return true;
}

// -M upscale: the init image enlarged by the upscaler's factor (KELVRA_DEMO_UPSCALE_FACTOR,
// default 4, as the usual ESRGAN models) once per --upscale-repeats, nearest neighbour.
int upscaleMode(const de::Params& params) {
  const std::string in = params.get("--init-img"), out = params.get("--output", "output.png");
  if (!params.has("--upscale-model")) {
    LOG_ERROR("error: upscale mode needs an upscaler model (--upscale-model)");
    return 1;
  }
  if (!de::checkModelFiles(params)) return 1;
  std::string bytes;
  // An unreadable file and undecodable bytes both end as a failed result, so one message serves
  // both.
  auto pic = de::readFile(in, bytes) ? kelvra::image::Decode(bytes) : kelvra::Fail(kelvra::Error("unreadable"));
  if (!pic) {
    LOG_ERROR("load image from '{}' failed", in);
    return 1;
  }
  const int factor = static_cast<int>(de::envInt("KELVRA_DEMO_UPSCALE_FACTOR").value_or(4));
  // Each round enlarges the previous result: a 64-pixel side at factor 4 becomes 256, then 1024
  // with two repeats. With 0 repeats the picture is just encoded again.
  for (int64_t r = 0; r < params.getInt("--upscale-repeats", 1); ++r) {
    kelvra::image::Picture big{pic->width * factor, pic->height * factor, {}};
    big.rgba.resize(static_cast<size_t>(big.width) * big.height * 4);
    for (int y = 0; y < big.height; ++y)
      for (int x = 0; x < big.width; ++x)
        for (int c = 0; c < 4; ++c)
          big.rgba[(static_cast<size_t>(y) * big.width + x) * 4 + c] =
              pic->rgba[(static_cast<size_t>(y / factor) * pic->width + x / factor) * 4 + c];
    LOG_INFO("upscaling from ({} x {}) to ({} x {})", pic->width, pic->height, big.width, big.height);
    pic = std::move(big);
  }
  auto png = kelvra::image::EncodePNG(*pic);
  // An encoding error is passed on as an empty string, which saveImage reports as a failure,
  // giving exit status 1.
  return saveImage(out, png ? std::string(png->data(), png->size()) : std::string()) ? 0 : 1;
}

// The input images are read like the engine would; their bytes shape the picture (salt).
bool readInputImages(const de::Params& params, uint64_t& salt) {
  // A bad image does not stop the loop, so every unreadable one gets its own log line.
  bool ok = true;
  for (const char* name : {"--init-img", "--ref-image"}) {
    for (const auto& path : params.all(name)) {
      std::string bytes;
      if (!de::readFile(path, bytes) || bytes.empty()) {
        LOG_ERROR("load image from '{}' failed", path);
        ok = false;
        continue;
      }
      // Salt starts at 0, so the first image hashes from the usual start value. Later images start
      // from the salt so far, which makes their order count; without images salt stays 0.
      salt = de::hashBytes(bytes, salt ^ 0xcbf29ce484222325ULL);
    }
  }
  return ok;
}

// Sizes stay 64 bits wide until checked: narrowed to int first, a width of 4294967808 would wrap
// to 512 and pass.
struct Job {
  int64_t width = 512, height = 512, steps = 20;
  uint64_t salt = 0;
};

// The arguments a generation needs, each wrong one logged as the engine does.
bool checkArgs(const de::Params& params, Job& job) {
  bool ok = true;
  for (const char* required : {"--prompt", "--output"}) {
    if (!params.has(required)) {
      LOG_ERROR("the following arguments are required: {}", required);
      ok = false;
    }
  }
  // The call stands left of && so that it runs, and logs its faults, even when ok is already
  // false.
  ok = de::checkModelFiles(params) && ok;
  ok = readInputImages(params, job.salt) && ok;
  job.width = params.getInt("--width", 512);
  job.height = params.getInt("--height", 512);
  if (job.width < 1 || job.width > de::kMaxSide || job.height < 1 || job.height > de::kMaxSide) {
    LOG_ERROR("invalid size {}x{}: width and height must lie between 1 and {}", job.width, job.height,
              de::kMaxSide);
    ok = false;
  }
  job.steps = params.getInt("--steps", 20);
  // Zero or negative steps fall back to the default instead of being an error, unlike an invalid
  // size.
  if (job.steps <= 0) job.steps = 20;
  if (job.steps > 1000) {
    LOG_ERROR("invalid steps {}: at most 1000", job.steps);
    ok = false;
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const auto t0 = std::chrono::steady_clock::now();
  // Recorded before parsing, because parseArgs may exit and a refused command line should still
  // leave its start record.
  de::recordStart(argc, argv);
  const de::Params params = de::parseArgs(argc, argv, de::Program::Cli);
  de::setVerbose(params.flag("--verbose"));
  LOG_INFO("Kelvra demo engine sd-cli: TEST-PATTERN GENERATOR, not a real diffusion engine");
  de::warnIfTermSignalMasked();
  // Branches off before checkArgs, so upscaling needs no prompt and runs neither the simulated
  // load nor the sampling.
  if (params.get("--mode") == "upscale") return upscaleMode(params);

  Job job;
  if (!checkArgs(params, job)) return 1;
  int64_t seed = params.getInt("--seed", 42);
  if (seed < 0) seed = de::randomSeed();

  de::simulateLoad(params);
  // Comes after the simulated load and before any drawing, so the run ends with a loaded model and
  // no output file. Even status 0 takes this path, because the test is whether the variable holds
  // a number.
  if (auto code = de::envInt("KELVRA_DEMO_EXIT")) {
    LOG_ERROR("KELVRA_DEMO_EXIT is set: exiting with status {} without writing an image", *code);
    de::quickExit(static_cast<int>(*code));
  }

  const std::string prompt = params.get("--prompt");
  LOG_INFO("generating image: {}x{}, {} steps, sampler {}, seed {}", job.width, job.height, job.steps,
           params.get("--sampling-method", "euler_a"), seed);
  de::simulateSampling(static_cast<int>(job.steps));
  if (params.has("--upscale-model")) {
    LOG_INFO("upscaler '{}' noted; the test pattern keeps its size", params.get("--upscale-model"));
  }
  // checkArgs has limited both sides to 1 through kMaxSide, so narrowing to int loses nothing.
  const int w = static_cast<int>(job.width), h = static_cast<int>(job.height);
  const auto rgb = de::renderPattern(w, h, seed, prompt, job.salt);
  if (!saveImage(params.get("--output"), de::encodePng(w, h, rgb))) return 1;
  LOG_INFO("generate_image completed in {:.2f}s",
           std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}
