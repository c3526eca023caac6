/*
 * Exercises the model catalogue, download planning, file deletion and token lookup against files
 * in a temporary folder. Most tests build a Fixture, which writes a catalogue and settings, points
 * an App at them and calls operations by name with JSON text, so argument decoding and error
 * wording are covered too. Effects are then read back from the disk or from the event
 * subscription. The planning, sharing and error-text tests call free functions directly with
 * hand-made input. No transfer takes place: StartDownload appears only in cases where it has to
 * fail.
 */
#include "cmd/kelvra-gui/models_ctl.h"

#include <gtest/gtest.h>

#include "cmd/kelvra-gui/app.h"
#include "tests/support/testing.h"

namespace kelvra::gui {
namespace {

namespace ts = kelvra::testsupport;

// 1024^3, typed as int64_t so that products such as 5 * kGiB are computed in 64 bits; as int they
// would overflow.
constexpr int64_t kGiB = 1073741824;

// An App over a temporary installation with a catalogue of the test's own.
struct Fixture {
  // Member order matters: env and the constructor build their paths from dir, env has to be in
  // place before app is constructed, and events subscribes to app.
  ts::TempDir dir{"kelvra-models"};
  // HF_TOKEN is unset so that a token in the developer's own environment cannot replace the one
  // from settings.json.
  ts::EnvGuard env{{"XDG_CACHE_HOME", dir / "cache"}, {"HOME", dir / "home"}, {"HF_TOKEN", std::nullopt}};
  App app;
  // Subscribed before any operation runs, so an event sent during call() can still be fetched with
  // next() afterwards.
  std::shared_ptr<Subscription> events = app.Events().Subscribe();

  // The catalogue is written as raw text, unparsed, which lets a test supply broken JSON.
  explicit Fixture(const std::string& catalogue) {
    dir.write("inst/config/models.json", catalogue);
    dir.write("inst/config/settings.json", R"({"hf_token": "from-settings"})");
    app.setDirs(dir / "inst", dir / "inst");
  }
  std::string model(const std::string& name) const { return dir / ("inst/models/" + name); }
  Result<std::string> call(const std::string& op, const std::string& args) {
    // args must be valid JSON, as the parse result is dereferenced unchecked. It is the whole
    // argument list, so a single id is passed as ["a"].
    return app.Operations().Call(op, *json::ParseValue(args));
  }
  // The next event of that name (others are skipped), or nullopt within the limit.
  std::optional<Event> next(const std::string& name) {
    // Waits in slices of 100 ms and checks the deadline between them, so a miss takes about five
    // seconds. Skipped events are consumed: a later call cannot find them again.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         std::chrono::steady_clock::now() < deadline;) {
      auto ev = events->Next(std::chrono::milliseconds(100));
      if (ev && ev->name == name) return ev;
    }
    return std::nullopt;
  }
};

// Model "a" (main + VAE), "b" (main + the same VAE), "c" whose main file only another
// program's key of "d" names, "e" without URLs.
const char* kCatalogue = R"({"models": [
  {"id": "a", "name": "A", "file_name": "a.gguf", "hf_url": "http://127.0.0.1:1/o/r/resolve/main/a.gguf",
   "vae_file": "ae.st", "vae_url": "http://127.0.0.1:1/o/r/resolve/main/ae.st", "size_gb": 6, "enabled": true,
   "default_args": ["--steps", "8"], "requires_token": true},
  {"id": "b", "name": "B", "file_name": "b.gguf", "hf_url": "http://127.0.0.1:1/o/r/resolve/main/b.gguf",
   "vae_file": "ae.st", "vae_url": "http://127.0.0.1:1/o/r/resolve/main/ae.st", "enabled": false, "layout": true},
  {"id": "c", "name": "C", "file_name": "up.pth", "hf_url": "", "llm_file": "proj.gguf", "enabled": true},
  {"id": "d", "name": "D", "file_name": "d.gguf", "upscale_model_file": "up.pth", "llm_vision_file": "proj.gguf"},
  {"id": "e", "name": "E", "file_name": "e.gguf"}
]})";

