/*
 * Tests the loading, merging and validation of the catalogue, the settings and the profiles, the
 * form in which records are written, and finally the configuration files shipped with the source.
 * Most tests write JSON into a temporary installation through LoaderTest, call a loader and
 * compare values, exact error text or captured log output. The fixture controls the environment
 * variables that could bring in the developer's own files or token. Error texts are compared
 * literally in many places, so rewording a message means changing the expectation here as well.
 */
#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "tests/support/testing.h"
#include "internal/platform/log/log.h"

namespace kelvra::config {
namespace {

using testsupport::EnvGuard;
using testsupport::TempDir;

// Captures the standard logger for one test.
class LogCapture {
 public:
  // Log output goes to an unnamed temporary file, which the system removes once it is closed.
  LogCapture() : f_(std::tmpfile()) { platform::SetLogOutput(f_); }
  ~LogCapture() {
    // The logger must let go of the file before it is closed, or a later message would be written
    // to a closed stream.
    platform::SetLogOutput(nullptr);
    std::fclose(f_);
  }
  std::string text() {
    std::fflush(f_);
    // Reading starts at the beginning each time, so text() returns everything logged since
    // construction, not just what is new. The read ends at the end of the file, where later
    // messages continue.
    std::rewind(f_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* f_;
};

// A temporary installation directory with a config folder; the per-user files lie beside it
// because the folder is writable.
class LoaderTest : public ::testing::Test {
 protected:
  // Declared first because the members below use its path while they are constructed, and
  // destroyed last for the same reason.
  TempDir tmp;
  // HF_TOKEN is unset because a token in the developer's environment would override the values
  // from the files. XDG_CONFIG_HOME points into the temporary folder so that the per-user base
  // directory lies there too.
  EnvGuard env{{{"XDG_CONFIG_HOME", tmp / "xdg"}, {"HF_TOKEN", std::nullopt}}};
  std::string install = tmp.mkdir("install");
  LogCapture log;

  std::string shipped(const std::string& name, const std::string& content) {
    return tmp.write("install/config/" + name, content);
  }
  // Writes one level above config, where DataDir looks when the installation directory is writable
  // and outside an app bundle.
  std::string user(const std::string& name, const std::string& content) {
    return tmp.write("install/" + name, content);
  }
};

// ---- catalogue ----

TEST_F(LoaderTest, ModelsCaseVariedKeysNullsAndDefaults) {
  // Keys match whatever their case and the unknown key is skipped. A null leaves the field at its
  // default, so b has an empty name and is not enabled.
  std::string p = shipped("models.json", R"({
    "models": [
      {"ID": "a", "File_Name": "a.gguf", "HF_URL": "https://h/a", "Enabled": true,
       "DEFAULT_ARGS": ["--steps", "4"], "quality_steps": {"fast": 4, "good": 20},
       "resolution_multiple": 16, "size_gb": 1.5, "unknown": {"x": 1}},
      {"id": "b", "file_name": "b.gguf", "name": null, "default_args": null, "enabled": null},
      {"id": "c", "file_name": "c.gguf", "default_args": []}
    ]})");
  auto cfg = LoadModels(p);
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->Models.size(), 3u);
  const Model& a = cfg->Models[0];
  EXPECT_EQ(a.ID, "a");
  EXPECT_EQ(a.FileName, "a.gguf");
  EXPECT_EQ(a.HFURL, "https://h/a");
  EXPECT_TRUE(a.Enabled);
  EXPECT_EQ(a.DefaultArgs, (std::vector<std::string>{"--steps", "4"}));
  EXPECT_EQ(a.QualitySteps, (std::map<std::string, int>{{"fast", 4}, {"good", 20}}));
  EXPECT_EQ(a.ResolutionMultiple, 16);
  EXPECT_DOUBLE_EQ(a.SizeGB, 1.5);
  EXPECT_EQ(cfg->Models[1].Name, "");
  EXPECT_FALSE(cfg->Models[1].Enabled);
  // An absent list and an empty one are kept apart: null gives no value, while [] gives a list
  // with no elements.
  EXPECT_FALSE(cfg->Models[1].DefaultArgs.has_value());
  ASSERT_TRUE(cfg->Models[2].DefaultArgs.has_value());
  EXPECT_TRUE(cfg->Models[2].DefaultArgs->empty());
}

TEST_F(LoaderTest, ModelsErrors) {
  auto missing = LoadModels(install + "/config/models.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "reading models config: open " + install + "/config/models.json: no such file or directory");

  struct Case {
    const char* name;
    // Each text fails while being decoded, before validation, which is why all share the "parsing"
    // prefix. An integer field refuses 1e3 although its value is whole; the written form decides.
    const char* content;
  } broken[] = {
      {"syntax", R"({"models": [)"},
      {"string for bool", R"({"models": [{"id": "a", "file_name": "a", "enabled": "yes"}]})"},
      {"fraction for int", R"({"models": [{"id": "a", "file_name": "a", "upscale_threshold_px": 1.5}]})"},
      {"exponent for int", R"({"models": [{"id": "a", "file_name": "a", "resolution_multiple": 1e3}]})"},
      {"object for list", R"({"models": {"id": "a"}})"},
      {"not an object", R"([1, 2])"},
  };
  for (const auto& c : broken) {
    auto r = LoadModels(shipped("models.json", c.content));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("parsing models config: ")) << c.name << ": "
                                                                             << r.error().message();
  }
}

TEST(ValidateModels, CollectsEveryProblemInOrder) {
  ModelsConfig cfg;
  // The four entries are one good one, a duplicate id, a missing file name, and one lacking both
  // id and file name. The last yields two lines, which shows that checking does not stop at an
  // entry's first problem.
  cfg.Models.resize(4);
  cfg.Models[0].ID = "a";
  cfg.Models[0].FileName = "a.gguf";
  cfg.Models[1].ID = "a";
  cfg.Models[1].FileName = "b.gguf";
  cfg.Models[2].ID = "c";
  cfg.Models[3].FileName = "";  // no id, no file
  auto st = ValidateModels(cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "models.json validation failed:\n"
            "  models[1]: duplicate id a\n"
            "  models[2] (c): file_name is required\n"
            "  models[3]: id is required\n"
            "  models[3] (): file_name is required");
  // A catalogue without entries is valid.
  EXPECT_TRUE(ValidateModels(ModelsConfig{}));
}

TEST(ValidateFileNames, OnlySinglePlainNames) {
  // The length given for "a\0b" matters: built from the literal alone, the string would end at the
  // NUL and be the plain name "a". "..a" passes because only the exact names "." and ".." are
  // refused, and a backslash is an ordinary character in a file name here.
  for (auto [name, plain] : std::vector<std::pair<std::string, bool>>{
           {"a.gguf", true}, {"..a", true}, {"a b", true}, {"a\\b", true},
           {"", false}, {".", false}, {"..", false}, {"../x", false}, {"sub/a.gguf", false}, {"/etc/passwd", false},
           {"a/", false}, {std::string("a\0b", 3), false}}) {
    EXPECT_EQ(IsPlainFileName(name), plain) << name;
    EXPECT_EQ(FileInFolder("/m", name).has_value(), plain) << name;
  }
  EXPECT_EQ(FileInFolder("/m", "a.gguf").value_or(""), "/m/a.gguf");
}

// The probe: "file_name": "../../x" made downloads write, and deletions delete, outside the
// models folder.
TEST_F(LoaderTest, CatalogueFileNamesThatLeaveTheFolderAreRefused) {
  // Indexes count from 0 over the whole list, so the good first entry shifts the reported ones to
  // 1 and 2. The last entry has two bad keys and gets a line for each, with the key named.
  auto r = LoadModels(shipped("models.json", R"({"models": [
    {"id": "ok", "file_name": "a.gguf", "vae_file": "v.st"},
    {"id": "up", "file_name": "../../x"},
    {"id": "deep", "file_name": "b.gguf", "llm_vision_file": "sub/v.gguf", "upscale_model_file": ".."}]})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "models.json validation failed:\n"
            "  models[1] (up): file_name \"../../x\" is not a plain file name (no folder, not . or ..)\n"
            "  models[2] (deep): llm_vision_file \"sub/v.gguf\" is not a plain file name (no folder, not . or ..)\n"
            "  models[2] (deep): upscale_model_file \"..\" is not a plain file name (no folder, not . or ..)");
}

