/*
 * Checks path handling, per-user folders, reading and writing, atomic replacement, temporary names
 * and folder operations against the real system. Tests that touch the disk use a fixture that
 * makes a new folder under /tmp before each test and deletes it afterwards, so they share no
 * files. The user-folder test changes the environment of the whole process instead, and guards put
 * the variables back when its scope ends. Many checks compare complete error texts, so a change of
 * wording in the library fails here.
 */
#include "internal/platform/files/files.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kelvra::platform {
namespace {

// A fresh folder per test, removed with its contents afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kelvra-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The single quotes pass the path to the shell as one word.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // The names are sorted because readdir promises no order. A folder that cannot be opened gives
  // the same empty list as an empty one.
  std::vector<std::string> entries(const std::string& dir) const {
    std::vector<std::string> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky. If
  // stat fails, the zeroed struct makes the result 0.
  mode_t modeOf(const std::string& p) const {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string dir_;
};

// Restores one environment variable at the end of a scope.
class EnvGuard {
 public:
  // The old value is copied because a later setenv may invalidate the pointer that getenv
  // returned.
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = std::getenv(name);
    if (v) old_ = v;
  }
  // An empty old_ means the variable did not exist, which differs from existing with an empty
  // value, so it is removed and not set to "".
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  void set(const char* v) {
    if (v)
      ::setenv(name_, v, 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, Clean) {
  // In "a/b/../../../x" the first two ".." cancel b and a, and the third has nothing left to
  // cancel and stays, giving "../x". In a rooted path such a ".." is dropped, so "/../a" becomes
  // "/a".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},           {".", "."},          {"..", ".."},          {"/", "/"},
      {"//", "/"},         {"abc/", "abc"},     {"a//b/./c/..", "a/b"}, {"/../a", "/a"},
      {"../../a", "../../a"}, {"a/../..", ".."}, {"/abc/def/../..", "/"}, {"abc/./../def", "def"},
      {"a/b/../../../x", "../x"}, {"./a/", "a"}, {"/a/b/c/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(Paths, JoinDirBase) {
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  // Joining nothing gives "", unlike CleanPath(""), which gives ".".
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
  EXPECT_EQ(JoinPath("a/", "../b"), "b");
  EXPECT_EQ(JoinPath("/cache", "Kelvra"), "/cache/Kelvra");

  // A trailing slash shows the difference between the two: for "a/b/" the folder is everything
  // before the last slash, "a/b", while the base name ignores that slash and is "b".
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // path, Dir, Base
      {"", ".", "."},        {"/", "/", "/"},         {"a", ".", "a"},      {"/a", "/", "a"},
      {"a/b", "a", "b"},     {"a/b/", "a/b", "b"},    {"//", "/", "/"},     {"a//b", "a", "b"},
      {"/x/y.png", "/x", "y.png"},
  };
  for (const auto& [p, dir, base] : cases) {
    EXPECT_EQ(DirName(p), dir) << p;
    EXPECT_EQ(BaseName(p), base) << p;
  }
  EXPECT_TRUE(IsAbsPath("/a"));
  EXPECT_FALSE(IsAbsPath("a/b"));
}

TEST(Paths, AbsUsesWorkingDirectory) {
  auto wd = Getwd();
  ASSERT_TRUE(wd);
  EXPECT_EQ(*Abs("x/../y"), JoinPath(*wd, "y"));
  EXPECT_EQ(*Abs("/a/./b"), "/a/b");
}

TEST(UserDirs, LinuxRules) {
#if !defined(__APPLE__)
  EnvGuard home("HOME"), cache("XDG_CACHE_HOME"), config("XDG_CONFIG_HOME");
  home.set("/home/u");
  cache.set("/xdg/cache");
  config.set(nullptr);
  EXPECT_EQ(*UserCacheDir(), "/xdg/cache");
  EXPECT_EQ(*UserConfigDir(), "/home/u/.config");
  EXPECT_EQ(*UserHomeDir(), "/home/u");
  cache.set("relative/cache");
  EXPECT_EQ(UserCacheDir().error().message(), "path in $XDG_CACHE_HOME is relative");
  // An empty variable counts as unset, so the result falls back to $HOME instead of reporting a
  // relative path.
  cache.set("");
  EXPECT_EQ(*UserCacheDir(), "/home/u/.cache");
  // At this point the cache variable is empty and the config variable is unset, so without $HOME
  // neither folder has a source.
  home.set(nullptr);
  EXPECT_EQ(UserCacheDir().error().message(), "neither $XDG_CACHE_HOME nor $HOME are defined");
  EXPECT_EQ(UserConfigDir().error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
  EXPECT_EQ(UserHomeDir().error().message(), "$HOME is not defined");
#endif
}

TEST(Executable, PathIsThisBinary) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(IsAbsPath(*p));
  // The name this test binary was started by, whatever its target calls it.
  EXPECT_EQ(BaseName(*p), BaseName(::testing::internal::GetArgvs()[0]));
  EXPECT_TRUE(IsRegularFile(*p));
}

TEST_F(TempDir, ReadWriteAndErrors) {
  std::string f = dir_ + "/a.txt";
  ASSERT_TRUE(WriteFile(f, "hello"));
  EXPECT_EQ(*ReadFile(f), "hello");
  EXPECT_EQ(*FileSize(f), 5);
  ASSERT_TRUE(WriteFile(f, "hi"));  // truncates
  EXPECT_EQ(*ReadFile(f), "hi");

  auto missing = ReadFile(dir_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/nope: no such file or directory");
  EXPECT_TRUE(missing.error().notFound());
  EXPECT_FALSE(WriteFile(dir_ + "/no/such/dir/x", "x"));
  EXPECT_EQ(FileSize(dir_ + "/nope").error().message(), "stat " + dir_ + "/nope: no such file or directory");
  EXPECT_TRUE(Exists(f));
  EXPECT_TRUE(IsRegularFile(f));
  EXPECT_FALSE(IsDir(f));
  EXPECT_TRUE(IsDir(dir_));
  EXPECT_FALSE(Exists(dir_ + "/nope"));
}

TEST_F(TempDir, WriteFileAtomicReplacesWithExactMode) {
  std::string f = dir_ + "/settings.json";
  // The first contents are longer than the replacement, so a leftover tail would show in the next
  // read.
  ASSERT_TRUE(WriteFile(f, "old contents that are longer"));
  ASSERT_TRUE(WriteFileAtomic(f, "{}", 0600));
  EXPECT_EQ(*ReadFile(f), "{}");
  EXPECT_EQ(modeOf(f), 0600u);
  ASSERT_TRUE(WriteFileAtomic(f, "new", 0644));
  EXPECT_EQ(modeOf(f), 0644u);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"settings.json"});  // no temporary left
}

TEST_F(TempDir, WriteFileAtomicFailureLeavesNoTemporary) {
  // The target is a non-empty folder: the final rename fails after the temporary was written.
  std::string target = dir_ + "/taken";
  ASSERT_TRUE(MkdirAll(target + "/inner"));
  auto st = WriteFileAtomic(target, "data");
  ASSERT_FALSE(st);
  // The temporary's name ends in a varying part, so only the fixed start of the message is
  // searched for.
  EXPECT_NE(st.error().message().find("rename " + dir_ + "/.taken.tmp-"), std::string::npos) << st.error().message();
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"taken"});
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/missing/x", "data"));
}

