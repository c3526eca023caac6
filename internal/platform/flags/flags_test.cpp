/*
 * Pins down how a FlagSet turns argument lists into values, leftover positionals, error texts and
 * usage output. A test defines flags, keeps the returned pointers, calls Parse and then reads the
 * results through those pointers, so the set has to outlive them. Table-driven tests build a new
 * set for each row, while others call Parse repeatedly on one set to check errors one after
 * another. Texts are compared in full, so a changed word or blank in a message fails here. The
 * exit behaviour is checked last, in child processes.
 */
#include "internal/platform/flags/flags.h"

#include <gtest/gtest.h>

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;

// A flag set like the generator's, for parsing; the generator's own usage text is asserted by its
// integration test.
struct GeneratorFlags {
  // Must stay the first member: the pointers below are initialized in declaration order by calling
  // into fs, and they point at storage that fs owns.
  FlagSet fs{"./kelvra-generate"};
  std::string* model = fs.String("m", "", "Model ID — must be enabled in config/models.json (required)");
  std::string* prompt = fs.String("p", "", "Image generation prompt");
  std::string* promptFile = fs.String("pf", "", "Path to a text file containing the prompt");
  std::string* profile = fs.String("profile", "", "Hardware profile ID (overrides settings.json)");
  std::string* input = fs.String("r", "", "Path to input image for edit-mode models (optional)");
  std::string* idDir = fs.String("id", "", "Directory of reference face images for PhotoMaker (optional)");
  int64_t* seed = fs.Int64("seed", -1, "RNG seed for reproducibility (-1 = random)");
  std::string* mode = fs.String("mode", "", "Runner mode: cli (default) or server");
  bool* dryRun = fs.Bool("dry-run", false, "Print the assembled command/request without executing it");
  std::string* args = fs.String("args", "", "Extra sd arguments, space-separated (e.g. '--steps 20')");
  std::string* outputDir = fs.String("output-dir", "", "Override output directory (default: settings.json output_dir)");
  std::string* modelsDir = fs.String("models-dir", "", "Override models directory (default: settings.json models_dir)");
  bool* version = fs.Bool("version", false, "Print the version and exit");
};

TEST(Flags, ParsesValuesAndStopsAtFirstPositional) {
  GeneratorFlags g;
  // Covers the value forms in one go: "=value" with two dashes, a value in the next argument, a
  // boolean that takes none, and a hex number (0x10 is 16). "rest" ends parsing, so the -version
  // after it stays a positional and the version flag keeps false.
  auto r = g.fs.Parse({"--m=sd15", "-p", "a cat", "-dry-run", "-seed", "0x10", "-args=", "rest", "-version"});
  ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok) << r.error;
  EXPECT_EQ(*g.model, "sd15");
  EXPECT_EQ(*g.prompt, "a cat");
  EXPECT_TRUE(*g.dryRun);
  EXPECT_EQ(*g.seed, 16);
  EXPECT_FALSE(*g.version);
  EXPECT_EQ(g.fs.Args(), (std::vector<std::string>{"rest", "-version"}));
  // "-args=" assigns an empty string, which equals the default, so IsSet has to record that the
  // flag was given rather than compare values.
  EXPECT_TRUE(g.fs.IsSet("args"));
  EXPECT_FALSE(g.fs.IsSet("mode"));
}

TEST(Flags, RepeatableFlagCollectsEveryValue) {
  FlagSet fs("t");
  // The backquoted part of the help becomes the kind shown in the listing, and the quotes are
  // dropped from the help text itself.
  auto* list = fs.Strings("lora", "a `name:weight`");
  // The last value is an empty argument, which counts as a value and is appended like the others.
  ASSERT_EQ(fs.Parse({"-lora", "a:1", "--lora=b", "-lora", ""}).outcome, FlagSet::Outcome::Ok);
  EXPECT_EQ(*list, (std::vector<std::string>{"a:1", "b", ""}));
  EXPECT_EQ(fs.DefaultsText(), "  -lora name:weight\n    \ta name:weight\n");
  EXPECT_EQ(fs.Parse({"-lora"}).error, "flag needs an argument: -lora");
}