// The probe: a FIFO in place of a configuration file hung the programs in open().
TEST_F(LoaderTest, AFIFOInPlaceOfAConfigFileIsRefusedAtOnce) {
  tmp.mkdir("install/config");
  const std::string fifo = install + "/config/models.json";
  // Opening a FIFO for reading normally waits for a writer, and none exists here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string env = install + "/.env";
  ASSERT_EQ(::mkfifo(env.c_str(), 0600), 0);
  // Each loader runs in its own thread, so a hang shows up as a timeout below instead of stopping
  // the whole test program.
  auto models = std::async(std::launch::async, [&] { return LoadModels(fifo); });
  auto dotenv = std::async(std::launch::async, [&] { return LoadDotEnv(env); });
  const bool modelsDone = models.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const bool envDone = dotenv.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // A hung reader is let go by a writer, so the test itself ends.
  for (const std::string& path : {fifo, env}) {
    // The future from std::async waits in its destructor for its thread, so a stuck reader must be
    // released before an assertion can leave the test. With O_NONBLOCK this open fails at once
    // when nobody is reading, so it cannot hang itself.
    const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  ASSERT_TRUE(modelsDone);
  ASSERT_TRUE(envDone);
  auto r = models.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading models config: read " + fifo + ": not a regular file");
  auto e = dotenv.get();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "opening " + env + ": not a regular file");
}

