/*
 * Runs the manager on temporary installations written to disk, and its downloads against a fake
 * hub on this machine. A test writes the three configuration files with WriteConfig, then calls
 * Open, then acts and compares both the results and the files left behind. The Install fixture
 * covers catalogue, profiles and persistence; HubInstall adds the hub, whose record of requests
 * shows what was really fetched. Many error messages are compared word for word, since programs
 * print them.
 */
#include "internal/modelmanager/modelmanager.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/platform/json/json.h"
#include "internal/platform/log/log.h"
#include "tests/support/testing.h"
#include "tools/fake-hub/fake_hub.h"

namespace kelvra::modelmanager {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testsupport::readFile;
using testsupport::writeFile;

// The default set. It contains "cpu-only" because New falls back to that id when the settings name
// no profile.
const char* kProfiles = R"({"profiles": [
  {"id": "cpu-only", "name": "CPU", "backend": "cpu", "max_model_size_gb": 4},
  {"id": "mac", "name": "Mac", "backend": "metal", "max_model_size_gb": 8, "memory": {"ram_gb": 1}}
]})";

// A temporary installation: config/ with the three files, models/ and a per-user base folder
// (XDG_CONFIG_HOME) whose models/ is another search folder.
class Install : public ::testing::Test {
 protected:
  // Environment and log are redirected before any test body runs, so neither the user's own
  // configuration nor the terminal takes part.
  void SetUp() override {
    root = tmp.path();
    env.set("XDG_CONFIG_HOME", root + "/user");
    // A token set in the developer's shell must not mix with the one a test puts into
    // settings.json.
    env.set("HF_TOKEN", std::nullopt);
    models = root + "/models";
    // Lies under the XDG_CONFIG_HOME set above, which makes it a search folder besides models_dir.
    userModels = root + "/user/Kelvra/models";
    logFile = std::tmpfile();
    platform::SetLogOutput(logFile);
  }
  void TearDown() override {
    // Must come before fclose, or later log lines would go to a closed stream.
    platform::SetLogOutput(nullptr);
    std::fclose(logFile);
  }

  // settingsExtra is pasted into the JSON object right after models_dir, so it has to begin with a
  // comma. models is read here, which is why SetUp must have run.
  void WriteConfig(const std::string& modelsJSON, const std::string& settingsExtra = "",
                   const std::string& profiles = kProfiles) {
    writeFile(cfgPath(), modelsJSON);
    writeFile(root + "/config/settings.json",
             R"({"models_dir": ")" + models + "\"" + settingsExtra + "}");
    writeFile(root + "/config/profiles.json", profiles);
  }
  std::string cfgPath() const { return root + "/config/models.json"; }
  // Reads the files as they are now: a test that writes new ones has to open again to see them.
  Result<Manager> Open() {
    return Manager::New(cfgPath(), root + "/config/settings.json", root + "/config/profiles.json");
  }

  // Declared first and so destroyed last: the environment is restored while the folder still
  // exists.
  testsupport::TempDir tmp;
  testsupport::EnvGuard env;
  std::string root, models, userModels;
  std::FILE* logFile = nullptr;
};

TEST(Components, FixedOrderWhateverTheKeyOrder) {
  // The VAE comes before the main file in the JSON on purpose; the result must still start with
  // the diffusion model.
  auto m = json::Parse<config::Model>(R"({"vae_file": "v.bin", "id": "x", "file_name": "m.bin", "hf_url": "u"})");
  ASSERT_TRUE(m.has_value());
  auto cs = componentsOf(*m);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].role, "diffusion model");
  EXPECT_EQ(cs[0].fileName, "m.bin");
  EXPECT_EQ(cs[0].url, "u");
  EXPECT_EQ(cs[1].role, "VAE");
  // No vae_url was given, yet the component is listed, with an empty URL.
  EXPECT_EQ(cs[1].url, "");

  config::Model all;
  // Each file name is its expected position, so a swapped table row shows up as digits out of
  // order.
  all.FileName = "1";
  all.VAEFile = "2";
  all.LLMFile = "3";
  all.ClipLFile = "4";
  all.T5XXLFile = "5";
  all.LLMVisionFile = "6";
  all.TokenizerFile = "7";
  all.PhotoMakerFile = "8";
  all.UpscaleModelFile = "9";
  std::vector<std::string> roles;
  for (const auto& c : componentsOf(all)) roles.push_back(c.fileName + " " + c.role);
  EXPECT_EQ(roles, (std::vector<std::string>{"1 diffusion model", "2 VAE", "3 LLM", "4 CLIP-L text encoder",
                                             "5 T5-XXL text encoder", "6 LLM vision projection", "7 tokenizer",
                                             "8 PhotoMaker plugin", "9 ESRGAN upscaler"}));
}