TEST(DownloadHTTPError, ThreeForms) {
  const std::string url = "https://huggingface.co/org/repo/resolve/main/x.gguf";
  for (int status : {401, 403}) {
    std::string msg = downloadHTTPError(status, url).message();
    EXPECT_EQ(msg, "Zugriff verweigert (HTTP " + std::to_string(status) +
                       "). Dieses Repo verlangt eine Zustimmung zu seinen Lizenzbedingungen und einen Zugangstoken."
                       "\n\n1. https://huggingface.co/org/repo im Browser oeffnen und die Bedingungen annehmen\n2. "
                       "Unter huggingface.co/settings/tokens einen Token erzeugen\n3. Ihn in Einstellungen -> "
                       "HuggingFace Token eintragen und speichern\n\nDanach den Download erneut starten.");
  }
  EXPECT_EQ(downloadHTTPError(404, url).message(),
            "Datei nicht gefunden (HTTP 404): " + url +
                "\n\nWahrscheinlich wurde sie im Repo verschoben oder umbenannt. Das ist ein Fehler in models.json, "
                "kein Problem auf Ihrer Seite.");
  EXPECT_EQ(downloadHTTPError(500, url).message(), "HTTP 500 von " + url);
  // "/resolve/" at the very start, or not at all, leaves the URL whole.
  EXPECT_EQ(repoURLOf("/resolve/x"), "/resolve/x");
  EXPECT_EQ(repoURLOf("https://h/x"), "https://h/x");
}

// An entry's own use of a file does not count, so a.gguf is not shared, while ae.st is because b
// names it too. The keys need not match: up.pth is c's file_name but d's upscale_model_file.
TEST(FileShared, EveryFileKeyOfOtherEntriesCounts) {
  auto cat = *json::ParseValue(kCatalogue);
  struct Case {
    const char* own;
    const char* file;
    bool shared;
  } cases[] = {
      {"a", "ae.st", true},      // b's VAE
      {"a", "a.gguf", false},    // only its own
      {"c", "up.pth", true},     // d's upscaler under the shared key the panel does not read
      {"c", "proj.gguf", true},  // d's vision projector
      {"d", "d.gguf", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fileShared(cat, c.own, c.file), c.shared) << c.own << " " << c.file;
}

TEST(Plan, MissingBytesAndHeadroom) {
  modelEntry e;
  e.FileName = "big.gguf";
  e.HFURL = "http://x/big";
  e.VAEFile = "vae.st";
  e.VAEURL = "http://x/vae";
  e.SizeGB = 6;
  ts::TempDir dir;
  // Stands in for asking the host: the main file has a known size, the VAE reports 0, meaning
  // unknown. With SizeGB 6 spread over two files the VAE's share is 3 GiB, so the first total is
  // 2000000000 + 3221225472 = 5221225472 bytes.
  auto sizes = [](const std::string& url) -> int64_t { return url == "http://x/big" ? 2000000000 : 0; };
  // A file without a usable size counts as an equal share of the catalogue size.
  EXPECT_EQ(missingBytes({}, dir.path(), e, "", sizes), 2000000000 + 3 * kGiB);
  dir.write("vae.st", "x");
  EXPECT_EQ(missingBytes({}, dir.path(), e, "", sizes), 2000000000) << "present files are not counted";
  // One byte is enough for a file to count as present; its length is not compared with the
  // 2000000000 the host would report.
  dir.write("big.gguf", "x");
  EXPECT_EQ(missingBytes({}, dir.path(), e, "", sizes), 0);

  // Free space comes first, the need second. With 5 GiB free, a need of 4.5 GiB is refused and 4
  // GiB accepted, so a remainder of half a GiB is too little headroom and a whole one suffices.
  EXPECT_FALSE(enoughSpace(5 * kGiB, 4 * kGiB + kGiB / 2));
  EXPECT_TRUE(enoughSpace(5 * kGiB, 4 * kGiB));
}

TEST(ListModels, PresenceAndRecordKeys) {
  Fixture f(kCatalogue);
  f.dir.write("inst/models/a.gguf", "weights");
  f.dir.write("inst/models/ae.st", "");  // empty: not present
  f.dir.write("inst/models/e.gguf", "weights");
  auto text = f.call("ListModels", "[]");
  ASSERT_TRUE(text) << text.error().message();
  auto list = *json::ParseValue(*text);
  // Entries come back in catalogue order, including b, which is disabled, and d and e, which have
  // no "enabled" key.
  ASSERT_EQ(list.size(), 5u) << "no filtering";
  const auto& a = list[0];
  EXPECT_EQ(a["files"], json::Value::parse(R"(["a.gguf", "ae.st"])"));
  EXPECT_EQ(a["haveFiles"], json::Value::parse(R"(["a.gguf"])"));
  EXPECT_EQ(a["missingFiles"], json::Value::parse(R"(["ae.st"])"));
  // One missing file is enough to make the whole model count as not downloaded.
  EXPECT_FALSE(a["downloaded"]);
  EXPECT_TRUE(a["requiresToken"]);
  EXPECT_EQ(a["sizeGB"], 6);
  EXPECT_EQ(a["defaultArgs"], json::Value::parse(R"(["--steps", "8"])"));
  EXPECT_FALSE(a["downloading"]);
  EXPECT_EQ(a["totalBytes"], 0);
  // An empty list reaches the page as null, not as []. Nothing of b is present, since b.gguf does
  // not exist and ae.st is empty.
  EXPECT_TRUE(list[1]["haveFiles"].is_null());
  EXPECT_TRUE(list[1]["layout"]);
  EXPECT_TRUE(list[1]["defaultArgs"].is_null());
  // All files present although the entry has no URLs.
  EXPECT_TRUE(list[4]["downloaded"]);
  EXPECT_TRUE(list[4]["missingFiles"].is_null());
}

TEST(ListModels, UnreadableCatalogueIsAnErrorOfEveryOperation) {
  // The JSON is cut off after the opening bracket, so parsing fails before any model can be looked
  // up.
  Fixture f("{\"models\": [");
  for (auto [op, args] : {std::pair{"ListModels", "[]"}, {"GetDownloadPlan", R"(["a"])"},
                          {"StartDownload", R"(["a"])"}, {"DeleteModelFiles", R"(["a"])"}}) {
    auto r = f.call(op, args);
    ASSERT_FALSE(r) << op;
    EXPECT_FALSE(r.error().message().empty());
  }
  // With the file gone altogether, the message has to name models.json so that the user knows what
  // is missing.
  std::filesystem::remove(f.dir / "inst/config/models.json");
  auto r = f.call("ListModels", "[]");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("models.json"), std::string::npos) << r.error().message();
}