// Validation errors carry no "parsing models config" prefix. The second entry is both a duplicate
// and without a file name, so two lines appear.
TEST_F(LoaderTest, LoadModelsReturnsValidationErrorUnchanged) {
  auto r = LoadModels(shipped("models.json", R"({"models": [{"id": "x", "file_name": "x"}, {"id": "x"}]})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "models.json validation failed:\n  models[1]: duplicate id x\n  models[1] (x): file_name is required");
}

TEST(ModelRecord, WritesKeysInOrderAndOmitsEmptyOnes) {
  Model m;
  m.ID = "a";
  m.FileName = "a.gguf";
  // The six keys shown are written even when empty, and an unset default_args becomes null. The
  // other fields are left out while they hold their defaults.
  EXPECT_EQ(json::Encode(m, {2, true}),
            "{\n"
            "  \"id\": \"a\",\n"
            "  \"name\": \"\",\n"
            "  \"file_name\": \"a.gguf\",\n"
            "  \"hf_url\": \"\",\n"
            "  \"enabled\": false,\n"
            "  \"default_args\": null\n"
            "}");
  m.VAEFile = "v";
  m.UpscaleModelURL = "u";
  m.UpscaleThresholdPx = 1024;
  m.SizeGB = 4.3;
  m.Note = "n";
  // An empty list is written as [], unlike the null above, so the difference survives saving and
  // loading.
  m.DefaultArgs = std::vector<std::string>{};
  // Given in the order b, a but written a, b, because std::map sorts its keys.
  m.QualitySteps = {{"b", 2}, {"a", 1}};
  m.Layout = true;
  m.ResolutionMultiple = 16;
  EXPECT_EQ(json::Encode(m),
            R"({"id":"a","name":"","file_name":"a.gguf","hf_url":"","vae_file":"v","upscale_model_url":"u",)"
            R"("upscale_threshold_px":1024,"size_gb":4.3,"enabled":false,"note":"n","default_args":[],)"
            R"("quality_steps":{"a":1,"b":2},"layout":true,"resolution_multiple":16})");
}

// Zero and negative multiples fall back to 64, while a positive one is taken as it stands, even 1.
TEST(ModelRecord, TileSize) {
  struct Case {
    int multiple, want;
  } cases[] = {{0, 64}, {-8, 64}, {1, 1}, {16, 16}, {128, 128}};
  for (const auto& c : cases) {
    Model m;
    m.ResolutionMultiple = c.multiple;
    EXPECT_EQ(m.TileSize(), c.want) << c.multiple;
  }
}

// ---- settings ----

constexpr const char* kShippedSettings = R"({
  "output_dir": "/data/output",
  "log_level": "info",
  "models_dir": "/data/models",
  "sd_binary_path": "engine/sd-cli",
  "hf_token": "shipped-token",
  "active_profile": "mac-16gb",
  "default_mode": "cli",
  "server_url": "http://localhost:18080",
  "show_all_models": true
})";

// The folders in the shipped text are absolute, so RedirectWritablePaths leaves them alone
// wherever the test runs. With no per-user file present, nothing may be logged.
TEST_F(LoaderTest, SettingsShippedOnly) {
  auto s = LoadSettings(shipped("settings.json", kShippedSettings));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->OutputDir, "/data/output");
  EXPECT_EQ(s->LogLevel, "info");
  EXPECT_EQ(s->ModelsDir, "/data/models");
  EXPECT_EQ(s->SDBinaryPath, "engine/sd-cli");
  EXPECT_EQ(s->HFToken, "shipped-token");
  EXPECT_EQ(s->ActiveProfile, "mac-16gb");
  EXPECT_EQ(s->DefaultMode, "cli");
  EXPECT_EQ(s->ServerURL, "http://localhost:18080");
  EXPECT_TRUE(s->ShowAllModels);
  EXPECT_EQ(log.text(), "");
}

TEST_F(LoaderTest, SettingsUserOverlayKeyByKey) {
  std::string p = shipped("settings.json", kShippedSettings);
  // An empty string and false are real values and replace the shipped ones; only null leaves them.
  // "Active_Profile" shows that case is ignored in the per-user file too.
  user("settings.json", R"({"hf_token": "", "Active_Profile": "cuda-8gb", "server_url": null,
                            "show_all_models": false, "server_port": 9000, "active_model": "sd15"})");
  auto s = LoadSettings(p);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->HFToken, "");
  EXPECT_EQ(s->ActiveProfile, "cuda-8gb");
  EXPECT_EQ(s->ServerURL, "http://localhost:18080");  // null keeps the shipped value
  EXPECT_FALSE(s->ShowAllModels);
  EXPECT_EQ(s->ModelsDir, "/data/models");
  EXPECT_EQ(s->SDBinaryPath, "engine/sd-cli");

  // The environment's token wins over both files; an empty one does not count.
  {
    EnvGuard tok({{"HF_TOKEN", "env-token"}});
    EXPECT_EQ(LoadSettings(p)->HFToken, "env-token");
  }
  {
    EnvGuard tok({{"HF_TOKEN", ""}});
    // The empty variable leaves the per-user file's value, which is itself the empty string, and
    // does not bring back "shipped-token".
    EXPECT_EQ(LoadSettings(p)->HFToken, "");
  }
}

