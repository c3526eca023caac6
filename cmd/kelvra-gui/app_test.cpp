/*
 * Exercises the panel's back end without a window: the search for the install folder, settings and
 * profiles, the operation registry, the event hub and the bridge's answers. Fixture builds a whole
 * App over a temporary installation and sets the directories by hand; ServiceStartup is not
 * called, so the automatic server start does not run. Requests go in either through App's methods
 * or as an operation name with JSON arguments, and checks look at both the returned value and the
 * file left on disk. StoreFixture drives the settings store alone with a short fixed profile list,
 * which makes positions in error messages predictable. Tests that touch files work in their own
 * temporary folder, so they do not depend on each other.
 */
#include "cmd/kelvra-gui/app.h"
#include "cmd/kelvra-gui/bridge.h"
#include "cmd/kelvra-gui/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <thread>

#include "internal/config/config.h"
#include "internal/platform/files/files.h"
#include "tests/support/testing.h"

namespace kelvra::gui {
namespace {

namespace ts = kelvra::testsupport;

// Reads the configuration from the source tree, so the tests see the values that ship. Without
// KELVRA_SOURCE_DIR the path is relative, and the tests must be run from the source root.
std::string sourceConfig(const std::string& name) {
  const char* root = std::getenv("KELVRA_SOURCE_DIR");
  return ts::readFile(std::string(root ? root : ".") + "/config/" + name);
}

// An App over a temporary installation with the shipped configuration.
struct Fixture {
  // The order of the members matters: the folder exists before the environment points into it, and
  // both before App is made. Destruction runs backwards, so ~App shuts the areas down while the
  // folder and the environment are still in place.
  ts::TempDir dir{"kelvra-gui"};
  ts::EnvGuard env{{"XDG_CACHE_HOME", dir / "cache"}, {"HOME", dir / "home"}};
  App app;
  Fixture() {
    for (auto name : {"models.json", "profiles.json", "settings.json"}) {
      dir.write(std::string("inst/config/") + name, sourceConfig(name));
    }
    // Install and data directory are the same here, so the user's files land in inst/ and the
    // shipped ones in inst/config/.
    app.setDirs(dir / "inst", dir / "inst");
  }
  // args is the JSON array of the operation's arguments. The parse result is dereferenced
  // unchecked, so a test must pass text that is valid JSON; wrong counts and types are fine and
  // reach the registry.
  Result<std::string> call(const std::string& op, const std::string& args) {
    return app.Operations().Call(op, *json::ParseValue(args));
  }
};

// Goes through the branches of resolveInstallDir in the order it tries them: bundle, upward from
// the program, upward from the working folder, then the plain fallbacks.
TEST(ResolveInstallDir, BundleUpwardSearchAndFallback) {
  ts::TempDir d;
  d.write("App.app/Contents/Resources/config/models.json", "{}");
  d.write("inst/config/models.json", "{}");
  d.mkdir("inst/bin");
  d.mkdir("deep/a/b/c/d/e/f");
  d.write("deep/config/models.json", "{}");
  d.mkdir("nowhere");
  // Contents/MacOS is never created: the bundle is recognised by the two folder names in the path,
  // and just the probe under Resources has to exist.
  EXPECT_EQ(resolveInstallDir(d / "App.app/Contents/MacOS/kelvra-gui", d / "nowhere"), d / "App.app/Contents/Resources");
  // The search tries inst/bin first, finds no probe, and stops one step up at inst.
  EXPECT_EQ(resolveInstallDir(d / "inst/bin/kelvra-gui", d / "nowhere"), d / "inst");
  // Six levels below the probe: out of reach from the program, found from the working folder.
  EXPECT_EQ(resolveInstallDir(d / "deep/a/b/c/d/e/f/kelvra-gui", d / "inst/bin"), d / "inst");
  // From the program the five folders tried are f, e, d, c and b, so deep is not reached. The
  // working folder's search finds nothing either, and the working folder itself is the answer.
  EXPECT_EQ(resolveInstallDir(d / "deep/a/b/c/d/e/f/kelvra-gui", d / "nowhere"), d / "nowhere");
  // With no working folder the answer is two path steps above the program: nowhere/bin/kelvra-gui
  // gives nowhere. This is pure path arithmetic, as nowhere/bin does not exist.
  EXPECT_EQ(resolveInstallDir(d / "nowhere/bin/kelvra-gui", std::nullopt), d / "nowhere");
  EXPECT_EQ(resolveInstallDir(std::nullopt, std::nullopt), ".");
}

TEST(Settings, UserFileOverShippedAndSavedComplete) {
  Fixture f;
  // The mode is given on purpose: the check at the end needs an existing file with wider
  // permissions that the save has to narrow.
  f.dir.write("inst/settings.json", R"({"server_port": 9000})", 0644);
  auto s = f.app.GetSettings();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->ServerPort, 9000);
  EXPECT_FALSE(s->SDBinaryPath.empty());  // shipped value kept