TEST(Flags, Terminators) {
  struct Case {
    std::vector<std::string> args, rest;
  };
  // Each row pairs the arguments with the positionals expected to remain. The row with -dry-run
  // twice shows that a repeated flag is no error.
  const Case cases[] = {
      {{"-p", "x", "--", "-m", "y"}, {"-m", "y"}},  // "--" is consumed
      {{"-", "-m", "y"}, {"-", "-m", "y"}},         // a lone "-" is an argument
      {{"-dry-run", "-dry-run=false"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    GeneratorFlags g;
    auto r = g.fs.Parse(c.args);
    ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok) << r.error;
    EXPECT_EQ(g.fs.Args(), c.rest);
  }
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  };
  using O = FlagSet::Outcome;
  // A message names the flag with one dash however it was typed, so --nope=1 is reported as -nope,
  // while a syntax error repeats the argument unchanged. The line feed given to -seed is expected
  // as the two characters \n, because values are quoted with escapes. Help is its own outcome and
  // needs no flag defined as h or help.
  const Case cases[] = {
      {{"-seed", "abc"}, O::Error, R"(invalid value "abc" for flag -seed: parse error)"},
      {{"-seed", "99999999999999999999"}, O::Error,
       R"(invalid value "99999999999999999999" for flag -seed: value out of range)"},
      {{"-dry-run=maybe"}, O::Error, R"(invalid boolean value "maybe" for -dry-run: parse error)"},
      {{"-x"}, O::Error, "flag provided but not defined: -x"},
      {{"--nope=1"}, O::Error, "flag provided but not defined: -nope"},
      {{"-m"}, O::Error, "flag needs an argument: -m"},
      {{"---x"}, O::Error, "bad flag syntax: ---x"},
      {{"-=x"}, O::Error, "bad flag syntax: -=x"},
      {{"-p", "x", "-seed=\n"}, O::Error, R"(invalid value "\n" for flag -seed: parse error)"},
      {{"-h"}, O::Help, "flag: help requested"},
      {{"--help"}, O::Help, "flag: help requested"},
  };
  for (const auto& c : cases) {
    GeneratorFlags g;
    auto r = g.fs.Parse(c.args);
    // The first argument labels a failure, so every row in this table needs at least one.
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(Flags, IntegerForms) {
  struct Case {
    std::string in;
    bool ok;
    int64_t want;
    std::string err;
  };
  // The prefix picks the base: 0x1F is 31, 0o17 and 017 are both 1*8+7 = 15, 0b101 is 5. That is
  // why 08 fails, as 8 is no octal digit. An underscore may stand between digits or right after a
  // prefix, but not doubled, leading or trailing. One past INT64_MAX is a range error, not a parse
  // error.
  const Case cases[] = {
      {"42", true, 42, ""},
      {"-8", true, -8, ""},
      {"+8", true, 8, ""},
      {"0x1F", true, 31, ""},
      {"0X1f", true, 31, ""},
      {"0o17", true, 15, ""},
      {"017", true, 15, ""},
      {"0b101", true, 5, ""},
      {"1_000", true, 1000, ""},
      {"0x_1F", true, 31, ""},
      {"0", true, 0, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"9223372036854775808", false, 0, "value out of range"},
      {"08", false, 0, "parse error"},
      {"1__0", false, 0, "parse error"},
      {"_1", false, 0, "parse error"},
      {"1_", false, 0, "parse error"},
      {"0x", false, 0, "parse error"},
      {"", false, 0, "parse error"},
      {" 1", false, 0, "parse error"},
      {"1.0", false, 0, "parse error"},
  };
  for (const auto& c : cases) {
    FlagSet fs("t");
    // The default 7 is expected by no row, so a Parse that succeeds without storing the value
    // would be noticed.
    int64_t* n = fs.Int64("n", 7, "");
    auto r = fs.Parse({"-n", c.in});
    if (c.ok) {
      ASSERT_EQ(r.outcome, FlagSet::Outcome::Ok) << c.in << ": " << r.error;
      EXPECT_EQ(*n, c.want) << c.in;
    } else {
      // Quote builds the expected text because some inputs are empty or hold a blank.
      EXPECT_EQ(r.error, "invalid value " + Quote(c.in) + " for flag -n: " + c.err);
    }
  }
  FlagSet fs("t");
  fs.Int("i", 0, "");
  // 2147483648 is 2^31, one more than a 32-bit int holds. Int has to reject it although the same
  // number would fit an Int64 flag.
  EXPECT_EQ(fs.Parse({"-i", "2147483648"}).error, R"(invalid value "2147483648" for flag -i: value out of range)");
  uint64_t* u = fs.Uint("u", 0, "");
  // An unsigned flag treats the sign as a parse error, not as a range error. The message also
  // shows that "-1" was taken as the value of -u and not looked up as a flag.
  EXPECT_EQ(fs.Parse({"-u", "-1"}).error, R"(invalid value "-1" for flag -u: parse error)");
  EXPECT_EQ(fs.Parse({"-u", "18446744073709551615"}).outcome, FlagSet::Outcome::Ok);
  EXPECT_EQ(*u, UINT64_MAX);
}

TEST(Flags, BooleanForms) {
  // The default is the opposite of the value parsed, here and in the loop below, so a spelling
  // that is accepted but not stored fails the test.
  for (std::string t : {"1", "t", "T", "true", "TRUE", "True"}) {
    FlagSet fs("t");
    bool* b = fs.Bool("b", false, "");
    ASSERT_EQ(fs.Parse({"-b=" + t}).outcome, FlagSet::Outcome::Ok) << t;
    EXPECT_TRUE(*b) << t;
  }
  for (std::string f : {"0", "f", "F", "false", "FALSE", "False"}) {
    FlagSet fs("t");
    bool* b = fs.Bool("b", true, "");
    ASSERT_EQ(fs.Parse({"-b=" + f}).outcome, FlagSet::Outcome::Ok) << f;
    EXPECT_FALSE(*b) << f;
  }
  // Only the listed spellings count: mixed case such as tRUE is refused, and an empty value after
  // "=" is an error rather than a bare -b.
  for (std::string bad : {"yes", "tRUE", ""}) {
    FlagSet fs("t");
    fs.Bool("b", false, "");
    EXPECT_EQ(fs.Parse({"-b=" + bad}).error, "invalid boolean value " + Quote(bad) + " for -b: parse error");
  }
  // A boolean never takes the next argument as its value.
  FlagSet fs("t");
  bool* b = fs.Bool("b", false, "");
  ASSERT_EQ(fs.Parse({"-b", "false"}).outcome, FlagSet::Outcome::Ok);
  EXPECT_TRUE(*b);
  // "false" is the first non-flag, so it ends parsing and is left as a positional.
  EXPECT_EQ(fs.Args(), std::vector<std::string>{"false"});
}

TEST(Flags, DurationAndFloatValues) {
  FlagSet fs("t");
  Duration* keep = fs.DurationVar("keep", 5min, "");
  double* cfg = fs.Float64("cfg", 0, "");
  ASSERT_EQ(fs.Parse({"-keep", "1h30m", "-cfg", "4.5"}).outcome, FlagSet::Outcome::Ok);
  EXPECT_EQ(*keep, 90min);
  EXPECT_EQ(*cfg, 4.5);
  // A duration needs a unit, so a bare 5 is refused.
  EXPECT_EQ(fs.Parse({"-keep", "5"}).error, R"(invalid value "5" for flag -keep: parse error)");
  EXPECT_EQ(fs.Parse({"-cfg", "abc"}).error, R"(invalid value "abc" for flag -cfg: parse error)");
  EXPECT_EQ(fs.Parse({"-cfg", "1e400"}).error, R"(invalid value "1e400" for flag -cfg: value out of range)");
  // Underscores, hex with a binary exponent, infinity and a missing digit on one side of the point
  // are accepted. 1e-400 is too small for a double yet no error, unlike 1e400 above.
  for (std::string ok : {"1_000.5", "0x1p-2", "-Inf", "1e-400", ".5", "5."}) {
    EXPECT_EQ(fs.Parse({"-cfg", ok}).outcome, FlagSet::Outcome::Ok) << ok;
  }
  // Parsed again because the loop left the value of "5." behind. 0x1p-2 is 1 * 2^-2 = 0.25.
  EXPECT_EQ(fs.Parse({"-cfg", "0x1p-2"}).outcome, FlagSet::Outcome::Ok);
  EXPECT_EQ(*cfg, 0.25);
  // A hex float needs its p exponent, so 0x1 fails. C's strtod would take nan(1) and skip the
  // blank in " 1", but both are errors here. "--1" is consumed as the value of -cfg and fails as a
  // number.
  for (std::string bad : {"0x1", "1e", "1__0", "--1", "nan(1)", " 1"}) {
    EXPECT_EQ(fs.Parse({"-cfg", bad}).outcome, FlagSet::Outcome::Error) << bad;
  }
}

TEST(Flags, DefaultsListingRules) {
  FlagSet fs("start");
  fs.String("port", "18081", "gateway port");
  fs.String("empty", "", "no default shown");
  fs.Bool("v", false, "verbose");
  fs.Bool("color", true, "colored output");
  fs.DurationVar("keep-alive", 5min, "idle time before the engine is unloaded");
  fs.DurationVar("zero", Duration(0), "zero duration");
  fs.Float64("cfg", 0.5, "guidance");
  fs.Float64("big", 1e6, "big float");
  fs.Float64("nil", 0, "zero float");
  fs.Int("n", 0, "read `count` items");
  fs.Int("q", 3, "two lines\nof help");
  fs.String("quoted", "a\"b", "quoted default");
  fs.Uint("u", 9, "unsigned");
  // Sorted by name although the flags were defined in another order. Only "  -v" fits in 4 bytes,
  // so its help follows on the same line after a tab. Booleans show no kind, string defaults are
  // quoted and escaped, zero defaults are left out, and a second help line gets the same
  // indentation as the first.
  const std::string want =
      "Usage of start:\n"
      "  -big float\n    \tbig float (default 1e+06)\n"
      "  -cfg float\n    \tguidance (default 0.5)\n"
      "  -color\n    \tcolored output (default true)\n"
      "  -empty string\n    \tno default shown\n"
      "  -keep-alive duration\n    \tidle time before the engine is unloaded (default 5m0s)\n"
      "  -n count\n    \tread count items\n"
      "  -nil float\n    \tzero float\n"
      "  -port string\n    \tgateway port (default \"18081\")\n"
      "  -q int\n    \ttwo lines\n    \tof help (default 3)\n"
      "  -quoted string\n    \tquoted default (default \"a\\\"b\")\n"
      "  -u uint\n    \tunsigned (default 9)\n"
      "  -v\tverbose\n"
      "  -zero duration\n    \tzero duration\n";
  EXPECT_EQ(fs.UsageText(), want);

  FlagSet unnamed("");
  // Without a name the header shrinks to "Usage:", and with no flags nothing follows it.
  EXPECT_EQ(unnamed.UsageText(), "Usage:\n");
  // The custom text replaces the header as well as the listing.
  unnamed.SetUsage([] { return std::string("custom\n"); });
  EXPECT_EQ(unnamed.UsageText(), "custom\n");
}

TEST(Flags, ParseOrExitCodes) {
  // EXPECT_EXIT runs the block in a child process and matches the pattern against its stderr,
  // which is why the dot in the name is escaped. -args comes first in the listing because it sorts
  // first.
  EXPECT_EXIT(
      {
        GeneratorFlags g;
        g.fs.ParseOrExit({"-h"});
      },
      ::testing::ExitedWithCode(0), "^Usage of \\./kelvra-generate:\n  -args string\n");
  EXPECT_EXIT(
      {
        GeneratorFlags g;
        g.fs.ParseOrExit({"-bogus"});
      },
      ::testing::ExitedWithCode(2), "^flag provided but not defined: -bogus\nUsage of \\./kelvra-generate:\n");
  // A successful parse has to return to the caller, so this runs in the test process itself.
  GeneratorFlags g;
  g.fs.ParseOrExit({"-m", "x"});  // returns normally
  EXPECT_EQ(*g.model, "x");
}

}  // namespace
}  // namespace kelvra::platform