TEST_F(LoaderTest, SettingsBrokenUserFileWarnsAndKeepsShipped) {
  std::string p = shipped("settings.json", kShippedSettings);
  // The second case puts a good key before the bad one. If the file were decoded straight into the
  // settings, models_dir would already be "/elsewhere" when the error appeared.
  struct Case {
    const char* name;
    const char* content;
  } cases[] = {
      {"syntax", R"({"hf_token": "", )"},
      {"wrong type after a good key", R"({"models_dir": "/elsewhere", "show_all_models": "yes"})"},
  };
  for (const auto& c : cases) {
    // text() returns the whole log, so the length so far is noted and only what this round added
    // is examined.
    size_t before = log.text().size();
    std::string up = user("settings.json", c.content);
    auto s = LoadSettings(p);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->HFToken, "shipped-token") << c.name;
    EXPECT_EQ(s->ModelsDir, "/data/models") << c.name;
    EXPECT_TRUE(s->ShowAllModels) << c.name;
    std::string text = log.text().substr(before);
    const std::string want = "user settings unreadable, shipped defaults apply: " + up + ": ";
    EXPECT_NE(text.find(want), std::string::npos) << c.name << ": " << text;
    // Exactly one line break means one warning for each load, without further lines from the
    // parser.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.name << ": " << text;
  }
}

TEST_F(LoaderTest, SettingsUserFileOnlyBesideAConfigFolder) {
  // The file lies in "etc", so it has no per-user counterpart, although a settings.json sits
  // exactly where one would be looked for.
  std::string p = tmp.write("install/etc/settings.json", kShippedSettings);
  user("settings.json", R"({"hf_token": "user"})");
  EXPECT_EQ(userSettingsPathFor(p), "");
  EXPECT_EQ(LoadSettings(p)->HFToken, "shipped-token");

  // A folder named Config is not config.
  std::string q = tmp.write("install/Config/settings.json", kShippedSettings);
  EXPECT_EQ(LoadSettings(q)->HFToken, "shipped-token");

  std::string r = shipped("settings.json", kShippedSettings);
  EXPECT_EQ(userSettingsPathFor(r), install + "/settings.json");
  EXPECT_EQ(userProfilesPathFor(r), install + "/profiles.json");
  EXPECT_EQ(LoadSettings(r)->HFToken, "user");
}

TEST_F(LoaderTest, SettingsInsideABundleUseThePerUserBase) {
  // The ".app" in the path makes DataDir pass over the installation folder, even though it is
  // writable, and use xdg/Kelvra. The settings.json beside the bundle's config folder is there to
  // show that it is not read.
  std::string p = tmp.write("Kelvra.app/Contents/Resources/config/settings.json",
                            R"({"models_dir": "models", "output_dir": "/abs/out", "hf_token": "shipped"})");
  tmp.write("Kelvra.app/Contents/Resources/settings.json", R"({"hf_token": "not-this-one"})");
  tmp.write("xdg/Kelvra/settings.json", R"({"hf_token": "per-user"})");
  auto s = LoadSettings(p, tmp / "Kelvra.app/Contents/MacOS/kelvra-server");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->HFToken, "per-user");
  // The executable lies in the bundle too, so the relative "models" moves under the per-user base,
  // keeping its last element. The absolute output folder stays.
  EXPECT_EQ(s->ModelsDir, tmp / "xdg/Kelvra/models");
  EXPECT_EQ(s->OutputDir, "/abs/out");
}

TEST_F(LoaderTest, SettingsErrors) {
  auto missing = LoadSettings(install + "/config/settings.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "reading settings: open " + install + "/config/settings.json: no such file or directory");
  // A syntax error, a number where a boolean is expected, and a list where a string is expected.
  // None is converted, and a shipped file with such an error is fatal.
  for (const char* bad : {"{", R"({"show_all_models": 1})", R"({"models_dir": ["x"]})"}) {
    auto r = LoadSettings(shipped("settings.json", bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("parsing settings: ")) << r.error().message();
  }
  // A shipped file that is null holds nothing; every value stays empty.
  auto null = LoadSettings(shipped("settings.json", "null"));
  ASSERT_TRUE(null);
  EXPECT_EQ(null->ModelsDir, "");
}

// ---- profiles ----

std::string profileJSON(const std::string& id, const std::string& name, const std::string& backend = "metal") {
  // The parts are joined without JSON escaping, so callers must pass text free of quotes and
  // backslashes. The size is filled in because validation refuses a profile without a positive
  // one.
  return R"({"id": ")" + id + R"(", "name": ")" + name + R"(", "backend": ")" + backend +
         R"(", "max_model_size_gb": 8})";
}

