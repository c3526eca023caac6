// kelvra-generate end to end: the real program in a temporary installation directory with the
// demo engine.
#include <csignal>
#include <ctime>
#include <thread>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/image/codec.h"
#include "tests/support/generator_install.h"
#include "tests/support/pngtext.h"
#include "tests/support/testing.h"

namespace kelvra::itest {
namespace {

using Install = testsupport::GeneratorInstall;
using testsupport::freeLoopbackPort;
using testsupport::readFile;
using testsupport::RunResult;
using testsupport::writeFile;
using testsupport::Process;

std::string BuildBin() { return testsupport::buildBin().string(); }
bool Exists(const std::string& path) { return std::filesystem::exists(path); }

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
using Strings = std::vector<std::string>;

// The catalogue the tests pick from by -m. Several entries share a checkpoint and have null
// default_args, so their command lines show nothing but the setting under test. "photomaker" is
// disabled, yet the dry runs still accept it. "upscale" sets a threshold and "upscale0" leaves it
// out. The address of "missing" is a loopback port, so its download attempt stays on this machine.
const char* kModels = R"({"models": [
  {"id": "sd15", "name": "SD 1.5", "file_name": "sd15.safetensors", "hf_url": "", "enabled": true,
   "default_args": ["--steps", "8", "--cfg-scale", "7.0"]},
  {"id": "qwen", "name": "Qwen Image", "file_name": "qwen-image.gguf", "hf_url": "",
   "vae_file": "qwen-vae.safetensors", "llm_file": "qwen-llm.gguf", "clip_l_file": "clip_l.safetensors",
   "llm_vision_file": "qwen-mmproj.gguf", "tokenizer_file": "qwen-tok.json", "enabled": true,
   "default_args": ["--sampling-method", "euler", "--vae-tiling"]},
  {"id": "photomaker", "name": "PhotoMaker", "file_name": "sdxl.safetensors", "hf_url": "",
   "photo_maker_file": "photomaker.bin", "enabled": false, "default_args": null},
  {"id": "upscale", "name": "Upscale", "file_name": "up.safetensors", "hf_url": "",
   "upscale_model_file": "esrgan.pth", "upscale_threshold_px": 1536, "enabled": true, "default_args": null},
  {"id": "upscale0", "name": "Upscale always", "file_name": "up.safetensors", "hf_url": "",
   "upscale_model_file": "esrgan.pth", "enabled": true, "default_args": null},
  {"id": "mult1", "name": "No alignment", "file_name": "sd15.safetensors", "hf_url": "",
   "resolution_multiple": 1, "enabled": true, "default_args": null},
  {"id": "mult16", "name": "Align 16", "file_name": "sd15.safetensors", "hf_url": "",
   "resolution_multiple": 16, "enabled": true, "default_args": null},
  {"id": "missing", "name": "Not downloaded", "file_name": "missing.gguf",
   "hf_url": "http://127.0.0.1:1/org/repo/resolve/main/missing.gguf", "enabled": true, "default_args": null}
]}
)";

// Runs without -profile are expected to carry the arguments of "cpu-only", " --threads 2
// --vae-tiling". "metal-16" adds offloading and its threads field, "vk" leaves out runtime_args
// and switches to an engine in a folder of its own.
const char* kProfiles = R"({"profiles": [
  {"id": "cpu-only", "name": "CPU", "backend": "cpu", "runtime_args": ["--threads", "2"],
   "memory": {"ram_gb": 8}, "vae_tiling": true, "max_model_size_gb": 8},
  {"id": "metal-16", "name": "Metal 16", "backend": "metal", "runtime_args": [],
   "memory": {"ram_gb": 16, "offload_to_cpu": true}, "max_model_size_gb": 16, "threads": 6},
  {"id": "vk", "name": "Vulkan", "backend": "vulkan", "memory": {"vram_gb": 8}, "max_model_size_gb": 8}
]}
)";

// With the default arguments no mode, address or profile is set, so the program falls back to its
// own choices. Tests rewrite config/settings.json with this to change one of the three.
std::string settings(const std::string& defaultMode = "", const std::string& serverURL = "",
                     const std::string& activeProfile = "") {
  Json s = {{"output_dir", "output"},       {"log_level", "info"},        {"models_dir", "models"},
            {"sd_binary_path", "engine/sd-cli"}, {"hf_token", ""},       {"active_profile", activeProfile},
            {"default_mode", defaultMode},  {"server_url", serverURL}};
  return s.dump(2) + "\n";
}

// A fresh installation with every model file present except "missing.gguf".
class Generator : public ::testing::Test {
 protected:
  // Also called directly, once per case, by FailuresEndWithOneLogLine, so it must be able to run
  // again over an installation that a case has changed.
  void SetUp() override {
    inst.write("config/models.json", kModels);
    inst.write("config/profiles.json", kProfiles);
    inst.write("config/settings.json", settings());
    // The checkpoints named by the catalogue's file_name fields. missing.gguf is left out on
    // purpose: the "missing" cases need a model whose file is absent.
    for (const char* f : {"sd15.safetensors", "sdxl.safetensors", "up.safetensors"}) {
      inst.write(std::string("models/") + f, std::string("KELVRA-TEST-CHECKPOINT ") + f + "\n");
    }
    for (const char* f : {"qwen-image.gguf", "qwen-vae.safetensors", "qwen-llm.gguf", "clip_l.safetensors",
                          "qwen-mmproj.gguf", "qwen-tok.json", "photomaker.bin", "esrgan.pth"}) {
      inst.write(std::string("models/") + f, std::string("test component ") + f + "\n");
    }
  }

  // GoogleTest builds a new fixture object for each test, so no test sees the files of another.
  Install inst;
};

// Meant for regex_match on the whole of standard error: one time stamp, one seed and nothing after
// the line break. Group 1 takes digits only, so a negative seed does not match.
const std::regex kSeedLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} seed: (\d+)\n$)");
const std::regex kLogPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at each position
// without end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// The last log line of stderr without its time stamp; "" when it has none.
std::string lastLogMessage(const std::string& err) {
  std::string s = err;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  // Takes what follows the last remaining line break, or the whole text if there is none: from
  // "a\nb\n" the result is "b".
  const std::string line = s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1);
  std::smatch m;
  // Usage text and engine output carry no time stamp, so they come back as "" and cannot pass for
  // a log message.
  if (!std::regex_search(line, m, kLogPrefix)) return "";
  return line.substr(static_cast<size_t>(m.length(0)));
}

// One command line and its exact output. The arguments are given without -dry-run, which
// expectDryRun adds; each case names a seed of 0 or more, so that the seed in the log can be
// compared with it.
struct DryCase {
  const char* name;
  Strings args;
  const char* model;     // names the output file, whose seconds part is {T} in `want`
  std::string want;      // the whole standard output; {ROOT} is the installation directory
};

