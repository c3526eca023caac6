// Runs the real kelvra-models in a temporary installation directory whose catalogue points at
// the stand-in model host.
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/downloader/downloader.h"
#include "internal/platform/process/process.h"
#include "tests/support/testing.h"
#include "tools/fake-hub/fake_hub.h"

// Drives the command-line program as a child process and checks its exit status, its output text,
// the files it leaves on disk and the requests a local fake model host records. A test typically
// hosts files with Add or SlowModel, writes the catalogue with WriteConfig, runs the program
// through Models, and compares digests and directory entries. Tests that interrupt a run or
// overlap two use StartModels and Finish separately, so they can act while the child is alive. The
// fixture holds the state shared by the runs of one test: the host, the directory tree and the
// expected digests. Hosting must come before WriteConfig, since the catalogue embeds the URLs the
// host gives out.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Compared byte for byte with the program's stderr, so a change to the program's help text needs
// the same change here.
const char* kUsage =
    "Usage: models <command> [arguments]\n"
    "\n"
    "Commands:\n"
    "  list                  List all models with enabled status and size\n"
    "  download <id>         Download all files for a model (by ID)\n"
    "  download --all        Download all enabled models\n"
    "  enable  <id>          Enable a model (persists to models.json)\n"
    "  disable <id>          Disable a model (persists to models.json)\n"
    "  --version             Print the version and exit\n";

const char* kProfiles = R"({"profiles": [{"id": "cpu-only", "name": "CPU", "backend": "cpu", "max_model_size_gb": 4}]})";

using kelvra::testsupport::readFile;
using kelvra::testsupport::writeFile;

// KELVRA_BUILD_BIN names the directory holding the built program; when it is unset, the relative
// directory "bin" is used.
std::string Bin() {
  const char* dir = std::getenv("KELVRA_BUILD_BIN");
  return std::string(dir ? dir : "bin") + "/kelvra-models";
}