std::vector<std::string> idsAndNames(const ProfilesConfig& cfg) {
  std::vector<std::string> out;
  // Joining id and name shows in one comparison both the order and which of several profiles with
  // the same id won.
  for (const auto& p : cfg.Profiles) out.push_back(p.ID + "=" + p.Name);
  return out;
}

TEST_F(LoaderTest, ProfilesMergeByID) {
  std::string p = shipped("profiles.json", "{\"profiles\": [" + profileJSON("p1", "one") + "," +
                                               profileJSON("p2", "two") + "," + profileJSON("p3", "three") +
                                               "," + profileJSON("p4", "four") + "]}");
  // Traced in order: "new" is appended at index 4, p1 is replaced at index 0 and p3 at index 2.
  // The second "new" then finds the appended one and replaces it at index 4, and the second p1
  // replaces the first at index 0.
  user("profiles.json", "{\"Profiles\": [" + profileJSON("new", "first") + "," + profileJSON("p1", "mine1") +
                            "," + profileJSON("p3", "mine", "cuda") + "," + profileJSON("new", "second") + "," +
                            profileJSON("p1", "mine2") + "]}");
  auto cfg = LoadProfiles(p);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // A repeated id in the per-user file: the later one remains, in the place of the first.
  EXPECT_EQ(idsAndNames(*cfg),
            (std::vector<std::string>{"p1=mine2", "p2=two", "p3=mine", "p4=four", "new=second"}));
  EXPECT_EQ(cfg->Profiles[2].Backend, "cuda");
  EXPECT_EQ(log.text(), "");
}

TEST_F(LoaderTest, ProfilesUserProfileReplacesWhole) {
  std::string p = shipped("profiles.json", R"({"profiles": [{"id": "p", "backend": "metal", "max_model_size_gb": 8,
      "vae_tiling": true, "threads": 4, "runtime_args": ["--eager-load"], "memory": {"ram_gb": 16}}]})");
  // Keys missing here fall back to the record's defaults, not to the shipped profile's values.
  // Settings behave differently: they are overlaid key by key.
  user("profiles.json", R"({"profiles": [{"id": "p", "backend": "cpu", "max_model_size_gb": 2}]})");
  auto cfg = LoadProfiles(p);
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ(cfg->Profiles.size(), 1u);
  EXPECT_EQ(cfg->Profiles[0].Tiling(), TilingMode::Never);
  EXPECT_EQ(cfg->Profiles[0].Threads, 0);
  EXPECT_TRUE(cfg->Profiles[0].RuntimeArgs.empty());
  EXPECT_EQ(cfg->Profiles[0].Memory.RAMGB, 0);
}

TEST_F(LoaderTest, ProfilesBrokenUserFileWarnsAndMergesNothing) {
  std::string p = shipped("profiles.json", "{\"profiles\": [" + profileJSON("p1", "one") + "]}");
  // The id is readable but "threads" has the wrong type, so the whole file is dropped and x must
  // not appear.
  std::string up = user("profiles.json", R"({"profiles": [{"id": "x", "threads": "four"}]})");
  auto cfg = LoadProfiles(p);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(idsAndNames(*cfg), (std::vector<std::string>{"p1=one"}));
  std::string text = log.text();
  EXPECT_NE(text.find("user profiles unreadable, shipped defaults apply: " + up + ": "), std::string::npos)
      << text;
}

TEST_F(LoaderTest, ProfilesValidatedAfterMerge) {
  std::string p = shipped("profiles.json", "{\"profiles\": [" + profileJSON("p1", "one") + "]}");
  // Backend names are case-sensitive, so "Metal" fails. The shipped list alone would pass; the
  // error proves that validation sees the result of the merge. It makes loading fail, unlike a
  // per-user file that does not parse.
  user("profiles.json", "{\"profiles\": [" + profileJSON("p1", "one", "Metal") + "]}");
  auto cfg = LoadProfiles(p);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "profiles.json validation failed:\n  profiles[0] (p1): unknown backend \"Metal\" (want metal, cuda, "
            "vulkan, cpu)");
}

