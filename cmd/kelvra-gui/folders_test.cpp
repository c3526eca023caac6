/*
 * Drives the folder checks, the file move and the settings change against real temporary
 * directories, reading the files back afterwards instead of trusting the returned counts alone.
 * The tests build up from path rules, through a bare move, to a Folders object over a small
 * installation and at last a whole App. Tree supplies the files to move, and AreaFixture supplies
 * the doors, whose download, generation and server states a test sets before it calls Change.
 * Failures are injected through MoveHooks or a counting fake, so they strike at a fixed point of
 * the move.
 */
#include "cmd/kelvra-gui/folders.h"

#include <gtest/gtest.h>

#include <atomic>

#include "cmd/kelvra-gui/app.h"
#include "cmd/kelvra-gui/settings_store.h"
#include "internal/platform/files/files.h"
#include "tests/support/testing.h"

namespace kelvra::gui {
namespace {

namespace ts = kelvra::testsupport;
namespace pf = kelvra::platform;

// A read that fails comes back as a marker text, so a comparison on a file that is gone fails with
// a legible value instead of dereferencing an error.
std::string readAll(const std::string& path) {
  auto r = pf::ReadFile(path);
  return r ? *r : "<missing>";
}

// A folder of three files (one large enough to be copied in several blocks) and a subfolder.
struct Tree {
  // 3 * 1048576 + 17 = 3145745 bytes. The odd size means that a copy in power-of-two blocks ends
  // with a short block, so the tail is tested as well as the full blocks.
  std::string big = std::string((3 << 20) + 17, 'b');
  // The root is relative to the temporary directory. Two files lie at the top and one a level
  // down, so a move has to make a subfolder in the target and remove the emptied one from the
  // source.
  void write(const ts::TempDir& dir, const std::string& root) const {
    dir.write(root + "/a.gguf", "alpha");
    dir.write(root + "/loras/b.safetensors", big);
    dir.write(root + "/c.gguf", "gamma");
  }
};

// A relative setting is not resolved against the data folder: "./elsewhere" gives the default,
// just as "models" does. An absolute one is cleaned as text, so "/srv//x/../models" becomes
// "/srv/models" although none of these folders needs to exist.
TEST(ChosenFolder, AbsoluteSettingsOnly) {
  struct {
    const char* setting;
    const char* want;
  } cases[] = {
      {"", "/data/models"},
      {"models", "/data/models"},
      {"./elsewhere", "/data/models"},
      {"/srv/models/", "/srv/models"},
      {"/srv//x/../models", "/srv/models"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosenFolder(c.setting, "/data/models"), c.want) << c.setting;
}

// Each path breaks one particular rule and must yield that rule's code, so the order of the checks
// matters too: the temporary directory itself holds the installation and the current folder as
// well, yet has to be reported as an overlap.
TEST(CheckFolder, RefusesEachUnsuitableFolder) {
  ts::TempDir dir{"kelvra-folders"};
  dir.write("file", "x");
  dir.mkdir("install");
  dir.mkdir("output");
  dir.mkdir("models");
  // The three fixed folders are siblings, so none of them breaks a rule against another and a
  // refusal comes from the path under test.
  const std::string install = dir / "install", other = dir / "output", current = dir / "models";
  struct {
    std::string path;
    Code want;
  } refused[] = {
      {"relative/models", Code::FolderNotAbsolute},
      {dir / "file", Code::FolderNotDir},
      {install, Code::FolderIsInstall},
      {install + "/", Code::FolderIsInstall},
      {other, Code::FolderOverlap},
      {other + "/models", Code::FolderOverlap},
      {dir.path(), Code::FolderOverlap},  // holds the other folder
      {current + "/sub", Code::FolderInsideCurrent},
      {dir / "file/below", Code::FolderNotWritable},
      {"/proc/kelvra-no-such-folder", Code::FolderNotWritable},
  };
  // The code alone is not enough: the message must also contain the cleaned path, so that the user
  // sees which folder was turned down. For the installation with a trailing slash that is the path
  // without it.
  for (const auto& c : refused) {
    auto r = checkFolder(c.path, other, install, current);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().code(), c.want) << c.path << ": " << r.error().message();
    EXPECT_NE(r.error().message().find(c.path.empty() ? "" : pf::CleanPath(c.path)), std::string::npos)
        << "the message names the folder: " << r.error().message();
  }
  // A folder that does not exist yet but can be made, and one inside the installation.
  for (const std::string& ok : {dir / "new/deeper/models/", install + "/models", current}) {
    // Only the installation folder itself is refused; a folder inside it passes, as the default
    // folders may lie there. The current folder passes too, since the rule against nesting
    // concerns folders below it.
    auto r = checkFolder(ok, other, install, current);
    ASSERT_TRUE(r) << ok << ": " << r.error().message();
    EXPECT_EQ(*r, pf::CleanPath(ok));
  }
  // The first accepted path needs two levels that do not exist yet. Finding even "new" afterwards
  // would mean the check left folders behind for a choice the user may still drop.
  EXPECT_FALSE(pf::Exists(dir / "new")) << "a check creates nothing";
}

// The same move on one filesystem (links) and as across filesystems (copies).
TEST(MoveFolderFiles, MovesEveryFileWholeAndKeepsClashesInTheOldFolder) {
  // Both ways of moving must end in the same state, so the expectations are shared. A fresh
  // directory per round keeps the first round's files from turning into clashes in the second.
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copied" : "linked");
    ts::TempDir dir{"kelvra-folders"};
    Tree tree;
    tree.write(dir, "old");
    dir.write("new/c.gguf", "the new folder's own");  // a name clash
    std::vector<MoveProgress> seen;
    MoveHooks hooks;
    hooks.alwaysCopy = copy;
    hooks.progress = [&](const MoveProgress& p) { seen.push_back(p); };
    auto r = moveFolderFiles(dir / "old", dir / "new", hooks);
    ASSERT_TRUE(r) << r.error().message();
    // a.gguf and b.safetensors move, 5 + 3145745 = 3145750 bytes. c.gguf counts in neither number
    // and is listed in Kept by its path relative to the moved folder.
    EXPECT_EQ(r->Moved, 2);
    EXPECT_EQ(r->MovedBytes, static_cast<int64_t>(5 + tree.big.size()));
    EXPECT_EQ(r->Kept, std::vector<std::string>{"c.gguf"});
    EXPECT_EQ(readAll(dir / "new/a.gguf"), "alpha");
    EXPECT_EQ(readAll(dir / "new/loras/b.safetensors"), tree.big);
    EXPECT_EQ(readAll(dir / "new/c.gguf"), "the new folder's own") << "never overwritten";
    EXPECT_EQ(readAll(dir / "old/c.gguf"), "gamma") << "the clashing file stays";
    EXPECT_FALSE(pf::Exists(dir / "old/a.gguf"));
    // Removal is per folder: "old/loras" is empty and goes, while "old" itself must survive
    // because the clashing c.gguf is still in it.
    EXPECT_FALSE(pf::Exists(dir / "old/loras")) << "an emptied folder goes";
    std::vector<std::string> left;
    // The listing takes in folders as well as files, hence "loras" among the four names. A
    // temporary copy left under any name would appear as a fifth entry. Sorting is needed because
    // the iterator promises no order.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "new")) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.gguf", "b.safetensors", "c.gguf", "loras"})) << "no partial copy left";
    ASSERT_FALSE(seen.empty());
    // The file count includes the kept file, so progress reaches 3 of 3 even with a clash. The
    // byte count does not: it ends at 3145750 of 3145755, short by the 5 bytes of "gamma".
    EXPECT_EQ(seen.back().Files, 3);
    EXPECT_EQ(seen.back().TotalFiles, 3);
    EXPECT_EQ(seen.back().Bytes, seen.back().TotalBytes - 5) << "the kept file's bytes did not move";
  }
}

// Copying is forced because a link has no halfway point at which a block could fail. The test then
// repeats the move to show that a broken-off one can simply be run again.
TEST(MoveFolderFiles, AFailureHalfwayLeavesEachFileWholeInOneFolder) {
  ts::TempDir dir{"kelvra-folders"};
  Tree tree;
  tree.write(dir, "old");
  MoveHooks hooks;
  hooks.alwaysCopy = true;
  // The disk fills up in the middle of the large file.
  hooks.beforeBlock = [](const std::string& file, int64_t written) -> Status {
    // Letting the call with written == 0 pass means that part of the file is already on disk when
    // the error comes, so there really is a partial copy to clean up. Other files are not
    // affected.
    if (file == "loras/b.safetensors" && written > 0) return Fail(ErrnoError(ENOSPC));
    return {};
  };
  auto r = moveFolderFiles(dir / "old", dir / "new", hooks);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::FolderMoveFailed);
  // The error's arguments are the file's relative path and the number of files moved before it, as
  // text. The "2" depends on the order of the move: both top-level files go before the one in
  // loras.
  EXPECT_EQ(r.error().args().at(0), "loras/b.safetensors");
  EXPECT_EQ(r.error().args().at(1), "2") << "a.gguf and c.gguf went first";
  EXPECT_EQ(readAll(dir / "new/a.gguf"), "alpha");
  EXPECT_EQ(readAll(dir / "new/c.gguf"), "gamma");
  EXPECT_FALSE(pf::Exists(dir / "old/a.gguf"));
  EXPECT_FALSE(pf::Exists(dir / "old/c.gguf"));
  EXPECT_EQ(readAll(dir / "old/loras/b.safetensors"), tree.big) << "the file being copied stays whole";
  EXPECT_FALSE(pf::Exists(dir / "new/loras/b.safetensors"));
  EXPECT_FALSE(pf::Exists(dir / "new/loras/b.safetensors.kelvra-move")) << "the partial copy is removed";

