/*
 * Checks that reading a record gives back what writing it put in. Most of the work is a loop that
 * writes a Record with Markdown, parses the text, compares the fields, then writes the parsed
 * Record again and compares the two texts. The other tests cover input that the writer tidies and
 * text that Parse must refuse. Each test holds a Berlin zone object while it runs, because
 * creation times are written as local time.
 */
#include "internal/imagerecord/parse.h"

#include <gtest/gtest.h>

#include <ctime>

#include "tests/support/testing.h"

namespace kelvra::imagerecord {
namespace {

namespace ts = kelvra::testsupport;
using namespace std::chrono;

// Records in a zone with summer time, so local-time reading is exercised for real.
struct Berlin : ts::TimeZoneGuard {
  Berlin() : ts::TimeZoneGuard("Europe/Berlin") {}
};

// The common starting record; the tests change single fields of it.
Record base() {
  Record r;
  r.Prompt = "A red fox\nin the snow";
  r.Model = "sdxl turbo/q4";
  r.Profile = "apple-m2";
  r.Width = 1344;
  r.Height = 768;
  r.Steps = 8;
  // This is 2^53 + 1, the first whole number a double cannot hold, so a seed that passed through
  // floating point would come back changed.
  r.Seed = 9007199254740993;
  // Whole tenths of a second, the precision a record keeps, so the round trip can be exact.
  r.Elapsed = milliseconds(12300);
  r.CreatedAt = sys_days{year{2025} / 7 / 31} + hours(12) + minutes(25) + seconds(1);  // summer time
  r.Version = "0.4.0";
  return r;
}

TEST(Parse, RoundTripsWhatTheWriterWritesInBothLanguages) {
  Berlin tz;
  struct Case {
    const char* name;
    void (*change)(Record&);
  };
  const Case cases[] = {
      {"plain", [](Record&) {}},
      {"model default steps, no model or profile, winter",
       [](Record& r) {
         r.Steps = 0;
         r.Model.clear();
         r.Profile.clear();
         r.Version.clear();
         // In Berlin this is already 00:59:59 on 25 December, so the local date differs from the
         // UTC date as well.
         r.CreatedAt = sys_days{year{2024} / 12 / 24} + hours(23) + minutes(59) + seconds(59);
       }},
      {"negative prompt and layout",
       [](Record& r) {
         r.NegativePrompt = "blurry watermark";
         // The layout spans lines and holds a bar, which is also the cell separator of the details
         // table.
         r.Layout = "{\n  \"caption\": \"a quay | at dusk\",\n  \"items\": []\n}";
       }},
      {"prompt with an empty line, quote marks and a table bar",
       [](Record& r) { r.Prompt = "first | line\n\n> quoted\n## not a heading"; }},
      {"long one-line prompt", [](Record& r) { r.Prompt = std::string(100, 'x'); }},
  };
  for (const Case& c : cases) {
    for (const char* lang : {"de", "en"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + lang);
      // A fresh base for each language, so one case's change cannot leak into the next.
      Record r = base();
      c.change(r);
      std::string md = Markdown("img.png", lang, r);
      auto parsed = Parse(md);
      ASSERT_TRUE(parsed) << parsed.error().message();
      EXPECT_EQ(parsed->Lang, lang);
      const Record& p = parsed->Rec;
      EXPECT_EQ(p.Prompt, r.Prompt);
      EXPECT_EQ(p.NegativePrompt, r.NegativePrompt);
      EXPECT_EQ(p.Layout, r.Layout);
      EXPECT_EQ(p.Model, r.Model);
      EXPECT_EQ(p.Profile, r.Profile);
      EXPECT_EQ(p.Width, r.Width);
      EXPECT_EQ(p.Height, r.Height);
      EXPECT_EQ(p.Steps, r.Steps);
      EXPECT_EQ(p.Seed, r.Seed);
      EXPECT_EQ(duration_cast<milliseconds>(p.Elapsed), duration_cast<milliseconds>(r.Elapsed));
      EXPECT_EQ(p.CreatedAt, r.CreatedAt);
      EXPECT_EQ(p.Version, r.Version);
      // Written again, the record is the same text.
      EXPECT_EQ(Markdown("img.png", lang, p), md);
    }
  }
}

// Here the result differs from the input: outer blanks go, CR LF becomes LF, the negative prompt
// is joined into one line, and 12.34 s is cut to 12.3 s.
TEST(Parse, WhatTheWriterNormalisesComesBackNormalised) {
  Berlin tz;
  Record r = base();
  r.Prompt = "  A red fox\r\nin the snow\n";
  r.NegativePrompt = " blurry\nwatermark ";
  r.Elapsed = milliseconds(12340);
  auto parsed = Parse(Markdown("img.png", "de", r));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Rec.Prompt, "A red fox\nin the snow");
  EXPECT_EQ(parsed->Rec.NegativePrompt, "blurry watermark");
  EXPECT_EQ(parsed->Rec.Elapsed, milliseconds(12300));
  // 12:25:01 UTC plus the two hours of summer time.
  EXPECT_EQ(parsed->CreatedAt, "2025-07-31 14:25:01");
}

TEST(Parse, RefusesWhatIsNoRecordOrHasUnreadableRows) {
  Berlin tz;
  const std::string good = Markdown("img.png", "en", base());
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    // Only the first match is replaced. If the writer's format changes and the text is not found,
    // replace throws std::out_of_range, so a case cannot quietly test an unchanged record.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"", "no prompt section"},
      {"# Notes\n\nsome text\n", "no prompt section"},
      {replaced("| Details | |", "| Something | |"), "no details table"},
      {replaced("1344 \u00d7 768", "1344 x 768"), "unreadable size"},
      {replaced("| 8 |", "| eight |"), "unreadable steps"},
      {replaced("| 9007199254740993 |", "| 12a |"), "unreadable seed"},
      {replaced("12.3 s", "12.3"), "unreadable elapsed"},
      {replaced("2025-07-31 14:25:01", "yesterday"), "unreadable created"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(want);
    auto parsed = Parse(text);
    ASSERT_FALSE(parsed);
    // Looks for the phrase anywhere in the message, so the wording around it may change.
    EXPECT_NE(parsed.error().message().find(want), std::string::npos) << parsed.error().message();
  }
}

}  // namespace
}  // namespace kelvra::imagerecord