TEST_F(LoaderTest, ProfilesErrors) {
  auto missing = LoadProfiles(install + "/config/profiles.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "reading profiles config: open " + install + "/config/profiles.json: no such file or directory");
  // A syntax error, a fraction for an integer, and a list where an object is expected.
  for (const char* bad : {R"({"profiles": [})", R"({"profiles": [{"id": "a", "threads": 2.5}]})",
                          R"({"profiles": [{"id": "a", "memory": []}]})"}) {
    auto r = LoadProfiles(shipped("profiles.json", bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("parsing profiles config: ")) << r.error().message();
  }
}

// A per-user copy that cannot be read (here a folder in its place) is no override and no warning;
// only an unparsable one is warned about.
TEST_F(LoaderTest, UnreadableUserFilesArePassedOverSilently) {
  std::string sp = shipped("settings.json", kShippedSettings);
  std::string pp = shipped("profiles.json", "{\"profiles\": [" + profileJSON("p1", "one") + "]}");
  // A folder under the file's name exists but cannot be read as a regular file, so loadLayered and
  // loadMergedProfiles skip it before any decoding and log nothing.
  tmp.mkdir("install/settings.json");
  tmp.mkdir("install/profiles.json");
  auto s = LoadSettings(sp);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->HFToken, "shipped-token");
  EXPECT_EQ(s->ActiveProfile, "mac-16gb");
  auto cfg = LoadProfiles(pp);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(idsAndNames(*cfg), (std::vector<std::string>{"p1=one"}));
  EXPECT_EQ(log.text(), "");
}

TEST(ValidateProfiles, CollectsEveryProblemInOrder) {
  auto make = [](std::string id, std::string backend, double maxGB) {
    Profile p;
    p.ID = std::move(id);
    p.Backend = std::move(backend);
    p.MaxModelSizeGB = maxGB;
    return p;
  };
  ProfilesConfig cfg;
  // Sizes of 0 and -1 are refused while 0.5 passes, so the bound is above zero, not at least one.
  // The line break in "gpu\n" is printed escaped, which keeps every problem on one line of the
  // report.
  cfg.Profiles = {make("a", "metal", 8),  make("a", "cuda", 8),         make("", "", 0),
                  make("b", "gpu\n", -1), make("c", "vulkan", 0.5),     make("d", "cpu", 1)};
  auto st = ValidateProfiles(cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "profiles.json validation failed:\n"
            "  profiles[1]: duplicate id a\n"
            "  profiles[2]: id is required\n"
            "  profiles[2] (): backend is required\n"
            "  profiles[2] (): max_model_size_gb must be > 0\n"
            "  profiles[3] (b): unknown backend \"gpu\\n\" (want metal, cuda, vulkan, cpu)\n"
            "  profiles[3] (b): max_model_size_gb must be > 0");
}

TEST(FindProfile, ExactIDOrQuotedError) {
  ProfilesConfig cfg;
  // "Mac" is passed over because ids are compared exactly. Two entries share "mac", and the first
  // of them is returned, recognised by its name.
  cfg.Profiles.resize(3);
  cfg.Profiles[0].ID = "Mac";
  cfg.Profiles[1].ID = "mac";
  cfg.Profiles[1].Name = "first";
  cfg.Profiles[2].ID = "mac";
  auto p = FindProfile(cfg, "mac");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "first");
  // The quote inside the id must come out escaped, so the message still shows where the id begins
  // and ends.
  auto missing = FindProfile(cfg, "a\"b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "profile \"a\\\"b\" not found in config/profiles.json");
}

TEST(BuildArgs, OrderOfArguments) {
  Profile p;
  EXPECT_TRUE(p.BuildArgs().empty());

  // The fields are set in a different order from the expected output, which follows a fixed
  // sequence: runtime arguments, tiling, CPU options, threads. BuildFlags and MaxModelSizeGB are
  // filled in to show that they add no argument.
  p.RuntimeArgs = {"--eager-load"};
  p.VAETiling.On = true;
  p.Memory.VAEOnCPU = true;
  p.Threads = 6;
  p.BuildFlags = {"-DSD_METAL=ON"};
  p.MaxModelSizeGB = 8;
  EXPECT_EQ(p.BuildArgs(), (std::vector<std::string>{"--eager-load", "--vae-tiling", "--vae-on-cpu", "--threads", "6"}));

  p.Memory.OffloadToCPU = true;
  p.Threads = -1;
  // The profile's own arguments come first and are not compared with the generated ones, so
  // --vae-tiling appears twice. A thread count of -1 adds no --threads, just as 0 did at the
  // start.
  p.RuntimeArgs = {"--vae-tiling", "--x"};
  EXPECT_EQ(p.BuildArgs(),
            (std::vector<std::string>{"--vae-tiling", "--x", "--vae-tiling", "--offload-to-cpu", "--vae-on-cpu"}));
}

