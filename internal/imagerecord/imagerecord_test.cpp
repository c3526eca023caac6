/*
 * Checks that a record's Markdown text matches expected strings and that saving picks a free file
 * name for both files of a pair. Most tests start from the one record that sample() builds and
 * change just the fields they are about. The text tests call Markdown directly and touch no files,
 * while the Save tests work in a temporary folder and read the written files back. Tests that
 * compare a written time or a time-based name hold a UTC object for their whole body, because
 * records are written in local time.
 */
#include "internal/imagerecord/imagerecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <set>
#include <thread>

#include "tests/support/testing.h"

namespace kelvra::imagerecord {
namespace {

namespace ts = kelvra::testsupport;
using namespace std::chrono;

// Local time is UTC for these tests, so the written times are known.
struct UTC : ts::TimeZoneGuard {
  UTC() : ts::TimeZoneGuard("UTC") {}
};

// The prompt carries outer blanks, a CRLF and a final line end on purpose: the expected texts show
// them trimmed or turned into plain lines. CreatedAt is built from sys_days, which counts in UTC,
// so it prints as 14:25:01 only while local time is UTC.
Record sample() {
  Record r;
  r.Prompt = "  A red fox\r\nin the snow\n";
  r.Model = "sdxl-turbo";
  r.Profile = "apple-m2";
  r.Width = 1024;
  r.Height = 768;
  r.Steps = 0;
  r.Seed = 42;
  // 12340 ms is written with one decimal, as "12,3 s" in German and "12.3 s" in English.
  r.Elapsed = milliseconds(12340);
  r.CreatedAt = sys_days{year{2025} / 1 / 31} + hours(14) + minutes(25) + seconds(1);
  r.Version = "0.4.0";
  return r;
}

// Compares the whole text, so a change to a label, the order of rows or a blank line shows up
// here. The reader in parse.cpp depends on the same headings and table form.
TEST(Markdown, GermanRecordWithNegativePromptAndLayout) {
  UTC utc;
  Record r = sample();
  // The line break inside the negative prompt becomes one blank, so it fits on a single quoted
  // line, which is all Parse reads for it.
  r.NegativePrompt = " blurry\nwatermark ";
  // The outer line ends are dropped and the inner ones kept, so the JSON sits directly between the
  // two fence lines.
  r.Layout = "\n{\n  \"items\": []\n}\n";
  EXPECT_EQ(Markdown("x.png", "de", r),
            "# A red fox\n\n"
            "![x.png](x.png)\n\n"
            "## Prompt\n\n"
            "> A red fox\n"
            "> in the snow\n"
            "\n"
            "## Negativer Prompt\n\n"
            "> blurry watermark\n\n"
            "## Layout\n\n"
            "```json\n{\n  \"items\": []\n}\n```\n\n"
            "| Angaben | |\n|---|---|\n"
            "| Modell | sdxl-turbo |\n"
            "| Größe | 1024 × 768 |\n"
            "| Schritte | Vorgabe des Modells |\n"
            "| Seed | 42 |\n"
            "| Rechenzeit | 12,3 s |\n"
            "| Erstellt | 2025-01-31 14:25:01 |\n"
            "| Hardware-Profil | apple-m2 |\n"
            "| Kelvra | 0.4.0 |\n"
            "\n"
            "Gleicher Prompt, gleiches Modell, gleiche Größe und gleicher Seed ergeben wieder dieses Bild.\n");
}

// An empty Model, Profile or Version drops its row instead of leaving an empty one. The search
// strings therefore span neighbouring rows: Size must follow the table head directly, and the
// closing sentence must follow Created.
TEST(Markdown, EnglishLabelsDecimalPointAndOptionalRows) {
  UTC utc;
  Record r = sample();
  r.Steps = 8;
  r.Model = "";
  r.Profile = "";
  r.Version = "";
  std::string md = Markdown("x.png", "en", r);
  EXPECT_NE(md.find("| Details | |\n|---|---|\n| Size | 1024 × 768 |\n| Steps | 8 |\n"), std::string::npos) << md;
  EXPECT_NE(md.find("| Compute time | 12.3 s |\n| Created | 2025-01-31 14:25:01 |\n\nThe same prompt"),
            std::string::npos)
      << md;
  EXPECT_EQ(md.find("Model |"), std::string::npos);
  EXPECT_EQ(md.find("Negative"), std::string::npos);
  EXPECT_EQ(md.find("## Layout"), std::string::npos);

  // Only exactly "en" is English; empty and anything else give German.
  r.Steps = 0;
  for (std::string lang : {"", "EN", "fr"}) {
    std::string de = Markdown("x.png", lang, r);
    EXPECT_NE(de.find("| Schritte | Vorgabe des Modells |"), std::string::npos) << lang;
    EXPECT_NE(de.find("12,3 s"), std::string::npos) << lang;
  }
  EXPECT_NE(Markdown("x.png", "en", r).find("| Steps | model default |"), std::string::npos);
}

// Fills the fields for image to image, LoRAs and upscaling, which sample() leaves empty, and looks
// for each row by itself, so the order of these rows is not fixed here.
TEST(Markdown, SourceLorasAndUpscaleRowsInBothLanguages) {
  UTC utc;
  Record r = sample();
  r.ModelSHA256 = std::string(64, 'b');
  // One LoRA has a hash and one has none: the hash appears in backticks only for the first.
  // Weights get two decimals, so 0.5 reads "0,50", and the entries share one table cell, separated
  // by "<br>".
  r.Loras = {{"film_grain.safetensors", 0.5, std::string(64, 'a')}, {"ink", -1.25, ""}};
  r.SourceName = "harbour.png";
  r.SourceSHA256 = std::string(64, 'c');
  r.Strength = 0.45;
  r.Mask = true;
  r.Upscale = 2;
  const std::string de = Markdown("img.png", "de", r), en = Markdown("img.png", "en", r);
  EXPECT_NE(de.find("| SHA-256 des Modells | `" + r.ModelSHA256 + "` |"), std::string::npos) << de;
  EXPECT_NE(de.find("| LoRAs | film_grain.safetensors (0,50) `" + std::string(64, 'a') + "`<br>ink (-1,25) |"),
            std::string::npos)
      << de;
  EXPECT_NE(de.find("| Vorlage | harbour.png `" + r.SourceSHA256 + "` |"), std::string::npos) << de;
  EXPECT_NE(de.find("| Stärke | 0,45 |"), std::string::npos) << de;
  EXPECT_NE(de.find("| Maske | ja, nur der gemalte Bereich wurde neu berechnet |"), std::string::npos) << de;
  EXPECT_NE(de.find("| Vergrößert | 2\u00d7 |"), std::string::npos) << de;
  EXPECT_NE(en.find("| Source image | harbour.png `"), std::string::npos) << en;
  EXPECT_NE(en.find("| Strength | 0.45 |"), std::string::npos) << en;
  EXPECT_NE(en.find("| Mask | yes, only the painted area was redrawn |"), std::string::npos) << en;
  // A plain image has none of these rows.
  const std::string plain = Markdown("img.png", "de", sample());
  // These words are searched for in the whole text, not just in the table, so the sample's prompt
  // and other values must not contain them.
  for (const char* row : {"Vorlage", "Stärke", "Maske", "LoRAs", "SHA-256", "Vergrößert"})
    EXPECT_EQ(plain.find(row), std::string::npos) << row;
}

// The title's limit counts code points, not bytes. Eighty of them are 120 bytes here, and a cut at
// 80 bytes would give a shorter title.
TEST(Markdown, TitleFromFirstLineCutAtEightyCodePoints) {
  Record r = sample();
  std::string hundred;
  for (int i = 0; i < 50; ++i) hundred += "äb";  // 100 code points, 150 bytes
  r.Prompt = hundred;
  std::string eighty;
  for (int i = 0; i < 40; ++i) eighty += "äb";
  const std::string cut = "# " + eighty + " …\n\n";
  EXPECT_EQ(Markdown("x.png", "de", r).substr(0, cut.size()), cut);

  r.Prompt = eighty + "\nsecond line";  // exactly 80: no ellipsis
  // The 4 extra bytes are the "# " in front and the two line ends behind; an ellipsis would push
  // those line ends out of the compared part.
  EXPECT_EQ(Markdown("x.png", "de", r).substr(0, eighty.size() + 4), "# " + eighty + "\n\n");

  // With nothing but blanks in the prompt there is no first line to use, so the title falls back
  // to a fixed word.
  r.Prompt = " \n ";
  EXPECT_EQ(Markdown("x.png", "de", r).substr(0, 10), "# Kelvra\n\n");
}

TEST(Save, NamesFromTimeModelAndSeed) {
  UTC utc;
  ts::TempDir dir;
  struct Case {
    std::string model;
    int64_t seed;
    std::string want;
  };
  // In the second model the four characters between "a" and "b" form one run and become a single
  // "-", while ".", "_" and "-" stay. The empty model gives "bild", and a seed of 0 is still
  // written.
  for (const Case& c : std::vector<Case>{{"sdxl turbo/q4", 7, "2025-01-31_142501_sdxl-turbo-q4_7.png"},
                                          {"a  +&b.v1_x-y", 1, "2025-01-31_142501_a-b.v1_x-y_1.png"},
                                          {"", 0, "2025-01-31_142501_bild_0.png"}}) {
    Record r = sample();
    r.Model = c.model;
    r.Seed = c.seed;
    // Neither "out" nor "deeper" exists in the fresh folder, so Save has to create both levels.
    Saved s = Save(dir / "out/deeper", "PNGDATA", "de", r);
    ASSERT_FALSE(s.Err) << s.Err->message();
    EXPECT_EQ(s.Path, dir / ("out/deeper/" + c.want));
    EXPECT_EQ(ts::readFile(s.Path), "PNGDATA");
    // Cutting the 4 characters of ".png" and adding ".md" gives the record's path, as both files
    // share one base name.
    std::string md = ts::readFile(s.Path.substr(0, s.Path.size() - 4) + ".md");
    EXPECT_NE(md.find("![" + c.want + "](" + c.want + ")"), std::string::npos) << md;
    struct stat st {};
    ASSERT_EQ(stat(s.Path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

// The two saves have the same time, model and seed and so want the same name. The second must move
// to "_2" and leave the first picture's bytes alone.
TEST(Save, NeverReplacesAFileAndCountsUpForEitherName) {
  UTC utc;
  ts::TempDir dir;
  Record r = sample();
  const std::string base = dir / "2025-01-31_142501_sdxl-turbo_42";

  Saved first = Save(dir.path(), "one", "de", r);
  Saved second = Save(dir.path(), "two", "de", r);
  ASSERT_FALSE(first.Err);
  ASSERT_FALSE(second.Err);
  EXPECT_EQ(first.Path, base + ".png");
  EXPECT_EQ(second.Path, base + "_2.png");
  EXPECT_EQ(ts::readFile(base + ".png"), "one");
  // The picture link inside the record must carry the counter too, otherwise the second record
  // would show the first picture.
  EXPECT_NE(ts::readFile(base + "_2.md").find("![2025-01-31_142501_sdxl-turbo_42_2.png]"), std::string::npos);

  // A record left without its picture still blocks the name: the pair moves on together.
  dir.write("2025-01-31_142501_sdxl-turbo_42_3.md", "someone else's notes");
  // "_2" is taken by the second save and "_3" by the lone record, so the pair lands on "_4"
  // although "_3.png" was free.
  Saved third = Save(dir.path(), "three", "de", r);
  ASSERT_FALSE(third.Err);
  EXPECT_EQ(third.Path, base + "_4.png");
  EXPECT_EQ(ts::readFile(base + "_3.md"), "someone else's notes");
  EXPECT_FALSE(ts::fs::exists(base + "_3.png"));
}

TEST(Save, ConcurrentSavesInOneSecondEachGetTheirOwnPair) {
  ts::TempDir dir;
  Record r = sample();
  constexpr int kWriters = 8;
  // Sized before the threads start, so each one writes its own element and the vector never moves
  // its storage.
  std::vector<Saved> results(kWriters);
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all writers; the
    // results may be read only after it.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] { results[i] = Save(dir.path(), "png" + std::to_string(i), "de", r); });
    }
  }
  std::set<std::string> paths;
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_FALSE(results[i].Err) << results[i].Err->message();
    paths.insert(results[i].Path);
    EXPECT_EQ(ts::readFile(results[i].Path), "png" + std::to_string(i));
  }
  EXPECT_EQ(paths.size(), size_t(kWriters));
  // Eight pictures and eight records, with no stray file left from a name that was tried and lost
  // to another thread.
  EXPECT_EQ(dir.entries().size(), size_t(2 * kWriters));
}

// A regular file stands where a folder is needed, so the folder cannot be created and no PNG is
// written. The path must then be empty and the error must mention the place.
TEST(Save, UnwritableFolderGivesNoPath) {
  ts::TempDir dir;
  dir.write("taken", "a file, not a folder");
  Saved s = Save(dir / "taken/out", "PNG", "de", sample());
  EXPECT_TRUE(s.Path.empty());
  ASSERT_TRUE(s.Err);
  EXPECT_NE(s.Err->message().find("taken"), std::string::npos) << s.Err->message();
}

}  // namespace
}  // namespace kelvra::imagerecord