  s->ActiveModel = "";  // written only when set
  s->ServerURL = "18090";
  ASSERT_TRUE(f.app.SaveSettings(*s));
  auto text = ts::readFile(f.dir / "inst/settings.json");
  EXPECT_EQ(text.find("active_model"), std::string::npos);
  EXPECT_NE(text.find("\"server_url\": \"http://localhost:18090\""), std::string::npos) << text;
  // The opening brace and the line break take offsets 0 and 1, so a match at 2 shows both the
  // indentation and that output_dir is the first key.
  EXPECT_EQ(text.find("  \"output_dir\""), 2u) << "two-space indentation";
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(stat((f.dir / "inst/settings.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the existing 0644 file must become owner-only";
}

// The probe: SaveSettings with a partial record blanked every other setting.
TEST(Settings, APartialSaveKeepsTheKeysItDoesNotName) {
  Fixture f;
  f.dir.write("inst/settings.json", R"({"server_port": 9000, "server_api_key": "k3y", "active_model": "beta"})");
  // Goes through the operation, not App::SaveSettings: the operation merges the given keys into
  // the stored settings, while the method takes a complete record.
  auto saved = f.call("SaveSettings", R"([{"server_bind_all": true}])");
  ASSERT_TRUE(saved) << saved.error().message();
  auto s = f.app.GetSettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ServerBindAll, true);
  EXPECT_EQ(s->ServerPort, 9000);
  EXPECT_EQ(s->ServerAPIKey, "k3y");
  EXPECT_EQ(s->ActiveModel, "beta");
  EXPECT_FALSE(s->SDBinaryPath.empty());
  // A wrong type still fails the whole document, and nothing is written.
  EXPECT_FALSE(f.call("SaveSettings", R"([{"server_port": "x", "active_model": "gamma"}])"));
  // The refused document also held a valid active_model. Reading back beta shows that no key is
  // taken over when another one fails.
  EXPECT_EQ(f.app.GetSettings()->ActiveModel, "beta");
}

TEST(Settings, BrokenUserFileGivesShippedValuesAndIsReplacedOnSave) {
  Fixture f;
  // Valid JSON with one value of the wrong type. The token beside it is well formed, so it shows
  // whether the file is dropped as a whole or key by key.
  f.dir.write("inst/settings.json", R"({"server_port": "nine", "hf_token": "leak"})");
  auto s = f.app.GetSettings();
  ASSERT_TRUE(s);
  // Zero means that no port is chosen; the shipped settings leave it that way.
  EXPECT_EQ(s->ServerPort, 0);
  EXPECT_EQ(s->HFToken, "") << "nothing of a broken file applies";
  ASSERT_TRUE(f.app.SaveSettings(*s));
  EXPECT_TRUE(json::ParseValue(ts::readFile(f.dir / "inst/settings.json")));
}

TEST(Settings, ContradictoryPortsAreRefusedAndNothingIsWritten) {
  struct Case {
    std::string serverURL;
    int port;
    std::string want;  // "" : accepted
  };
  // Unset values still count in the comparison: an empty URL stands for port 18080 and port 0 for
  // 18081. So an empty URL collides with 18080, and localhost:18081 collides with 0. The range
  // check covers both ports, from 1 to 65535.
  for (const Case& c : std::vector<Case>{
           {"http://localhost:18080", 0, ""},
           {"18090", 18091, ""},
           {"", 18080, "Engine-Port und OpenAI-Proxy-Port sind gleich (18080) -- bitte verschiedene Ports waehlen"},
           {"http://localhost:18081/", 0,
            "Engine-Port und OpenAI-Proxy-Port sind gleich (18081) -- bitte verschiedene Ports waehlen"},
           {"9000", 9000, "Engine-Port und OpenAI-Proxy-Port sind gleich (9000) -- bitte verschiedene Ports waehlen"},
           {"http://localhost:18080", 70000, "Port 70000 liegt ausserhalb von 1-65535"},
           {"http://localhost:18080", -1, "Port -1 liegt ausserhalb von 1-65535"},
           {"http://localhost:0", 18081, "Port 0 liegt ausserhalb von 1-65535"},
           {"http://localhost:99999", 18081, "Port 99999 liegt ausserhalb von 1-65535"},
       }) {
    // A new installation for each case: an accepted case writes settings.json, which would spoil
    // the later check that no file exists.
    Fixture f;
    auto s = f.app.GetSettings();
    ASSERT_TRUE(s);
    s->ServerURL = c.serverURL;
    s->ServerPort = c.port;
    auto st = f.app.SaveSettings(*s);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.serverURL << " " << c.port << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.serverURL << " " << c.port;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_FALSE(platform::Exists(f.dir / "inst/settings.json")) << "nothing is half-saved";
  }
}

TEST(Settings, MissingShippedFileIsAnError) {
  Fixture f;
  // No user file exists either. A missing shipped file is reported, unlike a broken user file,
  // which falls back to the shipped values.
  ASSERT_TRUE(platform::Remove(f.dir / "inst/config/settings.json"));
  auto s = f.app.GetSettings();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("no such file"), std::string::npos) << s.error().message();
}

TEST(Settings, ConcurrentUpdatesNeverLoseOrMixAWrite) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&f, i] {
      for (int k = 0; k < 10; ++k) {
        // UpdateSettings must hold reading, changing and saving together. If two threads both read
        // 5 and both saved 6, one increment would be lost and the final sum too small.
        ASSERT_TRUE(f.app.UpdateSettings([&](PanelSettings& s) { s.ServerPort += 1; s.ActiveModel = "m" + std::to_string(i); }));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto s = f.app.GetSettings();
  ASSERT_TRUE(s);
  // Eight threads with ten increments each, starting from the shipped 0, make 80.
  EXPECT_EQ(s->ServerPort, 80) << "every read-modify-write saw the one before";
}

TEST(Profiles, SaveAppendsThenReplacesInPlaceDeleteKeepsShipped) {
  Fixture f;
  auto shipped = f.app.ListProfiles();
  ASSERT_TRUE(shipped);
  ASSERT_FALSE(shipped->empty());

  config::Profile mine;
  mine.ID = "my-gpu";
  mine.Name = "Mine";
  mine.Backend = "cuda";
  ASSERT_TRUE(f.app.SaveProfile(mine));
  auto list = f.app.ListProfiles();
  ASSERT_EQ(list->size(), shipped->size() + 1);
  EXPECT_EQ(list->back().ID, "my-gpu");

  mine.Name = "Renamed";
  // The same ID marks the same profile, so the entry is replaced and the list does not grow.
  ASSERT_TRUE(f.app.SaveProfile(mine));
  list = f.app.ListProfiles();
  ASSERT_EQ(list->size(), shipped->size() + 1);
  EXPECT_EQ(list->back().Name, "Renamed");

  // A shipped profile cannot be deleted; deleting it drops the user's changes to it.
  config::Profile first = shipped->front();
  // Refused because the user has no changes to this profile yet. Once a changed copy is saved, the
  // same call succeeds and removes just that copy.
  auto refused = f.app.DeleteProfile(first.ID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Profil \"" + first.ID +
                                           "\" wird mitgeliefert und laesst sich nicht loeschen -- nur eigene Profile "
                                           "und eigene Aenderungen an mitgelieferten lassen sich entfernen");
  config::Profile changed = first;
  // Adding to the shipped number guarantees a difference, whatever value the configuration ships.
  changed.Threads = first.Threads + 3;
  ASSERT_TRUE(f.app.SaveProfile(changed));
  EXPECT_EQ(f.app.ListProfiles()->front().Threads, first.Threads + 3);
  // The view's rows tell shipped from own, and a changed shipped profile (the one to reset).
  auto rows = f.app.ListProfileRows();
  ASSERT_TRUE(rows);
  // Returns a copy of the row. The ID must be in the list, because the iterator is dereferenced
  // without a check against the end.
  auto row = [&](const std::string& id) { return *std::find_if(rows->begin(), rows->end(), [&](auto& r) { return r.ID == id; }); };
  EXPECT_TRUE(row(first.ID).Shipped);
  EXPECT_TRUE(row(first.ID).Changed);
  EXPECT_FALSE(row(shipped->back().ID).Changed);
  EXPECT_FALSE(row("my-gpu").Shipped);
  EXPECT_NE(json::Encode(row(first.ID)).find("\"shipped\":true"), std::string::npos);
  ASSERT_TRUE(f.app.DeleteProfile(first.ID));
  EXPECT_FALSE(f.app.ListProfileRows()->front().Changed) << "reset to the shipped values";
  // Deleting an unknown ID counts as success, so a repeated delete does no harm.
  ASSERT_TRUE(f.app.DeleteProfile("no-such-profile"));
  list = f.app.ListProfiles();
  EXPECT_EQ(list->front().ID, first.ID) << "a shipped profile comes back";
  EXPECT_EQ(list->front().Threads, first.Threads) << "as shipped";
  ASSERT_TRUE(f.app.DeleteProfile("my-gpu"));
  EXPECT_EQ(f.app.ListProfiles()->size(), shipped->size());

  // Every key is written, also empty ones.
  auto text = ts::readFile(f.dir / "inst/profiles.json");
  EXPECT_NE(text.find("\"preferred_quantization\""), std::string::npos);

  mine.ID = "";
  auto st = f.app.SaveProfile(mine);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Profile-ID darf nicht leer sein");
}

TEST(Profiles, BrokenUserFileKeepsShippedList) {
  Fixture f;
  // Text that does not parse is passed over and the shipped list stands. A list that parses but
  // breaks the profile rules is an error instead, see ProfilesPassTheSharedCheck.
  f.dir.write("inst/profiles.json", "{not json");
  auto list = f.app.ListProfiles();
  ASSERT_TRUE(list);
  EXPECT_FALSE(list->empty());
}

// A settings store over its own files, with a short shipped profile list.
struct StoreFixture {
  ts::TempDir dir{"kelvra-store"};
  SettingsStore store;
  StoreFixture() {
    dir.write("config/settings.json", sourceConfig("settings.json"));
    // Two shipped profiles take positions 0 and 1, so a profile added by a test is profiles[2] in
    // the validation messages.
    dir.write("config/profiles.json", R"({"profiles": [{"id": "mac-8gb", "backend": "metal", "max_model_size_gb": 4},
                                                       {"id": "cpu-only", "backend": "cpu", "max_model_size_gb": 2}]})");
    // The order is shipped settings, user settings, shipped profiles, user profiles. The user
    // folder does not exist yet; the first successful save has to create it.
    store.SetFiles({dir / "config/settings.json", dir / "user/settings.json", dir / "config/profiles.json",
                    dir / "user/profiles.json"});
  }
};

