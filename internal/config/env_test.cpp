/*
 * Runs LoadDotEnv on files in a temporary folder and reads the outcome back from the process
 * environment. Since the loader changes the environment of the test process itself, tests that set
 * variables first name them to an EnvGuard, which also gives them a known starting value. The
 * failure tests check both the error and which lines had already taken effect.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "tests/support/testing.h"

namespace kelvra::config {
namespace {

using testsupport::EnvGuard;
using testsupport::TempDir;

// Keeps an unset variable (nullopt) apart from one set to an empty string; the KT_NOEQ and
// KT_BLANK checks depend on this.
std::optional<std::string> env(const char* k) {
  const char* v = std::getenv(k);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(LoadDotEnv, LineRules) {
  TempDir tmp;
  EnvGuard g({{"KT_QUOTED", std::nullopt},
              {"KT_KEPT", "from-process"},
              {"KT_EMPTY", ""},
              {"export KT_EXPORTED", std::nullopt},
              {"KT_HASH", std::nullopt},
              {"KT_CRLF", std::nullopt},
              {"KT_MIXED", std::nullopt},
              {"KT_EQ", std::nullopt},
              {"KT_LAST", std::nullopt},
              {"KT_NOEQ", std::nullopt},
              {"KT_BLANK", std::nullopt}});
  std::string path = tmp.write(".env",
                               "# comment line\n"
                               "\n"
                               "   KT_QUOTED   =   \"hello world'  \n"
                               "KT_KEPT=from-file\n"
                               "KT_EMPTY=filled\n"
                               "export KT_EXPORTED=yes\n"
                               "KT_HASH=a#b # not a comment\n"
                               "KT_CRLF=value\r\n"
                               "KT_MIXED='\"'x\"'\n"
                               "KT_EQ=a=b\n"
                               "KT_NOEQ\n"
                               "  # indented comment=1\n"
                               "KT_BLANK=\n"
                               "KT_LAST=no-newline");
  ASSERT_TRUE(LoadDotEnv(path));
  // The opening and closing quotes differ, yet both are removed.
  EXPECT_EQ(env("KT_QUOTED"), "hello world");
  EXPECT_EQ(env("KT_KEPT"), "from-process");
  // Was set but empty at the start, so the file may fill it.
  EXPECT_EQ(env("KT_EMPTY"), "filled");
  // The word "export" is not stripped and ends up as part of the variable's name.
  EXPECT_EQ(env("export KT_EXPORTED"), "yes");
  EXPECT_EQ(env("KT_HASH"), "a#b # not a comment");
  EXPECT_EQ(env("KT_CRLF"), "value");
  EXPECT_EQ(env("KT_MIXED"), "x");
  EXPECT_EQ(env("KT_EQ"), "a=b");
  EXPECT_EQ(env("KT_NOEQ"), std::nullopt);
  EXPECT_EQ(env("KT_BLANK"), "");
  EXPECT_EQ(env("KT_LAST"), "no-newline");
}

TEST(LoadDotEnv, MissingFileIsNoError) {
  TempDir tmp;
  EXPECT_TRUE(LoadDotEnv(tmp / ".env"));
}

TEST(LoadDotEnv, OpenFailure) {
  TempDir tmp;
  // A plain file used as a folder gives ENOTDIR, not the ENOENT that would pass as a missing file.
  std::string file = tmp.write("file", "");
  std::string path = file + "/.env";
  auto st = LoadDotEnv(path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "opening " + path + ": open " + path + ": not a directory");
}

TEST(LoadDotEnv, EmptyKeyStopsWithSettingError) {
  TempDir tmp;
  EnvGuard g({{"KT_BEFORE", std::nullopt}, {"KT_AFTER", std::nullopt}});
  std::string path = tmp.write(".env", "KT_BEFORE=1\n=oops\nKT_AFTER=2\n");
  auto st = LoadDotEnv(path);
  ASSERT_FALSE(st);
  // The gap after "setting" is the empty key.
  EXPECT_EQ(st.error().message(), "setting : setenv: invalid argument");
  EXPECT_EQ(env("KT_BEFORE"), "1");
  EXPECT_EQ(env("KT_AFTER"), std::nullopt);
}

TEST(LoadDotEnv, LineLengthLimit) {
  TempDir tmp;
  EnvGuard g({{"KT_LONG", std::nullopt}, {"KT_BEFORE", std::nullopt}, {"KT_AFTER", std::nullopt}});
  const std::string prefix = "KT_LONG=";

  // 65535 bytes is the longest line that is read.
  std::string ok = prefix + std::string(65535 - prefix.size(), 'v');
  ASSERT_TRUE(LoadDotEnv(tmp.write("ok.env", ok + "\n")));
  // The prefix takes 8 bytes, so the value has 65527.
  EXPECT_EQ(env("KT_LONG")->size(), 65535 - prefix.size());

  // The first case trips on a complete line, the second because the carriage return counts, the
  // third on a rest without a line feed.
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"65536 bytes", "KT_BEFORE=1\n" + prefix + std::string(65536 - prefix.size(), 'v') + "\nKT_AFTER=2\n"},
      {"65535 bytes and CR", "KT_BEFORE=1\n" + ok + "\r\nKT_AFTER=2\n"},
      {"65536 bytes at the end", "KT_BEFORE=1\n" + prefix + std::string(65536 - prefix.size(), 'v')},
  };
  // Both are cleared for each case: a KT_BEFORE left from the previous one would win over the file
  // and satisfy the check without proving anything.
  for (const auto& c : cases) {
    ::unsetenv("KT_BEFORE");
    ::unsetenv("KT_AFTER");
    auto st = LoadDotEnv(tmp.write("long.env", c.content));
    EXPECT_FALSE(st) << c.name;
    EXPECT_EQ(env("KT_BEFORE"), "1") << c.name;
    EXPECT_EQ(env("KT_AFTER"), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace kelvra::config
