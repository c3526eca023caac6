/*
 * Checks scaling, caching, pruning and error reports against real PNG files in temporary folders.
 * The tests write a two-coloured source, run it through Make or a Cache, and read the result back
 * as plain RGB to compare sizes and corner pixels. File times are set by hand where a test depends
 * on age or change, so none has to sleep.
 */
#include "internal/thumbnail/thumbnail.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <utime.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <thread>

#include "internal/platform/files/files.h"
#include "tests/support/testing.h"

namespace kelvra::thumbnail {
namespace {

namespace pf = kelvra::platform;
namespace ts = kelvra::testsupport;

// Left half red, right half blue: a thumbnail keeps both halves apart.
void writePNG(const std::string& path, int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = x < w / 2 ? 255 : 0;
      p[2] = x < w / 2 ? 0 : 255;
    }
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = PNG_FORMAT_RGB;
  // A failed ASSERT leaves only this helper, not the test that called it; the test then fails
  // further on for want of its source file.
  ASSERT_TRUE(png_image_write_to_file(&img, path.c_str(), 0, px.data(), 0, nullptr)) << img.message;
}

std::vector<uint8_t> readRGB(const std::string& path, int& w, int& h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_file(&img, path.c_str())) << img.message;
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) << img.message;
  w = static_cast<int>(img.width);
  h = static_cast<int>(img.height);
  return px;
}

TEST(Make, ScalesTheLongSideDownAndKeepsSmallImages) {
  ts::TempDir tmp;
  struct Case {
    int w, h, tw, th;
  };
  // 1024x512 is scaled by 0.25, and 300x900 by 256/900, where 85.33 rounds to 85. 100x60 is
  // already within 256 and keeps its size. The thumbs folder does not exist in the first round, so
  // Make has to create it; later rounds replace the same t.png.
  for (Case c : {Case{1024, 512, 256, 128}, Case{300, 900, 85, 256}, Case{100, 60, 100, 60}}) {
    SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
    std::string src = (tmp / "src.png"), dst = (tmp / "thumbs/t.png");
    writePNG(src, c.w, c.h);
    auto size = PNGSize(src);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, std::pair(c.w, c.h));
    ASSERT_TRUE(Make(src, dst, 256));
    int w = 0, h = 0;
    auto px = readRGB(dst, w, h);
    EXPECT_EQ(w, c.tw);
    EXPECT_EQ(h, c.th);
    // The corners keep their colours: averaging never mixes the halves there.
    EXPECT_EQ(px[0], 255);
    EXPECT_EQ(px[2], 0);
    const uint8_t* last = &px[px.size() - 3];
    EXPECT_EQ(last[0], 0);
    EXPECT_EQ(last[2], 255);
  }
}

TEST(Make, RefusesWhatIsNoPNG) {
  ts::TempDir tmp;
  std::string src = (tmp / "fake.png");
  ASSERT_TRUE(pf::WriteFile(src, "GIF89a not a png"));
  auto st = Make(src, (tmp / "t.png"), 256);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("fake.png"), std::string::npos) << st.error().message();
  // Make fails while reading the header, long before it writes, so no target file may appear.
  EXPECT_FALSE(pf::Exists((tmp / "t.png")));
  EXPECT_FALSE(PNGSize((tmp / "missing.png")));
}

TEST(Cache, MakesEachThumbnailOnceAndAgainWhenTheImageChanges) {
  ts::TempDir tmp;
  std::string src = (tmp / "a.png");
  writePNG(src, 640, 480);
  Cache cache((tmp / "cache"));

  // Many callers at once share one making.
  std::vector<std::string> got(8);
  {
    // The inner block joins the threads at its end, so got is complete before it is compared. Each
    // thread writes only its own element.
    std::vector<std::jthread> callers;
    for (auto& g : got) {
      callers.emplace_back([&] {
        auto p = cache.Get(src);
        g = p ? *p : "error: " + p.error().message();
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(cache.Made(), 1u);
  ASSERT_TRUE(pf::IsRegularFile(got[0]));
  EXPECT_EQ(pf::DirName(got[0]), (tmp / "cache"));

  // Found again later, not made again.
  auto again = cache.Get(src);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, got[0]);
  EXPECT_EQ(cache.Made(), 1u);

  // A new cache over the same folder finds it too (the next run of the panel).
  Cache next((tmp / "cache"));
  ASSERT_TRUE(next.Get(src));
  EXPECT_EQ(next.Made(), 0u);

  // The image replaced: another modification time, another thumbnail.
  writePNG(src, 320, 320);
  // A fixed time in the past makes the modification time differ for certain, even when both writes
  // fall within one clock tick.
  struct utimbuf times {1700000000, 1700000000};
  ASSERT_EQ(::utime(src.c_str(), &times), 0);
  auto changed = cache.Get(src);
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, got[0]);
  EXPECT_EQ(cache.Made(), 2u);
  // 320x320 scales to 256x256, while the first image, 640x480, would give 256x192. The height
  // therefore shows that the new picture was read.
  int w = 0, h = 0;
  readRGB(*changed, w, h);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 256);
}

TEST(Cache, PruneRemovesOnlyOldThumbnailsOutsideTheKeptSet) {
  ts::TempDir tmp;
  Cache cache((tmp / "cache"));
  std::map<std::string, std::string> thumb;
  for (const char* name : {"kept", "orphan", "young"}) {
    std::string src = tmp / (std::string(name) + ".png");
    writePNG(src, 32, 32);
    auto t = cache.Get(src);
    ASSERT_TRUE(t) << name;
    thumb[name] = *t;
  }
  const std::string foreign = tmp / "cache/notes.txt";
  ASSERT_TRUE(pf::WriteFile(foreign, "not a thumbnail"));
  struct utimbuf old {1700000000, 1700000000};
  // The young thumbnail is left out and keeps its fresh time. notes.txt is aged as well, so only
  // its name can save it, not its age.
  for (const std::string& path : {thumb["kept"], thumb["orphan"], foreign}) ASSERT_EQ(::utime(path.c_str(), &old), 0);

  // One removal is expected: the keep set spares the first thumbnail, the age limit the young one
  // and the name check notes.txt, which leaves the orphan.
  EXPECT_EQ(cache.Prune({thumb["kept"]}, std::chrono::hours(1)), 1u);
  EXPECT_TRUE(pf::Exists(thumb["kept"]));
  EXPECT_FALSE(pf::Exists(thumb["orphan"]));
  EXPECT_TRUE(pf::Exists(thumb["young"])) << "made within the hour: spared";
  EXPECT_TRUE(pf::Exists(foreign)) << "not a name the cache gives";
}

// The two files fail at different stages. The missing one has no stat data, so Get returns before
// queueing anything; bad.png gets a job, and the worker's error reaches the caller through the
// future. Only successful makings are counted, hence 0.
TEST(Cache, ReportsImagesThatCannotBeRead) {
  ts::TempDir tmp;
  Cache cache((tmp / "cache"));
  EXPECT_FALSE(cache.Get((tmp / "missing.png")));
  ASSERT_TRUE(pf::WriteFile((tmp / "bad.png"), "nope"));
  EXPECT_FALSE(cache.Get((tmp / "bad.png")));
  EXPECT_EQ(cache.Made(), 0u);
}

}  // namespace
}  // namespace kelvra::thumbnail