// The file the panel writes keeps its shape: the shared eight keys always, the panel's own
// (show_all_models among them) only when set, in this order.
TEST(SettingsStore, WritesThePanelsFileShape) {
  StoreFixture f;
  // Starts from an empty record, not from Get, so the file shows which keys are written for unset
  // values.
  PanelSettings s;
  s.LogLevel = "info";
  ASSERT_TRUE(f.store.Save(s));
  EXPECT_EQ(ts::readFile(f.dir / "user/settings.json"),
            "{\n  \"output_dir\": \"\",\n  \"log_level\": \"info\",\n  \"models_dir\": \"\",\n  \"sd_binary_path\": \"\",\n"
            "  \"hf_token\": \"\",\n  \"active_profile\": \"\",\n  \"default_mode\": \"\",\n  \"server_url\": \"\"\n}");

  s.ActiveModel = "m";
  s.ServerPort = 9000;
  // False is not the same as unset here: the first save left this key out, while an explicit false
  // is written.
  s.ServerBindAll = false;
  s.ShowAllModels = true;
  s.ServerAPIKey = "k";
  s.SkipCloseConfirm = true;
  s.ServerKeepAlive = "5m";
  ASSERT_TRUE(f.store.Save(s));
  // Parsing and writing again removes the line breaks and indentation but keeps the order of the
  // keys, so this still checks the order.
  EXPECT_EQ(json::WriteValue(*json::ParseValue(ts::readFile(f.dir / "user/settings.json"))),
            R"({"output_dir":"","log_level":"info","models_dir":"","sd_binary_path":"","hf_token":"",)"
            R"("active_profile":"","default_mode":"","server_url":"","active_model":"m","server_port":9000,)"
            R"("server_bind_all":false,"show_all_models":true,"server_api_key":"k","skip_close_confirm":true,)"
            R"("server_keep_alive":"5m"})");
  // The other programs read the same file through the shared record.
  auto shared = config::LoadSettingsRecord<config::Settings>(f.dir / "config/settings.json", f.dir / "user/settings.json");
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->ShowAllModels);
  EXPECT_EQ(shared->LogLevel, "info");
}