// Runs a dry run and compares standard output byte for byte; returns the logged seed.
long long expectDryRun(const Install& inst, const DryCase& c) {
  Strings args = c.args;
  // Added last, so the case must not hold a stray positional argument: flag parsing ends there, as
  // TrailingArgumentsAreIgnored shows, and the run would be a real one.
  args.push_back("-dry-run");
  // The output file is named after the second of the run. The clock is read on both sides of it,
  // so the number can be checked without knowing it beforehand.
  const auto before = std::time(nullptr);
  RunResult r = inst.generate(args);
  const auto after = std::time(nullptr);
  EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
  // The program prints resolved absolute paths, while the temporary folder may be reached through
  // a symbolic link; canonical brings both to one form.
  std::string want = replaceAll(c.want, "{ROOT}", std::filesystem::canonical(inst.root()).string());
  // Server bodies name no output file and hold no {T}, so for them this block is passed over.
  if (want.find("{T}") != std::string::npos) {
    std::smatch m;
    // The model ID goes into the pattern unescaped, so it must not contain characters with a
    // meaning in regular expressions.
    const std::regex file(std::string(c.model) + "_([0-9]+)\\.png");
    if (!std::regex_search(r.out, m, file)) {
      ADD_FAILURE() << c.name << ": no output file in\n" << r.out;
      // No case asks for seed -1, so the comparison in the caller fails as well.
      return -1;
    }
    const long long t = std::stoll(m[1]);
    EXPECT_GE(t, before) << c.name;
    EXPECT_LE(t, after) << c.name;
    // From here on the expected text holds the real number, and the comparison below covers every
    // byte of the output.
    want = replaceAll(want, "{T}", m[1]);
  }
  EXPECT_EQ(r.out, want) << c.name;
  std::smatch seed;
  // Needs the whole of standard error to be the seed line, so an extra warning from the program
  // fails the case too.
  if (!std::regex_match(r.err, seed, kSeedLine)) {
    ADD_FAILURE() << c.name << ": standard error is not one seed line:\n" << r.err;
    return -1;
  }
  // A dry run writes nothing.
  EXPECT_FALSE(Exists(inst.path("output"))) << c.name;
  // The folder named by the "directory overrides" case.
  EXPECT_FALSE(Exists(inst.path("out2"))) << c.name;
  return std::stoll(seed[1]);
}

// The value after "-seed" in a command line.
long long givenSeed(const Strings& args) {
  // Stops one short of the end, so a trailing "-seed" without a value is not read past.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-seed") return std::stoll(args[i + 1]);
  }
  return -1;
}

// Pins the order on the command line: model files, input image, prompt, output, profile arguments,
// model defaults, seed, extra arguments, upscaler. Extra arguments do not replace model defaults;
// both stay, the extra one later, as in "--steps 8 ... --steps 20".
TEST_F(Generator, CliDryRunLines) {
  const std::string P = "dry-run: engine/sd-cli ";
  // What the "cpu-only" profile adds. For "qwen" the model's own --vae-tiling would come a second
  // time and is dropped, so it is expected here and not after the sampler.
  const std::string cpu = " --threads 2 --vae-tiling";
  // Sizes are rounded down to the multiple: 1000 / 64 is 15.6, so 15 * 64 = 960, and 1000 / 16 is
  // 62.5, so 62 * 16 = 992. The upscaler looks at the longer side: 1024 by 1536 reaches the
  // threshold of 1536, 1024 by 1024 does not, and without a size it is left off unless the
  // threshold is 0. Prompts with blanks or quotes are shown quoted; an empty one leaves two blanks
  // in a row.
  const DryCase cases[] = {
      {"plain checkpoint, prompt with a blank",
       {"-m", "sd15", "-p", "a cat", "-seed", "42"},
       "sd15",
       P + "-m models/sd15.safetensors -p \"a cat\" -o output/sd15_{T}.png" + cpu +
           " --steps 8 --cfg-scale 7.0 -s 42\n\n"},
      {"llm model, quotes in the prompt, seed 0, repeated switch dropped",
       {"-m", "qwen", "-p", "say \"hi\"", "-seed", "0"},
       "qwen",
       P + "--diffusion-model models/qwen-image.gguf --vae models/qwen-vae.safetensors --llm models/qwen-llm.gguf "
           "--llm_vision models/qwen-mmproj.gguf --tokenizer models/qwen-tok.json -p \"say \\\"hi\\\"\" "
           "-o output/qwen_{T}.png" + cpu + " --sampling-method euler -s 0\n\n"},
      {"photomaker with reference folder (model disabled)",
       {"-m", "photomaker", "-p", "portrait", "-id", "faces", "-seed", "7"},
       "photomaker",
       P + "-m models/sdxl.safetensors --photo-maker models/photomaker.bin --pm-id-images-dir faces -p portrait "
           "-o output/photomaker_{T}.png" + cpu + " -s 7\n\n"},
      {"photomaker without reference folder",
       {"-m", "photomaker", "-p", "portrait", "-seed", "7"},
       "photomaker",
       P + "-m models/sdxl.safetensors --photo-maker models/photomaker.bin -p portrait "
           "-o output/photomaker_{T}.png" + cpu + " -s 7\n\n"},
      {"reference folder without photomaker is ignored",
       {"-m", "sd15", "-p", "x", "-id", "faces", "-seed", "7"},
       "sd15",
       P + "-m models/sd15.safetensors -p x -o output/sd15_{T}.png" + cpu + " --steps 8 --cfg-scale 7.0 -s 7\n\n"},
      {"upscaler: longer side reaches the threshold",
       {"-m", "upscale", "-p", "x", "-seed", "1", "-args", "-W 1024 -H 1536"},
       "upscale",
       P + "-m models/up.safetensors -p x -o output/upscale_{T}.png" + cpu +
           " -s 1 -W 1024 -H 1536 --upscale-model models/esrgan.pth\n\n"},
      {"upscaler: below the threshold",
       {"-m", "upscale", "-p", "x", "-seed", "1", "-args", "-W 1024 -H 1024"},
       "upscale",
       P + "-m models/up.safetensors -p x -o output/upscale_{T}.png" + cpu + " -s 1 -W 1024 -H 1024\n\n"},
      {"upscaler: no size given",
       {"-m", "upscale", "-p", "x", "-seed", "1"},
       "upscale",
       P + "-m models/up.safetensors -p x -o output/upscale_{T}.png" + cpu + " -s 1\n\n"},
      {"upscaler: threshold 0 always",
       {"-m", "upscale0", "-p", "x", "-seed", "1"},
       "upscale0",
       P + "-m models/up.safetensors -p x -o output/upscale0_{T}.png" + cpu +
           " -s 1 --upscale-model models/esrgan.pth\n\n"},
      {"alignment to 64 by default, with notices",
       {"-m", "sd15", "-p", "x", "-seed", "1", "-args", "-W 1000 -H 1000"},
       "sd15",
       "[resolution] -W 1000 \u2192 960 (aligned to multiple of 64)\n"
       "[resolution] -H 1000 \u2192 960 (aligned to multiple of 64)\n" +
           P + "-m models/sd15.safetensors -p x -o output/sd15_{T}.png" + cpu +
           " --steps 8 --cfg-scale 7.0 -s 1 -W 960 -H 960\n\n"},
      {"multiple 1: no alignment",
       {"-m", "mult1", "-p", "x", "-seed", "1", "-args", "-W 1000 -H 1000"},
       "mult1",
       P + "-m models/sd15.safetensors -p x -o output/mult1_{T}.png" + cpu + " -s 1 -W 1000 -H 1000\n\n"},
      {"multiple 16",
       {"-m", "mult16", "-p", "x", "-seed", "1", "-args", "-W 1000 -H 1000"},
       "mult16",
       "[resolution] -W 1000 \u2192 992 (aligned to multiple of 16)\n"
       "[resolution] -H 1000 \u2192 992 (aligned to multiple of 16)\n" +
           P + "-m models/sd15.safetensors -p x -o output/mult16_{T}.png" + cpu + " -s 1 -W 992 -H 992\n\n"},
      {"no prompt in a dry run",
       {"-m", "sd15", "-seed", "3"},
       "sd15",
       P + "-m models/sd15.safetensors -p  -o output/sd15_{T}.png" + cpu + " --steps 8 --cfg-scale 7.0 -s 3\n\n"},
      {"other profile",
       {"-m", "sd15", "-p", "x", "-seed", "2", "-profile", "metal-16"},
       "sd15",
       P + "-m models/sd15.safetensors -p x -o output/sd15_{T}.png --offload-to-cpu --threads 6"
           " --steps 8 --cfg-scale 7.0 -s 2\n\n"},
      {"extra arguments split at runs of white space, last",
       {"-m", "sd15", "-p", "x", "-seed", "2", "-args", "  --steps   20\t--cfg-scale 4.5 "},
       "sd15",
       P + "-m models/sd15.safetensors -p x -o output/sd15_{T}.png" + cpu +
           " --steps 8 --cfg-scale 7.0 -s 2 --steps 20 --cfg-scale 4.5\n\n"},
      {"directory overrides",
       {"-m", "sd15", "-p", "x", "-seed", "2", "-models-dir", "other", "-output-dir", "out2"},
       "sd15",
       P + "-m other/sd15.safetensors -p x -o out2/sd15_{T}.png" + cpu + " --steps 8 --cfg-scale 7.0 -s 2\n\n"},
      {"input image",
       {"-m", "sd15", "-p", "x", "-seed", "2", "-r", "in.png"},
       "sd15",
       P + "-m models/sd15.safetensors -r in.png -p x -o output/sd15_{T}.png" + cpu +
           " --steps 8 --cfg-scale 7.0 -s 2\n\n"},
      {"files missing: nothing is downloaded in a dry run",
       {"-m", "missing", "-p", "x", "-seed", "1"},
       "missing",
       P + "-m models/missing.gguf -p x -o output/missing_{T}.png" + cpu + " -s 1\n\n"},
      {"vulkan: own working folder, absolute paths",
       {"-m", "photomaker", "-p", "x", "-seed", "2", "-profile", "vk", "-id", "faces", "-r", "in.png"},
       "photomaker",
       "dry-run: {ROOT}/engine/vulkan/sd-cli -m {ROOT}/models/sdxl.safetensors -r {ROOT}/in.png "
       "--photo-maker {ROOT}/models/photomaker.bin --pm-id-images-dir {ROOT}/faces -p x "
       "-o {ROOT}/output/photomaker_{T}.png -s 2\n\n"},
  };
  // All cases share one installation. That works because a dry run leaves no files behind, which
  // expectDryRun checks after each of them.
  for (const auto& c : cases) EXPECT_EQ(expectDryRun(inst, c), givenSeed(c.args)) << c.name;
}