  // Another try moves the rest, also past a part that a cut-off attempt left behind.
  dir.write("new/loras/b.safetensors.kelvra-move", "left by a crash");
  // Copying stays forced, so the retry meets the stale temporary file under the very name it wants
  // to write. The result counts this run only: one file, not the three moved in total.
  hooks.beforeBlock = nullptr;
  auto again = moveFolderFiles(dir / "old", dir / "new", hooks);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Moved, 1);
  EXPECT_EQ(readAll(dir / "new/loras/b.safetensors"), tree.big);
  EXPECT_FALSE(pf::Exists(dir / "old/loras"));
  EXPECT_FALSE(pf::Exists(dir / "new/loras/b.safetensors.kelvra-move"));
}

// The folders area over a temporary installation, with what runs set by the test.
struct AreaFixture {
  // The order of the members matters: folders is built last and destroyed first, because its doors
  // point at dirs and settings and its callbacks capture this. For the same reason a fixture must
  // stay at the address where it was built.
  ts::TempDir dir{"kelvra-folders"};
  Dirs dirs;
  SettingsStore settings;
  std::atomic<size_t> downloads{0}, generations{0};
  std::atomic<bool> server{false};
  // The door calls this function anew at each question, so a test can replace it after
  // construction and script the answers. By default it reports the plain counter.
  std::function<size_t()> downloadsNow = [this] { return downloads.load(); };
  std::vector<std::string> events;
  Folders folders{FolderDoors{&dirs, &settings,
                              EventSink([this](std::string_view name, std::string) { events.emplace_back(name); }),
                              [this] { return server.load(); }, [this] { return downloadsNow(); },
                              [this] { return generations.load(); }, nullptr, nullptr, {}}};