// What a finished run left behind. A status of -1 means that no exit was observed, because the
// child did not start or waiting for it failed.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// GoogleTest builds a new fixture object for each test, so host, directories and digests never
// carry over from one test to the next. Within one test they do persist across runs, which the
// resume and "already present" checks rely on.
class ModelsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kelvra-models-it-XXXXXX";
    root = mkdtemp(tmpl);
    install = root + "/install";
    models = install + "/models";
    // Creates the installation directory but not the models directory below it, so helpers that
    // look into models must cope with its absence.
    fs::create_directories(install);
    auto st = hub.Start();
    // A fatal failure here makes GoogleTest skip the test body, while TearDown still runs and
    // removes the directory.
    ASSERT_TRUE(st.has_value()) << st.error();
  }
  void TearDown() override { fs::remove_all(root); }

  // A kelvra-models run in the installation directory with a clean per-user area and no proxy;
  // `tag` keeps the output files of runs at the same time apart.
  struct Run {
    kelvra::platform::Process proc;
    std::string outPath, errPath;
  };
  // Starts the program without waiting for it. The caller must pass the result to Finish to reap
  // the child and read its output. Two runs alive at once need different tags, otherwise both
  // would truncate and write the same output files.
  Run StartModels(std::vector<std::string> args, std::vector<std::string> extraEnv = {}, const std::string& tag = "") {
    // Drops the variables that would let the developer's own token, home directory or proxy
    // influence the result. The private replacements are added afterwards, then extraEnv, which is
    // how a test supplies HF_TOKEN again.
    std::vector<std::string> env = kelvra::testsupport::environWithout([](const std::string& key) {
      return key == "HF_TOKEN" || key == "HOME" || key.starts_with("XDG_") || kelvra::testsupport::isProxyVar(key);
    });
    env.push_back("HOME=" + root + "/home");
    env.push_back("XDG_CONFIG_HOME=" + root + "/home/.config");
    env.push_back("XDG_CACHE_HOME=" + root + "/home/.cache");
    for (auto& e : extraEnv) env.push_back(e);

    Run run;
    run.outPath = root + "/stdout" + tag;
    run.errPath = root + "/stderr" + tag;
    // O_TRUNC matters because successive runs of one test reuse the same path; without it a
    // shorter output would keep the tail of the previous one.
    int outFd = open(run.outPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    int errFd = open(run.errPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    kelvra::platform::SpawnOptions opts;
    opts.argv = {Bin()};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    // Running inside the installation directory makes relative paths such as "models" and
    // "config/models.json" resolve there, and it is why the expected messages show them in
    // relative form.
    opts.dir = install;
    opts.env = env;
    opts.stdoutMode = kelvra::platform::OutputMode::Fd;
    opts.stderrMode = kelvra::platform::OutputMode::Fd;
    opts.stdoutFd = outFd;
    opts.stderrFd = errFd;
    auto proc = kelvra::platform::Spawn(opts);
    // The parent's descriptors are no longer needed once the spawn has been attempted. Closing
    // them before the error check covers the failure path too.
    close(outFd);
    close(errFd);
    if (!proc) {
      ADD_FAILURE() << proc.error().message();
      // The run returned here has no child; Finish notices that from the pid and returns the
      // default status -1, so the test's status check fails as well.
      return run;
    }
    run.proc = std::move(*proc);
    return run;
  }
  // Waits for the child before reading the files, so the output is complete. A normal exit gives
  // its exit code, while death by a signal gives 128 plus the signal number, as shells do: SIGINT
  // (2) becomes 130 and SIGKILL (9) becomes 137.
  Outcome Finish(Run& run) {
    Outcome r;
    if (run.proc.Pid() <= 0) return r;
    auto state = run.proc.Wait();
    if (state && state->Exited()) r.status = state->ExitCode();
    if (state && !state->Exited()) r.status = 128 + state->Signal();
    r.out = readFile(run.outPath);
    r.err = readFile(run.errPath);
    return r;
  }
  Outcome Models(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    Run run = StartModels(std::move(args), std::move(extraEnv));
    return Finish(run);
  }

  // Hosts a generated file, records its digest in sums under the file name and returns the URL for
  // the catalogue. A hosting failure is recorded as a test failure but does not stop the test.
  std::string Add(const std::string& file, kelvra::fakehub::Fault fault = kelvra::fakehub::Fault::OK,
                  const std::string& token = "") {
    kelvra::fakehub::FileSpec hosted;
    hosted.repo = "org/models";
    hosted.file = file;
    // This is 204803 bytes, which the program's summary rounds to "200.0 KB". The three extra
    // bytes keep the size off a round block boundary.
    hosted.generatedSize = 200 * 1024 + 3;
    // The seed comes from the length of the name: main.gguf gives 9 and vae.safetensors gives 15.
    // Their contents therefore differ, and a mix-up of the two files would show in the digest
    // checks.
    hosted.seed = file.size();
    hosted.fault = fault;
    hosted.requireToken = token;
    auto added = hub.AddFile(hosted);
    EXPECT_TRUE(added.has_value());
    if (added) sums[file] = added->sha256;
    return hub.URLFor("org/models", file);
  }

  // Writes the three configuration files together. The JSON is passed through unchecked, so a test
  // can supply entries the program is expected to refuse.
  void WriteConfig(const std::string& modelsJSON) {
    writeFile(install + "/config/models.json", modelsJSON);
    writeFile(install + "/config/settings.json", R"({"models_dir": "models", "active_profile": ""})");
    writeFile(install + "/config/profiles.json", kProfiles);
  }

  // The temporary files of a download are "<name>.<digits>.tmp"; none may be left.
  std::vector<std::string> ModelsDirEntries() const {
    // A missing directory counts as empty, since some tests end before anything has created it.
    // Sorting is needed because directory iteration has no defined order. Subdirectories appear by
    // name but are not descended into.
    std::vector<std::string> out;
    if (!fs::exists(models)) return out;
    for (const auto& e : fs::directory_iterator(models)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string Sha(const std::string& path) { return kelvra::fakehub::SHA256Hex(readFile(path)); }

  kelvra::fakehub::FakeHub hub;
  std::string root, install, models;
  // Digest of the hosted content by file name, filled by Add. Looking up a name that was never
  // added yields an empty string, which makes the comparison fail.
  std::map<std::string, std::string> sums;
};

TEST_F(ModelsTool, UsageAndVersionNeedNoConfiguration) {
  // WriteConfig is not called in this test, so any path that reads the configuration must fail;
  // usage and version are answered before that point.
  Outcome none = Models({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, kUsage);
  EXPECT_EQ(none.out, "");

  for (const char* v : {"version", "--version", "-version"}) {
    Outcome r = Models({v});
    EXPECT_EQ(r.status, 0) << v;
    EXPECT_EQ(r.out, "kelvra-models v0.4.0\n") << v;
  }

  // Configuration is read before the command is looked at.
  Outcome broken = Models({"frob"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_THAT(broken.err, StartsWith("error: config: modelmanager: reading models config: "));
}

TEST_F(ModelsTool, UnknownCommand) {
  WriteConfig(R"({"models": []})");
  // Differs from the real command by its capital letter alone, which pins that command names are
  // case-sensitive. The configuration has to be valid, because it is loaded before the command is
  // examined.
  Outcome r = Models({"List"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, std::string("unknown command: \"List\"\n\n") + kUsage);
}

TEST_F(ModelsTool, ListShowsTheCatalogueTable) {
  WriteConfig(R"({"models": [
    {"id": "flux-schnell-q4", "name": "FLUX.1 schnell Q4", "file_name": "flux.gguf", "vae_file": "ae.safetensors",
     "size_gb": 6.5, "enabled": true},
    {"id": "sd15", "name": "SD 1.5", "file_name": "sd15.safetensors", "vae_file": "vae15.safetensors",
     "enabled": false},
    {"id": "x", "name": "Nothing here", "file_name": "x.bin", "size_gb": 12.25, "enabled": true}
  ]})");
  // These files decide the FILES column: flux has both of its files (2/2), sd15 lacks
  // vae15.safetensors (1/2) and x lacks its single file (0/1).
  writeFile(models + "/flux.gguf", "x");
  writeFile(models + "/ae.safetensors", "");  // present, even with 0 bytes
  writeFile(models + "/sd15.safetensors", "x");

  auto line = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\u2500";
    return s;
  };
  // Columns: the widest cell (the separator's 30, 2, 5, 6 here) plus two blanks; the last is not padded.
  auto row = [](std::vector<std::string> cells) {
    const size_t widths[] = {32, 4, 7, 8};
    std::string out;
    for (size_t i = 0; i < 4; ++i) {
      // Padding counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx). The
      // check mark takes three bytes but counts as one, so the EN cell gets three blanks to reach
      // width 4.
      size_t chars = 0;
      for (unsigned char ch : cells[i]) chars += (ch & 0xC0) != 0x80;
      // A cell must not be longer than its column width, because the subtraction is unsigned and
      // would wrap.
      out += cells[i] + std::string(widths[i] - chars, ' ');
    }
    return out + cells[4] + "\n";
  };
  Outcome r = Models({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The size is right-aligned in five places with one decimal. 12.25 is exactly representable in
  // binary, so the tie rounds to the even digit and prints 12.2; a missing size prints as a
  // question mark.
  EXPECT_EQ(r.out, row({"ID", "EN", "GB", "FILES", "NAME"}) + row({line(30), line(2), line(5), line(6), line(32)}) +
                       row({"flux-schnell-q4", "\u2713", "  6.5", "\u2713 2/2", "FLUX.1 schnell Q4"}) +
                       row({"sd15", " ", "    ?", "~ 1/2", "SD 1.5"}) +
                       row({"x", "\u2713", " 12.2", "  0/1", "Nothing here"}));

  // The flag is accepted with two dashes, and surplus positional arguments are ignored instead of
  // being reported.
  Outcome enabled = Models({"list", "--enabled", "extra", "args"});
  EXPECT_EQ(enabled.status, 0);
  EXPECT_THAT(enabled.out, HasSubstr("flux-schnell-q4"));
  EXPECT_THAT(enabled.out, Not(HasSubstr("sd15")));

  // A malformed flag exits with 2, unlike other usage errors, which exit with 1. Asking for help
  // prints the same usage to stderr but exits with 0.
  Outcome bad = Models({"list", "-verbose"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -verbose\nUsage of list:\n  -enabled\n    \tShow only enabled models\n");

  Outcome help = Models({"list", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "Usage of list:\n  -enabled\n    \tShow only enabled models\n");
}

TEST_F(ModelsTool, ListWithoutModels) {
  // The entry has no "enabled" key, which counts as disabled, so the filter leaves nothing to
  // list.
  WriteConfig(R"({"models": [{"id": "off", "name": "Off", "file_name": "o.bin"}]})");
  Outcome r = Models({"list", "-enabled=true"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No models found.\n");
}

TEST_F(ModelsTool, DownloadOneModel) {
  std::string main = Add("main.gguf"), vae = Add("vae.safetensors");
  WriteConfig(R"({"models": [{"id": "m", "name": "M", "file_name": "main.gguf", "hf_url": ")" + main +
              R"(", "vae_file": "vae.safetensors", "vae_url": ")" + vae + R"("}]})");
  Outcome r = Models({"download", "m"}, {"HF_TOKEN=hf_from_env"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Sha(models + "/main.gguf"), sums["main.gguf"]);
  EXPECT_EQ(Sha(models + "/vae.safetensors"), sums["vae.safetensors"]);
  EXPECT_EQ(ModelsDirEntries(), (std::vector<std::string>{"main.gguf", "vae.safetensors"}));
  // The leading carriage return is part of the expected text: the summary overwrites the progress
  // shown on the same terminal line.
  EXPECT_THAT(r.err, HasSubstr("\r\u2713 main.gguf   200.0 KB   "));
  EXPECT_THAT(r.err, HasSubstr("\r\u2713 vae.safetensors   200.0 KB   "));
  // The token went to the model host, never to the other host it redirected to.
  int hubHops = 0;
  for (const auto& req : hub.Requests()) {
    if (req.host == "hub") {
      ++hubHops;
      EXPECT_EQ(req.authorization, "Bearer hf_from_env");
    } else {
      EXPECT_EQ(req.authorization, "") << req.path;
    }
  }
  // One request per file reaches the model host, and the catalogue entry has two files.
  EXPECT_EQ(hubHops, 2);

  // Clearing the record first means that an empty list afterwards proves the second run used the
  // files on disk and contacted nobody.
  hub.ClearRequests();
  Outcome again = Models({"download", "m"});
  EXPECT_EQ(again.status, 0);
  EXPECT_TRUE(hub.Requests().empty());
  EXPECT_THAT(again.err, HasSubstr(" already present: models/main.gguf\n"));
  EXPECT_THAT(again.err, HasSubstr(" already present: models/vae.safetensors\n"));

  Outcome list = Models({"list"});
  EXPECT_THAT(list.out, HasSubstr("\u2713 2/2"));
}

// A download that meets a full disk names the cause and leaves no file under the model's
// name; once there is room, the next run finishes it.
TEST_F(ModelsTool, AFullDiskFailsTheDownloadClearlyAndLeavesNoBrokenFile) {
  // 128 KiB is 131072 bytes, less than the 204803 of the hosted file, so the write must run out of
  // space partway. Where such a disk cannot be mounted, the test is skipped, not failed.
  kelvra::testsupport::SmallDisk disk(models, "128k");
  if (!disk.mounted) GTEST_SKIP() << disk.why;
  std::string main = Add("main.gguf");
  WriteConfig(R"({"models": [{"id": "m", "name": "M", "file_name": "main.gguf", "hf_url": ")" + main + R"("}]})");
  Outcome r = Models({"download", "m"});
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("no space left on device")) << r.err;
  EXPECT_FALSE(fs::exists(models + "/main.gguf"));
  // The disk is enlarged in place, so the second run meets whatever the failed one left there, and
  // must still end with the finished file alone.
  ASSERT_TRUE(disk.resize("1m"));
  Outcome again = Models({"download", "m"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Sha(models + "/main.gguf"), sums["main.gguf"]);
  EXPECT_EQ(ModelsDirEntries(), (std::vector<std::string>{"main.gguf"}));
}

// A LoRA entry is downloaded (verified like any model file) into the LoRA folder, and listed
// as a LoRA with the families it fits.
TEST_F(ModelsTool, DownloadALoraIntoTheLoraFolder) {
  std::string url = Add("ink.safetensors");
  WriteConfig(R"({"models": [{"id": "ink", "name": "Ink", "kind": "lora", "families": ["sd1", "sdxl"],
                 "file_name": "ink.safetensors", "hf_url": ")" + url + R"("}]})");
  Outcome before = Models({"list"});
  EXPECT_THAT(before.out, HasSubstr("  0/1   Ink [LoRA for sd1, sdxl]\n"));
  Outcome r = Models({"download", "ink"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sha(models + "/loras/ink.safetensors"), sums["ink.safetensors"]);
  // The model file itself must not appear at the top level; the listing is not recursive, so the
  // folder is the single entry.
  EXPECT_EQ(ModelsDirEntries(), (std::vector<std::string>{"loras"}));
  EXPECT_THAT(Models({"list"}).out, HasSubstr("\u2713 1/1"));
}

// The probe: a catalogue name with "../" made the download write outside the models folder.
TEST_F(ModelsTool, FileNamesOutsideTheModelsFolderAreRefused) {
  std::string main = Add("main.gguf");
  WriteConfig(R"({"models": [{"id": "m", "name": "M", "file_name": "../escaped.gguf", "hf_url": ")" + main +
              R"("}]})");
  // Both commands must refuse the entry, which shows the check belongs to loading the catalogue
  // and not to downloading.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"download", "m"}, {"list"}}) {
    Outcome r = Models(args);
    EXPECT_NE(r.status, 0) << args[0];
    EXPECT_THAT(r.err, HasSubstr("models[0] (m): file_name \"../escaped.gguf\" is not a plain file name")) << args[0];
  }
  EXPECT_TRUE(ModelsDirEntries().empty());
  // "../" starts from the models directory, so an unchecked name would have ended up in the
  // installation directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(models).parent_path() / "escaped.gguf"));
  EXPECT_EQ(hub.CountRequests("main.gguf"), 0);
}

TEST_F(ModelsTool, DownloadAllTakesEnabledModels) {
  // The disabled model sits between two enabled ones, so the test also shows that skipping it does
  // not end the loop early.
  std::string a = Add("a.bin"), b = Add("b.bin"), c = Add("c.bin");
  WriteConfig(R"({"models": [
    {"id": "a", "name": "A", "file_name": "a.bin", "hf_url": ")" + a + R"(", "enabled": true},
    {"id": "b", "name": "B", "file_name": "b.bin", "hf_url": ")" + b + R"(", "enabled": false},
    {"id": "c", "name": "C", "file_name": "c.bin", "hf_url": ")" + c + R"(", "enabled": true}]})");
  Outcome r = Models({"download", "--all"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Downloading all enabled models\u2026\n");
  EXPECT_EQ(ModelsDirEntries(), (std::vector<std::string>{"a.bin", "c.bin"}));
  EXPECT_EQ(hub.CountRequests("b.bin"), 0);
}

TEST_F(ModelsTool, DownloadAllWithNothingEnabled) {
  // Without an "enabled" key the model is disabled. Its URL does not lead to the fake host, so a
  // mistaken attempt to fetch it would not find a file there.
  WriteConfig(R"({"models": [{"id": "a", "name": "A", "file_name": "a.bin", "hf_url": "http://127.0.0.1:1/x"}]})");
  Outcome r = Models({"download", "-all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Downloading all enabled models\u2026\n");
}

TEST_F(ModelsTool, DownloadUsage) {
  WriteConfig(R"({"models": []})");
  const std::string usage =
      "Usage: models download [--all | <model-id>]\n  -all\n    \tDownload all enabled models\n  -connections int\n    "
      "\tConnections per download, shared by a model's files (1: one stream per file; default: the setting "
      "download_connections, else 8)\n";
  Outcome none = Models({"download"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, usage);
  // The flag is given with two dashes but reported with one.
  Outcome bad = Models({"download", "--force", "m"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -force\n" + usage);
  Outcome unknown = Models({"download", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: model \"nope\" not found in config\n");
}

TEST_F(ModelsTool, FailedDownloadsLeaveNoBrokenFile) {
  // The runs below share one models directory, so every check of its entries also sees what
  // earlier runs left. Leftovers that are expected are removed by hand before the next step.
  std::string good = Add("good.bin"), bad = Add("bad.bin", kelvra::fakehub::Fault::WrongDigest),
              cut = Add("cut.bin", kelvra::fakehub::Fault::DropMidway),
              gated = Add("gated.bin", kelvra::fakehub::Fault::OK, "hf_right"),
              gone = Add("gone.bin", kelvra::fakehub::Fault::NotFound);
  WriteConfig(R"({"models": [
    {"id": "bad", "name": "Bad", "file_name": "good.bin", "hf_url": ")" + good +
              R"(", "vae_file": "bad.bin", "vae_url": ")" + bad + R"("},
    {"id": "cut", "name": "Cut", "file_name": "cut.bin", "hf_url": ")" + cut + R"("},
    {"id": "gated", "name": "Gated", "file_name": "gated.bin", "hf_url": ")" + gated + R"("},
    {"id": "gone", "name": "Gone", "file_name": "gone.bin", "hf_url": ")" + gone + R"("},
    {"id": "nourl", "name": "No URL", "file_name": "nourl.bin"}]})");

  Outcome r = Models({"download", "bad"});
  EXPECT_EQ(r.status, 1);
  // The host announces this digest in place of the real one, and the message shows the first 12
  // digits of both: the digest of what arrived, then the announced one.
  std::string wrong = kelvra::fakehub::SHA256Hex("wrong:" + sums["bad.bin"]);
  EXPECT_THAT(r.err, EndsWith("error: downloading VAE (bad.bin): bad.bin: Download beschaedigt: SHA-256 " +
                              sums["bad.bin"].substr(0, 12) + " statt " + wrong.substr(0, 12) + "\n"));
  // The model file before it stays; the broken one never appears, nor does a temporary file.
  EXPECT_EQ(ModelsDirEntries(), std::vector<std::string>{"good.bin"});

  r = Models({"download", "cut"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("error: downloading diffusion model (cut.bin): writing download: "));
  // What arrived before the cut stays as a part for the next run.
  EXPECT_EQ(ModelsDirEntries(), (std::vector<std::string>{"cut.bin.part", "cut.bin.part.json", "good.bin"}));
  // Without this cleanup the part files would still be there for the final check, which expects
  // good.bin alone.
  fs::remove(models + "/cut.bin.part");
  fs::remove(models + "/cut.bin.part.json");

  // No token is set at this point, because StartModels strips HF_TOKEN from the environment. The
  // message therefore asks for a token, while the next run has a wrong one and is told that it is
  // invalid.
  r = Models({"download", "gated"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, EndsWith("error: downloading diffusion model (gated.bin): HTTP 401 (Unauthorized): Dieses "
                              "Modell erfordert Zugriffsberechtigungen. Bitte trage deinen HuggingFace-Token in "
                              "der .env-Datei ein (HF_TOKEN=hf_...)\n"));
  // The token may also come from .env in the installation directory.
  writeFile(install + "/.env", "HF_TOKEN=hf_wrong\n");
  r = Models({"download", "gated"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, EndsWith("error: downloading diffusion model (gated.bin): HTTP 401 (Unauthorized): Der "
                              "angegebene HF_TOKEN ist ungültig oder hat keine Berechtigung für dieses Modell\n"));
  writeFile(install + "/.env", "HF_TOKEN=hf_right\n");
  r = Models({"download", "gated"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Sha(models + "/gated.bin"), sums["gated.bin"]);
  fs::remove(models + "/gated.bin");

  r = Models({"download", "gone"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: downloading diffusion model (gone.bin): unerwarteter HTTP-Status 404 für " + gone + "\n");

  r = Models({"download", "nourl"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "error: downloading diffusion model (nourl.bin): model file \"nourl.bin\" not found and no download URL "
            "configured\n");
  EXPECT_EQ(ModelsDirEntries(), std::vector<std::string>{"good.bin"});
}

// A slow file of `size` bytes on the host, and a catalogue with one model of it.
std::string SlowModel(ModelsTool* t, kelvra::fakehub::FakeHub& hub, int64_t size, int64_t bps,
                      kelvra::fakehub::FileSpec& spec) {
  spec.repo = "org/models";
  spec.file = "big.gguf";
  spec.generatedSize = size;
  spec.seed = 11;
  spec.fault = kelvra::fakehub::Fault::Slow;
  spec.bytesPerSecond = bps;
  EXPECT_TRUE(hub.AddFile(spec).has_value());
  (void)t;
  return hub.URLFor(spec.repo, spec.file);
}

TEST_F(ModelsTool, KilledDownloadLeavesThePartAndTheNextRunResumes) {
  const int64_t size = 4 * 1024 * 1024;
  kelvra::fakehub::FileSpec spec;
  // 4 MiB at 2 MiB per second takes about two seconds, which leaves time to see the part half full
  // and interrupt the run.
  std::string url = SlowModel(this, hub, size, 2 * 1024 * 1024, spec);
  WriteConfig(R"({"models": [{"id": "big", "name": "Big", "file_name": "big.gguf", "hf_url": ")" + url + R"("}]})");
  // Old litter of an interrupted download of an earlier version, long untouched.
  writeFile(models + "/big.gguf.48151623.tmp", "old");
  struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes((models + "/big.gguf.48151623.tmp").c_str(), old), 0);

  Run first = StartModels({"download", "big"});
  const std::string part = models + "/big.gguf.part";
  // Checking that the file exists comes first because file_size throws on a missing path.
  ASSERT_TRUE(kelvra::testsupport::waitFor(
      [&] { return fs::exists(part) && fs::file_size(part) >= static_cast<uintmax_t>(size / 2); }, std::chrono::seconds(20)));
  ASSERT_TRUE(first.proc.Signal(SIGINT));  // Ctrl+C
  // The child must be gone before the part is measured; until then it could still grow, and the
  // byte count below would be wrong.
  Finish(first);
  EXPECT_EQ(ModelsDirEntries(), (std::vector<std::string>{"big.gguf.part", "big.gguf.part.json"}));
  const auto kept = static_cast<int64_t>(fs::file_size(part));
  ASSERT_GT(kept, 0);

  // Same content, now without the delay, so the part kept from the first run still matches what
  // the host offers.
  spec.fault = kelvra::fakehub::Fault::OK;
  ASSERT_TRUE(hub.AddFile(spec).has_value());
  hub.ClearRequests();
  Outcome second = Models({"download", "big"});
  ASSERT_EQ(second.status, 0) << second.err;
  // If 2.5 MiB were kept, exactly 1.5 MiB may be sent. ClearRequests came before the run, so the
  // first transfer does not count.
  EXPECT_EQ(hub.BytesSent(), size - kept) << "only the missing bytes travel again";
  EXPECT_THAT(second.err, HasSubstr("resuming at "));
  EXPECT_EQ(Sha(models + "/big.gguf"), kelvra::fakehub::GeneratedSHA256(11, size));
  EXPECT_EQ(ModelsDirEntries(), std::vector<std::string>{"big.gguf"});
}

// The peak resident memory of a running process so far, in bytes (0 once it is gone).
int64_t PeakRSS(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atoll(line.c_str() + 6) * 1024;
  return 0;
}

// A large file over eight connections: killed half-way, the next run fetches only the ranges its
// part does not have (counted at the host), and the program stays below 64 MiB while it fetches
// at full speed.
TEST_F(ModelsTool, KilledRangedDownloadResumesOnlyMissingRangesInBoundedMemory) {
  const int64_t size = 200 << 20;
  kelvra::fakehub::FileSpec spec;
  spec.repo = "org/models";
  spec.file = "big.gguf";
  spec.generatedSize = size;
  spec.seed = 5;
  // Eight connections at 3 MiB per second give about 24 MiB per second, so the 50 MiB waited for
  // below take roughly two seconds and the full 200 MiB over eight.
  spec.connectionBytesPerSecond = 3 << 20;
  ASSERT_TRUE(hub.AddFile(spec).has_value());
  const std::string url = hub.URLFor(spec.repo, spec.file);
  WriteConfig(R"({"models": [{"id": "big", "name": "Big", "file_name": "big.gguf", "hf_url": ")" + url + R"("}]})");
  const std::string target = models + "/big.gguf";

  Run first = StartModels({"download", "-connections", "8", "big"});
  ASSERT_TRUE(kelvra::testsupport::waitFor(
      [&] { return kelvra::downloader::ResumableBytes(target, url) >= size / 4; },
      std::chrono::seconds(60)));
  // SIGKILL cannot be caught, so the program gets no chance to save its state; the resume has to
  // work from what was already on disk.
  ASSERT_TRUE(first.proc.Signal(SIGKILL));
  Finish(first);
  // Measured again after the child is gone, since more may have arrived between the wait and the
  // kill.
  const int64_t kept = kelvra::downloader::ResumableBytes(target, url);
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, size);

  spec.connectionBytesPerSecond = 0;
  ASSERT_TRUE(hub.AddFile(spec).has_value());
  hub.ClearRequests();
  Run second = StartModels({"download", "big"});
  int64_t peak = 0;
  // An exited child stays visible to kill until Finish reaps it, so this condition alone would not
  // end the loop; the break on a zero reading does.
  while (::kill(second.proc.Pid(), 0) == 0) {
    int64_t now = PeakRSS(second.proc.Pid());
    if (now == 0) break;  // exited, not yet reaped
    peak = std::max(peak, now);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Outcome r = Finish(second);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(hub.BytesSent(), size - kept) << "only the missing ranges travel again";
  EXPECT_GT(hub.MaxParallelBodies(), 1);
  EXPECT_GT(peak, 0);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's shadow memory and quarantine are not the program's
  // 64 MiB is less than a third of the 200 MiB file, so holding the whole download in memory would
  // exceed it.
  EXPECT_LT(peak, 64 << 20);
#endif
  RecordProperty("peak_rss_kib", std::to_string(peak / 1024));
  EXPECT_EQ(Sha(target), kelvra::fakehub::GeneratedSHA256(5, size));
  EXPECT_EQ(ModelsDirEntries(), std::vector<std::string>{"big.gguf"});
}

TEST_F(ModelsTool, TwoProgramsOnOneTargetTransferItOnce) {
  const int64_t size = 2 * 1024 * 1024;
  kelvra::fakehub::FileSpec spec;
  // At 4 MiB per second the 2 MiB last about half a second, so the second program starts while the
  // first is still transferring.
  std::string url = SlowModel(this, hub, size, 4 * 1024 * 1024, spec);
  WriteConfig(R"({"models": [{"id": "big", "name": "Big", "file_name": "big.gguf", "hf_url": ")" + url + R"("}]})");
  // The tags give the two overlapping runs separate output files.
  Run a = StartModels({"download", "big"}, {}, "-a");
  Run b = StartModels({"download", "big"}, {}, "-b");
  Outcome ra = Finish(a), rb = Finish(b);
  ASSERT_EQ(ra.status, 0) << ra.err;
  ASSERT_EQ(rb.status, 0) << rb.err;
  EXPECT_EQ(hub.BytesSent(), size);
  // A single request for the file body shows that one program waited for the other instead of
  // fetching its own copy.
  EXPECT_EQ(hub.CountRequests("/cdn/"), 1);
  EXPECT_EQ(Sha(models + "/big.gguf"), kelvra::fakehub::GeneratedSHA256(11, size));
  EXPECT_EQ(ModelsDirEntries(), std::vector<std::string>{"big.gguf"});
  // Either program may win the race, so the message is looked for in both outputs joined.
  EXPECT_THAT(ra.err + rb.err, HasSubstr(" already present: models/big.gguf\n"));
}

TEST_F(ModelsTool, EnableAndDisable) {
  const std::string original = R"({"models": [
    {"id": "m", "name": "M", "file_name": "m.bin", "enabled": true, "requires_token": true}]})";
  WriteConfig(original);
  const std::string cfg = install + "/config/models.json";

  Outcome again = Models({"enable", "m"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: model \"m\" is already enabled\n");
  // A refused change must leave the file untouched, down to its original formatting.
  EXPECT_EQ(readFile(cfg), original);

  Outcome off = Models({"disable", "m"});
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, "Model \"m\" is now disabled (config/models.json updated).\n");
  // A successful change writes the whole file anew with two-space indentation. hf_url and
  // default_args appear with empty values although the input had neither, and requires_token is
  // not carried over.
  EXPECT_EQ(readFile(cfg), R"({
  "models": [
    {
      "id": "m",
      "name": "M",
      "file_name": "m.bin",
      "hf_url": "",
      "enabled": false,
      "default_args": null
    }
  ]
}
)");

  Outcome on = Models({"enable", "m"});
  EXPECT_EQ(on.status, 0);
  EXPECT_EQ(on.out, "Model \"m\" is now enabled (config/models.json updated).\n");
  EXPECT_THAT(readFile(cfg), HasSubstr("\"enabled\": true,"));

  Outcome noId = Models({"disable"});
  EXPECT_EQ(noId.status, 1);
  EXPECT_EQ(noId.err, "Usage: models disable <model-id>\n");
  Outcome help = Models({"enable", "-help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "Usage: models enable <model-id>\n");
  Outcome unknown = Models({"enable", "zz"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "error: model \"zz\" not found in config\n");
  // Switching models on and off changes the catalogue alone; nothing is downloaded or created in
  // the models directory.
  EXPECT_EQ(ModelsDirEntries(), std::vector<std::string>{});
}

}  // namespace
