// LoRAs on the image routes: the request's list and the prompt's tags become the engine's
// "lora" list of paths in its LoRA folder; what does not fit is refused before the engine.
#include <gtest/gtest.h>

#include "cmd/server/gateway_test_util.h"
#include "cmd/server/openai.h"
#include "internal/image/codec.h"
#include "internal/imagemeta/read.h"
#include "internal/platform/encoding/encoding.h"

namespace kelvra::server {
namespace {

using testing::errorOf;
using testing::fakeSD;
using testing::gatewayFixture;

class LoraRoutes : public ::testing::Test {
 protected:
  fakeSD sd;
  gatewayFixture fx;
  void SetUp() override {
    fx.eng.url = sd.url();
    fx.deps.model.Family = "sd1";
    fx.deps.loraDir = fx.tmp.mkdir("loras");
    fx.tmp.write("loras/ink.safetensors", "x");
    fx.tmp.write("loras/xl-detail.safetensors", "x");
    fx.tmp.write("outside.safetensors", "x");
    config::Model xl;
    xl.ID = "xl-detail";
    xl.Kind = "lora";
    xl.FileName = "xl-detail.safetensors";
    xl.Families = {"sdxl"};
    fx.deps.loras = {xl};
    fx.start();
  }
  httplib::Result generate(const nlohmann::json& body) {
    auto c = fx.client();
    return c.Post("/v1/images/generations", body.dump(), "application/json");
  }
  nlohmann::json lastEngineRequest() {
    auto r = sd.received();
    return r.empty() ? nlohmann::json() : nlohmann::json::parse(r.back());
  }
};

TEST_F(LoraRoutes, ListAndPromptTagsReachTheEngineAsPathsAndMultipliers) {
  // The engine answers with a real picture, which can carry its settings.
  image::Picture drawn{64, 64, std::vector<uint8_t>(64 * 64 * 4, 90)};
  sd.body = nlohmann::json{{"images", {platform::Base64Encode(image::EncodePNG(drawn).value())}}}.dump();
  auto r = generate({{"prompt", "a <lora:ink:0.5> harbour"}, {"size", "64x64"}, {"loras", {{{"name", "ink"}, {"weight", -1.5}}}}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const auto job = lastEngineRequest();
  EXPECT_EQ(job["prompt"], "a harbour");
  EXPECT_EQ(job["lora"], nlohmann::json::parse(R"([{"path":"ink.safetensors","multiplier":-1.5},
                                                   {"path":"ink.safetensors","multiplier":0.5}])"));
  // The image handed out names the LoRAs that made it.
  auto made = imagemeta::Read(
      platform::Base64Decode(nlohmann::json::parse(r->body)["data"][0]["b64_json"].get<std::string>()).value_or(""));
  EXPECT_EQ(made.S.Loras, (std::vector<imagemeta::Lora>{{"ink.safetensors", -1.5}, {"ink.safetensors", 0.5}}));

  // Edits take the list as a JSON form field; a weight left out is 1.0.
  image::Picture pic{32, 32, std::vector<uint8_t>(32 * 32 * 4, 200)};
  auto c = fx.client();
  auto e = c.Post("/v1/images/edits", httplib::MultipartFormDataItems{{"image", image::EncodePNG(pic).value(), "a.png", "image/png"},
                                                                      {"prompt", "boat", "", ""},
                                                                      {"loras", R"([{"name":"ink"}])", "", ""}});
  ASSERT_TRUE(e);
  ASSERT_EQ(e->status, 200) << e->body;
  EXPECT_EQ(lastEngineRequest()["lora"], nlohmann::json::parse(R"([{"path":"ink.safetensors","multiplier":1.0}])"));

  // Without LoRAs the engine gets no list at all.
  ASSERT_EQ(generate({{"prompt", "plain"}, {"size", "64x64"}})->status, 200);
  EXPECT_FALSE(lastEngineRequest().contains("lora"));
}

TEST_F(LoraRoutes, RefusalsNeverReachTheEngine) {
  auto many = nlohmann::json::array();
  for (int i = 0; i < 6; ++i) many.push_back({{"name", "ink"}});
  struct Case {
    nlohmann::json body;
    const char* param;
    const char* code;
  };
  const std::vector<Case> cases{
      {{{"prompt", "x"}, {"loras", {{{"name", "ink"}, {"weight", 2.5}}}}}, "loras", "invalid_lora_weight"},
      {{{"prompt", "x <lora:ink:-3>"}}, "prompt", "invalid_lora_weight"},
      {{{"prompt", "x <lora:ink:strong>"}}, "prompt", "invalid_lora_weight"},
      {{{"prompt", "x"}, {"loras", {{{"name", "../outside"}}}}}, "loras", "invalid_lora_name"},
      {{{"prompt", "x <lora:/etc/passwd:1>"}}, "prompt", "invalid_lora_name"},
      {{{"prompt", "x"}, {"loras", {{{"name", "missing"}}}}}, "loras", "lora_not_found"},
      {{{"prompt", "x"}, {"loras", {{{"name", "xl-detail"}}}}}, "loras", "lora_not_for_model"},
      {{{"prompt", "x"}, {"loras", many}}, "loras", "too_many_loras"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = generate(c.body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(errorOf(r).value("param", ""), c.param) << r->body;
    EXPECT_EQ(errorOf(r).value("code", ""), c.code) << r->body;
    EXPECT_EQ(errorOf(r).value("type", ""), "invalid_request_error");
  }
  EXPECT_TRUE(sd.received().empty());
  EXPECT_EQ(fx.eng.acquires, 0);
  // The German text is what the reader gets.
  EXPECT_EQ(errorOf(generate(cases[5].body)).value("message", ""), "LoRA \"missing\" liegt nicht im LoRA-Ordner");
}

}  // namespace
}  // namespace kelvra::server