  // The settings file is written before the store is pointed at it, and both folders start with
  // the relative names that stand for the defaults.
  AreaFixture() {
    dir.write("inst/config/settings.json", R"({"models_dir": "models", "output_dir": "output"})");
    dirs.set(dir / "inst", dir / "inst");
    settings.SetFiles({dir / "inst/config/settings.json", dir / "inst/settings.json", "", ""});
    dirs.followChoice([this] {
      // Dirs learns the chosen folders from the store through this callback, so a test can compare
      // the stored setting with the folder in effect. Settings that cannot be read yield an empty
      // choice, which means the default folders.
      auto s = settings.Get();
      return s ? ChosenFolders{s->ModelsDir, s->OutputDir} : ChosenFolders{};
    });
  }
  std::string storedModels() { return settings.Get()->ModelsDir; }
};

TEST(Folders, ChangeMovesThenSwitchesAndDefaultGoesBack) {
  AreaFixture f;
  Tree tree;
  tree.write(f.dir, "inst/models");
  const std::string target = f.dir / "disk/models";

  // The returned row mixes two folders: Path is the new one, cleaned of its trailing slash, while
  // Contents describes the folder in use now. Its bytes are 5 + 5 + 3145745 = 3145755.
  auto check = f.folders.Check(FolderKind::Models, target + "/");
  ASSERT_TRUE(check) << check.error().message();
  EXPECT_EQ(check->Path, target);
  EXPECT_EQ(check->Contents.Files, 3) << "the folder in use now";
  EXPECT_EQ(check->Contents.Bytes, static_cast<int64_t>(10 + tree.big.size()));

  // The target and its parent do not exist yet, so the move has to make them. Afterwards the
  // stored setting and the folder Dirs reports must agree.
  auto moved = f.folders.Change(FolderKind::Models, target, true);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->Moved, 3);
  EXPECT_EQ(f.storedModels(), target);
  EXPECT_EQ(f.dirs.models(), target);
  EXPECT_EQ(readAll(target + "/loras/b.safetensors"), tree.big);
  EXPECT_NE(std::find(f.events.begin(), f.events.end(), "folders:move"), f.events.end());

  auto report = f.folders.Report();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->Models.IsDefault);
  EXPECT_EQ(report->Models.Default, f.dir / "inst/models");
  EXPECT_EQ(report->Models.Contents.Files, 3);
  EXPECT_TRUE(report->Output.IsDefault);

  // Back to the default without moving: the files stay in the chosen folder.
  ASSERT_TRUE(f.folders.Change(FolderKind::Models, "", false));
  // The default is stored as the relative name and not as its absolute path, so the setting reads
  // the same as before the first change.
  EXPECT_EQ(f.storedModels(), "models") << "as a fresh installation has it";
  EXPECT_EQ(f.dirs.models(), f.dir / "inst/models");
  EXPECT_EQ(readAll(target + "/a.gguf"), "alpha");
}