// A change made while the file is written is not kept waiting for the lock: its own change runs
// at once, it waits only for a write that holds it, and the last write holds every change.
TEST(SettingsStore, FilesAreWrittenOutsideTheLockNewestLast) {
  using Rec = std::vector<std::string>;
  // Stands alone with a record of strings in place of the settings, so the test can decide how
  // long a write takes.
  orderedSaves<Rec> saves;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::vector<Rec> written;  // guarded by mu
  // Stands in for a slow disk: it notes the record first, so the test can see that the write has
  // begun, then blocks until released. Waiting gives up mu, so the test can look at written
  // meanwhile. Once released is true, later writes pass straight through.
  auto write = [&](const Rec& rec) -> Status {
    std::unique_lock lock(mu);
    written.push_back(rec);
    cv.wait(lock, [&] { return released; });
    return {};
  };
  std::atomic<int> changed{0};
  auto add = [&](std::string v) {
    return saves.Change(
        nullptr,
        [&changed, v](Rec& rec) -> Status {
          rec.push_back(v);
          ++changed;
          return {};
        },
        write);
  };
  auto first = std::async(std::launch::async, [&] { return add("a"); });
  // The second and third change must not start before the first write holds its record; otherwise
  // they could be part of that write and the expected {"a"} would not hold.
  ASSERT_TRUE(ts::waitFor([&] { std::lock_guard lock(mu); return !written.empty(); }, std::chrono::seconds(10)));
  auto second = std::async(std::launch::async, [&] { return add("b"); });
  auto third = std::async(std::launch::async, [&] { return add("c"); });
  // The result is kept and checked after the release. Leaving the test here would hang it, because
  // the futures' destructors wait for tasks that are still blocked in write.
  const bool madeMeanwhile = ts::waitFor([&] { return changed.load() == 3; }, std::chrono::seconds(10));
  {
    // Set under mu, so a writer cannot miss the notification between testing the flag and going to
    // sleep.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(madeMeanwhile) << "the changes waited for the file being written";
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(third.get());
  std::lock_guard lock(mu);
  // First {"a"} alone, then one write with all three. A third write would mean that b and c were
  // each written separately.
  ASSERT_EQ(written.size(), 2u) << "the changes made during a write go out together in the next";
  EXPECT_EQ(written.front(), Rec{"a"});
  Rec last = written.back();
  // The second and third change run on their own threads, so b and c may arrive in either order.
  std::sort(last.begin(), last.end());
  EXPECT_EQ(last, (Rec{"a", "b", "c"}));
}

// Makes a profile with just the fields the check looks at. A maxGB of 0 stands for a size left
// out.
config::Profile profile(std::string id, std::string backend, double maxGB) {
  config::Profile p;
  p.ID = std::move(id);
  p.Name = "x";
  p.Backend = std::move(backend);
  p.MaxModelSizeGB = maxGB;
  return p;
}

// The panel writes no profile list that the automatic start and the other programs would refuse.
TEST(SettingsStore, ProfilesPassTheSharedCheck) {
  StoreFixture f;
  auto refused = f.store.SaveProfile(profile("gpu", "opencl", 8));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "profiles.json validation failed:\n  profiles[2] (gpu): unknown backend "
                                       "\"opencl\" (want metal, cuda, vulkan, cpu)");
  // A negative size is an error, whereas 0 counts as not given and is filled in before the check.
  refused = f.store.SaveProfile(profile("gpu", "cuda", -1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "profiles.json validation failed:\n  profiles[2] (gpu): max_model_size_gb must be > 0");
  EXPECT_FALSE(platform::Exists(f.dir / "user/profiles.json")) << "nothing written";

  // Left out, the size takes the editor's default for a new profile and stays for a known one.
  ASSERT_TRUE(f.store.SaveProfile(profile("gpu", "cuda", 0)));
  // The ID is known, so the 0 is replaced by the size already stored, 4, and not by the default
  // for new profiles.
  ASSERT_TRUE(f.store.SaveProfile(profile("mac-8gb", "metal", 0)));
  auto list = f.store.ListProfiles();
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->back().MaxModelSizeGB, SettingsStore::kDefaultMaxModelSizeGB);
  EXPECT_EQ(list->front().MaxModelSizeGB, 4) << "the shipped profile's size is kept";
  EXPECT_TRUE(config::LoadProfiles(f.dir / "config/profiles.json", f.dir / "user/profiles.json"));

  // A list another program wrote broken is reported as the others report it, and the broken
  // profile can still be deleted.
  f.dir.write("user/profiles.json", R"({"profiles": [{"id": "old", "backend": "cuda"}]})");
  // The user's entry comes after the two shipped ones, hence position 2. Its missing size is not
  // filled in on reading; that happens only when a profile is saved.
  auto broken = f.store.ListProfiles();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "profiles.json validation failed:\n  profiles[2] (old): max_model_size_gb must be > 0");
  ASSERT_TRUE(f.store.DeleteProfile("old"));
  EXPECT_TRUE(f.store.ListProfiles());
}