// Two opens with the same single profile "big": the first names none and fails on the missing
// fallback, the second names "big" and works.
TEST_F(Install, NewNeedsCpuOnlyWhenNoProfileIsNamed) {
  WriteConfig(R"({"models": []})", "",
              R"({"profiles": [{"id": "big", "backend": "cuda", "max_model_size_gb": 4}]})");
  auto m = Open();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "modelmanager: profile \"cpu-only\" not found in config/profiles.json");

  WriteConfig(R"({"models": []})", R"(, "active_profile": "big")",
              R"({"profiles": [{"id": "big", "backend": "cuda", "max_model_size_gb": 4}]})");
  auto ok = Open();
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->profile().ID, "big");
}

// Settings and profiles are valid in both halves, so the error can only come from models.json:
// first from parsing, then from validation.
TEST_F(Install, NewReportsTheFirstBrokenFile) {
  WriteConfig("{broken");
  auto m = Open();
  ASSERT_FALSE(m.has_value());
  EXPECT_THAT(m.error().message(), StartsWith("modelmanager: parsing models config: "));

  WriteConfig(R"({"models": [{"id": "a"}]})");
  // m is reused; its old error is replaced by the result of the second open.
  m = Open();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "modelmanager: models.json validation failed:\n  models[0] (a): file_name is required");
}

TEST_F(Install, FindAndProfiles) {
  WriteConfig(R"({"models": [{"id": "off", "file_name": "o.bin", "enabled": false}]})");
  auto m = Open();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->profile().ID, "cpu-only");
  EXPECT_EQ(m->Find("off")->FileName, "o.bin");  // disabled entries are found too
  // Differs from the existing id only in the capital letter, which shows that ids are matched
  // exactly.
  auto missing = m->Find("Off");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "model \"Off\" not found in config");

  auto bad = m->SetProfile("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "profile \"nope\" not found in config/profiles.json");
  // The failed switch has left the profile chosen at construction in place.
  EXPECT_EQ(m->profile().ID, "cpu-only");
  ASSERT_TRUE(m->SetProfile("mac"));
  EXPECT_EQ(m->profile().ID, "mac");
}

// Starts from "mac" and compares with what detection itself returns, so the test holds on
// different machines.
TEST_F(Install, SetProfileAutoActivatesTheDetectedProfile) {
  WriteConfig(R"({"models": []})", R"(, "active_profile": "mac")");
  auto m = Open();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // Which profile suits this machine is detection's business; the manager makes it active.
  std::string want = config::DetectProfile(m->profiles().Profiles, "/nowhere");
  // An empty id would make the next two checks meaningless, since SetProfileAuto returns "" for
  // "nothing found" too.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(m->SetProfileAuto("/nowhere"), want);
  EXPECT_EQ(m->profile().ID, want);
}

TEST_F(Install, SetProfileAutoWithoutCandidateKeepsTheProfile) {
  // Only a Vulkan profile, and no Vulkan engine build: nothing to detect.
  WriteConfig(R"({"models": []})", R"(, "active_profile": "vk")",
              R"({"profiles": [{"id": "vk", "backend": "vulkan", "max_model_size_gb": 4}]})");
  auto m = Open();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // Checks the precondition first: if detection found a profile here, the rest would not test the
  // empty case.
  ASSERT_EQ(config::DetectProfile(m->profiles().Profiles, root + "/sd-cli"), "");
  EXPECT_EQ(m->SetProfileAuto(root + "/sd-cli"), "");
  EXPECT_EQ(m->profile().ID, "vk");
}