TEST(Folders, MoveRefusedWhileSomethingRunsButTheFolderMayChange) {
  struct {
    const char* name;
    void (*set)(AreaFixture&);
    Code want;
  } cases[] = {
      {"download", [](AreaFixture& f) { f.downloads = 1; }, Code::FolderBusyDownload},
      {"generation", [](AreaFixture& f) { f.generations = 1; }, Code::FolderBusyGeneration},
      {"server", [](AreaFixture& f) { f.server = true; }, Code::FolderBusyServer},
  };
  // A new fixture per case keeps one busy state from hiding another. The state stays set for the
  // second Change, which proves that only moving files is refused, not switching the folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AreaFixture f;
    f.dir.write("inst/output/one.png", "png");
    c.set(f);
    const std::string target = f.dir / "pictures";
    auto r = f.folders.Change(FolderKind::Output, target, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.want);
    EXPECT_EQ(readAll(f.dir / "inst/output/one.png"), "png");
    EXPECT_EQ(f.settings.Get()->OutputDir, "output") << "the setting is untouched";
    // Only changing the folder is fine: the file stays where it was.
    ASSERT_TRUE(f.folders.Change(FolderKind::Output, target, false));
    EXPECT_EQ(f.dirs.output(), target);
    EXPECT_EQ(readAll(f.dir / "inst/output/one.png"), "png");
  }
}

