/*
 * Checks the engine URL parser against tables of accepted and refused inputs, and the JSON records
 * by comparing exact encoded text and decoding one status document. The exact strings pin key
 * order and left-out members, so reordering a jsonFields() tuple breaks them.
 */
#include "internal/enginewire/enginewire.h"

#include <gtest/gtest.h>

namespace kelvra::enginewire {
namespace {

TEST(ParseEngineURL, FormsTheSupervisorAndTheEngineWrite) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* back;  // String() of the parsed URL
  } ok[] = {
      {"http://localhost:18081", "localhost", 18081, "http://localhost:18081"},
      {"http://127.0.0.1:5/", "127.0.0.1", 5, "http://127.0.0.1:5"},
      {"http://[::1]:7860", "::1", 7860, "http://[::1]:7860"},
      {"http://[::1]", "::1", 80, "http://[::1]:80"},
      {"http://engine", "engine", 80, "http://engine:80"},
  };
  // ASSERT ends the whole test at a failed parse, before u is dereferenced; the EXPECT lines let
  // the remaining rows run.
  for (const Case& c : ok) {
    auto u = ParseEngineURL(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error().message();
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->String(), c.back) << c.url;
  }
  struct Bad {
    const char* url;
    const char* want;
  } bad[] = {
      {"https://localhost:1", "unsupported engine URL \"https://localhost:1\""},
      {"localhost:1", "unsupported engine URL \"localhost:1\""},
      {"http://localhost:1/sdapi", "unsupported engine URL \"http://localhost:1/sdapi\""},
      {"http://:1", "unsupported engine URL \"http://:1\""},
      {"http://localhost:port", "invalid port in engine URL \"http://localhost:port\""},
      {"http://localhost:99999", "invalid port in engine URL \"http://localhost:99999\""},
  };
  for (const Bad& c : bad) {
    auto u = ParseEngineURL(c.url);
    ASSERT_FALSE(u) << c.url;
    EXPECT_EQ(u.error().message(), c.want);
  }
}

TEST(Records, BothTxt2ImgFormsAndTheStatusDocument) {
  GatewayTxt2Img g;
  g.Prompt = "p";
  g.Width = 64;
  g.Height = 64;
  g.NegativePrompt = "n";
  g.Lora = {{"a.safetensors", 0.5}};
  // Steps, batch size, scale, sampler and seed are still zero or empty, and this form leaves them
  // all out.
  EXPECT_EQ(json::Encode(g),
            R"({"prompt":"p","width":64,"height":64,"negative_prompt":"n","lora":[{"path":"a.safetensors","multiplier":0.5}]})");
  // The same object seen through its base type encodes with the base's jsonFields():
  // negative_prompt moves up to second place and the zero seed is written.
  Txt2ImgRequest& r = g;
  EXPECT_EQ(json::Encode(r),
            R"({"prompt":"p","negative_prompt":"n","width":64,"height":64,"seed":0,"lora":[{"path":"a.safetensors","multiplier":0.5}]})");

  GatewayImg2Img i;
  // Assigns only the shared txt2img members; the image, mask and strength belong to the derived
  // type and are set separately. Mask stays empty and so is missing from the expected text.
  static_cast<Txt2ImgRequest&>(i) = g;
  i.InitImages = {"UE5H"};
  i.DenoisingStrength = 0.6;
  EXPECT_EQ(json::Encode(i), R"({"prompt":"p","width":64,"height":64,"negative_prompt":"n","lora":[{"path":"a.safetensors","multiplier":0.5}],)"
                             R"("init_images":["UE5H"],"denoising_strength":0.6})");

  // The top-level members come from the EngineStatus base, while the engines array fills its own
  // entries. The entry omits unload_in, so the struct's default must survive decoding.
  StatusDocument doc;
  ASSERT_TRUE(json::Decode(
      R"({"state":"loaded","keep_alive":"5m0s","unload_in":12,"active":1,"engines":[{"model":"m","state":"loaded","port":9,"default":true}]})",
      doc));
  EXPECT_EQ(doc.State, "loaded");
  EXPECT_EQ(doc.UnloadIn, 12);
  ASSERT_EQ(doc.Engines.size(), 1u);
  EXPECT_EQ(doc.Engines[0].Port, 9);
  EXPECT_TRUE(doc.Engines[0].Default);
  EXPECT_EQ(doc.Engines[0].UnloadIn, -1);  // absent: not counting down
}

}  // namespace
}  // namespace kelvra::enginewire