// The same settings as JSON. Engine options turn into named fields, profile options such as
// --threads have no place in the body, and a value from -args takes the place of the model's
// default instead of standing beside it: --steps 20 leaves one "steps" field.
TEST_F(Generator, ServerDryRunBodies) {
  // The address used when neither the settings nor an engine URL file names one.
  const std::string P = "dry-run: POST http://localhost:18080/sdapi/v1/txt2img\n";
  // Compared as text, so field order, indentation and number format count too: the default "7.0"
  // is written as 7. Sizes are aligned as on the command line, 1000 to 960, but without the
  // "[resolution]" notices.
  const DryCase cases[] = {
      {"model defaults over profile",
       {"-m", "sd15", "-p", "a cat", "-seed", "42"},
       "sd15",
       P + "{\n  \"prompt\": \"a cat\",\n  \"steps\": 8,\n  \"cfg_scale\": 7,\n  \"seed\": 42,\n  \"batch_size\": 1\n}\n\n"},
      {"llm model, quotes, seed 0",
       {"-m", "qwen", "-p", "say \"hi\"", "-seed", "0"},
       "qwen",
       P + "{\n  \"prompt\": \"say \\\"hi\\\"\",\n  \"seed\": 0,\n  \"sampler_name\": \"euler\",\n  \"batch_size\": 1\n}\n\n"},
      {"aligned silently, negative prompt",
       {"-m", "sd15", "-p", "x", "-seed", "1", "-args", "-W 1000 -H 1000 -n blurry"},
       "sd15",
       P + "{\n  \"prompt\": \"x\",\n  \"negative_prompt\": \"blurry\",\n  \"width\": 960,\n  \"height\": 960,\n"
           "  \"steps\": 8,\n  \"cfg_scale\": 7,\n  \"seed\": 1,\n  \"batch_size\": 1\n}\n\n"},
      {"multiple 1",
       {"-m", "mult1", "-p", "x", "-seed", "1", "-args", "-W 1000 -H 1000"},
       "mult1",
       P + "{\n  \"prompt\": \"x\",\n  \"width\": 1000,\n  \"height\": 1000,\n  \"seed\": 1,\n  \"batch_size\": 1\n}\n\n"},
      {"multiple 16",
       {"-m", "mult16", "-p", "x", "-seed", "1", "-args", "-W 1000 -H 1000"},
       "mult16",
       P + "{\n  \"prompt\": \"x\",\n  \"width\": 992,\n  \"height\": 992,\n  \"seed\": 1,\n  \"batch_size\": 1\n}\n\n"},
      {"input image: still the txt2img body, file not read",
       {"-m", "photomaker", "-p", "portrait", "-id", "faces", "-r", "no-such.png", "-seed", "7"},
       "photomaker",
       P + "{\n  \"prompt\": \"portrait\",\n  \"seed\": 7,\n  \"batch_size\": 1\n}\n\n"},
      {"empty prompt is written",
       {"-m", "upscale", "-seed", "3"},
       "upscale",
       P + "{\n  \"prompt\": \"\",\n  \"seed\": 3,\n  \"batch_size\": 1\n}\n\n"},
      {"extra arguments win, html characters escaped",
       {"-m", "sd15", "-p", "a <b> & c", "-seed", "2", "-args", "--steps 20 --sampler dpm++2m"},
       "sd15",
       P + "{\n  \"prompt\": \"a \\u003cb\\u003e \\u0026 c\",\n  \"steps\": 20,\n  \"cfg_scale\": 7,\n  \"seed\": 2,\n"
           "  \"sampler_name\": \"dpm++2m\",\n  \"batch_size\": 1\n}\n\n"},
  };
  for (const auto& c : cases) {
    DryCase server = c;
    // The mode is added here, so the table above stays free of it; the seed can still be read from
    // the original arguments.
    server.args.insert(server.args.end(), {"-mode", "server"});
    EXPECT_EQ(expectDryRun(inst, server), givenSeed(c.args)) << c.name;
  }
}

TEST_F(Generator, RandomSeedIsDrawnAndShown) {
  // Any negative seed asks for a random one, not just the documented -1.
  for (const char* given : {"-1", "-7"}) {
    RunResult r = inst.generate({"-m", "sd15", "-p", "x", "-seed", given, "-dry-run"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.err, m, kSeedLine)) << r.err;
    const long long seed = std::stoll(m[1]);
    EXPECT_GE(seed, 0);
    // The largest signed 32-bit number, 2^31 - 1.
    EXPECT_LE(seed, 2147483647LL);
    // sd15 is run without extra arguments, so the seed is the last thing on the line. The number
    // drawn must be the one logged, or a picture could not be made again from the log.
    EXPECT_THAT(r.out, HasSubstr(" -s " + std::to_string(seed) + "\n"));
  }
  // Without -seed the default -1 draws too; the server body carries the same value.
  RunResult r = inst.generate({"-m", "sd15", "-p", "x", "-dry-run", "-mode", "server"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.err, m, kSeedLine)) << r.err;
  // The comma belongs to the match: without it, seed 12 would also be found in a body that says
  // 123.
  EXPECT_THAT(r.out, HasSubstr("\"seed\": " + std::string(m[1]) + ",\n"));
}