TEST(Registry, ArgumentChecksAnswerWithClearErrors) {
  Fixture f;
  // Messages that start with the operation's name come from the argument checks, before the
  // operation runs. Those of OpenPath and OpenURL have no such prefix, as the operations
  // themselves refuse. Numbers are not rounded to fit an int, and an object in place of the
  // argument array counts as no arguments.
  struct Case {
    const char* op;
    const char* args;
    const char* error;  // "" for success
  } cases[] = {
      {"Version", "[]", ""},
      {"Version", "[1]", "Version: expects 0 arguments, got 1"},
      {"NoSuchOp", "[]", "unknown operation \"NoSuchOp\""},
      {"GetClientURLs", "[0]", "GetClientURLs: expects 2 arguments, got 1"},
      {"GetClientURLs", R"(["18081", false])", "GetClientURLs: argument 1: json: cannot unmarshal string into value of type int"},
      {"GetClientURLs", "[1.5, false]", "GetClientURLs: argument 1: json: cannot unmarshal number 1.5 into value of type int"},
      {"GetClientURLs", "[18081, null]", "GetClientURLs: argument 2: null given"},
      {"OpenPath", "[\"\"]", "kein Pfad angegeben"},
      {"OpenURL", "[\"http://example.com\"]", "nur https erlaubt: \"http://example.com\""},
      {"SaveProfile", "[[]]", "SaveProfile: argument 1: json: cannot unmarshal array into value of type object"},
      {"DeleteProfile", "{}", "DeleteProfile: expects 1 argument, got 0"},
  };
  for (const auto& c : cases) {
    auto r = f.call(c.op, c.args);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << c.op << " " << c.args << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.op << " " << c.args;
      EXPECT_EQ(r.error().message(), c.error) << c.op << " " << c.args;
    }
  }
}