// vae_tiling: true and false as before, "auto" as text or beside the boolean; the written
// form keeps a boolean there, so a reader that knows only booleans still reads the file.
TEST_F(LoaderTest, ProfilesTilingForms) {
  // The last profile says false but has vae_tiling_auto set, and the latter wins. An absent key
  // means no tiling, the same as false.
  std::string p = shipped("profiles.json", R"({"profiles": [
      {"id": "on", "backend": "cpu", "max_model_size_gb": 1, "vae_tiling": true},
      {"id": "off", "backend": "cpu", "max_model_size_gb": 1, "vae_tiling": false},
      {"id": "absent", "backend": "cpu", "max_model_size_gb": 1},
      {"id": "text", "backend": "cpu", "max_model_size_gb": 1, "vae_tiling": "auto"},
      {"id": "beside", "backend": "cpu", "max_model_size_gb": 1, "vae_tiling": false, "vae_tiling_auto": true}]})");
  auto cfg = LoadProfiles(p);
  ASSERT_TRUE(cfg) << cfg.error().message();
  std::vector<TilingMode> modes;
  for (const auto& prof : cfg->Profiles) modes.push_back(prof.Tiling());
  EXPECT_EQ(modes, (std::vector<TilingMode>{TilingMode::Always, TilingMode::Never, TilingMode::Never, TilingMode::Auto,
                                            TilingMode::Auto}));
  // Written back: booleans only under vae_tiling; "auto" as text became true beside the key.
  auto written = json::ParseValue(json::Encode(*cfg));
  ASSERT_TRUE(written);
  for (const auto& prof : (*written)["profiles"]) EXPECT_TRUE(prof["vae_tiling"].is_boolean()) << prof.dump();
  EXPECT_EQ((*written)["profiles"][3]["vae_tiling"], true);
  EXPECT_EQ((*written)["profiles"][3]["vae_tiling_auto"], true);
  // The extra key is written only when it is set, so a profile that simply tiles keeps its old
  // form.
  EXPECT_FALSE((*written)["profiles"][0].contains("vae_tiling_auto"));
}

TEST_F(LoaderTest, ProfilesTilingOtherValuesRefusedNamingTheProfile) {
  // These values pass decoding and are refused by validation, which is why the message can name
  // the profile. "auto" has been normalised by then and causes no complaint. The number 1 is not
  // taken for true.
  std::string p = shipped("profiles.json", R"({"profiles": [
      {"id": "fine", "backend": "cpu", "max_model_size_gb": 1, "vae_tiling": "auto"},
      {"id": "odd", "backend": "cpu", "max_model_size_gb": 1, "vae_tiling": "sometimes"},
      {"id": "num", "backend": "cpu", "max_model_size_gb": 1, "vae_tiling": 1}]})");
  auto cfg = LoadProfiles(p);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "profiles.json validation failed:\n"
            "  profiles[1] (odd): vae_tiling \"sometimes\" (want true, false or \"auto\")\n"
            "  profiles[2] (num): vae_tiling 1 (want true, false or \"auto\")");
}

// ---- the shipped configuration ----

