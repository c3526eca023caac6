/*
 * Pins the engine command line and the behaviour of a run. The argument tests start from a minimal
 * request, change a few fields and compare the complete list or its tail. The runner tests go
 * through Generate, first as dry runs that only print, then with a small shell script in place of
 * the engine. That script is steered by environment variables and records what it received, so the
 * tests can check arguments, working folder, output order, failures and stopping.
 */
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/runner/runner.h"
#include "tests/support/testing.h"

namespace kelvra::runner {
namespace {

using Args = std::vector<std::string>;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A catalogue entry whose files do not exist anywhere, so every file resolves to the models
// directory joined with its name.
config::Model baseModel() {
  // The size multiple, upscaler and component files stay at their defaults, so a test sees only
  // what it sets itself.
  config::Model m;
  m.ID = "m1";
  m.FileName = "kx-main.gguf";
  return m;
}

GenerateRequest baseRequest() {
  GenerateRequest r;
  r.Model = baseModel();
  r.Prompt = "a cat";
  // Negative, so "-s" is absent unless a test asks for a seed.
  r.Seed = -1;
  r.ModelsDir = "/mdl";
  r.OutputDir = "/out";
  r.SDBinary = "/eng/sd-cli";
  return r;
}

// buildArgs with its resolution notices captured.
Args build(const GenerateRequest& r, std::string* notices = nullptr) {
  ::testing::internal::CaptureStdout();
  // The output path is fixed here because the real one contains the current time.
  Args a = buildArgs("/out/x.png", r);
  std::string out = ::testing::internal::GetCapturedStdout();
  if (notices) *notices = out;
  return a;
}

TEST(BuildArgs, OrderOfEverySource) {
  struct Case {
    const char* name;
    std::function<void(GenerateRequest&)> setup;
    Args want;
  } cases[] = {
      {"plain model uses -m", [](GenerateRequest&) {},
       {"-m", "/mdl/kx-main.gguf", "-p", "a cat", "-o", "/out/x.png"}},
      {"llm model uses --diffusion-model and all components in order",
       [](GenerateRequest& r) {
         // Set in a different order from the expected one, to show that the order comes from
         // buildArgs and not from the caller.
         r.Model.TokenizerFile = "tok.json";
         r.Model.LLMVisionFile = "vis.gguf";
         r.Model.LLMFile = "llm.gguf";
         r.Model.VAEFile = "vae.st";
         r.Model.ClipLFile = "clip.st";  // never passed
         r.Model.T5XXLFile = "t5.st";    // never passed
       },
       {"--diffusion-model", "/mdl/kx-main.gguf", "--vae", "/mdl/vae.st", "--llm", "/mdl/llm.gguf",
        "--llm_vision", "/mdl/vis.gguf", "--tokenizer", "/mdl/tok.json", "-p", "a cat", "-o", "/out/x.png"}},
      {"input image and photo maker with reference folder",
       [](GenerateRequest& r) {
         // With no WorkDir handling in buildArgs, relative input paths pass through unchanged,
         // while the photo maker file is looked up in the models directory.
         r.InputImage = "in.png";
         r.Model.PhotoMakerFile = "pm.bin";
         r.IDImagesDir = "faces";
       },
       {"-m", "/mdl/kx-main.gguf", "-r", "in.png", "--photo-maker", "/mdl/pm.bin", "--pm-id-images-dir", "faces",
        "-p", "a cat", "-o", "/out/x.png"}},
      {"photo maker without reference folder",
       [](GenerateRequest& r) { r.Model.PhotoMakerFile = "pm.bin"; },
       {"-m", "/mdl/kx-main.gguf", "--photo-maker", "/mdl/pm.bin", "-p", "a cat", "-o", "/out/x.png"}},
      {"reference folder without photo maker is ignored",
       [](GenerateRequest& r) { r.IDImagesDir = "faces"; },
       {"-m", "/mdl/kx-main.gguf", "-p", "a cat", "-o", "/out/x.png"}},
      {"empty prompt still passes -p", [](GenerateRequest& r) { r.Prompt = ""; },
       {"-m", "/mdl/kx-main.gguf", "-p", "", "-o", "/out/x.png"}},
      {"seed 0 is passed", [](GenerateRequest& r) { r.Seed = 0; },
       {"-m", "/mdl/kx-main.gguf", "-p", "a cat", "-o", "/out/x.png", "-s", "0"}},
      {"profile, defaults, seed, extra",
       [](GenerateRequest& r) {
         // Three sources give "--steps", and all three pairs survive in source order.
         // Deduplication touches only switches without a value.
         r.Seed = 42;
         r.ProfileArgs = {"--steps", "4", "--vae-tiling"};
         r.Model.DefaultArgs = Args{"--steps", "8", "--cfg-scale", "1.0"};
         r.ExtraArgs = {"--steps", "20"};
       },
       {"-m", "/mdl/kx-main.gguf", "-p", "a cat", "-o", "/out/x.png", "--steps", "4", "--vae-tiling", "--steps",
        "8", "--cfg-scale", "1.0", "-s", "42", "--steps", "20"}},
      {"repeated switches keep their first occurrence",
       [](GenerateRequest& r) {
         // Switches are recognised across the seams between sources: the profile's final
         // "--vae-on-cpu" is followed by the model's "--vae-tiling", so it counts as a switch and
         // its repeat in the extra arguments is dropped. "-1" is a number and therefore stays with
         // "--cfg-scale".
         r.ProfileArgs = {"--vae-tiling", "--threads", "4", "--vae-on-cpu"};
         r.Model.DefaultArgs = Args{"--vae-tiling", "--cfg-scale", "-1"};
         r.ExtraArgs = {"--vae-on-cpu", "--fa"};
       },
       {"-m", "/mdl/kx-main.gguf", "-p", "a cat", "-o", "/out/x.png", "--vae-tiling", "--threads", "4",
        "--vae-on-cpu", "--cfg-scale", "-1", "--fa"}},
  };
  for (const auto& c : cases) {
    // A fresh request per case, so that no setup leaks into the next one.
    GenerateRequest r = baseRequest();
    c.setup(r);
    EXPECT_EQ(build(r), c.want) << c.name;
  }
}

// Sizes are rounded down: 1000 / 64 is 15 full tiles, giving 960, and 1000 / 16 is 62, giving 992.
// A multiple of 0 falls back to 64, and 1 leaves the size alone without a notice. In the last case
// "huge" is not a number, and the list comes back unchanged and silent.
TEST(BuildArgs, AlignsResolutionWithNotices) {
  struct Case {
    int multiple;
    Args extra;
    Args wantTail;
    std::string notices;
  } cases[] = {
      {0,
       {"-W", "1000", "-H", "1000"},
       {"-W", "960", "-H", "960"},
       "[resolution] -W 1000 \u2192 960 (aligned to multiple of 64)\n"
       "[resolution] -H 1000 \u2192 960 (aligned to multiple of 64)\n"},
      {1, {"-W", "1000", "-H", "1000"}, {"-W", "1000", "-H", "1000"}, ""},
      {16, {"-W", "1000"}, {"-W", "992"}, "[resolution] -W 1000 \u2192 992 (aligned to multiple of 16)\n"},
      {0, {"-W", "huge", "--width", "1000"}, {"-W", "huge", "--width", "1000"}, ""},
  };
  for (const auto& c : cases) {
    GenerateRequest r = baseRequest();
    r.Model.ResolutionMultiple = c.multiple;
    r.ExtraArgs = c.extra;
    std::string notices;
    Args got = build(r, &notices);
    // The extra arguments come last when no upscaler is set, so comparing the tail is enough.
    Args tail(got.end() - static_cast<long>(c.wantTail.size()), got.end());
    EXPECT_EQ(tail, c.wantTail) << c.multiple;
    EXPECT_EQ(notices, c.notices) << c.multiple;
  }
}

// Either side may reach the threshold, as 1024x1536 and 1536x1024 show. With no size in the
// arguments, 1536 is not reached, whereas a threshold of 0 needs no size at all.
TEST(BuildArgs, UpscalerThreshold) {
  struct Case {
    int threshold;
    Args extra;
    bool upscaled;
  } cases[] = {
      {1536, {"-W", "1024", "-H", "1536"}, true},
      {1536, {"-W", "1536", "-H", "1024"}, true},
      {1536, {"-W", "1024", "-H", "1024"}, false},
      {1536, {}, false},
      {0, {}, true},
      {0, {"-W", "512"}, true},
      // Measured after alignment: 1550 becomes 1536 and still reaches the threshold.
      {1536, {"-W", "1550"}, true},
      {1540, {"-W", "1550"}, false},
  };
  for (const auto& c : cases) {
    GenerateRequest r = baseRequest();
    r.Model.UpscaleModelFile = "esr.pth";
    r.Model.UpscaleThresholdPx = c.threshold;
    r.ExtraArgs = c.extra;
    Args got = build(r);
    // The upscaler pair is appended after everything else, so it can only be the last two
    // arguments.
    const bool has = got.size() >= 2 && got[got.size() - 2] == "--upscale-model" && got.back() == "/mdl/esr.pth";
    EXPECT_EQ(has, c.upscaled) << c.threshold << " " << ::testing::PrintToString(c.extra);
  }
}

TEST(BuildArgs, FindsFilesInTheModelsDirectory) {
  TempDir dir;
  dir.write("models/kx-main.gguf", "x");
  GenerateRequest r = baseRequest();
  r.ModelsDir = dir / "models";
  Args got = build(r);
  // Index 1 is the value that follows "-m".
  EXPECT_EQ(got[1], dir / "models/kx-main.gguf");
}

TEST(ShellJoin, Table) {
  struct Case {
    Args in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"-p", "cat", "-o", "x.png"}, "-p cat -o x.png"},
      {{"-p", "a cat", "-o"}, "-p \"a cat\" -o"},
      {{"-p", "say \"hi\""}, "-p \"say \\\"hi\\\"\""},
      {{"-p", "", "-o", "x"}, "-p  -o x"},
      {{"it's"}, "\"it's\""},
      {{"C:\\dir"}, "\"C:\\dir\""},
      {{"tab\there"}, "\"tab\there\""},
      {{"line\nbreak"}, "\"line\nbreak\""},
      {{"caf\u00e9"}, "caf\u00e9"},
  };
  // Blanks, tabs, line breaks, either kind of quote and backslashes cause quoting; the accented
  // letter does not. Only an embedded double quote gets a backslash in front.
  for (const auto& c : cases) EXPECT_EQ(shellJoin(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(OutputFilePath, ModelIdAndSeconds) {
  const auto before = std::time(nullptr);
  std::string p = OutputFilePath("out/dir/", "flux");
  const auto after = std::time(nullptr);
  ASSERT_THAT(p, StartsWith("out/dir/flux_"));
  // 13 is the length of "out/dir/flux_" and 4 that of ".png"; what remains between them is the
  // time in seconds. The clock readings before and after bracket it, so a change of second during
  // the call does no harm.
  const long secs = std::stol(p.substr(13, p.size() - 13 - 4));
  EXPECT_GE(secs, before);
  EXPECT_LE(secs, after);
  EXPECT_EQ(p.substr(p.size() - 4), ".png");
  // An empty directory gives a bare file name with no leading slash.
  EXPECT_THAT(OutputFilePath("", "m"), ::testing::MatchesRegex("m_[0-9]+\\.png"));
}

TEST(CLIRunner, DryRunPrintsTheCommandAndTouchesNothing) {
  TempDir dir;
  GenerateRequest r = baseRequest();
  r.DryRun = true;
  r.Seed = 7;
  r.Prompt = "a \"red\" fox";
  // A folder that does not exist yet, so the last check can tell whether the dry run created it.
  r.OutputDir = dir / "not-created";
  CLIRunner runner;
  ::testing::internal::CaptureStdout();
  auto res = runner.Generate({}, r);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Duration.count(), 0);
  EXPECT_THAT(res->OutputPath, StartsWith(dir / "not-created/m1_"));
  // The printed path must be the one in the result, and the prompt's inner quotes appear escaped.
  EXPECT_EQ(out, "dry-run: /eng/sd-cli -m /mdl/kx-main.gguf -p \"a \\\"red\\\" fox\" -o " + res->OutputPath +
                     " -s 7\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "not-created"));
}

TEST(CLIRunner, WorkDirMakesPathsAbsolute) {
  GenerateRequest r = baseRequest();
  r.DryRun = true;
  // Need not exist: a dry run never enters it. Being non-empty is what triggers the path
  // conversion.
  r.WorkDir = "/somewhere";
  r.OutputDir = "out";
  r.ModelsDir = "mdl";
  r.InputImage = "in.png";
  r.Model.PhotoMakerFile = "pm.bin";
  r.IDImagesDir = "faces";
  // Relative paths resolve against the test's own folder, not against WorkDir.
  const std::string cwd = std::filesystem::current_path().string();
  ::testing::internal::CaptureStdout();
  auto res = CLIRunner().Generate({}, r);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(res);
  EXPECT_THAT(res->OutputPath, StartsWith(cwd + "/out/m1_"));
  EXPECT_EQ(out, "dry-run: /eng/sd-cli -m " + cwd + "/mdl/kx-main.gguf -r " + cwd + "/in.png --photo-maker " + cwd +
                     "/mdl/pm.bin --pm-id-images-dir " + cwd + "/faces -p \"a cat\" -o " + res->OutputPath + "\n");
}

// A stand-in engine: records its arguments and working folder, writes the -o file, prints a
// line on each stream and exits with $FAKE_EXIT.
std::string fakeEngine(const TempDir& dir) {
  // The arguments are logged before the loop that looks for "-o", because shift uses them up.
  // "exec sleep" replaces the shell, so a kill signal hits the sleeping process itself and leaves
  // no child behind. The picture is written only when the exit code is 0 and FAKE_NOWRITE is
  // empty.
  return dir.write("bin/sd-cli",
                   "#!/bin/sh\n"
                   "pwd > \"$FAKE_LOG.cwd\"\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_LOG\"\n"
                   "out=''\n"
                   "while [ $# -gt 0 ]; do if [ \"$1\" = -o ]; then out=\"$2\"; fi; shift; done\n"
                   "echo 'engine says hello'\n"
                   "echo 'engine warns' >&2\n"
                   "[ -n \"$FAKE_SLEEP\" ] && exec sleep \"$FAKE_SLEEP\"\n"
                   "[ \"${FAKE_EXIT:-0}\" = 0 ] && [ -z \"$FAKE_NOWRITE\" ] && printf 'PNG' > \"$out\"\n"
                   "exit \"${FAKE_EXIT:-0}\"\n",
                   0755);
}

// Sets a variable for the length of a scope, so it is removed even when an ASSERT leaves the test
// early. The engine script reads it through the inherited environment. Only the pointer to the
// name is kept, so the name must outlive the object, as a literal does. An earlier value is not
// restored.
class EnvVar {
 public:
  EnvVar(const char* k, const std::string& v) : k_(k) { ::setenv(k, v.c_str(), 1); }
  ~EnvVar() { ::unsetenv(k_); }

 private:
  const char* k_;
};

TEST(CLIRunner, RunsTheEngineAndPassesItsOutputThrough) {
  TempDir dir;
  EnvVar log("FAKE_LOG", dir / "args.txt");
  GenerateRequest r = baseRequest();
  r.SDBinary = fakeEngine(dir);
  r.OutputDir = dir / "out/nested";
  r.ModelsDir = dir / "models";
  r.Seed = 3;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto res = CLIRunner().Generate({}, r);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(testsupport::readFile(res->OutputPath), "PNG");
  // The engine's line precedes the runner's own, and the blank line comes from the "\n" that opens
  // the saved message. The capture also sees the child's output because it redirects the file
  // descriptor the child inherits.
  EXPECT_THAT(out, ::testing::MatchesRegex("engine says hello\n\nimage saved: " + res->OutputPath +
                                           " \\([0-9]+\\.[0-9]s\\)\n"));
  EXPECT_EQ(err, "engine warns\n");
  // One argument per line, so "a cat" on a single line proves that the prompt arrived as one
  // argument without going through a shell.
  EXPECT_EQ(testsupport::readFile(dir / "args.txt"),
            "-m\n" + dir / "models/kx-main.gguf" + "\n-p\na cat\n-o\n" + res->OutputPath + "\n-s\n3\n");
  EXPECT_GT(res->Duration.count(), 0);
}

TEST(CLIRunner, RunsInTheWorkDir) {
  TempDir dir;
  EnvVar log("FAKE_LOG", dir / "args.txt");
  std::filesystem::create_directories(dir / "engine-home");
  GenerateRequest r = baseRequest();
  r.SDBinary = fakeEngine(dir);
  // The folder is created beforehand; the runner creates only the output folder.
  r.WorkDir = dir / "engine-home";
  r.OutputDir = dir / "out";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto res = CLIRunner().Generate({}, r);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(res) << res.error().message();
  // The script stores the result of pwd next to its argument log.
  EXPECT_EQ(testsupport::readFile(dir / "args.txt.cwd"), dir / "engine-home" + "\n");
}

TEST(CLIRunner, Failures) {
  TempDir dir;
  EnvVar log("FAKE_LOG", dir / "args.txt");
  const std::string engine = fakeEngine(dir);
  // A plain file in the path makes creating "blocker/out" fail, whatever the user's rights.
  dir.write("blocker", "a file where a folder should be");

  struct Case {
    const char* name;
    std::function<void(GenerateRequest&)> setup;
    std::string wantPrefix;
  } cases[] = {
      {"engine exits non-zero", [](GenerateRequest&) { ::setenv("FAKE_EXIT", "3", 1); },
       "sd-cli execution failed: exit status 3"},
      {"engine writes no image", [](GenerateRequest&) { ::setenv("FAKE_NOWRITE", "1", 1); },
       "sd-cli execution failed: no image written to "},
      {"engine missing", [&](GenerateRequest& r) { r.SDBinary = dir / "nope/sd-cli"; },
       "sd-cli execution failed: "},
      {"output dir blocked", [&](GenerateRequest& r) { r.OutputDir = dir / "blocker/out"; },
       "creating output dir: "},
  };
  for (const auto& c : cases) {
    GenerateRequest r = baseRequest();
    r.SDBinary = engine;
    r.OutputDir = dir / "out";
    // Runs after the defaults are set, so a case can replace the engine or the output folder. The
    // first two cases change the process environment instead, which is why both variables are
    // removed after the run.
    c.setup(r);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto res = CLIRunner().Generate({}, r);
    std::string out = ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
    ::unsetenv("FAKE_EXIT");
    ::unsetenv("FAKE_NOWRITE");
    ASSERT_FALSE(res) << c.name;
    EXPECT_THAT(res.error().message(), StartsWith(c.wantPrefix)) << c.name;
    // The panel takes the picture's path from this line, so a failed run must not print it.
    EXPECT_THAT(out, ::testing::Not(HasSubstr("image saved:"))) << c.name;
  }
}

TEST(CLIRunner, StopKillsTheEngine) {
  TempDir dir;
  EnvVar log("FAKE_LOG", dir / "args.txt");
  // Far longer than the limit checked at the end: if the kill did not work, the run would take 30
  // seconds and miss the 20 second bound.
  EnvVar sleep("FAKE_SLEEP", "30");
  GenerateRequest r = baseRequest();
  r.SDBinary = fakeEngine(dir);
  r.OutputDir = dir / "out";
  std::stop_source stop;
  // Declared after the stop source, so it is joined before the source is destroyed. The 300 ms
  // give the engine time to start, so that the stop arrives during the wait.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto res = CLIRunner().Generate(stop.get_token(), r);
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(res);
  // The kill is reported as the way the engine ended, unlike the cancellation message of a stop
  // that came before the start.
  EXPECT_EQ(res.error().message(), "sd-cli execution failed: signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

TEST(CLIRunner, AlreadyStoppedStartsNothing) {
  TempDir dir;
  EnvVar log("FAKE_LOG", dir / "args.txt");
  GenerateRequest r = baseRequest();
  r.SDBinary = fakeEngine(dir);
  r.OutputDir = dir / "out";
  std::stop_source stop;
  stop.request_stop();
  auto res = CLIRunner().Generate(stop.get_token(), r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "sd-cli execution failed: context canceled");
  // The script writes this log near its start, so its absence shows that the engine was not run.
  EXPECT_FALSE(std::filesystem::exists(dir / "args.txt"));
}

}  // namespace
}  // namespace kelvra::runner