TEST(Folders, ADownloadStartingMidwayStopsTheMoveAndKeepsTheOldFolder) {
  AreaFixture f;
  Tree tree;
  tree.write(f.dir, "inst/models");
  // Asked before the move and before each file: the first file goes, then a download starts.
  f.downloadsNow = [asked = 0]() mutable -> size_t { return ++asked > 2 ? 1 : 0; };
  const std::string target = f.dir / "disk/models";
  auto r = f.folders.Change(FolderKind::Models, target, true);
  ASSERT_FALSE(r);
  // The fake answers 0 before the move and 0 before a.gguf, then 1 from the third question on. A
  // stop after the start is a failed move with the cause in its message, unlike the
  // FolderBusyDownload code of a move refused at once.
  EXPECT_EQ(r.error().code(), Code::FolderMoveFailed);
  EXPECT_NE(r.error().message().find("Download"), std::string::npos) << r.error().message();
  EXPECT_EQ(f.storedModels(), "models") << "the setting stays at the old folder";
  EXPECT_EQ(f.dirs.models(), f.dir / "inst/models");
  // Every file is whole in exactly one of the two folders.
  for (const char* rel : {"a.gguf", "loras/b.safetensors", "c.gguf"}) {
    // Unequal flags rule out both a lost file (in neither folder) and a duplicate (in both),
    // whatever point the move had reached.
    const bool inOld = pf::Exists(f.dir / (std::string("inst/models/") + rel)), inNew = pf::Exists(target + "/" + rel);
    EXPECT_NE(inOld, inNew) << rel;
  }
  EXPECT_EQ(readAll(target + "/a.gguf"), "alpha");
}

// The areas read the chosen folders: the model list, the history and the paths report.
TEST(Folders, TheAreasFollowTheChoice) {
  ts::TempDir dir{"kelvra-folders-app"};
  // The cache and home variables point into the temporary directory, so the App under test does
  // not work on the real user's folders through them.
  ts::EnvGuard env{{"XDG_CACHE_HOME", dir / "cache"}, {"HOME", dir / "home"}};
  dir.write("inst/config/models.json",
            R"({"models": [{"id": "m", "name": "M", "file_name": "m.gguf", "enabled": true}]})");
  dir.write("inst/config/settings.json", R"({"models_dir": "models", "output_dir": "output"})");
  dir.write("elsewhere/models/m.gguf", "weights");
  dir.write("elsewhere/pictures/p.png", "not really a png");
  App app;
  app.setDirs(dir / "inst", dir / "inst");
  // An operation's error is returned as text, so a failed expectation prints the cause instead of
  // a bare mismatch.
  auto listed = [&](const char* op, const char* args) {
    auto r = app.Operations().Call(op, *json::ParseValue(args));
    return r ? *r : r.error().message();
  };
  // At this point the weights exist only below "elsewhere", so the same files that count as
  // present later must not show up yet.
  EXPECT_NE(listed("ListModels", "[]").find(R"("downloaded":false)"), std::string::npos);
  EXPECT_EQ(listed("ListImages", "[0, 10]").find("p.png"), std::string::npos);

  ASSERT_TRUE(app.folders().Change(FolderKind::Models, dir / "elsewhere/models", false));
  ASSERT_TRUE(app.folders().Change(FolderKind::Output, dir / "elsewhere/pictures", false));
  // Nothing was moved and the App was not restarted, so the changed answers come from the new
  // folders alone. The picture is listed although its content is not a valid PNG.
  EXPECT_NE(listed("ListModels", "[]").find(R"("downloaded":true)"), std::string::npos);
  EXPECT_NE(listed("ListImages", "[0, 10]").find("p.png"), std::string::npos);
  EXPECT_EQ(app.GetPaths().Models, dir / "elsewhere/models");
  EXPECT_EQ(app.GetPaths().Output, dir / "elsewhere/pictures");
}

}  // namespace
}  // namespace kelvra::gui
