// The upscale route: the model's upscaler run by the engine's sd-cli (here the demo one, whose
// upscaler enlarges by 4 like the usual ESRGAN models); what cannot be done is refused first.
#include <cstdlib>

#include <gtest/gtest.h>

#include "cmd/server/gateway_test_util.h"
#include "cmd/server/openai.h"
#include "internal/image/codec.h"
#include "internal/platform/encoding/encoding.h"

namespace kelvra::server {
namespace {

using testing::errorOf;
using testing::gatewayFixture;

// Red holds ten times the column and green ten times the row, so a pixel tells which source
// position it came from: (5,3) is red 50, green 30. The cast to a byte wraps from 26 columns or
// rows on, so the wide pictures below serve only for checks of size.
image::Picture pattern(int w, int h) {
  image::Picture p{w, h, {}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      p.rgba.insert(p.rgba.end(), {static_cast<uint8_t>(x * 10), static_cast<uint8_t>(y * 10), 77, 255});
  return p;
}
std::string png(const image::Picture& p) { return image::EncodePNG(p).value(); }

class UpscaleRoute : public ::testing::Test {
 protected:
  gatewayFixture fx;
  std::string record;
  // Only fills in the dependencies and does not start the gateway, so a test can still change the
  // model before it calls fx.start(). The record path goes into the environment of this process,
  // and TearDown takes it out again so that it does not reach the next test.
  void SetUp() override {
    fx.deps.cliBinary = (testsupport::buildBin() / "sd-cli").string();
    fx.deps.modelsDir = fx.tmp.mkdir("models");
    fx.tmp.write("models/esrgan-x4.pth", "upscaler fixture");
    fx.deps.model.UpscaleModelFile = "esrgan-x4.pth";
    record = fx.tmp / "record.jsonl";
    ::setenv("KELVRA_DEMO_RECORD", record.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KELVRA_DEMO_RECORD"); }
  httplib::Result upscale(const httplib::MultipartFormDataItems& items) {
    auto c = fx.client();
    return c.Post("/v1/images/upscale", items);
  }
  // The record file is in the fixture's own temporary folder and nothing here creates it, so its
  // existence shows that the demo engine was started.
  bool cliRan() { return platform::Exists(record); }
};

TEST_F(UpscaleRoute, TwoAndFourTimesTheSize) {
  fx.start();
  const image::Picture in = pattern(12, 8);
  for (int scale : {2, 4}) {
    SCOPED_TRACE(scale);
    // The scale travels as a plain form field without file name or type, next to the picture as a
    // file part.
    auto r = upscale({{"image", png(in), "in.png", "image/png"}, {"scale", std::to_string(scale), "", ""}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto doc = nlohmann::json::parse(r->body);
    EXPECT_EQ(doc["size"], fmt::format("{}x{}", 12 * scale, 8 * scale));
    auto out = image::Decode(platform::Base64Decode(doc["data"][0]["b64_json"].get<std::string>()).value_or(""));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->width, 12 * scale);
    EXPECT_EQ(out->height, 8 * scale);
    // The picture is the source's, enlarged: the pixel at (5,3) covers a block of scale x scale.
    const size_t at = (static_cast<size_t>(3 * scale + scale - 1) * out->width + 5 * scale) * 4;
    // At scale 2 the index is row 3*2+1 = 7 and column 5*2 = 10 of a picture 24 wide. That is the
    // bottom left pixel of the 2x2 block, which must still have the source's red 5*10.
    EXPECT_EQ(out->rgba[at], 50);
    EXPECT_EQ(out->rgba[at + 1], 30);
  }
  ASSERT_TRUE(cliRan());
  // The record has one JSON document per line and both scales wrote to the same file, so cutting
  // at the first newline gives the start of the first run.
  const auto start = nlohmann::json::parse(platform::ReadFile(record).value_or("").substr(
      0, platform::ReadFile(record).value_or("").find('\n')));
  const auto argv = start["argv"].get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 9u);
  // argv[0] is the program itself, so the comparison covers elements 1 to 4.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 5),
            (std::vector<std::string>{"-M", "upscale", "--upscale-model", fx.deps.modelsDir + "/esrgan-x4.pth"}));
  // The folder sd-cli worked in is gone.
  EXPECT_FALSE(platform::Exists(platform::DirName(argv[6])));
  const auto e = fx.entries();
  // One entry per request, in order: the second is the fourfold one, 12*4 by 8*4.
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1][2], "48x32");
  EXPECT_EQ(e[1][6], "ok");
}

// A 4x upscaler asked for 2x makes a picture twice the asked-for size on the way: a result
// within the limit is made even when that step is larger than the limit.
TEST_F(UpscaleRoute, TwiceTheSizeOfAPictureWhoseFourfoldIsOverTheLimit) {
  fx.start();
  // Four times 2100 is 8400, over the limit of 8192 that the refusal test names, while the twofold
  // width of 4200 is well below it.
  auto r = upscale({{"image", png(pattern(2100, 4)), "wide.png", "image/png"}, {"scale", "2", "", ""}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto out = image::Decode(platform::Base64Decode(nlohmann::json::parse(r->body)["data"][0]["b64_json"].get<std::string>()).value_or(""));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->width, 4200);
  EXPECT_EQ(out->height, 8);
}

TEST_F(UpscaleRoute, RefusedBeforeTheUpscalerRuns) {
  fx.start();
  const std::string pic = png(pattern(12, 8));
  struct Case {
    const char* name;
    httplib::MultipartFormDataItems items;
    const char* param;
    const char* code;
  };
  // Each case has one thing wrong, so param and code can only come from that. The size case is
  // just past the edge: 2049*4 = 8196, where 2048*4 would be exactly 8192.
  const std::vector<Case> cases{
      {"no image", {{"scale", "2", "", ""}}, "image", "missing_image"},
      {"scale 3", {{"image", pic, "a.png", "image/png"}, {"scale", "3", "", ""}}, "scale", "invalid_value"},
      {"not a picture", {{"image", "GIF89a..", "a.gif", "image/gif"}}, "image", "invalid_image_format"},
      {"beyond 8192 px", {{"image", png(pattern(2049, 4)), "a.png", "image/png"}, {"scale", "4", "", ""}}, "scale",
       "upscale_too_large"},
      {"output_format", {{"image", pic, "a.png", "image/png"}, {"output_format", "bmp", "", ""}}, "output_format",
       "invalid_value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = upscale(c.items);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(errorOf(r).value("param", ""), c.param) << r->body;
    EXPECT_EQ(errorOf(r).value("code", ""), c.code) << r->body;
  }
  // One check after the loop is enough, since a run for any of the cases would have left the
  // record behind.
  EXPECT_FALSE(cliRan());
}

TEST_F(UpscaleRoute, AMissingUpscalerIsNamed) {
  // SetUp puts only esrgan-x4.pth into the models folder, so gone.pth cannot be found. The ID is
  // set as well because the expected message quotes it twice.
  fx.deps.model.ID = "sd-turbo";
  fx.deps.model.UpscaleModelFile = "gone.pth";
  fx.start();
  auto r = upscale({{"image", png(pattern(12, 8)), "a.png", "image/png"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(errorOf(r).value("code", ""), "upscaler_not_available");
  EXPECT_EQ(errorOf(r).value("message", ""),
            "Upscaler \"gone.pth\" von Modell \"sd-turbo\" fehlt -- erst herunterladen (kelvra-models download sd-turbo)");
  EXPECT_FALSE(cliRan());
}

}  // namespace
}  // namespace kelvra::server
