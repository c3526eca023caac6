// The panel's model downloads end to end: operations called by name as the page calls them,
// events read from the panel's event hub, files served by the stand-in model host.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "cmd/kelvra-gui/app.h"
#include "cmd/kelvra-gui/models_ctl.h"
#include "internal/platform/files/files.h"
#include "tests/support/testing.h"
#include "tools/fake-hub/fake_hub.h"

namespace kelvra::gui {
namespace {

namespace ts = kelvra::testsupport;
namespace fh = kelvra::fakehub;
using namespace std::chrono_literals;

struct Fixture {
  ts::TempDir dir{"kelvra-gui-models"};
  // Set before the App is constructed. Cache and home point into the temporary folder, and
  // HF_TOKEN is removed, so the settings and token of whoever runs the tests cannot change the
  // outcome.
  ts::EnvGuard env{{"XDG_CACHE_HOME", dir / "cache"}, {"HOME", dir / "home"}, {"HF_TOKEN", std::nullopt}};
  fh::FakeHub hub;
  App app;
  // Subscribes while the fixture is built, before any operation can run, so the first events of a
  // download are not lost.
  std::shared_ptr<Subscription> events = app.Events().Subscribe();
  std::vector<Event> seen;
  std::set<size_t> claimed;  // indices of seen events a wait has returned

  // Uses ADD_FAILURE because the ASSERT macros return from the function, which a constructor does
  // not allow. The token written here is the one that the environment has to beat in the token
  // test.
  Fixture() {
    auto st = hub.Start();
    if (!st) ADD_FAILURE() << st.error();
    dir.write("inst/config/settings.json", R"({"hf_token": "settings-token"})");
    app.setDirs(dir / "inst", dir / "inst");
  }
  // The destructor's body runs before the members are destroyed, so downloads are closed while the
  // hub, the App and the folder still exist.
  ~Fixture() { app.downloads().Close(); }