TEST(Operations, UnknownModelsAndRunningDownloads) {
  Fixture f(kCatalogue);
  // The id arrives as x"y after JSON decoding and is quoted again in the message, with its inner
  // quote escaped.
  EXPECT_EQ(f.call("StartDownload", R"(["x\"y"])").error().message(), R"(Modell "x\"y" nicht in models.json)");
  EXPECT_EQ(f.call("GetDownloadPlan", R"(["x"])").error().message(), R"(Modell "x" nicht in models.json)");
  EXPECT_EQ(f.call("DeleteModelFiles", R"(["x"])").error().message(), R"(Modell "x" nicht gefunden)");
  // Model a is in the catalogue, so this error is about the download that is not running, not
  // about an unknown id.
  EXPECT_EQ(f.call("CancelDownload", R"(["a"])").error().message(), "kein aktiver Download fuer a");

}

TEST(DeleteModelFiles, SparesFilesOtherModelsNeed) {
  Fixture f(kCatalogue);
  for (auto name : {"a.gguf", "ae.st", "up.pth", "proj.gguf"}) f.dir.write(std::string("inst/models/") + name, "w");
  // Deletion succeeds even though ae.st is left behind. It is spared although b is disabled and
  // its main file is absent: being named in the catalogue is what counts.
  ASSERT_TRUE(f.call("DeleteModelFiles", R"(["a"])"));
  EXPECT_FALSE(std::filesystem::exists(f.model("a.gguf")));
  EXPECT_TRUE(std::filesystem::exists(f.model("ae.st"))) << "b needs the VAE";
  auto ev = f.next("models:changed");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data, R"({"reason":"delete","id":"a"})");

  // c's files are named by d only under keys the panel never downloads: they stay too.
  ASSERT_TRUE(f.call("DeleteModelFiles", R"(["c"])"));
  EXPECT_TRUE(std::filesystem::exists(f.model("up.pth")));
  EXPECT_TRUE(std::filesystem::exists(f.model("proj.gguf")));

  // Missing files are no error; a file that cannot be removed is.
  ASSERT_TRUE(f.call("DeleteModelFiles", R"(["e"])"));
  // Removing a non-empty folder as if it were a file fails whatever the user's permissions, which
  // makes the error reproducible.
  f.dir.write("inst/models/b.gguf/inside", "x");  // a non-empty folder in its place
  auto r = f.call("DeleteModelFiles", R"(["b"])");
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix; the rest of the message is the system's reason and
  // varies.
  EXPECT_EQ(r.error().message().rfind("b.gguf konnte nicht geloescht werden: ", 0), 0u) << r.error().message();
}