// Covers the refused calls first, which must leave the file byte for byte as it was, and then one
// real change that rewrites all of it.
TEST_F(Install, SetEnabledRewritesTheSharedRecord) {
  // The layout is deliberately uneven, and "requires_token" and "upscale_file" do not appear in
  // the expected output below: the rewrite holds only what the record carries.
  const std::string original =
      R"({"models": [{"id": "m1", "name": "One <1>", "file_name": "a.bin", "hf_url": "http://h/a",
          "requires_token": true, "upscale_file": "u.bin", "size_gb": 6.5, "enabled": true},
         {"id": "m2", "name": "Two", "file_name": "b.bin", "enabled": false, "default_args": ["--x"]}]})";
  WriteConfig(original);
  auto m = Open();
  ASSERT_TRUE(m.has_value()) << m.error().message();

  auto again = m->SetEnabled("m1", true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "model \"m1\" is already enabled");
  EXPECT_EQ(readFile(cfgPath()), original);
  auto unknown = m->SetEnabled("m9", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "model \"m9\" not found in config");

  ASSERT_TRUE(m->SetEnabled("m1", false));
  // Fixes the written form: two-space indent, "<1>" escaped, a missing default_args as null and
  // the given one as a list, and size_gb left out for m2, which has none. The final newline is the
  // one persist appends.
  EXPECT_EQ(readFile(cfgPath()), R"({
  "models": [
    {
      "id": "m1",
      "name": "One \u003c1\u003e",
      "file_name": "a.bin",
      "hf_url": "http://h/a",
      "size_gb": 6.5,
      "enabled": false,
      "default_args": null
    },
    {
      "id": "m2",
      "name": "Two",
      "file_name": "b.bin",
      "hf_url": "",
      "enabled": false,
      "default_args": [
        "--x"
      ]
    }
  ]
}
)");
  // That is 0644. persist takes the bits from the file it replaces, so the atomic write must not
  // narrow them.
  EXPECT_EQ(fs::status(cfgPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // m2 was already off in the original file, so this is refused by the same check as enabling m1
  // was above.
  auto disabled = m->SetEnabled("m2", false);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message(), "model \"m2\" is already disabled");
  // Nothing but the catalogue was written.
  EXPECT_EQ(std::distance(fs::directory_iterator(root + "/config"), fs::directory_iterator()), 3);
}

TEST_F(Install, PersistFailureNamesThePath) {
  // m1 has no "enabled" key and counts as disabled; otherwise SetEnabled would stop at "already
  // enabled" and not reach the write.
  WriteConfig(R"({"models": [{"id": "m1", "file_name": "a.bin"}]})");
  auto m = Open();
  ASSERT_TRUE(m.has_value());
  // With the folder gone the path cannot be resolved either, so persist writes to, and names, the
  // configured path.
  fs::remove_all(root + "/config");
  auto st = m->SetEnabled("m1", true);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("writing config to " + cfgPath() + ": "));
}

// Adds a running hub to the installation. Files have to be added before WriteConfig, because the
// catalogue needs their URLs.
class HubInstall : public Install {
 protected:
  void SetUp() override {
    // The base fixture must run first: env and the folders are set up there.
    Install::SetUp();
    // A proxy from the environment must not sit between these tests and loopback.
    env.set("no_proxy", "*");
    env.set("NO_PROXY", "*");
    auto st = hub.Start();
    ASSERT_TRUE(st.has_value()) << st.error();
  }
  // Hosts a file whose content follows from its name, so tests can tell which file arrived, and
  // returns its URL. The fault makes the hub misbehave for this file alone.
  std::string Add(const std::string& file, fakehub::Fault fault = fakehub::Fault::OK) {
    fakehub::FileSpec hosted;
    hosted.repo = "org/r";
    hosted.file = file;
    hosted.content = "content of " + file;
    hosted.fault = fault;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return.
    EXPECT_TRUE(hub.AddFile(hosted).has_value());
    return hub.URLFor("org/r", file);
  }
  fakehub::FakeHub hub;
};