TEST_F(Generator, PromptSources) {
  // White space and line breaks at both ends, blanks and quotes inside: only the ends may be
  // trimmed.
  inst.write("prompt.txt", "  \n a fox in \"snow\" \t\n\n");
  inst.write("blank.txt", "  \n \t\n");
  struct Case {
    const char* name;
    Strings args;
    std::string wantPrompt;  // as shown in the dry-run line
  } cases[] = {
      {"file content trimmed", {"-pf", "prompt.txt"}, "-p \"a fox in \\\"snow\\\"\" -o"},
      {"-p wins, the file is never opened", {"-p", "own words", "-pf", "does-not-exist.txt"}, "-p \"own words\" -o"},
      {"empty -p reads the file", {"-p", "", "-pf", "prompt.txt"}, "-p \"a fox in \\\"snow\\\"\" -o"},
      {"blank file gives an empty prompt", {"-pf", "blank.txt"}, "-p  -o"},
      {"-p is not trimmed", {"-p", " padded "}, "-p \" padded \" -o"},
  };
  for (const auto& c : cases) {
    // Complete apart from a prompt source, which each case adds behind it.
    Strings args{"-m", "sd15", "-seed", "1", "-dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = inst.generate(args);
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
    // The match runs from the blank before -p up to the output file, so a stray character at
    // either end of the prompt shows. For the blank file it is " -p  -o output/sd15_".
    EXPECT_THAT(r.out, HasSubstr(" " + c.wantPrompt + " output/sd15_")) << c.name;
  }
}

// The steps build on each other: the settings give mode and address, then the engine URL file is
// added and stays in place, and last -mode is set against both. Changing the order changes what
// each line proves.
TEST_F(Generator, ServerBaseURLChoice) {
  auto baseOf = [&](const Strings& extra = {}) {
    Strings args{"-m", "sd15", "-p", "x", "-seed", "1", "-dry-run"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = inst.generate(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Only the first line, which holds the address; the JSON body below it is checked elsewhere.
    return r.out.substr(0, r.out.find('\n'));
  };
  // Default mode from the settings when -mode is empty; default address.
  inst.write("config/settings.json", settings("server"));
  // An empty -mode counts as not given, so the mode "server" of the settings applies.
  EXPECT_EQ(baseOf({"-mode", ""}), "dry-run: POST http://localhost:18080/sdapi/v1/txt2img");
  // The settings' address, used as written except for trailing slashes.
  inst.write("config/settings.json", settings("server", "http://127.0.0.1:9/base//"));
  // Both trailing slashes go before the path is added, while the path part "/base" stays.
  EXPECT_EQ(baseOf(), "dry-run: POST http://127.0.0.1:9/base/sdapi/v1/txt2img");
  // The engine URL file wins, trimmed.
  writeFile(inst.engineURLPath(), "  http://localhost:23456/ \n");
  // The settings still name another address here, so this also shows which of the two wins.
  EXPECT_EQ(baseOf(), "dry-run: POST http://localhost:23456/sdapi/v1/txt2img");
  // -mode wins over the settings.
  EXPECT_THAT(baseOf({"-mode", "cli"}), ::testing::StartsWith("dry-run: engine/sd-cli "));
}

TEST_F(Generator, UsageVersionAndFlagErrors) {
  // Flags in alphabetical order, each with its help text on a line that starts with four blanks
  // and a tab. A new or reworded flag has to be entered here as well, since the text is compared
  // in full.
  const std::string usageBody =
      "  -args string\n"
      "    \tExtra sd arguments, space-separated (e.g. '--steps 20')\n"
      "  -dry-run\n"
      "    \tPrint the assembled command/request without executing it\n"
      "  -from string\n"
      "    \tTake the settings of an image (PNG, JPEG, WebP); flags given beside it win\n"
      "  -id string\n"
      "    \tDirectory of reference face images for PhotoMaker (optional)\n"
      "  -lora name:weight\n"
      "    \tLoRA of the LoRA folder as name:weight (weight -2.0 to 2.0; repeatable, at most 5)\n"
      "  -m string\n"
      "    \tModel ID \u2014 must be enabled in config/models.json (required)\n"
      "  -mask string\n"
      "    \tMask for -r, its size: white is the area that changes (inpainting)\n"
      "  -mode string\n"
      "    \tRunner mode: cli (default) or server\n"
      "  -models-dir string\n"
      "    \tOverride models directory (default: settings.json models_dir)\n"
      "  -output-dir string\n"
      "    \tOverride output directory (default: settings.json output_dir)\n"
      "  -p string\n"
      "    \tImage generation prompt\n"
      "  -pf string\n"
      "    \tPath to a text file containing the prompt\n"
      "  -profile string\n"
      "    \tHardware profile ID (overrides settings.json)\n"
      "  -r string\n"
      "    \tPath to input image for edit-mode models (optional)\n"
      "  -seed int\n"
      "    \tRNG seed for reproducibility (-1 = random) (default -1)\n"
      "  -strength float\n"
      "    \tHow much of the -r image changes, 0.05 to 1.0 (default: the engine's)\n"
      "  -upscale int\n"
      "    \tUpscale the image 2 or 4 times with the model's upscaler (optional)\n"
      "  -version\n"
      "    \tPrint the version and exit\n";
  // The usage header repeats the full path of the program, so the expected text is put together at
  // run time.
  const std::string program = BuildBin() + "/kelvra-generate";
  const std::string usage = "Usage of " + program + ":\n" + usageBody;

  // Asking for help or the version ends with 0, a run without -m with 1, and a flag that cannot be
  // parsed with 2. Only the version goes to standard output; a parse error puts its own line
  // before the usage text.
  struct Case {
    Strings args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-version"}, 0, "kelvra-generate v0.4.0\n", ""},
      {{"--version", "-m", "sd15"}, 0, "kelvra-generate v0.4.0\n", ""},
      {{"-h"}, 0, "", usage},
      {{"-help"}, 0, "", usage},
      {{}, 1, "", usage},
      {{"-p", "a cat"}, 1, "", usage},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus\n" + usage},
      {{"-m"}, 2, "", "flag needs an argument: -m\n" + usage},
      {{"-seed", "abc"}, 2, "", "invalid value \"abc\" for flag -seed: parse error\n" + usage},
      {{"-dry-run=maybe"}, 2, "", "invalid boolean value \"maybe\" for -dry-run: parse error\n" + usage},
  };
  // Both streams are compared in full, so a message that lands on the wrong one fails twice.
  for (const auto& c : cases) {
    RunResult r = inst.generate(c.args);
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
}

// A picture file of the given size.
std::string pngOf(int w, int h) {
  // Four bytes per pixel, all with the value 128. The cast makes the product a size_t: 32 by 16
  // gives 2048 bytes.
  kelvra::image::Picture p{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 128)};
  return kelvra::image::EncodePNG(p).value();
}

// Inpainting and LoRAs reach sd-cli as its flags and prompt tags, in the LoRA folder.
TEST_F(Generator, ImageToImageAndLorasOnTheCommandLine) {
  // Picture and mask have the same size, as the program demands; only then does the run get as far
  // as the command line.
  inst.write("in.png", pngOf(32, 16));
  inst.write("mask.png", pngOf(32, 16));
  inst.write("models/loras/ink.safetensors", "lora fixture");
  // The tag inside the prompt is cut out, together with the gap it leaves, and put behind the
  // LoRAs given by flag, so its 0.25 comes last. A name works with or without its extension. The
  // same LoRA given three times is kept three times.
  RunResult r = inst.generate({"-m", "sd15", "-p", "a <lora:ink:0.25> cat", "-seed", "3", "-dry-run", "-r", "in.png",
                               "-mask", "mask.png", "-strength", "0.4", "-lora", "ink:0.5", "-lora", "ink.safetensors:-1"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The seconds in the file name differ from run to run and are masked before the comparison. With
  // a mask and a strength the input picture is passed as -i, unlike the plain -r of the "input
  // image" dry run.
  EXPECT_EQ(std::regex_replace(r.out, std::regex("sd15_[0-9]+\\.png"), "sd15_{T}.png"),
            "dry-run: engine/sd-cli -m models/sd15.safetensors -i in.png --mask mask.png --strength 0.4 "
            "--lora-model-dir models/loras -p \"a cat <lora:ink.safetensors:0.5> <lora:ink.safetensors:-1> <lora:ink.safetensors:0.25>\" "
            "-o output/sd15_{T}.png --threads 2 --vae-tiling --steps 8 --cfg-scale 7.0 -s 3\n\n");
}

// Bad image-to-image, LoRA and upscale options end the run before the engine starts.
TEST_F(Generator, BadCreativeOptionsAreRefusedBeforeTheEngine) {
  inst.write("in.png", pngOf(32, 16));
  // Half as wide as in.png, for the case where picture and mask differ in size.
  inst.write("small.png", pngOf(16, 16));
  inst.write("models/loras/ink.safetensors", "lora fixture");
  inst.write("secret.safetensors", "not a LoRA of the folder");
  // With this path in its environment the demo engine writes down its start. The cases share the
  // file, so one look at the end covers them all.
  const std::string record = inst.path("record.jsonl");
  // Only a part of standard error is compared, because a time stamp and other text stand around
  // it. Each case breaks one rule: -mask without -r, a mask that is no picture, a LoRA name with a
  // path in it, a weight beyond 2.0, a sixth LoRA, or a model without an upscaler.
  struct Case {
    Strings args;
    std::string err;
  } cases[] = {
      {{"-r", "in.png", "-strength", "1.5"}, "-strength 1.5 must lie between 0.05 and 1.0"},
      {{"-mask", "in.png"}, "-mask and -strength need an input image (-r)"},
      {{"-r", "in.png", "-mask", "small.png"}, "mask is 16x16, the input image 32x16: they must be the same size"},
      {{"-r", "in.png", "-mask", "config/models.json"}, "is not a usable PNG, JPEG or WebP picture"},
      {{"-lora", "../secret:1"}, "-lora: LoRA-Name \"../secret\" ist kein einfacher Dateiname im LoRA-Ordner"},
      {{"-lora", "ink:3"}, "-lora: LoRA \"ink\": Gewicht 3 liegt nicht zwischen -2.0 und 2.0"},
      {{"-lora", "ink:lots"}, "-lora: LoRA \"ink\": Gewicht \"lots\" ist keine Zahl"},
      {{"-lora", "gone"}, "-lora: LoRA \"gone\" liegt nicht im LoRA-Ordner"},
      {{"-p", "x <lora:/etc/passwd:1>"}, "-lora: LoRA-Name \"/etc/passwd\" ist kein einfacher Dateiname im LoRA-Ordner"},
      {{"-lora", "ink", "-lora", "ink", "-lora", "ink", "-lora", "ink", "-lora", "ink", "-lora", "ink"},
       "-lora: Hoechstens 5 LoRAs je Bild, angegeben: 6"},
      {{"-upscale", "3"}, "-upscale 3 must be 2 or 4"},
      {{"-upscale", "2"}, "-upscale: model \"sd15\" has no upscaler (upscale_model_file)"},
  };
  for (const auto& c : cases) {
    // A valid run by itself. A case that brings its own -p comes later on the line, and the later
    // value counts.
    Strings args = {"-m", "sd15", "-p", "x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = inst.generate(args, {{"KELVRA_DEMO_RECORD", record}});
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_THAT(r.err, HasSubstr(c.err)) << ::testing::PrintToString(c.args);
  }
  // These are real runs, not dry ones, so the absent record shows that the options were checked
  // before the engine was started.
  EXPECT_FALSE(std::filesystem::exists(record)) << "the engine ran";
  EXPECT_FALSE(std::filesystem::exists(inst.path("output")));
}

// -upscale runs the model's upscaler on the saved image and writes the larger one beside it.
TEST_F(Generator, UpscaleWritesTheEnlargedImageBesideTheFirst) {
  // The model's threshold of 1536 is far above 128, so the enlargement comes from -upscale alone.
  // The two zeros take the demo engine's waiting times away.
  RunResult r = inst.generate({"-m", "upscale", "-p", "x", "-seed", "2", "-args", "-W 128 -H 64", "-upscale", "2"},
                              {{"KELVRA_DEMO_LOAD_MS", "0"}, {"KELVRA_DEMO_JOB_MS", "0"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  // The second result line; the group takes the path relative to the installation, with "_x2"
  // added to the first file's name.
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\nimage upscaled 2x: (output/upscale_[0-9]+_x2\.png)\n)"))) << r.out;
  auto big = kelvra::image::Decode(readFile(inst.path(m[1].str())));
  ASSERT_TRUE(big);
  // Twice the requested 128 by 64.
  EXPECT_EQ(big->width, 256);
  EXPECT_EQ(big->height, 128);
}

TEST_F(Generator, TrailingArgumentsAreIgnored) {
  // The word "extra" ends flag parsing. "-dry-run" stands before it and works; "-mode server"
  // stands behind it and is not read, so the output is still a command line.
  RunResult r = inst.generate({"-m", "sd15", "-p", "x", "-seed", "1", "-dry-run", "extra", "-mode", "server"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("dry-run: engine/sd-cli "));
}

TEST_F(Generator, CliRunWritesTheImage) {
  const std::string record = inst.path("record.jsonl");
  // Both sides are multiples of 64, so alignment leaves them alone and the picture has the size
  // asked for.
  RunResult r = inst.generate({"-m", "sd15", "-p", "a cat", "-seed", "5", "-args", "-W 128 -H 64"},
                              {{"KELVRA_DEMO_RECORD", record}, {"KELVRA_DEMO_LOAD_MS", "0"}, {"KELVRA_DEMO_JOB_MS", "0"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  // Ends with "$", so the result line must be the last output. The engine's own lines may stand
  // before it, which is why this is searched for and not matched as a whole.
  const std::regex saved(R"(\nimage saved: (output/sd15_[0-9]+\.png) \([0-9]+\.[0-9]s\)\n\n$)");
  ASSERT_TRUE(std::regex_search(r.out, m, saved)) << r.out;
  const std::string file = m[1];
  const std::string png = readFile(inst.path(file));
  // Signature (8), chunk length (4), chunk type (4), width (4) and height (4) make 24 bytes; the
  // two substr calls below need all of them.
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Width and height are big-endian: 0x80 is 128 and 0x40 is 64. The explicit length keeps the
  // zero bytes, at which a plain literal would end.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x80\0\0\0\x40", 8));  // 128 x 64
  // The engine's own lines come through unchanged, before the result line.
  EXPECT_THAT(r.out, HasSubstr("save result image to '" + file + "'"));
  EXPECT_LT(r.out.find("save result image"), r.out.find("image saved:"));
  EXPECT_THAT(r.err, HasSubstr(" seed: 5\n"));

  const std::string rec = readFile(record);
  // The first line of the record is the engine's start with its argument list.
  const Json start = Json::parse(rec.substr(0, rec.find('\n')));
  // The prompt arrives as one argument without quotes; those shown by a dry run are for display
  // only. The path behind -o is the one the result line names.
  EXPECT_EQ(start.at("argv").get<Strings>(),
            (Strings{"engine/sd-cli", "-m", "models/sd15.safetensors", "-p", "a cat", "-o", file, "--threads", "2",
                     "--vae-tiling", "--steps", "8", "--cfg-scale", "7.0", "-s", "5", "-W", "128", "-H", "64"}));

  // The image carries what made it, as an independent reader sees it.
  testsupport::PngTexts texts = testsupport::readPngTexts(inst.path(file));
  ASSERT_TRUE(texts.ok) << texts.error;
  // Exactly one entry for each key: a second one would leave open which settings hold.
  ASSERT_EQ(texts.texts["kelvra"].size(), 1u);
  ASSERT_EQ(texts.texts["parameters"].size(), 1u);
  const Json inside = Json::parse(texts.texts["kelvra"][0]);
  EXPECT_EQ(inside["prompt"], "a cat");
  EXPECT_EQ(inside["model"], "sd15");
  EXPECT_EQ(inside["seed"], 5);
  // Taken from the model's defaults, since the run gave no --steps; the size below comes from
  // -args. The picture records what was in force, not just what was typed.
  EXPECT_EQ(inside["steps"], 8);
  EXPECT_EQ(inside["guidance"], 7.0);
  EXPECT_EQ(inside["width"], 128);
  EXPECT_EQ(inside["height"], 64);
  EXPECT_EQ(texts.texts["parameters"][0],
            "a cat\nSteps: 8, CFG scale: 7.0, Seed: 5, Size: 128x64, Model: sd15, Version: Kelvra 0.4.0");
}

TEST_F(Generator, FromImageTakesItsSettingsAndFlagsBesideItWin) {
  const std::map<std::string, std::string> fast{{"KELVRA_DEMO_LOAD_MS", "0"}, {"KELVRA_DEMO_JOB_MS", "0"}};
  // Sets nearly every value away from the model's defaults, so that the checks below can tell the
  // image's settings from the model's. The comma in the prompt has to survive the way into the
  // image and back.
  RunResult made = inst.generate({"-m", "sd15", "-p", "a fox, in snow", "-seed", "11", "-args",
                                  "-W 128 -H 64 --steps 3 --sampling-method euler -n blurry"},
                                 fast);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made.out, m, std::regex(R"(image saved: (output/sd15_[0-9]+\.png))"))) << made.out;
  // An absolute path, as the program also accepts images from outside its installation folder.
  const std::string image = inst.path(m[1]);

  // The image alone: model, prompt, seed and settings come from it (after the model's own).
  RunResult again = inst.generate({"-from", image, "-dry-run"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr(" -m models/sd15.safetensors -p \"a fox, in snow\" "));
  // 3 steps is what -args gave, not the model's 8, while the guidance of 7 came from the model and
  // was recorded all the same.
  EXPECT_THAT(again.out, HasSubstr(" -s 11 --steps 3 --cfg-scale 7 --sampling-method euler -W 128 -H 64 -n blurry\n"));
  EXPECT_THAT(again.err, HasSubstr(" seed: 11\n"));

  // Flags given beside it win: prompt, seed, and -args after the image's arguments.
  RunResult beside = inst.generate({"-from", image, "-p", "a hare", "-seed", "99", "-args", "--steps 5", "-dry-run"});
  ASSERT_EQ(beside.status, 0) << beside.err;
  EXPECT_THAT(beside.out, HasSubstr(" -p \"a hare\" "));
  // The image's "--steps 3" stays on the line and the 5 from -args follows it: extra arguments
  // come after the image's, just as they come after the model's defaults.
  EXPECT_THAT(beside.out, HasSubstr(" -s 99 --steps 3 --cfg-scale 7 --sampling-method euler -W 128 -H 64 -n blurry --steps 5\n"));

  // The engine's own image names a model file the catalogue does not know; -m fills in. Its
  // LoRA goes back into the prompt, and another tool's sampler name would not be passed.
  const std::string engine = std::string(std::getenv("KELVRA_SOURCE_DIR")) + "/internal/imagemeta/testdata/engine.png";
  RunResult unknown = inst.generate({"-from", engine, "-dry-run"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("from: model \"sd15-q8.gguf\" of the image not in config -- use -m\n"));
  // The LoRA is checked like a -lora value: it must lie in the LoRA folder.
  inst.write("models/loras/film_grain.safetensors", "lora fixture");
  // The image calls the LoRA "film_grain" with a weight of 0.6; the name is completed from the
  // file in the folder.
  RunResult withModel = inst.generate({"-from", engine, "-m", "sd15", "-dry-run"});
  ASSERT_EQ(withModel.status, 0) << withModel.err;
  EXPECT_THAT(withModel.out, HasSubstr(" --lora-model-dir models/loras -p \"a lighthouse at dusk, <lora:film_grain.safetensors:0.6>\" "));
  // (Its 16 by 16 pixels are aligned by the runner like any size.)
  EXPECT_THAT(withModel.out, HasSubstr(" -s 1234 --steps 20 --cfg-scale 7 --sampling-method euler_a -W 0 -H 0 -n \"blurry, text\"\n"));

  // Files without settings are refused with one line, and nothing runs.
  inst.write("notes.txt", "not an image");
  // One file that exists but is no picture, and one that does not exist. Model and prompt are
  // given, so nothing but the image can stop the run.
  for (const std::string& bad : {inst.path("notes.txt"), inst.path("missing.png")}) {
    RunResult r = inst.generate({"-from", bad, "-m", "sd15", "-p", "x"});
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_THAT(r.err, HasSubstr("from: ")) << bad;
    EXPECT_EQ(r.out, "") << bad;
  }
  // Even without -m the message is about the image and not the usage text, so the image is read
  // before the model is asked for.
  RunResult plain = inst.generate({"-from", inst.path("notes.txt")});
  EXPECT_THAT(plain.err, HasSubstr("from: no settings found in the image " + inst.path("notes.txt") + "\n"));
}

// A demo sd-server on a free loopback port, published through the engine URL file.
class DemoServer {
 public:
  // Starts the server and returns once it answers or 20 seconds have passed; callers must check
  // ready(). The port goes into the names of the record and the log, so several servers in one
  // installation do not write into each other's files.
  DemoServer(const Install& inst, const std::map<std::string, std::string>& faults = {})
      : port_(freeLoopbackPort()), record_(inst.path("server-" + std::to_string(port_) + ".jsonl")) {
    std::map<std::string, std::string> env = faults;
    env["KELVRA_DEMO_RECORD"] = record_;
    // emplace leaves an existing entry alone, so a test can pass a long job time in faults and
    // keep it. The record path above is assigned and always holds.
    env.emplace("KELVRA_DEMO_LOAD_MS", "0");
    env.emplace("KELVRA_DEMO_JOB_MS", "0");
    proc_ = std::make_unique<Process>(
        inst.path("engine/sd-server"), Strings{"-m", "models/sd15.safetensors", "--listen-port", std::to_string(port_)},
        inst.root(), Process::OneLog{inst.path("server-" + std::to_string(port_) + ".log")}, inst.env(env));
    // A request to an endpoint that makes no picture; it does not show up in requests().
    ready_ = testsupport::waitForOK("127.0.0.1", port_, "/sdapi/v1/samplers", std::chrono::seconds(20));
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The generation requests the server saw, in order.
  std::vector<Json> requests() const {
    // Reads the whole file again on each call, so a test can poll it while the server is still
    // writing.
    std::vector<Json> out;
    std::string all = readFile(record_);
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      // The last line may lack its line break; it is then taken up to the end of the file.
      if (nl == std::string::npos) nl = all.size();
      // Parsed without exceptions: a line only half written yields a discarded value, which fails
      // the is_object test and is left for a later call. That test must come first, because
      // value() throws on anything but an object.
      Json j = Json::parse(all.substr(pos, nl - pos), nullptr, false);
      if (j.is_object() && j.value("event", "") == "request") out.push_back(j);
      pos = nl + 1;
    }
    return out;
  }

 private:
  // Must stay declared before record_: members are initialized in this order, and the record's
  // name is built from the port.
  int port_;
  std::string record_;
  std::unique_ptr<Process> proc_;
  bool ready_ = false;
};

std::string base64Decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // bits is the number of bits waiting in val, minus 8, so 0 or more means a whole byte is ready.
  // For "TW" the values are 19 and 22: val becomes 19 * 64 + 22 = 1238, bits 4, and 1238 >> 4 = 77
  // is "M".
  int val = 0, bits = -8;
  for (char c : in) {
    if (c == '=') break;
    const auto p = chars.find(c);
    // Characters outside the alphabet, such as line breaks, are passed over.
    if (p == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

std::string base64Encode(const std::string& in) {
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The reverse count: bits waiting minus 6. The byte "M" (77) gives bits 2 and 77 >> 2 = 19,
  // which is "T", and leaves bits at -4, so two bits are still waiting.
  int val = 0, bits = -6;
  // Unsigned, because a byte from 0x80 up would otherwise be negative and spoil the sum.
  for (unsigned char c : in) {
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out += chars[(val >> bits) & 0x3F];
      bits -= 6;
    }
  }
  // Fills the waiting bits up with zeros to a full six. For "M": (77 << 8) >> 4 = 1232, of which
  // the low six bits are 16, "Q"; with padding the result is "TQ==".
  if (bits > -6) out += chars[((val << 8) >> (bits + 8)) & 0x3F];
  while (out.size() % 4) out += '=';
  return out;
}

// Used on the whole of standard output: in server mode the result line is all the program prints,
// since the engine's lines go to the server's own log.
const std::regex kSavedServer(R"(^\nimage saved: (output/sd15_[0-9]+\.png) \([0-9]+\.[0-9]s\)\n\n$)");

TEST_F(Generator, ServerRunWritesTheFirstImage) {
  DemoServer server(inst);
  ASSERT_TRUE(server.ready());
  // The test publishes the address itself; starting a DemoServer does not write this file.
  writeFile(inst.engineURLPath(), server.url() + "\n");
  // The settings' address is not used while the engine URL file names a running engine.
  inst.write("config/settings.json", settings("", "http://127.0.0.1:1"));

  // 200 is no multiple of 64 and becomes 3 * 64 = 192 in the request; 128 stays.
  RunResult r = inst.generate({"-m", "sd15", "-p", "a cat", "-seed", "5", "-mode", "server", "-args", "-W 200 -H 128"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, kSavedServer)) << r.out;
  const std::string png = readFile(inst.path(m[1]));

  const auto reqs = server.requests();
  // Counted before the test posts to the server itself further down.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("path"), "/sdapi/v1/txt2img");
  const Json body = reqs[0].at("body");
  // Compared as JSON values, so the order of the fields plays no part here; the dry-run test
  // covers the text.
  EXPECT_EQ(body, Json::parse(R"({"prompt":"a cat","width":192,"height":128,"steps":8,"cfg_scale":7,"seed":5,"batch_size":1})"));

  // The same body posted again gives the same picture as images[0].
  httplib::Client c("127.0.0.1", server.port());
  // Relies on the demo engine drawing the same picture for the same body, seed included.
  auto res = c.Post("/sdapi/v1/txt2img", body.dump(), "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The picture is the engine's, with the settings written in.
  EXPECT_EQ(testsupport::pngPixels(png),
            testsupport::pngPixels(base64Decode(Json::parse(res->body).at("images").at(0).get<std::string>())));
  testsupport::PngTexts texts = testsupport::readPngTexts(inst.path(m[1]));
  ASSERT_TRUE(texts.ok) << texts.error;
  EXPECT_EQ(texts.texts["kelvra"].size(), 1u);
  EXPECT_EQ(texts.texts["parameters"].size(), 1u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

TEST_F(Generator, ServerRunUsesSettingsAddressWithoutURLFile) {
  DemoServer server(inst);
  ASSERT_TRUE(server.ready());
  // The mode comes from the settings too, so the run below needs no -mode. The slash at the end
  // must not be doubled in the request path.
  inst.write("config/settings.json", settings("server", server.url() + "/"));
  RunResult r = inst.generate({"-m", "sd15", "-p", "x", "-seed", "1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_match(r.out, kSavedServer)) << r.out;
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Generator, Img2ImgSendsTheInputImage) {
  DemoServer server(inst);
  ASSERT_TRUE(server.ready());
  writeFile(inst.engineURLPath(), server.url() + "\n");
  // Any bytes go unchanged; take a real PNG from the engine.
  httplib::Client c("127.0.0.1", server.port());
  // This request is recorded as well, so the program's own is the second one below.
  auto res = c.Post("/sdapi/v1/txt2img", R"({"prompt":"input","width":32,"height":32,"seed":1})", "application/json");
  ASSERT_TRUE(res);
  const std::string input = base64Decode(Json::parse(res->body).at("images").at(0).get<std::string>());
  inst.write("input.png", input);

  RunResult r = inst.generate({"-m", "sd15", "-p", "edit it", "-seed", "9", "-mode", "server", "-r", "input.png"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, kSavedServer)) << r.out;
  EXPECT_EQ(readFile(inst.path(m[1])).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].at("path"), "/sdapi/v1/img2img");
  const Json body = reqs[1].at("body");
  // The exact base64 text of the file's bytes: a picture that was decoded and encoded again on the
  // way would most likely differ.
  EXPECT_EQ(body.at("init_images"), Json::array({base64Encode(input)}));
  // The value sent when -strength is not given.
  EXPECT_EQ(body.at("denoising_strength"), 0.75);
  EXPECT_EQ(body.at("prompt"), "edit it");
  EXPECT_EQ(body.at("seed"), 9);
  EXPECT_EQ(body.at("batch_size"), 1);
}

TEST_F(Generator, FailuresEndWithOneLogLine) {
  // A server for each fault, plus a port where nothing listens.
  DemoServer failing(inst, {{"KELVRA_DEMO_STATUS", "500"}});
  DemoServer empty(inst, {{"KELVRA_DEMO_NO_IMAGES", "1"}});
  DemoServer garbage(inst, {{"KELVRA_DEMO_GARBAGE", "1"}});
  ASSERT_TRUE(failing.ready() && empty.ready() && garbage.ready());
  // Free when asked for and not used by any of the servers, which hold their ports already.
  const int closed = freeLoopbackPort();
  inst.write(".env.bad", "=value\n");

  // Each case runs the program for real and must end with status 1. Where a case has a setup step,
  // it changes the installation just before the run; the default does nothing, so it can be called
  // without a check. Names are compared exactly: "SD15" and "CLI" are unknown. An active profile
  // that does not exist fails the run even if -profile names a good one.
  struct Case {
    const char* name;
    Strings args;
    std::string want;                  // message after the time stamp, or its start when `prefix`
    // For messages that end in text from the system or a library, which is not pinned.
    bool prefix = false;
    std::function<void()> setup = [] {};
    std::map<std::string, std::string> env = {};
  } cases[] = {
      {"no prompt", {"-m", "sd15"}, "prompt required: use -p or -pf"},
      {"unreadable prompt file", {"-m", "sd15", "-pf", "nope.txt", "-dry-run"},
       "reading prompt file: open nope.txt: no such file or directory"},
      {"bad .env", {"-m", "sd15", "-p", "x"}, "loading .env: setting : ", true,
       [&] { inst.write(".env", "=value\n"); }},
      {"active profile missing", {"-m", "sd15", "-p", "x", "-profile", "cpu-only"},
       "config: modelmanager: profile \"ghost\" not found in config/profiles.json", false,
       [&] { inst.write("config/settings.json", settings("", "", "ghost")); }},
      {"broken catalogue", {"-m", "sd15", "-p", "x"}, "config: modelmanager: parsing models config: ", true,
       [&] { inst.write("config/models.json", "{"); }},
      {"unknown profile", {"-m", "sd15", "-p", "x", "-profile", "nope"},
       "profile: profile \"nope\" not found in config/profiles.json"},
      {"unknown model", {"-m", "SD15", "-p", "x"}, "model \"SD15\" not found in config"},
      {"download fails", {"-m", "missing", "-p", "x"}, "download: downloading diffusion model (missing.gguf): ", true},
      {"mode in capitals", {"-m", "sd15", "-p", "x", "-mode", "CLI"}, "runner: unknown mode \"CLI\" \u2014 use cli or server"},
      {"unknown mode from settings", {"-m", "sd15", "-p", "x"}, "runner: unknown mode \"gpu\" \u2014 use cli or server",
       false, [&] { inst.write("config/settings.json", settings("gpu")); }},
      {"engine exits non-zero", {"-m", "sd15", "-p", "x"}, "generation: sd-cli execution failed: exit status 3", false,
       [] {}, {{"KELVRA_DEMO_EXIT", "3"}, {"KELVRA_DEMO_LOAD_MS", "0"}}},
      {"engine refuses its arguments", {"-m", "sd15", "-p", "x", "-args", "--no-such-engine-flag"},
       "generation: sd-cli execution failed: exit status 1"},
      {"engine missing", {"-m", "sd15", "-p", "x"}, "generation: sd-cli execution failed: ", true,
       [&] { std::filesystem::remove(inst.path("engine/sd-cli")); }},
      {"server answers 500", {"-m", "sd15", "-p", "x", "-mode", "server"}, "generation: sd-server returned 500: ", true,
       [&] { writeFile(inst.engineURLPath(), failing.url()); }},
      {"server sends no images", {"-m", "sd15", "-p", "x", "-mode", "server"},
       "generation: sd-server returned no images", false, [&] { writeFile(inst.engineURLPath(), empty.url()); }},
      {"server sends garbage", {"-m", "sd15", "-p", "x", "-mode", "server"}, "generation: parsing response: ", true,
       [&] { writeFile(inst.engineURLPath(), garbage.url()); }},
      {"server unreachable", {"-m", "sd15", "-p", "x", "-mode", "server"},
       "generation: POST /sdapi/v1/txt2img: Post \"http://127.0.0.1:" + std::to_string(closed) +
           "/sdapi/v1/txt2img\": ",
       true, [&] { writeFile(inst.engineURLPath(), "http://127.0.0.1:" + std::to_string(closed)); }},
      {"input image unreadable", {"-m", "sd15", "-p", "x", "-mode", "server", "-r", "gone.png"},
       "generation: reading input image: open gone.png: no such file or directory", false,
       [&] { writeFile(inst.engineURLPath(), empty.url()); }},
  };
  for (const auto& c : cases) {
    // Each case starts from the fixture's configuration.
    SetUp();
    // SetUp rewrites the configuration and model files only, so what a case may have added or
    // removed beyond these is undone here: the .env file, the engine's address, the output folder
    // and the engine program.
    std::filesystem::remove(inst.path(".env"));
    std::filesystem::remove(inst.engineURLPath());
    std::filesystem::remove_all(inst.path("output"));
    // The "engine missing" case deletes it.
    if (!Exists(inst.path("engine/sd-cli"))) {
      std::filesystem::copy_file(BuildBin() + "/sd-cli", inst.path("engine/sd-cli"));
    }
    // After the reset, or its change would be overwritten.
    c.setup();
    RunResult r = inst.generate(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    // The seed line may stand before the failure, so only the last line is looked at.
    const std::string msg = lastLogMessage(r.err);
    if (c.prefix) {
      EXPECT_THAT(msg, ::testing::StartsWith(c.want)) << c.name << "\n" << r.err;
    } else {
      EXPECT_EQ(msg, c.want) << c.name << "\n" << r.err;
    }
    EXPECT_THAT(r.out, Not(HasSubstr("image saved:"))) << c.name;
    // The folder itself may be there, but no file in it, not even a partial one.
    for (const auto& f : testsupport::listDir(inst.path("output"))) ADD_FAILURE() << c.name << ": left " << f;
  }
}

TEST_F(Generator, TerminationEndsTheEngineToo) {
  const std::string record = inst.path("record.jsonl");
  const std::string engine = std::filesystem::canonical(inst.path("engine/sd-cli")).string();
  // Started as a process of its own, because inst.generate returns only when the program has ended
  // and the signal must arrive while it runs. The demo engine hangs, so the run cannot finish
  // before that.
  Process gen(BuildBin() + "/kelvra-generate", {"-m", "sd15", "-p", "x"}, inst.root(),
                 Process::OneLog{inst.path("gen.log")},
                 inst.env({{"KELVRA_DEMO_RECORD", record}, {"KELVRA_DEMO_HANG", "1"}}));
  // Wait until the engine has started and hangs in its load.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Looks every 20 ms instead of waiting a fixed time: a signal sent before the engine runs would
  // not show whether the engine is ended too.
  while (testsupport::processesOf(engine).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(testsupport::processesOf(engine).empty()) << readFile(inst.path("gen.log"));
  gen.signal(SIGTERM);
  // 128 + 15 = 143, the usual way to report death by SIGTERM.
  EXPECT_EQ(gen.waitExit(std::chrono::seconds(60)), 128 + SIGTERM) << readFile(inst.path("gen.log"));
  // The engine may take a moment longer than its parent to disappear from the process list.
  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!testsupport::processesOf(engine).empty() && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto left = testsupport::processesOf(engine);
  EXPECT_TRUE(left.empty()) << "sd-cli outlived the generator";
  // After a failure a hanging engine would otherwise stay on the machine for good.
  for (int pid : left) ::kill(pid, SIGKILL);
  EXPECT_THAT(readFile(inst.path("gen.log")), Not(HasSubstr("image saved:")));
}

TEST_F(Generator, TerminationDuringAServerRequest) {
  // One minute per job, four times the limit checked below, so an end within 15 seconds cannot
  // come from a finished picture.
  DemoServer server(inst, {{"KELVRA_DEMO_JOB_MS", "60000"}});
  ASSERT_TRUE(server.ready());
  writeFile(inst.engineURLPath(), server.url() + "\n");
  Process gen(BuildBin() + "/kelvra-generate", {"-m", "sd15", "-p", "x", "-mode", "server"}, inst.root(),
                 Process::OneLog{inst.path("gen.log")}, inst.env());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The server records the request on arrival, so from here on the program is waiting for its
  // answer.
  while (server.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(server.requests().size(), 1u) << readFile(inst.path("gen.log"));
  const auto t0 = std::chrono::steady_clock::now();
  gen.signal(SIGINT);
  // The request is abandoned and the program dies by the signal, without a failure line.
  EXPECT_EQ(gen.waitExit(std::chrono::seconds(60)), 128 + SIGINT) << readFile(inst.path("gen.log"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
  const std::string log = readFile(inst.path("gen.log"));
  // The abandoned request must not be reported like a failed one; the "server unreachable" case
  // shows the line that would appear.
  EXPECT_THAT(log, Not(HasSubstr("generation:")));
  EXPECT_THAT(log, Not(HasSubstr("image saved:")));
  for (const auto& f : testsupport::listDir(inst.path("output"))) ADD_FAILURE() << "left " << f;
}

}  // namespace
}  // namespace kelvra::itest
