/*
 * Table tests for reading and aligning the "-W" and "-H" values. The cases cover the limits of
 * int64_t, repeated flags, flags without a value and values that are not numbers. Notices go to
 * temporary files, so their exact text can be compared and the test output stays free of them.
 */
#include "internal/image/image.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelvra::image {
namespace {

using Args = std::vector<std::string>;

// Besides plain rounding, the table fixes the cases that pass through unchanged: a multiple of 1,
// 0 or less, and a value of 0 or less. So -100 with 64 stays -100 and is not moved to -128 or -64.
TEST(AlignToMultiple, Table) {
  struct Case {
    int64_t v, multiple, want;
  } cases[] = {
      {1000, 64, 960}, {1023, 16, 1008}, {1000, 16, 992}, {50, 64, 0},   {1024, 64, 1024},
      {1000, 1, 1000}, {1000, 0, 1000},  {1000, -8, 1000}, {0, 64, 0},    {-100, 64, -100},
      {64, 64, 64},    {127, 64, 64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AlignToMultiple(c.v, c.multiple), c.want) << c.v << " with " << c.multiple;
  }
}

// The limits are tested from both sides: INT64_MAX parses and one more is refused, while INT64_MIN
// parses although its digits without the sign would not fit.
TEST(ParseInt, AcceptsOnlyPlainDecimal) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  } cases[] = {
      {"1000", true, 1000}, {"+12", true, 12},  {"-7", true, -7},   {"007", true, 7},
      {"", false, 0},       {"-", false, 0},    {"+", false, 0},    {"+-5", false, 0},
      {"12a", false, 0},    {" 12", false, 0},  {"1.5", false, 0},  {"1_000", false, 0},
      {"0x10", false, 0},   {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN}, {"9223372036854775808", false, 0},
  };
  for (const auto& c : cases) {
    int64_t got = 0;
    EXPECT_EQ(ParseInt(c.text, got), c.ok) << c.text;
    // The value is compared just for accepted text; a refused one promises no result.
    if (c.ok) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

// An absent flag and an unusable value both give 0, but a negative number is handed back as it is,
// since reading does no range check.
TEST(ResolutionFromArgs, Table) {
  struct Case {
    Args args;
    int64_t w, h;
  } cases[] = {
      {{}, 0, 0},
      {{"-W", "1024", "-H", "768"}, 1024, 768},
      {{"-W", "512", "--steps", "4", "-W", "1024"}, 1024, 0},  // last one counts
      {{"-W", "abc", "-H", "640"}, 0, 640},
      {{"-W", "800", "-W", "big"}, 800, 0},  // a later non-number does not reset
      {{"--width", "1024", "--height", "1024"}, 0, 0},
      {{"-H"}, 0, 0},  // no value after the flag
      {{"-w", "100", "-h", "100"}, 0, 0},
      {{"-W", "-5"}, -5, 0},
  };
  for (const auto& c : cases) {
    auto [w, h] = ResolutionFromArgs(c.args);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
}

// Runs AlignResolutionInArgs with its notices going to a temporary file.
std::string alignCapture(Args& args, int64_t multiple) {
  // tmpfile opens for both writing and reading, and the file disappears when it is closed.
  std::FILE* f = std::tmpfile();
  AlignResolutionInArgs(args, multiple, f);
  // Goes back to the start, since the position is at the end after the notices; the C library also
  // requires a repositioning between writing and reading one stream.
  std::rewind(f);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// The notice shows the parsed number, not the text, so "+1000" is announced as 1000. An empty
// notice string means the list must come back untouched.
TEST(AlignResolutionInArgs, ChangesValuesInPlaceWithNotices) {
  struct Case {
    Args in;
    int64_t multiple;
    Args want;
    std::string notices;
  } cases[] = {
      {{"-W", "1000", "-H", "1000"},
       64,
       {"-W", "960", "-H", "960"},
       "[resolution] -W 1000 \u2192 960 (aligned to multiple of 64)\n"
       "[resolution] -H 1000 \u2192 960 (aligned to multiple of 64)\n"},
      {{"-W", "1000", "-H", "1000"}, 1, {"-W", "1000", "-H", "1000"}, ""},
      {{"-W", "1000"}, 16, {"-W", "992"}, "[resolution] -W 1000 \u2192 992 (aligned to multiple of 16)\n"},
      {{"-W", "1024", "-H", "768"}, 64, {"-W", "1024", "-H", "768"}, ""},
      // Every occurrence is treated, also repeats.
      {{"-W", "1000", "--steps", "20", "-W", "700"},
       64,
       {"-W", "960", "--steps", "20", "-W", "640"},
       "[resolution] -W 1000 \u2192 960 (aligned to multiple of 64)\n"
       "[resolution] -W 700 \u2192 640 (aligned to multiple of 64)\n"},
      {{"-W", "wide", "--width", "1000", "-H"}, 64, {"-W", "wide", "--width", "1000", "-H"}, ""},
      {{"-H", "50"}, 64, {"-H", "0"}, "[resolution] -H 50 \u2192 0 (aligned to multiple of 64)\n"},
      {{"-H", "+1000"}, 64, {"-H", "960"}, "[resolution] -H 1000 \u2192 960 (aligned to multiple of 64)\n"},
  };
  for (auto& c : cases) {
    // Works on a copy because the call changes its argument.
    Args args = c.in;
    // The strings' storage must stay where it is: values are assigned to existing elements and
    // none is added or removed.
    const std::string* before = args.data();
    EXPECT_EQ(alignCapture(args, c.multiple), c.notices);
    EXPECT_EQ(args, c.want);
    EXPECT_EQ(args.data(), before);  // same list, changed in place
  }
}

TEST(AlignResolutionInArgs, ReturnsTheSameList) {
  Args args{"-W", "1000"};
  std::FILE* sink = std::tmpfile();
  // Compares addresses, so returning an equal copy would fail.
  EXPECT_EQ(&AlignResolutionInArgs(args, 64, sink), &args);
  std::fclose(sink);
}

}  // namespace
}  // namespace kelvra::image