TEST_F(TempDir, CreateTempPattern) {
  auto t = CreateTemp(dir_, "pre-*.json");
  ASSERT_TRUE(t) << t.error().message();
  std::string name = BaseName(t->path);
  EXPECT_TRUE(name.starts_with("pre-") && name.ends_with(".json")) << name;
  // "pre-" has 4 characters and ".json" has 5, hence the 9: "pre-123.json" is 12 long, and
  // substr(4, 3) gives "123".
  std::string middle = name.substr(4, name.size() - 9);
  EXPECT_FALSE(middle.empty());
  EXPECT_EQ(middle.find_first_not_of("0123456789"), std::string::npos) << middle;
  EXPECT_EQ(modeOf(t->path) & 0777, 0600u);
  // Close-on-exec keeps the descriptor from leaking into programs the process starts.
  EXPECT_NE(::fcntl(t->fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(t->fd);

  auto u = CreateTemp(dir_, "nostar");
  ASSERT_TRUE(u);
  EXPECT_TRUE(BaseName(u->path).starts_with("nostar"));
  EXPECT_NE(u->path, t->path);
  ::close(u->fd);
  EXPECT_EQ(CreateTemp(dir_, "a/b*").error().message(), "createtemp a/b*: pattern contains path separator");
}

TEST_F(TempDir, MkdirAllAndRemove) {
  std::string deep = dir_ + "/a/b/c/";
  ASSERT_TRUE(MkdirAll(deep));
  EXPECT_TRUE(IsDir(deep));
  // Only the owner bits are compared, because the umask may clear group and other bits of the
  // default 0755.
  EXPECT_EQ(modeOf(dir_ + "/a") & 0700, 0700u);
  ASSERT_TRUE(MkdirAll(deep));  // already there
  ASSERT_TRUE(WriteFile(dir_ + "/file", "x"));
  // The error names the path component that is in the way, not the full path that was asked for.
  EXPECT_EQ(MkdirAll(dir_ + "/file/sub").error().message(), "mkdir " + dir_ + "/file: not a directory");

  EXPECT_EQ(Remove(dir_ + "/a").error().message(), "remove " + dir_ + "/a: directory not empty");
  // This leaves a/b in place, which the check after the rename finds again as z/b.
  ASSERT_TRUE(Remove(dir_ + "/a/b/c"));
  ASSERT_TRUE(Remove(dir_ + "/file"));
  EXPECT_TRUE(Remove(dir_ + "/file").error().notFound());
  ASSERT_TRUE(Rename(dir_ + "/a", dir_ + "/z"));
  EXPECT_TRUE(IsDir(dir_ + "/z/b"));
  EXPECT_EQ(Rename(dir_ + "/nope", dir_ + "/y").error().message(),
            "rename " + dir_ + "/nope " + dir_ + "/y: no such file or directory");
  // The file starts with the default mode of at most 0644, so an exact 0640 below shows the effect
  // of Chmod.
  ASSERT_TRUE(WriteFile(dir_ + "/m", "x"));
  ASSERT_TRUE(Chmod(dir_ + "/m", 0640));
  EXPECT_EQ(modeOf(dir_ + "/m"), 0640u);
}

TEST_F(TempDir, FreeBytes) {
  auto free = FreeBytes(dir_);
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  EXPECT_EQ(FreeBytes(dir_ + "/nope").error().message(), "statfs " + dir_ + "/nope: no such file or directory");
}

}  // namespace
}  // namespace kelvra::platform