// The probe: a catalogue name with "../" made the model deletion delete outside the folder.
TEST(DeleteModelFiles, NamesOutsideTheModelsFolderAreRefused) {
  // Seen from inst/models, "../victim.txt" is inst/victim.txt, the file written below.
  Fixture f(R"({"models": [{"id": "a", "name": "A", "file_name": "a.gguf", "hf_url": "https://h/a",
                 "vae_file": "../victim.txt", "vae_url": "https://h/v", "enabled": true, "default_args": null}]})");
  f.dir.write("inst/victim.txt", "keep me");
  f.dir.write("inst/models/a.gguf", "w");
  for (auto op : {"DeleteModelFiles", "StartDownload"}) {
    auto r = f.call(op, R"(["a"])");
    ASSERT_FALSE(r) << op;
    EXPECT_NE(r.error().message().find(R"(models[0] (a): vae_file "../victim.txt" is not a plain file name)"),
              std::string::npos)
        << op << ": " << r.error().message();
  }
  // The bad name invalidates the catalogue as a whole, so even listing fails.
  EXPECT_FALSE(f.call("ListModels", "[]"));
  EXPECT_TRUE(std::filesystem::exists(f.dir / "inst/victim.txt"));
  // a.gguf has a valid name, yet it stays: the refusal comes before the first file is removed, not
  // halfway through.
  EXPECT_TRUE(std::filesystem::exists(f.model("a.gguf")));
}

TEST(DeleteModelFiles, RefusedForTheModelTheServerRuns) {
  Fixture f(kCatalogue);
  f.dir.write("inst/models/a.gguf", "w");
  // Built by hand so that the fourth door can report "a" as the running model without a server.
  // DeleteFiles gets by with the empty doors in both calls below.
  Downloads area(DownloadsDoors{&f.app.dirs(), &f.app.settings(), {}, [] { return std::string("a"); }, {}, {}});
  auto r = area.DeleteFiles("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Modell laeuft -- erst Server stoppen");
  EXPECT_TRUE(std::filesystem::exists(f.model("a.gguf")));
  // None of e's files exist here, so this shows only that the running-model check compares ids and
  // lets others through.
  EXPECT_TRUE(area.DeleteFiles("e")) << "other models may go";
}

TEST(HFToken, EnvironmentOverSettings) {
  Fixture f(kCatalogue);
  EXPECT_EQ(hfToken(f.app.settings()), "from-settings");
  f.env.set("HF_TOKEN", "");
  EXPECT_EQ(hfToken(f.app.settings()), "from-settings") << "an empty variable does not count";
  f.env.set("HF_TOKEN", "from-env");
  EXPECT_EQ(hfToken(f.app.settings()), "from-env");
  f.env.set("HF_TOKEN", " from-env\n");
  EXPECT_EQ(hfToken(f.app.settings()), "from-env") << "spaces around a token never reach the host";
  f.env.set("HF_TOKEN", std::nullopt);
  // A pasted token with spaces and a line break is stored trimmed; an older file's is trimmed on use.
  auto s = f.app.GetSettings();
  // The loaded settings are edited and saved as a whole, so the other fields keep their values.
  ASSERT_TRUE(s);
  s->HFToken = "   hf_abc\r\n";
  ASSERT_TRUE(f.app.SaveSettings(*s));
  EXPECT_EQ(f.app.GetSettings()->HFToken, "hf_abc");
  EXPECT_EQ(hfToken(f.app.settings()), "hf_abc");
  // With neither variable nor settings file the token is simply empty, not an error.
  std::filesystem::remove(f.dir / "inst/config/settings.json");
  EXPECT_EQ(hfToken(f.app.settings()), "");
}

}  // namespace
}  // namespace kelvra::gui