TEST_F(LoaderTest, ShippedConfigurationLoadsAndValidates) {
  // The variable, when set, overrides the source folder compiled into the test. The files are
  // copied into the temporary installation so that a per-user file lying in the source tree cannot
  // change the result.
  const char* src = std::getenv("KELVRA_SOURCE_DIR");
  std::string root = src ? src : KELVRA_SOURCE_ROOT;
  for (const char* name : {"models.json", "profiles.json", "settings.json"})
    shipped(name, testsupport::readFile(root + "/config/" + name));

  auto models = LoadModels(install + "/config/models.json");
  ASSERT_TRUE(models) << models.error().message();
  std::vector<std::string> ids, enabled;
  for (const auto& m : models->Models) {
    ids.push_back(m.ID);
    if (m.Enabled) enabled.push_back(m.ID);
    EXPECT_TRUE(m.HFURL.starts_with("https://huggingface.co/")) << m.ID;
    // The address must end in the entry's file name, so the name in the catalogue and the one at
    // the source cannot drift apart.
    EXPECT_TRUE(m.HFURL.ends_with("/resolve/main/" + m.FileName)) << m.ID;
    EXPECT_GT(m.SizeGB, 0) << m.ID;
    EXPECT_FALSE(m.Note.empty()) << m.ID;
  }
  // The order is compared as well as the content, so adding, removing or moving a catalogue entry
  // means updating this list.
  EXPECT_EQ(ids, (std::vector<std::string>{"z-image-turbo", "sdxl-turbo", "sd15", "sdxl-base", "photomaker-v1",
                                           "flux1-schnell"}));
  EXPECT_EQ(enabled, (std::vector<std::string>{"z-image-turbo", "sdxl-turbo", "sd15"}));

  auto byID = [&](const std::string& id) -> const Model& {
    for (const auto& m : models->Models)
      if (m.ID == id) return m;
    // An unknown id throws and fails the test, since the function returns a reference and has no
    // entry to refer to.
    throw std::runtime_error(id);
  };
  // Files shared between entries keep one name, so downloads and deletes share them.
  EXPECT_EQ(byID("z-image-turbo").VAEFile, "ae.safetensors");
  EXPECT_EQ(byID("flux1-schnell").VAEFile, byID("z-image-turbo").VAEFile);
  EXPECT_EQ(byID("flux1-schnell").VAEURL, byID("z-image-turbo").VAEURL);
  EXPECT_EQ(byID("photomaker-v1").FileName, byID("sdxl-base").FileName);
  EXPECT_EQ(byID("photomaker-v1").HFURL, byID("sdxl-base").HFURL);
  EXPECT_EQ(byID("photomaker-v1").VAEFile, byID("sdxl-base").VAEFile);
  EXPECT_EQ(byID("photomaker-v1").PhotoMakerFile, "photomaker-v1.safetensors");
  EXPECT_EQ(byID("flux1-schnell").ClipLURL,
            "https://huggingface.co/comfyanonymous/flux_text_encoders/resolve/main/clip_l.safetensors");
  EXPECT_EQ(byID("flux1-schnell").T5XXLURL,
            "https://huggingface.co/comfyanonymous/flux_text_encoders/resolve/main/t5xxl_fp16.safetensors");
  EXPECT_EQ(byID("z-image-turbo").DefaultArgs,
            (std::vector<std::string>{"--diffusion-fa", "--cfg-scale", "1.0", "--steps", "8"}));
  EXPECT_FALSE(byID("sd15").DefaultArgs.has_value());
  EXPECT_EQ(byID("sd15").UpscaleThresholdPx, 1024);
  EXPECT_EQ(byID("sd15").UpscaleModelFile, "RealESRGAN_x4plus_anime_6B.pth");
  // The panel reads the upscaler under its own keys; both pairs must agree.
  auto raw = json::ParseValue(testsupport::readFile(install + "/config/models.json"));
  ASSERT_TRUE(raw);
  // Index 2 is sd15 in the order checked above; the two must change together.
  const auto& sd15 = (*raw)["models"][2];
  EXPECT_EQ(sd15["upscale_file"], byID("sd15").UpscaleModelFile);
  EXPECT_EQ(sd15["upscale_url"], byID("sd15").UpscaleModelURL);

  auto profiles = LoadProfiles(install + "/config/profiles.json");
  ASSERT_TRUE(profiles) << profiles.error().message();
  for (const auto& p : profiles->Profiles) {
    EXPECT_EQ(p.RuntimeArgs, (std::vector<std::string>{"--eager-load"})) << p.ID;
    EXPECT_EQ(p.Tiling(), TilingMode::Auto) << p.ID;
  }
  // A program that knows vae_tiling only as a boolean reads the shipped file as it did before.
  struct olderProfile {
    // Knows vae_tiling as a boolean only, so decoding would fail if the shipped file held "auto"
    // as text. The additional vae_tiling_auto key is unknown to it and skipped.
    std::string ID;
    bool VAETiling = false;
    static constexpr auto jsonFields() {
      return std::make_tuple(json::field("id", &olderProfile::ID), json::field("vae_tiling", &olderProfile::VAETiling));
    }
  };
  struct olderFile {
    std::vector<olderProfile> Profiles;
    static constexpr auto jsonFields() { return std::make_tuple(json::field("profiles", &olderFile::Profiles)); }
  };
  auto older = json::Parse<olderFile>(testsupport::readFile(root + "/config/profiles.json"));
  ASSERT_TRUE(older) << older.error().message();
  // Relies on cpu-only being the last profile in the shipped file.
  EXPECT_TRUE(older->Profiles.back().VAETiling);  // cpu-only tiled before, and still does there
  auto cpu = FindProfile(*profiles, "cpu-only");
  ASSERT_TRUE(cpu);
  EXPECT_EQ(cpu->Backend, "cpu");
  // A budget that matches a requirement exactly still fits, so 24 selects the 24 GB profile. A
  // budget of 0 means unknown and selects the most modest one of the back end.
  EXPECT_EQ(pickProfile(profiles->Profiles, "metal", 24), "mac-24gb");
  EXPECT_EQ(pickProfile(profiles->Profiles, "metal", 0), "mac-8gb");
  EXPECT_EQ(pickProfile(profiles->Profiles, "cuda", 12), "cuda-12gb");
  EXPECT_EQ(pickProfile(profiles->Profiles, "vulkan", 0), "vulkan-8gb");
  EXPECT_EQ(pickProfile(profiles->Profiles, "cpu", 64), "cpu-only");

  // Passing no executable path keeps the bundle rule out of play. The relative folders expected
  // below also need a writable working directory, because otherwise they would be moved to the
  // per-user base.
  auto settings = LoadSettings(install + "/config/settings.json", std::nullopt);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->SDBinaryPath, "engine/sd-cli");
  EXPECT_EQ(settings->ModelsDir, "models");
  EXPECT_EQ(settings->OutputDir, "output");
  EXPECT_EQ(settings->ActiveProfile, "");
  EXPECT_EQ(settings->ServerURL, "http://localhost:18080");
  EXPECT_EQ(settings->DefaultMode, "cli");
  EXPECT_EQ(settings->HFToken, "");
}

}  // namespace
}  // namespace kelvra::config