TEST(ClientURLs, LocalOnlyAndAllInterfaces) {
  Fixture f;
  // Port 0 falls back to 18081. The call goes through the registry to check the JSON the page
  // receives as well.
  EXPECT_EQ(*f.call("GetClientURLs", "[0, false]"), R"([{"url":"http://localhost:18081/v1","label":"localhost"}])");
  auto all = f.app.GetClientURLs(9000, true);
  // Which other addresses appear depends on the machine's network, so only the last entry,
  // localhost, is checked.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().Label, "localhost");
  EXPECT_EQ(all.back().URL, "http://localhost:9000/v1");
}

TEST(Events, BacklogReachesTheFirstListenerAndEmitNeverWaits) {
  EventHub hub;
  hub.Emit("server:needsModel");
  hub.Emit("server:status");
  // With no listener the events are kept, in order, for the first one to subscribe.
  EXPECT_EQ(hub.Backlog(), 2u);
  {
    auto a = hub.Subscribe();
    EXPECT_EQ(a->Next(std::chrono::milliseconds(10))->name, "server:needsModel");
    // Nobody reads this one before the page goes away: the next page gets it.
    hub.Emit("models:changed", R"({"reason":"x"})");
    // Closing hands back what was not read: server:status from the first backlog, then
    // models:changed. The next listener gets them in that order.
    a->Close();
  }
  auto b = hub.Subscribe();
  EXPECT_EQ(b->Next(std::chrono::milliseconds(10))->name, "server:status");
  EXPECT_EQ(b->Next(std::chrono::milliseconds(10))->data, R"({"reason":"x"})");
  // An empty result after the wait means nothing is queued, so the count below starts from zero.
  EXPECT_FALSE(b->Next(std::chrono::milliseconds(10)));
  // A listener that never reads costs memory up to a cap, never a wait.
  for (size_t i = 0; i < EventHub::kMaxQueued + 10; ++i) hub.Emit("engine:progress");
  size_t n = 0;
  while (b->Next(std::chrono::milliseconds(0))) ++n;
  // Ten more events were sent than the queue holds, and exactly the cap is left.
  EXPECT_EQ(n, EventHub::kMaxQueued);
}

// A refusal travels as {"error":{"code","args","message"}}: the message as the back end words
// it, the code and the values its text takes beside it; a refusal without code is "generic".
TEST(Bridge, RefusalsCarryCodeArgumentsAndMessage) {
  Fixture f;
  Router router(f.app, "token");
  struct Case {
    std::string body, code;
    std::vector<std::string> args;
    std::string message;
  };
  // The first case relies on mac-8gb being in the shipped configuration. In the second, 1e20 does
  // not fit an int, so the request fails while its arguments are read and no image is generated;
  // the message spells the number out in digits.
  const Case cases[] = {
      {R"({"method":"DeleteProfile","args":["mac-8gb"]})", "profile.shipped", {"mac-8gb"},
       "Profil \"mac-8gb\" wird mitgeliefert und laesst sich nicht loeschen -- nur eigene Profile und eigene "
       "Aenderungen an mitgelieferten lassen sich entfernen"},
      {R"({"method":"GenerateImage","args":[{"prompt":"a","seed":1e20}]})", "json.type", {"number", "seed", "int"},
       "GenerateImage: argument 1: json: cannot unmarshal number 100000000000000000000 into field seed of type int"},
      {R"({"method":"NoSuchOperation","args":[]})", "generic", {}, "unknown operation \"NoSuchOperation\""},
      {R"({"args":[]})", "generic", {}, "invalid request: no method"},
  };
  for (const auto& c : cases) {
    BridgeAnswer a = router.call(c.body);
    auto doc = json::ParseValue(a.body);
    // A refusal is still a JSON body. This must hold before the error object is indexed below, so
    // it ends the test on failure.
    ASSERT_TRUE(doc && doc->contains("error")) << a.body;
    const auto& e = (*doc)["error"];
    EXPECT_EQ(e.value("code", ""), c.code) << a.body;
    // The list is present even when a refusal has no values, and is then empty.
    EXPECT_EQ(e["args"].get<std::vector<std::string>>(), c.args) << a.body;
    EXPECT_EQ(e.value("message", ""), c.message) << a.body;
  }
}

}  // namespace
}  // namespace kelvra::gui
