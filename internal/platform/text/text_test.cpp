/*
 * Pins the exact text and values that the text, error and log helpers produce, so a change in
 * wording, rounding or escaping fails here. Most tests run a table of inputs and expected results
 * through one function and stream the row's text into the failure message. The duration tests
 * cover formatting and parsing apart and then feed one into the other. The log test redirects the
 * output to a temporary file and reads it back, so it has to switch the output away again before
 * it closes that file.
 */
#include "internal/platform/text/text.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "internal/platform/error/error.h"
#include "internal/platform/log/log.h"

namespace kelvra::platform {
namespace {

using namespace std::chrono_literals;

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"Größe µs →", "\"Größe µs →\""},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},               // truncated sequence: byte by byte
      {"\xc0\xaf", R"("\xc0\xaf")"},               // overlong form
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},        // a real U+FFFD is printable
      {"a\u00a0b", R"("a\u00a0b")"},               // no-break space
      {"\u200b\ufeff", R"("\u200b\ufeff")"},       // format characters
      {"\u0085", R"("\u0085")"},                   // C1 control
      {"\U000E0001", R"("\U000e0001")"},           // language tag
      {"\U0001F600", "\"\U0001F600\""},            // emoji is printable
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

// Below one second a single unit carries the fraction, as in 1.5ms. From one second up, the zero
// fields after the first are kept, so 72h reads 72h0m0s. The INT64_MIN row needs its magnitude
// taken in unsigned arithmetic, because negating it would overflow.
TEST(Duration, Format) {
  struct Case {
    Duration d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {1500us, "1.5ms"},
      {250ms, "250ms"},
      {45s, "45s"},
      {1500ms, "1.5s"},
      {5min, "5m0s"},
      {90min, "1h30m0s"},
      {72h, "72h0m0s"},
      {1h + 500ms, "1h0m0.5s"},
      {-1s, "-1s"},
      {-1500us, "-1.5ms"},
      {Duration(1), "1ns"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// Zero is the one number accepted without a unit. The last two rows are the ends of the range: the
// negative magnitude may be one nanosecond larger than the positive one. Fractions must come out
// exact, so 0.1h is 360 seconds to the nanosecond.
TEST(Duration, ParseAccepted) {
  struct Case {
    std::string in;
    Duration want;
  };
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5m", 5min},
      {"1h30m", 90min},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"250ms", 250ms},
      {"1us", 1us},
      {"1\u00b5s", 1us},  // micro sign
      {"1\u03bcs", 1us},  // Greek mu
      {"7ns", 7ns},
      {"-1s", -1s},
      {"+2s", 2s},
      {"1h1m1s1ms", 1h + 1min + 1s + 1ms},
      {"0.1h", 6min},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
      {"-2562047h47m16.854775808s", Duration(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    // ASSERT stops the test here, so the value of a failed result is not read below.
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.in;
  }
}

// A number at the end of the text lacks a unit, while other text after a number is an unknown
// unit, blanks included. These messages spell the micro sign as \xc2\xb5, although Quote keeps it
// as it is. The last row is about 1.08e19 ns: too large for a signed 64-bit count but not for an
// unsigned one, so a wrap-around check alone would miss it.
TEST(Duration, ParseRejected) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h2", R"(time: missing unit in duration "1h2")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"5 m", R"(time: unknown unit " m" in duration "5 m")"},
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562047h47m16.854775808s", R"(time: invalid duration "2562047h47m16.854775808s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d) << c.in;
    EXPECT_EQ(d.error().message(), c.want);
  }
}

TEST(Duration, RoundTrip) {
  // The third value is one hour and one nanosecond, which only survives if the fraction keeps all
  // nine digits. The last is -1m38.7654321s, where the sign applies to every field.
  for (Duration d : {Duration(1), Duration(123456789), Duration(3600000000001), Duration(-98765432100)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d);
  }
}

TEST(Float, Format) {
  struct Case {
    double v;
    std::string plain, g;
  };
  const Case cases[] = {
      {0, "0", "0"},
      {1, "1", "1"},
      {4.5, "4.5", "4.5"},
      {0.75, "0.75", "0.75"},
      {-2.5, "-2.5", "-2.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {100000, "100000", "100000"},
      {1e6, "1000000", "1e+06"},
      {123456789, "123456789", "1.23456789e+08"},
      {1e20, "100000000000000000000", "1e+20"},
      {1e21, "1e+21", "1e+21"},
      {1.5e300, "1.5e+300", "1.5e+300"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "1e-05"},
      {1e-6, "0.000001", "1e-06"},
      {1e-7, "1e-07", "1e-07"},
      {-1.25e-10, "-1.25e-10", "-1.25e-10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v), c.plain) << c.plain;
    EXPECT_EQ(FormatFloatG(c.v), c.g) << c.g;
  }
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

TEST(Strings, Helpers) {
  EXPECT_EQ(FormatList({"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(TrimSpace(" \t\n\u00a0\u3000 x y \r\n\u2028"), "x y");
  EXPECT_EQ(TrimSpace("\xff x \xff"), "\xff x \xff");  // invalid bytes are not space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToLower("ÄÖÜ ABC ĞΣД\xff"), "äöü abc ğσд\xff");
  EXPECT_TRUE(EqualFold("Model-ID", "model-id"));
  EXPECT_TRUE(EqualFold("GRÖSSE", "grösse"));
  // The Kelvin sign takes three bytes and k takes one, so EqualFold cannot reject texts just
  // because their lengths differ.
  EXPECT_TRUE(EqualFold("\u212a", "k"));  // Kelvin sign folds to k
  EXPECT_FALSE(EqualFold("abc", "abd"));
  EXPECT_FALSE(EqualFold("abc", "ab"));
  EXPECT_TRUE(HasPrefix("kelvra", "kel"));
  EXPECT_FALSE(HasSuffix("kelvra", "kel"));
  EXPECT_EQ(RuneCount("Größe"), 5u);
  EXPECT_EQ(RuneCount("a\xff\xfe"), 3u);
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");

  struct SplitCase {
    std::string s, sep;
    std::vector<std::string> want;
  };
  // Splitting an empty text gives one empty part, not an empty list, and a trailing separator
  // gives an empty last part. An empty separator splits between code points, so the two bytes of ä
  // stay together.
  const SplitCase cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"", ",", {""}},
      {"a,", ",", {"a", ""}},
      {"a::b", "::", {"a", "b"}},
      {"äb", "", {"ä", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.s, c.sep), c.want) << c.s;
}

TEST(Runes, DecodeAndAppend) {
  EXPECT_EQ(DecodeRune("\xf0\x9f\x98\x80").rune, U'\U0001F600');
  EXPECT_EQ(DecodeRune("\xed\xa0\x80").size, 1);  // surrogate half is invalid
  EXPECT_EQ(DecodeRune("").size, 0);
  std::string s;
  AppendRune(s, U'ä');
  // A surrogate is not a code point, so U+FFFD is appended in its place as ef bf bd.
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "ä\xef\xbf\xbd");
}

TEST(ExitState, Texts) {
  // A wait status holds the exit code in bits 8 to 15 and the signal in the low seven, so code 1
  // is 256 and a bare signal number means death by that signal. Bit 0x80 marks a core dump.
  auto exited = [](int code) { return code << 8; };
  EXPECT_EQ(ExitStateText(exited(1)), "exit status 1");
  EXPECT_EQ(ExitStateText(exited(0)), "exit status 0");
  EXPECT_EQ(ExitStateText(SIGKILL), "signal: killed");
  EXPECT_EQ(ExitStateText(SIGTERM), "signal: terminated");
  EXPECT_EQ(ExitStateText(SIGINT), "signal: interrupt");
  EXPECT_EQ(ExitStateText(SIGSEGV | 0x80), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(77), "signal 77");
}

TEST(Errors, Texts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EINVAL), "invalid argument");
  EXPECT_EQ(ErrnoText(99999), "errno 99999");
  Error e = PathError("open", "/x/y", ENOENT);
  EXPECT_EQ(e.message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(e.notFound());
  EXPECT_FALSE(PathError("open", "/x", EACCES).notFound());
  EXPECT_EQ(Cancelled().message(), "context canceled");
  EXPECT_TRUE(Cancelled().cancelled());
  // Wrap puts the new text in front and keeps the kind of the error, so callers can still test for
  // cancellation after wrapping.
  Error w = Wrap(Cancelled(), "downloading {}", "a.bin");
  EXPECT_EQ(w.message(), "downloading a.bin: context canceled");
  EXPECT_TRUE(w.cancelled());
}

TEST(Log, PrefixAndLines) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  // Months count from 0, so 2 is March.
  tm.tm_mon = 2;
  tm.tm_mday = 1;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  // A negative value lets mktime work out whether daylight saving applies, so the expected local
  // time does not depend on the machine's zone.
  tm.tm_isdst = -1;
  EXPECT_EQ(LogPrefix(std::mktime(&tm)), "2026/03/01 14:05:09 ");

  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  SetLogOutput(f);
  LogLine("first");
  // This text brings its own line feed, and the log must not add a second one.
  LogLine("second\n");
  Logf("seed: {}", 42);
  SetLogOutput(nullptr);
  // C requires a repositioning call between writing and reading the same stream.
  std::rewind(f);
  std::string all;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);
  const std::string lines[] = {"first", "second", "seed: 42"};
  size_t pos = 0;
  for (const auto& want : lines) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    // The prefix "2026/03/01 14:05:09 " is 20 characters long: ten for the date, eight for the
    // time and two blanks.
    ASSERT_EQ(line.size(), 20 + want.size()) << line;
    EXPECT_EQ(line.substr(20), want);
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line[19], ' ');
    pos = nl + 1;
  }
  EXPECT_EQ(pos, all.size());  // exactly one line feed per line
}

TEST(Log, FatalExitsWithOne) {
  // The statement runs in a child process, so its exit does not end the test run. The pattern is
  // matched against the child's stderr, with the time left open because it varies.
  EXPECT_EXIT(FatalLine("fatal: boom"), ::testing::ExitedWithCode(1), "^[0-9/]+ [0-9:]+ fatal: boom\n$");
}

}  // namespace
}  // namespace kelvra::platform