  // Returns the URL for the catalogue. A bps of 0 leaves the rate at FileSpec's default. Adding
  // the same name again lets a test serve that file with another fault.
  std::string add(const std::string& file, int64_t size, fh::Fault fault = fh::Fault::OK, int64_t bps = 0) {
    fh::FileSpec spec{.repo = "org/repo", .file = file, .generatedSize = size, .seed = 7, .fault = fault};
    if (bps > 0) spec.bytesPerSecond = bps;
    auto added = hub.AddFile(spec);
    if (!added) ADD_FAILURE() << added.error();
    return hub.URLFor("org/repo", file);
  }
  // Replaces the whole catalogue file; a test may do so between two operations.
  void catalogue(const json::Value& models) {
    dir.write("inst/config/models.json", json::WriteValue(json::Value{{"models", models}}));
  }
  std::string model(const std::string& name) const { return dir / ("inst/models/" + name); }
  // For operations that take one string, such as a model's id. The result is the answer as JSON
  // text, which the caller parses.
  Result<std::string> call(const std::string& op, const std::string& arg) {
    return app.Operations().Call(op, json::Value::array({arg}));
  }
  json::Value list() { return *json::ParseValue(*app.Operations().Call("ListModels", json::Value::array())); }
  // Collects events until one named `name` for model `id` arrives; returns its data.
  json::Value until(const std::string& name, const std::string& id, std::chrono::milliseconds limit = 30s) {
    // Fills data even when the event does not match, so callers use it only after true. is_object
    // is checked first because value() throws on anything else.
    auto matches = [&](const Event& ev, json::Value& data) {
      data = *json::ParseValue(ev.data);
      return ev.name == name && data.is_object() && data.value("id", "") == id;
    };
    // An event that arrived while the test waited for another one counts too.
    for (size_t i = 0; i < seen.size(); ++i) {
      json::Value data;
      // Each event satisfies one wait only, the oldest first. A second wait for the same name and
      // model therefore needs a second event, as when a model is downloaded twice.
      if (!claimed.contains(i) && matches(seen[i], data)) {
        claimed.insert(i);
        return data;
      }
    }
    // Waits in slices of 100 ms so that the deadline is looked at even when no event comes.
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
      auto ev = events->Next(100ms);
      if (!ev) continue;
      // Stored before it is compared, so an event meant for a later wait is kept, and the index of
      // a match is seen.size() - 1.
      seen.push_back(*ev);
      json::Value data;
      if (matches(*ev, data)) {
        claimed.insert(seen.size() - 1);
        return data;
      }
    }
    // Running out of time marks the test as failed but does not end it; the caller goes on with a
    // null value.
    ADD_FAILURE() << "no " << name << " for " << id;
    return {};
  }
  std::vector<json::Value> seenOf(const std::string& name) const {
    std::vector<json::Value> out;
    for (const auto& e : seen)
      if (e.name == name) out.push_back(*json::ParseValue(e.data));
    return out;
  }
  // No unfinished download in the models folder: no part, sidecar or temporary file.
  bool noPartials() const {
    // The folder may not exist before the first download, and then nothing unfinished can be in
    // it.
    if (!std::filesystem::exists(dir / "inst/models")) return true;
    // Looks at the models folder itself and not into subfolders, so a part below loras/ would not
    // be noticed.
    for (const auto& e : std::filesystem::directory_iterator(dir / "inst/models")) {
      std::string name = e.path().filename();
      if (name.ends_with(".tmp") || name.ends_with(".part") || name.ends_with(".part.json")) return false;
    }
    return true;
  }
};

json::Value entry(const std::string& id, const std::string& file, const std::string& url, const std::string& vae = "",
                  const std::string& vaeURL = "") {
  // size_gb is 1 whatever the file's real size, so a plan that took its numbers from the catalogue
  // would miss the expected byte counts.
  json::Value e = {{"id", id}, {"name", id}, {"file_name", file}, {"hf_url", url}, {"size_gb", 1}, {"enabled", true}};
  // The two VAE keys are written together or not at all.
  if (!vae.empty()) {
    e["vae_file"] = vae;
    e["vae_url"] = vaeURL;
  }
  return e;
}

TEST(GuiDownloads, ProgressDoneAndChanged) {
  Fixture f;
  auto vae = f.add("vae.st", 64 * 1024);
  auto main = f.add("main.gguf", 3 * 1024 * 1024, fh::Fault::Slow, 1024 * 1024);  // about three seconds
  f.catalogue(json::Value::array({entry("m", "main.gguf", main, "vae.st", vae)}));

  auto plan = *json::ParseValue(*f.call("GetDownloadPlan", "m"));
  // 65536 + 3145728 = 3211264 bytes, far from the 1 GB in the catalogue entry.
  EXPECT_EQ(plan["missingBytes"], 64 * 1024 + 3 * 1024 * 1024) << "sizes from HEAD requests";
  EXPECT_EQ(plan["modelsDir"], f.dir / "inst/models");
  EXPECT_GT(plan["freeBytes"].get<int64_t>(), 0);

  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(f.call("StartDownload", "m"));
  // ListModels sees the running download and its counters.
  ASSERT_TRUE(ts::waitFor([&] {
    auto list = f.list();
    // A count above 0 shows that the list carries live numbers and not just the flag.
    return list[0]["downloading"] == true && list[0]["downloadedBytes"].get<int64_t>() > 0;
  }, 10s));
  f.until("model:download:done", "m");
  auto elapsed = std::chrono::steady_clock::now() - start;
  f.until("models:changed", "m");

  auto progress = f.seenOf("model:download:progress");
  ASSERT_FALSE(progress.empty());
  // Both files side by side: the small VAE ends while the main file is still on the way; the
  // last event of each file is its end, and the very last one counts the whole model.
  json::Value mainLast, vaeLast;
  // The positions of each file's last event within the whole sequence; comparing them shows which
  // file ended first.
  size_t mainAt = 0, vaeAt = 0;
  for (size_t i = 0; i < progress.size(); ++i) {
    if (progress[i]["file"] == "main.gguf") mainLast = progress[i], mainAt = i;
    if (progress[i]["file"] == "vae.st") vaeLast = progress[i], vaeAt = i;
  }
  EXPECT_LT(vaeAt, mainAt);
  EXPECT_EQ(vaeLast["downloaded"], 64 * 1024);
  EXPECT_EQ(vaeLast["total"], 64 * 1024);
  EXPECT_EQ(mainLast["downloaded"], 3 * 1024 * 1024);
  EXPECT_EQ(mainLast["total"], 3 * 1024 * 1024);
  EXPECT_EQ(progress.back()["overall"], 64 * 1024 + 3 * 1024 * 1024);
  EXPECT_EQ(progress.back()["overallTotal"], 64 * 1024 + 3 * 1024 * 1024);
  // The upper limit below follows from the measured time: a run of 3.1 s gives 3100 / 250 = 12
  // whole intervals, plus 2, so at most 14 events for the main file.
  int mainEvents = 0;
  for (const auto& p : progress) {
    if (p["file"] == "main.gguf") ++mainEvents;
    EXPECT_LE(p["overall"].get<int64_t>(), p["overallTotal"].get<int64_t>());
  }
  // At most one per 250 ms per file, plus the last one.
  EXPECT_LE(mainEvents, elapsed / 250ms + 2);
  EXPECT_GE(mainEvents, 3) << "a three-second download reports on the way";
  EXPECT_EQ(ts::readFile(f.model("main.gguf")).size(), 3u * 1024 * 1024);
  EXPECT_TRUE(f.noPartials());

  auto list = f.list();
  EXPECT_TRUE(list[0]["downloaded"]);
  EXPECT_FALSE(list[0]["downloading"]);
  EXPECT_TRUE(f.call("StartDownload", "m")) << "a finished download frees the model at once";
  // The first "done" was claimed above, so this waits for the one from the second start.
  f.until("model:download:done", "m");
}

// A catalogue LoRA goes into the LoRA folder, verified like a model's files; it is listed as a
// LoRA with its families, offered in the LoRA list, and deleted from there.
TEST(GuiDownloads, CatalogueLoraLandsInTheLoraFolder) {
  Fixture f;
  auto url = f.add("grain.safetensors", 96 * 1024);
  // Starts as an ordinary entry; the kind is what sends the file to loras/, and the families are
  // passed through to the list.
  json::Value lora = entry("film-grain", "grain.safetensors", url);
  lora["kind"] = "lora";
  lora["families"] = json::Value::array({"sdxl"});
  f.catalogue(json::Value::array({lora}));

  auto plan = *json::ParseValue(*f.call("GetDownloadPlan", "film-grain"));
  EXPECT_EQ(plan["modelsDir"], f.dir / "inst/models/loras");
  ASSERT_TRUE(f.call("StartDownload", "film-grain"));
  f.until("model:download:done", "film-grain");
  EXPECT_EQ(ts::readFile(f.model("loras/grain.safetensors")).size(), 96u * 1024);
  // The file must not turn up in the models folder as well, where the checkpoints lie.
  EXPECT_FALSE(std::filesystem::exists(f.model("grain.safetensors")));

  auto listed = f.list();
  EXPECT_EQ(listed[0]["kind"], "lora");
  EXPECT_EQ(listed[0]["downloaded"], true);
  EXPECT_EQ(listed[0]["families"], json::Value::array({"sdxl"}));
  auto loras = *json::ParseValue(*f.app.Operations().Call("ListLoras", json::Value::array()));
  ASSERT_EQ(loras.size(), 1u);
  EXPECT_EQ(loras[0]["name"], "grain.safetensors");
  // Ties the file found in the folder back to its catalogue entry.
  EXPECT_EQ(loras[0]["catalogueId"], "film-grain");

  ASSERT_TRUE(f.call("DeleteModelFiles", "film-grain"));
  EXPECT_FALSE(std::filesystem::exists(f.model("loras/grain.safetensors")));
}

TEST(GuiDownloads, CancelKeepsThePartTheNextStartResumesDeleteRemovesIt) {
  Fixture f;
  // 8 MiB at 1 MiB per second take about eight seconds, enough to refuse a second start and a
  // deletion and to cancel while the file is still on its way.
  const int64_t vaeSize = 8 * 1024 * 1024;
  auto vae = f.add("vae.st", vaeSize, fh::Fault::Slow, 1024 * 1024);
  auto main = f.add("main.gguf", 1000);
  f.catalogue(json::Value::array({entry("m", "main.gguf", main, "vae.st", vae)}));
  ASSERT_TRUE(f.call("StartDownload", "m"));
  const std::string part = f.model("vae.st.part");
  // Waits for bytes and not just for the file, since a resume needs something to continue from.
  ASSERT_TRUE(ts::waitFor([&] { return std::filesystem::exists(part) && std::filesystem::file_size(part) > 0; }, 10s));
  // While it runs: no second start and no deletion.
  EXPECT_EQ(f.call("StartDownload", "m").error().message(), "Download laeuft bereits");
  EXPECT_EQ(f.call("DeleteModelFiles", "m").error().message(), "Download laeuft -- erst abbrechen");
  ASSERT_TRUE(f.call("CancelDownload", "m"));
  // Cancelling only asks the task to stop; the error event marks its end. The size of the part is
  // read after it, when the file no longer grows.
  auto err = f.until("model:download:error", "m");
  EXPECT_EQ(err["error"], "context canceled");
  EXPECT_FALSE(std::filesystem::exists(f.model("vae.st")));
  EXPECT_TRUE(std::filesystem::exists(f.model("main.gguf"))) << "finished files stay";
  ASSERT_TRUE(std::filesystem::exists(part)) << "the unfinished one stays too";
  EXPECT_TRUE(std::filesystem::exists(f.model("vae.st.part.json")));
  const auto kept = static_cast<int64_t>(std::filesystem::file_size(part));
  EXPECT_FALSE(f.call("CancelDownload", "m")) << "the entry ends with the task";
  auto plan = *json::ParseValue(*f.call("GetDownloadPlan", "m"));
  // With 1 MiB kept, 7 MiB are missing; main.gguf is complete and adds nothing.
  EXPECT_EQ(plan["missingBytes"], vaeSize - kept) << "the plan counts only the bytes still missing";

  f.hub.ClearRequests();
  f.seen.clear();
  // claimed holds positions in seen, so the two are cleared together; old positions would
  // otherwise hide new events.
  f.claimed.clear();
  ASSERT_TRUE(f.call("StartDownload", "m"));
  json::Value resumed;
  // The first progress events need not carry resumedAt. Each turn claims one more event, so the
  // loop moves forward through them, for at most 50.
  for (int i = 0; i < 50 && !resumed.contains("resumedAt"); ++i) resumed = f.until("model:download:progress", "m");
  ASSERT_TRUE(resumed.contains("resumedAt"));
  EXPECT_EQ(resumed["file"], "vae.st") << "the finished main file is skipped";
  EXPECT_EQ(resumed["resumedAt"], kept);
  EXPECT_EQ(resumed["downloaded"], kept) << "the file's bar starts at the bytes already there";
  EXPECT_EQ(resumed["overall"], 0) << "the run's count, for the speed, starts at nothing";
  EXPECT_EQ(resumed["overallTotal"], vaeSize - kept);
  ASSERT_TRUE(f.call("CancelDownload", "m"));
  f.until("model:download:error", "m");
  EXPECT_EQ(f.hub.CountRequests("main.gguf"), 0) << "a present file is neither sized nor fetched";
  bool ranged = false;
  for (const auto& r : f.hub.Requests()) {
    if (r.host == "cdn" && r.method == "GET") {
      // With 1048576 bytes kept, the request says "bytes=1048576-": from the first missing byte to
      // the end.
      EXPECT_EQ(r.range, "bytes=" + std::to_string(kept) + "-");
      ranged = true;
    }
  }
  // Without this flag the loop above would also pass if no download request had been made at all.
  EXPECT_TRUE(ranged);

  ASSERT_TRUE(f.call("DeleteModelFiles", "m"));
  EXPECT_TRUE(f.noPartials()) << "deleting the model removes its parts and sidecars";
  EXPECT_FALSE(std::filesystem::exists(f.model("main.gguf")));
}

TEST(GuiDownloads, SharedFileIsFetchedOnceWhileTheOtherModelWaits) {
  Fixture f;
  // 2 MiB at 2 MiB per second take about a second, the time in which the second model has to
  // start.
  auto shared = f.add("shared.st", 2 * 1024 * 1024, fh::Fault::Slow, 2 * 1024 * 1024);
  auto a = f.add("a.gguf", 100);
  auto b = f.add("b.gguf", 100);
  // The shared file comes first in both, so the second model meets it while it is in flight.
  json::Value ma = entry("a", "shared.st", shared, "a-vae.st", a);
  json::Value mb = entry("b", "shared.st", shared, "b-vae.st", b);
  f.catalogue(json::Value::array({ma, mb}));
  ASSERT_TRUE(f.call("StartDownload", "a"));
  // An unfinished file on disk shows that the first model's download has begun before the second
  // one starts.
  ASSERT_TRUE(ts::waitFor([&] { return !f.noPartials(); }, 10s));
  ASSERT_TRUE(f.call("StartDownload", "b"));
  f.until("model:download:done", "a");
  f.until("model:download:done", "b");
  // The second model reports its wait once, with both counts at 0, since the bytes belong to the
  // first model's run.
  int waiting = 0;
  for (const auto& p : f.seenOf("model:download:progress")) {
    if (p.value("waiting", false)) {
      ++waiting;
      EXPECT_EQ(p["id"], "b");
      EXPECT_EQ(p["file"], "shared.st");
      EXPECT_EQ(p["downloaded"], 0);
      EXPECT_EQ(p["total"], 0);
    }
  }
  EXPECT_EQ(waiting, 1);
  // Counts the requests that deliver the body. The hub answers with a redirect to "cdn", so
  // counting its requests too would show more than one for a single fetch.
  int gets = 0;
  for (const auto& r : f.hub.Requests())
    if (r.host == "cdn" && r.method == "GET" && r.path.find("shared.st") != std::string::npos) ++gets;
  EXPECT_EQ(gets, 1);
}

TEST(GuiDownloads, RefusalsAndBrokenBodiesLeaveNoFileUnderTheFinalName) {
  Fixture f;
  struct Case {
    fh::Fault fault;
    // Left empty where the wording is not checked and only the state of the folder counts.
    std::string want;        // the start of the error text
    bool keepsPart = false;  // a cut body stays as a part for the next start
  } cases[] = {
      {fh::Fault::Gated401, "Zugriff verweigert (HTTP 401). "},
      {fh::Fault::Gated403, "Zugriff verweigert (HTTP 403). "},
      {fh::Fault::NotFound, "Datei nicht gefunden (HTTP 404): "},
      {fh::Fault::WrongDigest, "f.bin: Download beschaedigt: SHA-256 "},
      {fh::Fault::ShortBody, "", true},
      {fh::Fault::DropMidway, "", true},
  };
  // Every round uses the same model and file name. The deletion at its end matters: a part left by
  // one round would be resumed in the next.
  for (const auto& c : cases) {
    std::string url = f.add("f.bin", 300 * 1024, c.fault);
    f.catalogue(json::Value::array({entry("m", "f.bin", url)}));
    ASSERT_TRUE(f.call("StartDownload", "m"));
    // Claims this round's error, so the next round cannot be satisfied by it.
    std::string msg = f.until("model:download:error", "m")["error"];
    SCOPED_TRACE(std::string(fh::FaultName(c.fault)) + ": " + msg);
    if (!c.want.empty()) {
      EXPECT_EQ(msg.rfind(c.want, 0), 0u);
    }
    if (c.fault == fh::Fault::Gated403) {
      EXPECT_NE(msg.find("1. " + f.hub.HubURL() + "/org/repo im Browser oeffnen"), std::string::npos);
    }
    if (c.fault == fh::Fault::NotFound) {
      EXPECT_NE(msg.find(url), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(f.model("f.bin")));
    // Only a cut body leaves a part. A refusal brings no content, and after a wrong digest the
    // bytes are complete but useless, so continuing from them would not help.
    EXPECT_EQ(f.noPartials(), !c.keepsPart);
    ASSERT_TRUE(f.call("DeleteModelFiles", "m"));
  }

  // Without a length the file is accepted whatever its size, and "total" is -1.
  std::string url = f.add("f.bin", 300 * 1024, fh::Fault::NoLength);
  f.catalogue(json::Value::array({entry("m", "f.bin", url)}));
  ASSERT_TRUE(f.call("StartDownload", "m"));
  f.until("model:download:done", "m");
  EXPECT_EQ(f.seenOf("model:download:progress").back()["total"], -1);
  EXPECT_EQ(std::filesystem::file_size(f.model("f.bin")), 300u * 1024);
}

TEST(GuiDownloads, TokenFromEnvironmentGoesToTheHubOnly) {
  Fixture f;
  std::string url = f.add("f.bin", 1000);
  f.catalogue(json::Value::array({entry("m", "f.bin", url)}));
  ASSERT_TRUE(f.call("StartDownload", "m"));
  f.until("model:download:done", "m");
  // Set after the App has been running and has finished one download, so the token must be looked
  // up for each run. It has to win over the "settings-token" in settings.json.
  f.env.set("HF_TOKEN", "env-token");
  // A file that is present is not fetched again, so it has to go before the second download can
  // send any requests.
  std::filesystem::remove(f.model("f.bin"));
  f.hub.ClearRequests();
  ASSERT_TRUE(f.call("GetDownloadPlan", "m"));
  ASSERT_TRUE(f.call("StartDownload", "m"));
  f.until("model:download:done", "m");
  // Counted so that the checks in the loop cannot pass on an empty request list.
  int hubRequests = 0;
  for (const auto& r : f.hub.Requests()) {
    if (r.host == "hub") {
      ++hubRequests;
      EXPECT_EQ(r.authorization, "Bearer env-token") << r.method;
    } else {
      EXPECT_EQ(r.authorization, "") << "the token never follows the redirect to another host";
    }
  }
  EXPECT_GE(hubRequests, 3) << "HEAD for the plan, HEAD for the task's estimate, GET";
}

TEST(GuiDownloads, ModelWithoutURLsWhoseFilesArePresentIsDoneAtOnce) {
  Fixture f;
  // Built by hand because entry() always writes an hf_url, and here the key is to be absent.
  f.catalogue(json::Value::array({json::Value{{"id", "local"}, {"name", "L"}, {"file_name", "l.gguf"}}}));
  f.dir.write("inst/models/l.gguf", "weights");
  ASSERT_TRUE(f.call("StartDownload", "local"));
  // 5 s instead of the usual 30, as there is nothing to transfer.
  f.until("model:download:done", "local", 5s);
  EXPECT_TRUE(f.seenOf("model:download:progress").empty());
}

// A model's upscaler alone, as the panel fetches it before an upscale: asked about, fetched with
// the verified download into the models folder, announced by its own events.
TEST(GuiUpscaler, FetchedAloneAndVerifiedAgainstTheCataloguesPin) {
  Fixture f;
  // No digest from the host: only the catalogue's pin can tell a wrong file.
  auto added = f.hub.AddFile({.repo = "org/repo", .file = "up.pth", .generatedSize = 200 * 1024, .seed = 7,
                              .fault = fh::Fault::NoDigest});
  ASSERT_TRUE(added) << added.error();
  const std::string url = f.hub.URLFor("org/repo", "up.pth");
  // Entries made here share file and URL and differ only in id and pin, so any difference in the
  // outcome comes from the pin.
  auto withUpscaler = [&](const std::string& id, const std::string& pin) {
    json::Value e = entry(id, "main.gguf", "");
    e["upscale_model_file"] = "up.pth";
    e["upscale_model_url"] = url;
    e["upscale_model_sha256"] = pin;
    return e;
  };
  // 64 times "a" has the length of a SHA-256 in hex but is not the file's digest, so the
  // comparison itself must refuse it.
  f.catalogue(json::Value::array({withUpscaler("m", added->sha256), withUpscaler("bad", std::string(64, 'a')),
                                  entry("plain", "main.gguf", "")}));
  // The model's main file is in place, which leaves the upscaler as the only thing to fetch.
  f.dir.write("inst/models/main.gguf", "weights");

  auto info = upscalerInfo({}, f.app.dirs(), f.app.settings(), "m");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->Has);
  EXPECT_EQ(info->File, "up.pth");
  EXPECT_FALSE(info->Present);
  EXPECT_TRUE(info->Downloadable);
  EXPECT_EQ(info->Bytes, 200 * 1024) << "the size the host announces";
  EXPECT_GT(info->FreeBytes, 0);

  // A wrong file is refused, and nothing of it stays.
  ASSERT_TRUE(f.call("DownloadUpscaler", "bad"));
  // The wrong pin is tried first, while up.pth does not exist yet; after a good download the file
  // would already be there.
  json::Value failed = f.until("upscaler:download:error", "bad");
  EXPECT_EQ(failed["code"], "download.hashMismatch") << failed.dump();
  EXPECT_FALSE(std::filesystem::exists(f.model("up.pth")));
  EXPECT_TRUE(f.noPartials());

  ASSERT_TRUE(f.call("DownloadUpscaler", "m"));
  f.until("upscaler:download:done", "m");
  f.until("models:changed", "m");
  ASSERT_TRUE(std::filesystem::exists(f.model("up.pth")));
  // Compares the digest of the file on disk with the one the host computed when the file was
  // added.
  EXPECT_EQ(fh::SHA256Hex(*kelvra::platform::ReadFile(f.model("up.pth"))), added->sha256);
  EXPECT_TRUE(f.noPartials());
  EXPECT_FALSE(f.seenOf("upscaler:download:progress").empty());
  // The model's own download events and list stay out of it.
  for (const char* name : {"model:download:progress", "model:download:done", "model:download:error"})
    EXPECT_TRUE(f.seenOf(name).empty()) << name;
  // The upscaler's run is kept apart from the model's, so the list does not show the model as
  // downloading.
  EXPECT_FALSE(f.list()[0]["downloading"]);
  info = upscalerInfo({}, f.app.dirs(), f.app.settings(), "m");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Present);
  EXPECT_EQ(info->Bytes, -1) << "a present file is not asked about";

  // A model without an upscaler: nothing to fetch.
  info = upscalerInfo({}, f.app.dirs(), f.app.settings(), "plain");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->Has);
  // Calls the download controller directly, past the operation table, and compares the error's
  // code and not its text.
  auto refused = f.app.downloads().StartUpscaler("plain");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), Code::UpscalerNone);
  // The upscaler's download has ended and its entry is gone, so there is nothing left to cancel.
  EXPECT_EQ(f.call("CancelUpscalerDownload", "m").error().code(), Code::DownloadNone);
}

}  // namespace
}  // namespace kelvra::gui
