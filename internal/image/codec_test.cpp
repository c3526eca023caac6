/*
 * Runs small made-up pictures through the encoders and back through Decode, and feeds Decode and
 * PNGSize cut or wrong input. Pixels are looked up at (y * width + x) * 4, at spots away from the
 * edge between the two halves, where lossy formats change colours most.
 */
#include "internal/image/codec.h"

#include <gtest/gtest.h>

namespace kelvra::image {
namespace {

// A 16x8 picture: left half red and opaque, right half blue with alpha 0.
Picture halves() {
  Picture p;
  p.width = 16;
  p.height = 8;
  p.rgba.resize(16 * 8 * 4);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) {
      uint8_t* px = &p.rgba[static_cast<size_t>(y * 16 + x) * 4];
      const bool left = x < 8;
      px[0] = left ? 255 : 0;
      px[1] = 0;
      px[2] = left ? 0 : 255;
      px[3] = left ? 255 : 0;
    }
  return p;
}

TEST(Codec, EachFormatRoundTripsWithItsOwnSignature) {
  const Picture p = halves();
  struct Case {
    const char* format;
    int quality;
    int tolerance;  // lossy formats move colours a little
  };
  // WebP appears twice because 90 and 100 take different encoders; the lossless one gets no
  // tolerance.
  for (const Case& c : {Case{"png", 0, 0}, Case{"jpeg", 95, 40}, Case{"webp", 90, 40}, Case{"webp", 100, 0}}) {
    SCOPED_TRACE(std::string(c.format) + " q" + std::to_string(c.quality));
    auto bytes = Encode(p, c.format, c.quality);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(SniffFormat(*bytes), c.format);
    auto back = Decode(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->width, 16);
    EXPECT_EQ(back->height, 8);
    // Row 4, column 2, well inside the red half.
    const uint8_t* left = &back->rgba[(4 * 16 + 2) * 4];
    EXPECT_NEAR(left[0], 255, c.tolerance);
    EXPECT_NEAR(left[2], 0, c.tolerance);
    if (std::string(c.format) != "jpeg") {
      EXPECT_EQ(back->rgba[(4 * 16 + 12) * 4 + 3], 0);  // alpha kept
    }
  }
}

TEST(Codec, LowerQualityGivesSmallerFiles) {
  Picture p = halves();
  // A flat picture would be tiny at either quality. These bytes run 0, 138, 25, 163 and so on,
  // which leaves detail for the low setting to throw away.
  for (size_t i = 0; i < p.rgba.size(); ++i) p.rgba[i] = static_cast<uint8_t>(i * 7919 % 251);
  for (const char* f : {"jpeg", "webp"}) {
    auto hi = Encode(p, f, 95), lo = Encode(p, f, 5);
    ASSERT_TRUE(hi && lo);
    EXPECT_LT(lo->size(), hi->size()) << f;
  }
}

TEST(Codec, PNGSizeFromTheHeaderAlone) {
  const std::string png = EncodePNG(Picture{5, 3, std::vector<uint8_t>(5 * 3 * 4, 200)}).value();
  EXPECT_EQ(PNGSize(png), std::make_pair(5, 3));
  EXPECT_EQ(PNGSize(png.substr(0, 24)), std::make_pair(5, 3)) << "the header is enough";
  // One byte short of the height's end, then a wrong signature with IHDR still in place, then
  // nothing at all.
  for (const std::string& bad : {png.substr(0, 23), std::string("GIF89a") + png.substr(6), std::string()})
    EXPECT_EQ(PNGSize(bad), std::make_pair(0, 0));
}

TEST(Codec, RefusesWhatIsNotAPictureOrTooLarge) {
  EXPECT_FALSE(Decode("GIF89a...."));
  // The signature is right, so SniffFormat picks PNG and the refusal has to come from libpng.
  EXPECT_FALSE(Decode(std::string("\x89PNG\r\n\x1a\n", 8) + "garbage"));
  EXPECT_FALSE(Decode(std::string("\xff\xd8\xff\xe0", 4) + "garbage"));
  EXPECT_FALSE(Decode("RIFF\x10\0\0\0WEBPVP8 garbage"));
  auto png = EncodePNG(halves());
  ASSERT_TRUE(png);
  EXPECT_FALSE(Decode(*png, 8));  // 16 wide
}

TEST(Codec, TransparencyMaskMarksTheTransparentPixelsWhite) {
  auto mask = TransparencyMaskPNG(halves());
  ASSERT_TRUE(mask);
  auto back = Decode(*mask);
  ASSERT_TRUE(back);
  // Decode gives RGBA even for a one-channel PNG, with the grey value repeated in red, green and
  // blue, so checking the red byte is enough.
  EXPECT_EQ(back->rgba[(3 * 16 + 1) * 4], 0);     // opaque: keep
  EXPECT_EQ(back->rgba[(3 * 16 + 14) * 4], 255);  // transparent: change
}

}  // namespace
}  // namespace kelvra::image
