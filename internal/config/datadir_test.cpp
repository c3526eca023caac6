/*
 * Checks how writable data and model files are located, against real temporary folders and altered
 * environment variables. The fixture points XDG_CONFIG_HOME into a fresh folder, so base() is the
 * per-user folder that the code under test should arrive at. Executable paths are passed in as
 * arguments, which lets a test pretend to run from a bundle that need not exist. Working folder
 * and environment are state of the whole process, so guards hold the changes for the length of a
 * scope.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "tests/support/testing.h"

namespace kelvra::config {
namespace {

using testsupport::ChdirGuard;
using testsupport::EnvGuard;
using testsupport::TempDir;

namespace fs = std::filesystem;

// Every test gets its own per-user base directory.
class DataDirTest : public ::testing::Test {
 protected:
  // Must stay declared before env: members are initialised in this order, and env's initialiser
  // already uses tmp. Destruction runs in reverse, so the environment guard goes first and the
  // folder last.
  TempDir tmp;
  EnvGuard env{{{"XDG_CONFIG_HOME", tmp / "xdg"}}};
  std::string base() const { return tmp / "xdg/Kelvra"; }
};

TEST_F(DataDirTest, UserDataDirFallsBackFromConfigDirToHomeToRelative) {
  EXPECT_EQ(userDataDir(), base());

  // The guards stack. This one removes the fixture's XDG_CONFIG_HOME, so the configuration folder
  // is derived from HOME instead.
  EnvGuard home({{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", tmp / "home"}});
  EXPECT_EQ(userDataDir(), tmp / "home/.config/Kelvra");

  // XDG_CONFIG_HOME is still unset by the guard above. With HOME empty as well, both lookups give
  // nothing usable and the relative name remains.
  EnvGuard none({{"HOME", ""}});
  EXPECT_EQ(userDataDir(), "kelvra-data");
}

// The ".." row shows that cleaning comes before the climb: the path becomes
// /Applications/Other/bin, which no longer has a bundle above it. "app" without the dot and
// ".application" don't end in ".app", and the last three rows check that the climb ends at a root
// or at ".".
TEST(IsInAppBundle, Table) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/Applications/Kelvra.app", true},
      {"/Applications/Kelvra.app/", true},
      {"/Applications/Kelvra.app/Contents/Resources", true},
      {"/Applications//Kelvra.app/./Contents/MacOS", true},
      {"rel/Kelvra.app/Contents", true},
      {"/Applications/Kelvra.APP/Contents", false},  // case-sensitive
      {"/Applications/Kelvra.app/../Other/bin", false},
      {"/opt/kelvra/app", false},
      {"/opt/kelvra.application/bin", false},
      {"", false},
      {"/", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isInAppBundle(c.path), c.want) << c.path;
}

TEST_F(DataDirTest, WritableProbeLeavesNothingBehind) {
  std::string dir = tmp.mkdir("install");
  EXPECT_TRUE(isWritable(dir));
  // The probe file must be gone again, or each check would litter the install folder.
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_FALSE(isWritable(tmp / "missing"));
  // A plain file exists, but no probe can be created below it.
  std::string file = tmp.write("plain", "x");
  EXPECT_FALSE(isWritable(file));
}

TEST_F(DataDirTest, DataDirAndUserPaths) {
  std::string install = tmp.mkdir("install");
  EXPECT_EQ(DataDir(install), install);
  EXPECT_EQ(UserSettingsPath(install), install + "/settings.json");
  EXPECT_EQ(UserProfilesPath(install), install + "/profiles.json");

  // Writable, but two levels below a bundle.
  std::string bundled = tmp.mkdir("Kelvra.app/Contents/Resources");
  EXPECT_EQ(DataDir(bundled), base());
  EXPECT_EQ(UserSettingsPath(bundled), base() + "/settings.json");
  EXPECT_EQ(UserProfilesPath(bundled), base() + "/profiles.json");

  // Not writable (here: it does not exist).
  EXPECT_EQ(DataDir(tmp / "missing"), base());

  // The suffix test is case-sensitive, so this folder is no bundle and, being writable, is used
  // itself.
  std::string upper = tmp.mkdir("Kelvra.APP/Contents");
  EXPECT_EQ(DataDir(upper), upper);
}

TEST_F(DataDirTest, RedirectMovesRelativeFoldersOnlyFromABundle) {
  std::string wd = tmp.mkdir("wd");
  // The working folder is writable here, so in the first two cases the bundle path alone causes
  // the redirect.
  ChdirGuard cd(wd);
  auto make = [] {
    Settings s;
    s.ModelsDir = "data/models";
    s.OutputDir = "output";
    return s;
  };

  Settings s = make();
  RedirectWritablePaths(s, "/Applications/Kelvra.app/Contents/MacOS/kelvra-server");
  // "data/models" loses its "data" part, since only the base name is carried over.
  EXPECT_EQ(s.ModelsDir, base() + "/models");
  EXPECT_EQ(s.OutputDir, base() + "/output");

  // Absolute and empty values must pass through untouched even when the redirect is active.
  Settings fixed;
  fixed.ModelsDir = "/srv/models";
  fixed.OutputDir = "";
  RedirectWritablePaths(fixed, "/Applications/Kelvra.app/Contents/MacOS/kelvra-server");
  EXPECT_EQ(fixed.ModelsDir, "/srv/models");
  EXPECT_EQ(fixed.OutputDir, "");

  // Outside a bundle, with a writable working folder, or no executable path: unchanged.
  for (const auto& exe : {std::optional<std::string>("/opt/kelvra/bin/kelvra-server"),
                          std::optional<std::string>()}) {
    Settings plain = make();
    RedirectWritablePaths(plain, exe);
    EXPECT_EQ(plain.ModelsDir, "data/models");
    EXPECT_EQ(plain.OutputDir, "output");
  }
}

TEST_F(DataDirTest, RedirectWhenWorkingFolderIsReadOnly) {
  std::string wd = tmp.mkdir("readonly");
  fs::permissions(wd, fs::perms::owner_read | fs::perms::owner_exec);
  // Asks the code's own probe whether the permission bits took effect. The skip path has to
  // restore them too, because GTEST_SKIP leaves the function.
  if (isWritable(wd)) {
    fs::permissions(wd, fs::perms::owner_all);
    GTEST_SKIP() << "permission bits do not bind this user (root)";
  }
  {
    // Inner scope, so that the process has left the folder before its permissions are restored.
    ChdirGuard cd(wd);
    Settings s;
    s.ModelsDir = "models";
    s.OutputDir = "/abs/out";
    RedirectWritablePaths(s, "/opt/kelvra/bin/kelvra-server");
    EXPECT_EQ(s.ModelsDir, base() + "/models");
    EXPECT_EQ(s.OutputDir, "/abs/out");
  }
  // Write permission is given back so that the temporary folder can be cleaned up.
  fs::permissions(wd, fs::perms::owner_all);
}

TEST_F(DataDirTest, ModelSearchDirsOrderAndDuplicates) {
  // Two DirName steps from here give /Apps/Kelvra.app/Contents, hence the expected
  // /Apps/Kelvra.app/Contents/models.
  const std::string exe = "/Apps/Kelvra.app/Contents/MacOS/kelvra-server";
  EXPECT_EQ(ModelSearchDirs("models", exe),
            (std::vector<std::string>{"models", "/Apps/Kelvra.app/Contents/models", base() + "/models"}));
  // Same folder as the executable-relative one, apart from letter case: two entries.
  EXPECT_EQ(ModelSearchDirs("/apps/kelvra.APP/Contents//MODELS/", exe),
            (std::vector<std::string>{"/apps/kelvra.APP/Contents//MODELS/", base() + "/models"}));
  // The per-user folder itself as models directory.
  EXPECT_EQ(ModelSearchDirs(base() + "/models", exe),
            (std::vector<std::string>{base() + "/models", "/Apps/Kelvra.app/Contents/models"}));
  // Unknown executable: no entry 2.
  EXPECT_EQ(ModelSearchDirs("models", std::nullopt), (std::vector<std::string>{"models", base() + "/models"}));
}

// Folding has to reach beyond ASCII, as the umlaut row shows. The last row keeps a relative path
// apart from an absolute one of the same name.
TEST(SamePath, Table) {
  EXPECT_TRUE(samePath("/a/b/../c/", "/a/c"));
  EXPECT_TRUE(samePath("/Models", "/models"));
  EXPECT_TRUE(samePath("/Müll/ÄPFEL", "/müll/äpfel"));
  EXPECT_FALSE(samePath("/a/c", "/a/cc"));
  EXPECT_FALSE(samePath("models", "/models"));
}

TEST_F(DataDirTest, FindModelFileSearchOrder) {
  std::string models = tmp.mkdir("install/models");
  // This file is never created; the search needs just its path to derive the folder beside it.
  std::string exe = tmp / "Kelvra.app/Contents/MacOS/kelvra";
  std::string beside = tmp.mkdir("Kelvra.app/Contents/models");
  std::string user = tmp.mkdir("xdg/Kelvra/models");

  // The digit written is the place of the folder in the search order. a.gguf is in folders 1 and
  // 3, b.gguf in 2 and 3, c.gguf in 3 alone, so each of them is first met at a different step.
  tmp.write("install/models/a.gguf", "1");
  tmp.write("xdg/Kelvra/models/a.gguf", "3");
  tmp.write("xdg/Kelvra/models/c.gguf", "3");
  tmp.write("Kelvra.app/Contents/models/b.gguf", "2");
  tmp.write("xdg/Kelvra/models/b.gguf", "3");
  tmp.mkdir("xdg/Kelvra/models/dir.gguf");
  fs::create_symlink(tmp / "nowhere", user + "/dangling.gguf");

  EXPECT_EQ(FindModelFile(models, "a.gguf", exe), models + "/a.gguf");
  EXPECT_EQ(FindModelFile(models, "b.gguf", exe), beside + "/b.gguf");
  EXPECT_EQ(FindModelFile(models, "c.gguf", exe), user + "/c.gguf");
  EXPECT_EQ(FindModelFile(models, "dir.gguf", exe), user + "/dir.gguf");  // any kind of entry
  // The existence check follows the link to its missing target, so this counts as not found and
  // the fallback path is returned.
  EXPECT_EQ(FindModelFile(models, "dangling.gguf", exe), models + "/dangling.gguf");
  EXPECT_EQ(FindModelFile(models, "missing.gguf", exe), models + "/missing.gguf");
  // Without an executable path folder 2 drops out, and the copy in folder 3 is found.
  EXPECT_EQ(FindModelFile(models, "b.gguf", std::nullopt), user + "/b.gguf");
}

TEST_F(DataDirTest, AbsPath) {
  std::string wd = tmp.mkdir("wd");
  ChdirGuard cd(wd);
  // Read back from the system because the temporary folder may itself be reached through a
  // symbolic link, which would make wd differ from the resolved path.
  std::string real = fs::current_path().string();
  EXPECT_EQ(AbsPath(""), "");
  // The engine folder doesn't exist; ".." is resolved in the text alone.
  EXPECT_EQ(AbsPath("engine/../models/x.gguf"), real + "/models/x.gguf");
  EXPECT_EQ(AbsPath("/srv//models/"), "/srv/models");
}

}  // namespace
}  // namespace kelvra::config