// Puts the three files in three states: empty in models_dir, present in the user's folder, and
// nowhere.
TEST_F(HubInstall, DownloadFetchesOnlyWhatIsMissingFromModelsDir) {
  std::string main = Add("main.bin"), vae = Add("vae.bin"), llm = Add("llm.bin");
  WriteConfig(R"({"models": [{"id": "m", "file_name": "main.bin", "hf_url": ")" + main +
              R"(", "vae_file": "vae.bin", "vae_url": ")" + vae + R"(", "llm_file": "llm.bin", "llm_url": ")" + llm +
              R"("}]})");
  writeFile(models + "/main.bin", "");           // 0 bytes: present for Status, fetched by Download
  writeFile(userModels + "/vae.bin", "user's");  // another search folder: left alone
  auto m = Open();
  ASSERT_TRUE(m.has_value()) << m.error().message();

  auto before = m->Status("m");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->Total, 3);
  // The empty main.bin and the user's vae.bin count; only llm.bin is missing.
  EXPECT_EQ(before->Present, 2);
  ASSERT_EQ(before->Files.size(), 3u);
  EXPECT_EQ(before->Files[2].Role, "LLM");
  EXPECT_EQ(before->Files[2].FileName, "llm.bin");
  EXPECT_FALSE(before->Files[2].Present);

  ASSERT_TRUE(m->Download("m"));
  EXPECT_EQ(readFile(models + "/main.bin"), "content of main.bin");
  EXPECT_EQ(readFile(models + "/llm.bin"), "content of llm.bin");
  EXPECT_FALSE(fs::exists(models + "/vae.bin"));
  // Not a single request for the VAE: the copy in the other search folder was enough to skip it
  // before any network use.
  EXPECT_EQ(hub.CountRequests("vae.bin"), 0);
  // All three are now present although vae.bin is not in models_dir, because the status looks in
  // the search folders as well.
  EXPECT_EQ(m->Status("m")->Present, 3);

  // Everything complete: no further requests, one "already present" line per file.
  hub.ClearRequests();
  // A second run over complete files must get by without asking the hub at all.
  ASSERT_TRUE(m->Download("m"));
  EXPECT_TRUE(hub.Requests().empty());
}

// Only the middle file fails. The message must name that one, whatever happened to the two fetched
// beside it.
TEST_F(HubInstall, FailedComponentStopsTheOthersAndNamesRoleAndFile) {
  std::string main = Add("main.bin"), vae = Add("vae.bin", fakehub::Fault::NotFound), llm = Add("llm.bin");
  WriteConfig(R"({"models": [{"id": "m", "file_name": "main.bin", "hf_url": ")" + main +
              R"(", "vae_file": "vae.bin", "vae_url": ")" + vae + R"(", "llm_file": "llm.bin", "llm_url": ")" + llm +
              R"("}]})");
  auto m = Open();
  ASSERT_TRUE(m.has_value());
  auto st = m->Download("m");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "downloading VAE (vae.bin): unerwarteter HTTP-Status 404 für " + vae);
  // The files beside it were stopped: each is complete or not there under its name at all.
  for (const char* f : {"main.bin", "llm.bin"}) {
    // Whether a neighbour finished before the stop depends on timing, so both outcomes are
    // allowed; a partial file under the final name is not.
    if (fs::exists(models + "/" + f)) {
      EXPECT_EQ(readFile(models + "/" + f), std::string("content of ") + f);
    }
  }
  EXPECT_FALSE(fs::exists(models + "/vae.bin"));
}

// A model's three files come at once, with one line for the model and each file's own line
// when it is done; the catalogue's pin stands in where the host gives no digest.
TEST_F(HubInstall, AModelsFilesComeSideBySideWithOneProgress) {
  std::map<std::string, std::string> urls;
  // Overwritten on each pass, so after the loop it holds the digest of llm.bin, the last name and
  // the one file hosted without a digest.
  std::string pin;
  for (const char* f : {"main.bin", "vae.bin", "llm.bin"}) {
    fakehub::FileSpec hosted;
    hosted.repo = "org/r";
    hosted.file = f;
    // 2 << 20 bytes are 2 MiB; at the same number of bytes per second, one connection needs about
    // a second.
    hosted.generatedSize = 2 << 20;
    hosted.seed = 3;
    hosted.connectionBytesPerSecond = 2 << 20;  // long enough on the wire to overlap
    if (std::string(f) == "llm.bin") hosted.fault = fakehub::Fault::NoDigest;
    auto added = hub.AddFile(hosted);
    ASSERT_TRUE(added.has_value());
    urls[f] = hub.URLFor("org/r", f);
    pin = added->sha256;
  }
  WriteConfig(R"({"models": [{"id": "m", "file_name": "main.bin", "hf_url": ")" + urls["main.bin"] +
              R"(", "vae_file": "vae.bin", "vae_url": ")" + urls["vae.bin"] + R"(", "llm_file": "llm.bin", "llm_url": ")" +
              urls["llm.bin"] + R"(", "llm_sha256": ")" + pin + R"("}]})");
  auto m = Open();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // The files download at the same time, so the output callback may be called from several threads
  // and the string needs the lock.
  std::mutex mu;
  std::string out;
  // The lambdas capture mu and out by reference; both live until the end of the test, past the
  // download.
  m->SetModelProgress([&](const std::string& model) {
    return progress::TerminalModelProgress(
        model,
        [&](std::string_view s) {
          std::lock_guard lk(mu);
          out.append(s);
        },
        [] { return progress::Clock::now(); });
  });
  auto st = m->Download("m");
  ASSERT_TRUE(st) << st.error().message();
  // The hub saw three response bodies open at once, which files fetched one after another would
  // not show.
  EXPECT_EQ(hub.MaxParallelBodies(), 3);
  EXPECT_EQ(m->Status("m")->Present, 3);
  // The total is the sum over the model's files: 3 times 2.0 MB gives 6.0 MB. The percentage and
  // the amount so far vary, so they are matched by pattern.
  EXPECT_THAT(out, ::testing::ContainsRegex("\u2193 m \\(3 files\\) +[0-9]+%   [0-9.]+ [KM]?B / 6\\.0 MB"));
  // The leading "\r" returns to the start of the line, so each finished file's line replaces the
  // progress line there.
  for (const char* f : {"main.bin", "vae.bin", "llm.bin"}) EXPECT_THAT(out, HasSubstr(std::string("\r\u2713 ") + f + "   2.0 MB   "));
}

// The enabled entries a and c surround the disabled b, so the walk has to skip an entry and carry
// on.
TEST_F(HubInstall, DownloadEnabledTakesEnabledEntriesInOrderAndUsesCurrentSettings) {
  std::string a = Add("a.bin"), b = Add("b.bin"), c = Add("c.bin");
  WriteConfig(R"({"models": [
    {"id": "a", "file_name": "a.bin", "hf_url": ")" + a + R"(", "enabled": true},
    {"id": "b", "file_name": "b.bin", "hf_url": ")" + b + R"(", "enabled": false},
    {"id": "c", "file_name": "c.bin", "hf_url": ")" + c + R"(", "enabled": true}]})");
  auto m = Open();
  ASSERT_TRUE(m.has_value());
  // Changed after construction and before the download, as a program does for a command-line
  // option.
  m->settings().ModelsDir = root + "/elsewhere";
  ASSERT_TRUE(m->DownloadEnabled());
  EXPECT_TRUE(fs::exists(root + "/elsewhere/a.bin"));
  EXPECT_FALSE(fs::exists(root + "/elsewhere/b.bin"));
  EXPECT_TRUE(fs::exists(root + "/elsewhere/c.bin"));
  // The folder from settings.json was not even created, so no file went to the old place.
  EXPECT_FALSE(fs::exists(models));
}

TEST_F(HubInstall, DownloadEnabledWithNothingEnabledDoesNothing) {
  std::string a = Add("a.bin");
  // "enabled" is left out, which counts as false.
  WriteConfig(R"({"models": [{"id": "a", "file_name": "a.bin", "hf_url": ")" + a + R"("}]})");
  auto m = Open();
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->DownloadEnabled());
  EXPECT_TRUE(hub.Requests().empty());
}

// The token goes from settings.json through the manager to the downloader; HF_TOKEN is unset by
// the fixture, so it cannot come from the environment.
TEST_F(HubInstall, TokenFromSettingsReachesTheHub) {
  fakehub::FileSpec hosted;
  hosted.repo = "org/r";
  hosted.file = "gated.bin";
  hosted.content = "secret weights";
  // The hub asks for exactly the token written into the settings below, so a successful download
  // shows that it was sent.
  hosted.requireToken = "hf_abc";
  ASSERT_TRUE(hub.AddFile(hosted).has_value());
  std::string url = hub.URLFor("org/r", "gated.bin");
  WriteConfig(R"({"models": [{"id": "g", "file_name": "gated.bin", "hf_url": ")" + url + R"("}]})",
              R"(, "hf_token": "hf_abc")");
  auto m = Open();
  ASSERT_TRUE(m.has_value());
  auto st = m->Download("g");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readFile(models + "/gated.bin"), "secret weights");
}

}  // namespace
}  // namespace kelvra::modelmanager
