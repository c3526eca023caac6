#include "cmd/server/openai.h"

#include <filesystem>
#include <random>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cmd/server/gateway_test_util.h"
#include "cmd/server/openai_links.h"
#include "internal/image/codec.h"
#include "internal/imagemeta/read.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/reqlog/writer.h"

namespace kelvra::server {
namespace {

using namespace std::chrono_literals;
using testing::fakeSD;
using testing::gatewayFixture;
using testing::errorOf;
using testing::logCapture;

TEST(OpenAIHelpers, ModelDefaults) {
  // --steps occurs twice, the second time as the last element. The lookup has to give 20 from the
  // first occurrence and must not read past the end of the list for the second.
  std::vector<std::string> args{"--cfg-scale", "1.0", "--steps", "20", "--sampling-method", "euler", "--steps"};
  EXPECT_EQ(modelDefault(args, "--steps"), "20");
  EXPECT_EQ(modelDefaultInt(args, "--steps"), 20);
  EXPECT_EQ(modelDefaultFloat(args, "--cfg-scale"), 1.0);
  EXPECT_EQ(modelDefault(args, "--sampling-method"), "euler");
  // An absent flag gives the same empty string as a flag without a value, so a caller cannot tell
  // the two apart.
  EXPECT_EQ(modelDefault(args, "--seed"), "");
  // a flag in the last place has no value
  EXPECT_EQ(modelDefault({"--steps"}, "--steps"), "");
  // Text that is not wholly a number counts as no default and gives 0. A plus sign is accepted,
  // but leading white space is not: "+7" gives 7 and " 7" gives 0.
  EXPECT_EQ(modelDefaultInt({"--steps", "many"}, "--steps"), 0);
  EXPECT_EQ(modelDefaultInt({"--steps", "+7"}, "--steps"), 7);
  EXPECT_EQ(modelDefaultInt({"--steps", " 7"}, "--steps"), 0);
  EXPECT_EQ(modelDefaultFloat({"--cfg-scale", "x"}, "--cfg-scale"), 0);
  // Common float parsers accept "nan", so it needs its own refusal. A NaN result would also fail
  // this comparison, as NaN equals nothing.
  EXPECT_EQ(modelDefaultFloat({"--cfg-scale", "nan"}, "--cfg-scale"), 0);
  EXPECT_EQ(modelDefaultFloat({"--cfg-scale", "4.5"}, "--cfg-scale"), 4.5);
}

TEST(OpenAIHelpers, StepsFromQuality) {
  EXPECT_EQ(stepsFromQuality("HD", nullptr), 20);
  EXPECT_EQ(stepsFromQuality("low", nullptr), 4);
  EXPECT_EQ(stepsFromQuality("Medium", nullptr), 8);
  EXPECT_EQ(stepsFromQuality("standard", nullptr), 8);
  EXPECT_EQ(stepsFromQuality("high", nullptr), 16);
  // 0 means that the quality chooses no step count. The handler then goes on to the model's
  // default, or leaves the steps to the engine.
  EXPECT_EQ(stepsFromQuality("ultra", nullptr), 0);
  EXPECT_EQ(stepsFromQuality("", nullptr), 0);
  std::map<std::string, int> table{{"low", 2}, {"high", 6}};
  EXPECT_EQ(stepsFromQuality("HIGH", &table), 6);
  EXPECT_EQ(stepsFromQuality("hd", &table), 0);  // a model table replaces the built-in one
}

TEST(OpenAIHelpers, SizeTruncateSeed) {
  struct Case {
    const char* size;
    int64_t w, h;
  };
  // Each side falls back to 1024 on its own, so "abcx512" gives 1024x512, while a missing or
  // second "x" drops both sides. Only a lowercase "x" separates. A number may have white space and
  // a sign before it and other text after it: "-16x32p" gives -16 and 32, so the range is not
  // checked here. A leading line feed or zero-width space spoils a side, whereas a carriage return
  // or no-break space is skipped. A number too big for 64 bits counts as unreadable.
  for (auto c : {Case{"512x768", 512, 768}, Case{"512X768", 1024, 1024}, Case{"512", 1024, 1024},
                 Case{"", 1024, 1024}, Case{" 640x +480", 640, 480}, Case{"-16x32p", -16, 32},
                 Case{"abcx512", 1024, 512}, Case{"1x2x3", 1024, 1024}, Case{"x", 1024, 1024},
                 Case{"99999999999999999999x8", 1024, 8}, Case{"\n512x512", 1024, 512},
                 Case{"\r\n512x\r512", 1024, 512}, Case{"\v\f64x\u00a0\u300032", 64, 32},
                 Case{"\u200b64x32", 1024, 32}}) {
    auto [w, h] = parseSize(c.size);
    EXPECT_EQ(w, c.w) << c.size;
    EXPECT_EQ(h, c.h) << c.size;
  }
  // The limit counts bytes, and the ellipsis comes on top of it: three bytes pass unchanged, four
  // become the first three plus the mark.
  EXPECT_EQ(truncate("abc", 3), "abc");
  EXPECT_EQ(truncate("abcd", 3), "abc…");
  EXPECT_EQ(truncate("\xc3\xbc\xc3\xbc", 3), "\xc3\xbc\xc3…");  // may cut inside a character
  for (int i = 0; i < 1000; ++i) {
    int64_t s = randomSeed();
    // The lower bound is 1 and not 0, and the upper one is the largest signed 32-bit number.
    ASSERT_GE(s, 1);
    ASSERT_LE(s, 2147483647);
  }
}

TEST(OpenAIHelpers, DecodeRequest) {
  auto ok = decodeOpenAIRequest(
      R"({"prompt":"p","N":2,"seed":9007199254740993,"cfg_scale":7,"keep_alive":"5m","layout":null,"extra":[1]} trailing)");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Prompt, "p");
  EXPECT_EQ(ok->N, 2);  // keys also match ignoring case
  // This is 2^53 + 1, the first whole number a double cannot hold. A decoder that went through
  // floating point would give 9007199254740992.
  EXPECT_EQ(ok->Seed, 9007199254740993);
  EXPECT_EQ(ok->CfgScale, 7);
  EXPECT_EQ(ok->KeepAlive, "\"5m\"");
  EXPECT_FALSE(ok->Layout);
  EXPECT_TRUE(decodeOpenAIRequest("null"));  // decodes to an empty request, as the standard decoder does
  EXPECT_TRUE(decodeOpenAIRequest(" null trailing"));  // only the first value is read

  // keep_alive is kept as the text that was sent, whatever its type; the last matching key wins.
  struct Raw {
    const char* body;
    const char* keep;
  };
  // The raw text has to be found by following the JSON structure, not by searching for the key.
  // The cases hide the key inside a nested object, as a string value and behind escaped quotes,
  // and put closing brackets inside a string, where they must not end the value.
  for (auto c : {Raw{R"({"prompt":"p"})", ""}, Raw{R"({"keep_alive":null})", "null"},
                 Raw{R"({"keep_alive" : "5\u006d" ,"prompt":"p"})", R"("5\u006d")"},
                 Raw{R"({"a":{"keep_alive":1},"keep_alive":[1, {"x":"]}"}],"b":"keep_alive"})", R"([1, {"x":"]}"}])"},
                 Raw{R"({"keep_alive":300.0,"KEEP_ALIVE":1e2})", "1e2"},
                 Raw{R"({"Keep_Alive":-1})", "-1"}, Raw{R"({"keep_alive":"a\"b\\"})", R"("a\"b\\")"},
                 Raw{R"({"x":"\"keep_alive\":9","keep_alive":true})", "true"}}) {
    auto r = decodeOpenAIRequest(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->KeepAlive, c.keep) << c.body;
  }

  // Whole-number fields need whole-number text, so 1e3 is refused for steps although it equals
  // 1000. The top-level value must be an object or null, and a wrong type deep inside layout fails
  // the whole request.
  for (const char* bad : {"", "   ", "{", "[]", "\"x\"", "{\"prompt\":1}", "{\"n\":1.5}", "{\"seed\":\"1\"}",
                          "{\"layout\":{\"items\":[{\"bbox\":[\"a\"]}]}}", "nope", "{\"prompt\":\"a\"",
                          "{\"steps\":1e3}"}) {
    EXPECT_FALSE(decodeOpenAIRequest(bad)) << bad;
  }
  // nesting beyond what the decoder takes is an error, not a crash
  std::string deep(200000, '[');
  // A parser that recursed once per bracket without a limit could use up the stack on 200000 of
  // them.
  EXPECT_FALSE(decodeOpenAIRequest("{\"x\":" + deep));
}

// Generated bodies: decoding either fails or yields a request; nothing else may happen.
TEST(OpenAIHelpers, DecodeSurvivesGeneratedBodies) {
  // The starting body is valid and fills the nested fields too, so that a few edits leave many
  // bodies close enough to valid to reach the deeper decoding code.
  const std::string seed =
      R"({"prompt":"p\u00fc","n":2,"size":"64x64","seed":-7,"cfg_scale":1.5,"keep_alive":[1,{"a":null}],)"
      R"("layout":{"summary":{"caption":"c","meta":["m"]},"items":[{"label":"text","bbox":[1,2.5e1,30,40]}]}})";
  std::mt19937_64 g(4242);
  // The set holds a zero byte and bytes that are not valid UTF-8 by themselves. The length must
  // therefore come from sizeof, less the terminator, because strlen would stop at the zero.
  const char alphabet[] = "{}[]\",:0123456789.-+eE \\ntrufals\x00\xff\xc3";
  int decoded = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s = seed;
    for (int m = 0, n = 1 + static_cast<int>(g() % 6); m < n; ++m) {
      // The position may equal the length. Inserting there and cutting there are valid, but
      // erasing or overwriting is not, hence the checks in those two cases.
      size_t at = g() % (s.size() + 1);
      switch (g() % 4) {
        case 0: s.insert(at, 1, alphabet[g() % (sizeof alphabet - 1)]); break;
        case 1: if (at < s.size()) s.erase(at, 1); break;
        case 2: if (at < s.size()) s[at] = alphabet[g() % (sizeof alphabet - 1)]; break;
        default: s = s.substr(0, at); break;
      }
    }
    auto r = decodeOpenAIRequest(s);
    // A refusal is an acceptable outcome; only bodies that decode go on to the later steps.
    if (!r) continue;
    ++decoded;
    // whatever decoded must survive the handler's later steps
    (void)parseSize(r->Size);
    (void)parseKeepAlive(r->KeepAlive);
    if (r->Layout) (void)r->Layout->Compile(64, 64);
  }
  // Guards the test itself: if nearly every body were refused, the steps after decoding would
  // hardly have run.
  EXPECT_GT(decoded, 100);
}

// ---- the handler, through a gateway with a fake supervisor and a fake engine ----

class ImageEndpoint : public ::testing::Test {
 protected:
  // Declared before fx, so it is destroyed after it: the fake engine is still there while the
  // gateway fixture is torn down.
  fakeSD sd;
  gatewayFixture fx;

  void SetUp() override { fx.eng.url = sd.url(); }

  // Uses a new client for each call. The result is empty when no HTTP answer came back, so tests
  // check it before they read the status.
  httplib::Result post(const std::string& body) {
    auto c = fx.client();
    return c.Post("/v1/images/generations", body, "application/json");
  }
  // Gives a null document when the engine has received nothing, instead of reading the back of an
  // empty list.
  nlohmann::json lastEngineRequest() {
    auto r = sd.received();
    return r.empty() ? nlohmann::json() : nlohmann::json::parse(r.back());
  }
};

TEST_F(ImageEndpoint, InlineAnswerCarriesTheEngineStringsAndTheSeed) {
  sd.body = R"({"images":["aGVsbG8=","not/base64+at+all=="]})";
  fx.eng.load = 3200ms;
  fx.start();
  auto r = post(R"({"prompt":"a <cat> & dog","n":2,"size":"512x768","response_format":"b64_json","seed":42,
                    "negative_prompt":"blur","keep_alive":0})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << "only for a page that asked";
  auto doc = nlohmann::json::parse(r->body);
  EXPECT_EQ(r->body.back(), '\n');
  EXPECT_EQ(r->body.find("\"created\":"), 1u);
  EXPECT_EQ(r->body.substr(r->body.find("\"data\"")),
            "\"data\":[{\"b64_json\":\"aGVsbG8=\",\"seed\":42},{\"b64_json\":\"not/base64+at+all==\",\"seed\":43}],"
            "\"background\":\"opaque\",\"output_format\":\"png\",\"size\":\"512x768\"}\n");
  // the engine got exactly the record, its HTML characters escaped, nothing chosen left out
  EXPECT_EQ(sd.received().back(),
            R"({"prompt":"a \u003ccat\u003e \u0026 dog","width":512,"height":768,"batch_size":2,"seed":42,"negative_prompt":"blur"})");
  ASSERT_TRUE(fx.eng.waitIdle());
  ASSERT_EQ(fx.eng.releases.size(), 1u);
  EXPECT_EQ(fx.eng.releases[0], std::make_pair(Duration(0), true));
  EXPECT_FALSE(std::filesystem::exists(fx.deps.outputDir));

  auto e = fx.entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0][1], "lokal");
  EXPECT_EQ(e[0][2], "512x768");
  EXPECT_EQ(e[0][3], "-");
  EXPECT_EQ(e[0][4], "42");
  EXPECT_EQ(e[0][6], "ok (Modell geladen in 3.2 s)");
  EXPECT_EQ(e[0][7], "a <cat> & dog");
}

// "url" answers: one file per image in the output folder, and a link on the gateway itself
// that a plain GET fetches; the answer names no path of the server's disk.
TEST_F(ImageEndpoint, URLAnswerLinksToOneWrittenFilePerImage) {
  logCapture logs;
  fx.start();
  auto r = post(R"({"prompt":"x","n":3,"response_format":"url"})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body.find(fx.dir), std::string::npos) << r->body;
  auto doc = nlohmann::json::parse(r->body);
  ASSERT_EQ(doc["data"].size(), 3u);
  int64_t seed = doc["data"][0]["seed"].get<int64_t>();
  EXPECT_GE(seed, 1);
  EXPECT_LE(seed, 2147483647);
  const std::string base = "http://127.0.0.1:" + std::to_string(fx.gw->port) + "/kelvra/images/";
  std::set<std::string> links;
  auto c = fx.client();
  for (size_t i = 0; i < 3; ++i) {
    const auto& d = doc["data"][i];
    EXPECT_FALSE(d.contains("b64_json"));
    EXPECT_EQ(d["seed"].get<int64_t>(), seed + static_cast<int64_t>(i)) << "image i of a batch has seed s+i";
    const std::string url = d["url"].get<std::string>();
    ASSERT_EQ(url.rfind(base, 0), 0u) << url;
    EXPECT_TRUE(platform::HasSuffix(url, ".png"));
    auto got = c.Get(url.substr(url.find("/kelvra/")));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(got->body, "PNG-" + std::to_string(i));
    const std::string name = url.substr(url.rfind('/') + 1);
    EXPECT_EQ(platform::ReadFile(fx.deps.outputDir + "/" + name).value_or(""), "PNG-" + std::to_string(i));
    struct stat st {};
    ASSERT_EQ(::stat((fx.deps.outputDir + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);
    links.insert(url);
  }
  EXPECT_EQ(links.size(), 3u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fx.deps.outputDir), {}), 3);
  EXPECT_EQ(fx.entries().at(0)[4], std::to_string(seed));

  // The server's log names the files, never a link's signature.
  EXPECT_EQ(logs.text().find(doc["data"][0]["url"].get<std::string>().substr(base.size())), std::string::npos);
  EXPECT_NE(logs.text().find("HTTP GET /kelvra/images/"), std::string::npos) << logs.text();

  // A link changed in any part, or to a file the server did not hand out, is not found.
  const std::string good = doc["data"][0]["url"].get<std::string>().substr(base.size() - std::string("/kelvra/images/").size());
  ASSERT_TRUE(platform::WriteFile(fx.deps.outputDir + "/openai_1.png", "planted"));
  std::string otherSig = good;
  otherSig[otherSig.find('/', 16) + 1] ^= 1;
  for (const std::string& bad : {otherSig, good.substr(0, good.rfind('/') + 1) + "openai_1.png",
                                 good.substr(0, good.rfind('/') + 1) + "..%2Frequests.log", std::string("/kelvra/images/"),
                                 "/kelvra/images/1/" + std::string(64, 'a') + "/openai_1.png"}) {
    auto nf = c.Get(bad);
    ASSERT_TRUE(nf);
    EXPECT_EQ(nf->status, 404) << bad;
    EXPECT_NE(nf->body, "planted") << bad;
  }
}

// Every picture handed out, inline or as a file, carries the settings that made it; the
// engine's own "parameters" text is replaced, not doubled.
TEST_F(ImageEndpoint, HandedOutImagesCarryTheirSettings) {
  image::Picture p{8, 8, std::vector<uint8_t>(8 * 8 * 4, 200)};
  auto png = image::EncodePNG(p);
  ASSERT_TRUE(png);
  const std::string b64 = platform::Base64Encode(*png);
  sd.body = R"({"images":[")" + b64 + R"(",")" + b64 + R"("]})";
  fx.start();
  auto c = fx.client();
  for (const std::string format : {"b64_json", "url"}) {
    SCOPED_TRACE(format);
    auto r = post(R"({"prompt":"a red fox","n":2,"size":"512x768","seed":7,"steps":9,"cfg_scale":4.5,
                      "negative_prompt":"blur","response_format":")" + format + R"("})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto doc = nlohmann::json::parse(r->body);
    ASSERT_EQ(doc["data"].size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      std::string bytes;
      if (format == "url") {
        const std::string url = doc["data"][i]["url"].get<std::string>();
        auto got = c.Get(url.substr(url.find("/kelvra/")));
        ASSERT_TRUE(got);
        bytes = got->body;
      } else {
        bytes = platform::Base64Decode(doc["data"][i]["b64_json"].get<std::string>()).value_or("");
      }
      auto found = imagemeta::Read(bytes);
      ASSERT_EQ(found.From, imagemeta::Source::Record);
      EXPECT_EQ(found.S.Prompt, "a red fox");
      EXPECT_EQ(found.S.NegativePrompt, "blur");
      EXPECT_EQ(found.S.Model, "test-model");
      EXPECT_EQ(found.S.Seed, 7 + static_cast<int64_t>(i));
      EXPECT_EQ(found.S.Steps, 9);
      EXPECT_DOUBLE_EQ(found.S.Guidance, 4.5);
      EXPECT_EQ(found.S.Width, 512);
      EXPECT_EQ(found.S.Height, 768);
      auto texts = imagemeta::ReadTexts(bytes);
      ASSERT_TRUE(texts.Parameters);
      EXPECT_NE(texts.Parameters->find("Seed: " + std::to_string(7 + i)), std::string::npos) << *texts.Parameters;
      auto pic = image::Decode(bytes);
      ASSERT_TRUE(pic);
      EXPECT_EQ(pic->rgba, p.rgba) << "the pixels stay as the engine made them";
    }
  }
}

TEST(ImageLinks, ExpireAfterTheirTimeAndBindTheirName) {
  imageLinks links("/out", std::chrono::minutes(60));
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const std::string p = links.pathFor("openai_7.jpeg", t0);
  EXPECT_EQ(links.verify(p, t0), "openai_7.jpeg");
  EXPECT_EQ(links.verify(p, t0 + std::chrono::minutes(60)), "openai_7.jpeg");
  EXPECT_FALSE(links.verify(p, t0 + std::chrono::minutes(60) + std::chrono::seconds(1)));
  // Another server's key signs other links.
  EXPECT_FALSE(imageLinks("/out").verify(p, t0));
  // A later expiry with the old signature does not hold.
  std::string later = p;
  later.replace(std::string(imageLinkPrefix).size(), 10, "1900000000");
  EXPECT_FALSE(links.verify(later, t0));
  // Only names of the files the server writes can be linked at all.
  EXPECT_FALSE(links.verify(links.pathFor("requests.log", t0), t0));
  EXPECT_FALSE(links.verify(links.pathFor("../openai_1.png", t0), t0));
}

TEST_F(ImageEndpoint, SettingsComeFromRequestQualityOrModelDefaults) {
  fx.deps.model.DefaultArgs = std::vector<std::string>{"--steps", "20", "--cfg-scale", "1.0", "--sampling-method",
                                                       "euler_a"};
  fx.deps.model.QualitySteps = {{"low", 3}};
  // Has to exist before fx.start(), because the line with the model's defaults is logged during
  // the start.
  logCapture logs;
  fx.start();
  EXPECT_NE(logs.text().find(
                "openai-handler ready: steps=20 cfg=1.00 sampler=\"euler_a\" (from model.default_args=[--steps 20 "
                "--cfg-scale 1.0 --sampling-method euler_a])"),
            std::string::npos)
      << logs.text();
  struct Case {
    const char* request;
    const char* engine;
    const char* outLog;
  };
  // Each setting finds its source by itself. A value in the request beats the model's default, and
  // "LOW" finds the table's 3 steps before the default of 20 is used. Zero counts as not given:
  // steps 0 falls through to the default, and n 0 becomes a batch of 1.
  for (auto c : {
           Case{R"({"prompt":"p","seed":5})",
                R"({"prompt":"p","width":1024,"height":1024,"steps":20,"batch_size":1,"seed":5,"cfg_scale":1,"sampler_name":"euler_a"})",
                "steps=20 (model.default_args) cfg=1.00 (model.default_args) sampler=\"euler_a\" (model.default_args)"},
           Case{R"({"prompt":"p","seed":5,"quality":"LOW","cfg_scale":4.5,"sampling_method":"lcm"})",
                R"({"prompt":"p","width":1024,"height":1024,"steps":3,"batch_size":1,"seed":5,"cfg_scale":4.5,"sampler_name":"lcm"})",
                "steps=3 (quality) cfg=4.50 (request) sampler=\"lcm\" (request)"},
           // a model table without "hd" falls back to the model's default steps
           Case{R"({"prompt":"p","seed":5,"quality":"HD","steps":0})",
                R"({"prompt":"p","width":1024,"height":1024,"steps":20,"batch_size":1,"seed":5,"cfg_scale":1,"sampler_name":"euler_a"})",
                "steps=20 (model.default_args)"},
           Case{R"({"prompt":"p","seed":3,"steps":7,"n":0})",
                R"({"prompt":"p","width":1024,"height":1024,"steps":7,"batch_size":1,"seed":3,"cfg_scale":1,"sampler_name":"euler_a"})",
                "steps=7 (request)"},
       }) {
    auto r = post(c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(sd.received().back(), c.engine) << c.request;
    EXPECT_NE(logs.text().find(c.outLog), std::string::npos) << c.outLog << "\n" << logs.text();
  }
  // The incoming line shows the request before defaults are filled in: n=0 and cfg=0.00 here,
  // although the engine was sent a batch of 1 and a cfg_scale of 1.
  EXPECT_NE(logs.text().find("openai-in:  prompt=\"p\" size=\"\" n=0 quality=\"\" steps=7 seed=3 cfg=0.00 "
                             "sampler=\"\""),
            std::string::npos)
      << logs.text();
}

// -1 is the "random" of many image tools: the server draws the seed, so that the caller
// can repeat the image with the seed the answer and the log name.
TEST_F(ImageEndpoint, NegativeSeedsAreDrawnAndReported) {
  fx.start();
  // The last value is the smallest 64-bit integer, which has no positive counterpart; code that
  // merely negated the seed would overflow on it.
  for (const char* seed : {"-1", "-3", "-9223372036854775808"}) {
    auto r = post(std::string(R"({"prompt":"p","response_format":"b64_json","seed":)") + seed + "}");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const int64_t sent = nlohmann::json::parse(sd.received().back())["seed"].get<int64_t>();
    EXPECT_GE(sent, 1) << seed;
    EXPECT_LE(sent, 2147483647) << seed;
    EXPECT_EQ(nlohmann::json::parse(r->body)["data"][0]["seed"].get<int64_t>(), sent) << seed;
    EXPECT_EQ(fx.entries().back()[4], std::to_string(sent)) << seed;
  }
}

TEST_F(ImageEndpoint, WithoutDefaultsTheEngineChooses) {
  logCapture logs;
  fx.start();
  std::string longPrompt(70, 'a');
  auto r = post(R"({"prompt":")" + longPrompt + R"(","seed":1,"quality":"HD"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(sd.received().back(),
            R"({"prompt":")" + longPrompt + R"(","width":1024,"height":1024,"steps":20,"batch_size":1,"seed":1})");
  r = post(R"({"prompt":"q","seed":1})");
  EXPECT_EQ(sd.received().back(), R"({"prompt":"q","width":1024,"height":1024,"batch_size":1,"seed":1})");
  const std::string text = logs.text();
  EXPECT_NE(text.find("openai-out: prompt=\"" + std::string(60, 'a') +
                      "…\" neg=\"\" size=1024x1024 batch=1 steps=20 (quality) cfg=0.00 ((none, sd-server default 7.0!)) "
                      "sampler=\"\" ((none, sd-server default)) seed=1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("steps=0 ((none, sd-server default))"), std::string::npos) << text;
}

TEST_F(ImageEndpoint, LayoutsCompileIntoThePrompt) {
  const std::string layout =
      R"("layout":{"summary":{"caption":"A & B"},"items":[{"label":"object","caption":"box","bbox":[0,0,512,512]}]})";
  fx.start();
  auto refused = post(R"({"prompt":"","size":"1024x1024",)" + layout + "}");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(errorOf(*refused).value("message", ""), "Modell \"test-model\" versteht keine Layouts -- dafuer MOSS-Image starten");
  EXPECT_EQ(errorOf(*refused).value("param", ""), "layout");
  EXPECT_TRUE(sd.received().empty());
  EXPECT_EQ(fx.eng.acquires, 0);

  fx.gw.reset();
  fx.deps.model.Layout = true;
  fx.start();
  auto both = post(R"({"prompt":"also text",)" + layout + "}");
  EXPECT_EQ(errorOf(*both).value("message", ""), "prompt und layout schliessen sich aus -- die Szene gehoert in layout.summary.caption");
  auto badSize = post(R"({"size":"1000x1024",)" + layout + "}");
  EXPECT_EQ(badSize->status, 400);
  EXPECT_EQ(errorOf(*badSize).value("message", ""), "layout: Bildgroesse 1000x1024 muss aus positiven Vielfachen von 16 bestehen");
  auto ok = post(R"({"prompt":"  ","seed":3,)" + layout + "}");
  ASSERT_EQ(ok->status, 200) << ok->body;
  const std::string compiled =
      R"({"summary":{"caption":"A & B"},"items":[{"label":"object","caption":"box","bbox":[-512,-512,0,0]}],)"
      R"("bbox_coord_space":"abs_centralized","bbox_format":"yxyx"})";
  EXPECT_EQ(lastEngineRequest()["prompt"], compiled);

  auto e = fx.entries();
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0][6], "Fehler: Modell \"test-model\" versteht keine Layouts -- dafuer MOSS-Image starten");
  EXPECT_EQ(e[0][3], "-");
  EXPECT_EQ(e[0][7], "");  // the request's own (empty) prompt
  EXPECT_EQ(e[2][2], "1000x1024");
  EXPECT_EQ(e[3][6], "ok");
  EXPECT_EQ(e[3][7], compiled);
}

// Every failure answers in OpenAI's error form with a stable code; the engine's own text is
// kept in the message. Nothing refused before the engine reaches it.
TEST_F(ImageEndpoint, FailureTable) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string method, body;
    int status;
    std::string code, param;
    std::string message;  // exact; "*" skips
    std::string logged;   // log result; "" means no entry
    bool reachesEngine = false;
  };
  const Error startErr("Engine wurde nicht bereit: timeout after 3m0s (siehe /x/sd-server.log)");
  const std::string bad = "Fehler: ";
  std::vector<Case> cases{
      {"method", [] {}, "GET", "", 405, "method_not_allowed", "", "Method not allowed", ""},
      {"not json", [] {}, "POST", "{nope", 400, "invalid_json", "", "Invalid request body", ""},
      {"empty", [] {}, "POST", "", 400, "invalid_json", "", "Invalid request body", ""},
      {"wrong shape", [] {}, "POST", "[1,2]", 400, "invalid_json", "", "Invalid request body", ""},
      {"wrong type", [] {}, "POST", R"({"n":"two"})", 400, "invalid_json", "", "Invalid request body", ""},
      {"keep_alive", [] {}, "POST", R"({"prompt":"p","keep_alive":"abc"})", 400, "invalid_value", "keep_alive",
       "keep_alive \"abc\": erwartet z. B. \"5m\", 300, 0 oder -1",
       "Fehler: keep_alive \"abc\": erwartet z. B. \"5m\", 300, 0 oder -1"},
      // the value's text as sent, escapes and all
      {"keep_alive text", [] {}, "POST", R"({"prompt":"p","keep_alive":"5\u006d"})", 400, "invalid_value", "keep_alive",
       "keep_alive \"5\\\\u006d\": erwartet z. B. \"5m\", 300, 0 oder -1",
       "Fehler: keep_alive \"5\\\\u006d\": erwartet z. B. \"5m\", 300, 0 oder -1"},
      {"n zero is absent", [] {}, "POST", R"({"prompt":"p","n":0})", 200, "", "", "*", "ok", true},
      {"n too small", [] {}, "POST", R"({"prompt":"p","n":-1})", 400, "invalid_value", "n", "n must lie between 1 and 10", "*"},
      {"n too large", [] {}, "POST", R"({"prompt":"p","n":11})", 400, "invalid_value", "n", "*", "*"},
      {"size malformed", [] {}, "POST", R"({"prompt":"p","size":"512X768"})", 400, "invalid_size", "size", "*", "*"},
      {"size word", [] {}, "POST", R"({"prompt":"p","size":"large"})", 400, "invalid_size", "size", "*", "*"},
      {"size too large", [] {}, "POST", R"({"prompt":"p","size":"99999x64"})", 400, "invalid_size", "size",
       "size 99999x64 is not available: width and height must lie between 16 and 4096", "*"},
      {"size too small", [] {}, "POST", R"({"prompt":"p","size":"8x64"})", 400, "invalid_size", "size", "*", "*"},
      {"output_format", [] {}, "POST", R"({"prompt":"p","output_format":"gif"})", 400, "invalid_value", "output_format",
       "output_format \"gif\" is not available: png, jpeg or webp", "*"},
      {"compression", [] {}, "POST", R"({"prompt":"p","output_format":"jpeg","output_compression":101})", 400,
       "invalid_value", "output_compression", "output_compression must lie between 0 and 100", "*"},
      {"compression below", [] {}, "POST", R"({"prompt":"p","output_compression":-1})", 400, "invalid_value",
       "output_compression", "*", "*"},
      {"response_format", [] {}, "POST", R"({"prompt":"p","response_format":"file"})", 400, "invalid_value",
       "response_format", "*", "*"},
      {"background", [] {}, "POST", R"({"prompt":"p","background":"pink"})", 400, "invalid_value", "background", "*", "*"},
      {"no engine", [&] { fx.eng.acquireErr = startErr; }, "POST", R"({"prompt":"p"})", 503, "engine_unavailable", "",
       "Engine not available: " + startErr.message(), "Fehler: Engine nicht verfuegbar: " + startErr.message()},
      {"unreachable", [&] { fx.eng.url = "http://127.0.0.1:1"; }, "POST", R"({"prompt":"p"})", 500,
       "engine_unreachable", "", "*",
       "Fehler: sd-server nicht erreichbar: Post \"http://127.0.0.1:1/sdapi/v1/txt2img\": connection failed"},
      {"engine error", [&] { sd.status = 500, sd.body = std::string(300, 'e'); }, "POST", R"({"prompt":"p"})", 500,
       "engine_error", "", "sd-server error (500): " + std::string(300, 'e'),
       "Fehler: sd-server 500: " + std::string(200, 'e') + "…", true},
      {"engine refuses", [&] { sd.status = 400, sd.body = R"({"error":"prompt required"})"; }, "POST",
       R"({"prompt":"p"})", 400, "engine_error", "", R"(sd-server error (400): {"error":"prompt required"})", "*", true},
      {"garbage", [&] { sd.body = "<html>"; }, "POST", R"({"prompt":"p"})", 500, "engine_bad_answer", "",
       "Failed to decode sd-server response", "Fehler: Antwort von sd-server unlesbar", true},
      {"no images", [&] { sd.body = R"({"images":[]})"; }, "POST", R"({"prompt":"p"})", 200, "", "", "*",
       "Fehler: sd-server lieferte kein Bild", true},
  };
  fx.start();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx.eng.acquireErr.reset();
    fx.eng.url = sd.url();
    sd.status = 200;
    sd.body.clear();
    c.arrange();
    const size_t before = fx.entries().size(), sent = sd.received().size();
    auto cli = fx.client();
    auto r = c.method == "GET" ? cli.Get("/v1/images/generations") : cli.Post("/v1/images/generations", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    if (c.status != 200) {
      const auto err = errorOf(*r);
      EXPECT_EQ(err.value("code", ""), c.code) << r->body;
      EXPECT_EQ(err["param"], c.param.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.param)) << r->body;
      EXPECT_EQ(err.value("type", ""), c.status < 500 ? "invalid_request_error" : "server_error") << r->body;
      if (c.message != "*") {
        EXPECT_EQ(err.value("message", ""), c.message);
      }
    }
    EXPECT_EQ(sd.received().size(), sent + (c.reachesEngine ? 1 : 0));
    ASSERT_TRUE(fx.eng.waitIdle());
    auto e = fx.entries();
    if (c.logged.empty()) {
      EXPECT_EQ(e.size(), before);
    } else {
      ASSERT_EQ(e.size(), before + 1);
      if (c.logged != "*") {
        EXPECT_EQ(e.back()[6], c.logged);
      }
    }
  }
  // Every job that was sent, or could not be, counts once; what was refused before is no job.
  const std::string page = fx.client().Get("/metrics")->body;
  EXPECT_NE(page.find("kelvra_image_jobs_total{result=\"error\"} 6\n"), std::string::npos) << page;
  EXPECT_NE(page.find("kelvra_image_jobs_total{result=\"ok\"} 1\n"), std::string::npos) << page;
  sd.body = R"({"images":[]})";
  auto r = post(R"({"prompt":"p"})");
  EXPECT_EQ(r->body.substr(r->body.find("\"data\"")), "\"data\":null,\"background\":\"opaque\",\"output_format\":\"png\",\"size\":\"1024x1024\"}\n");
}

TEST_F(ImageEndpoint, KeepAliveForms) {
  fx.start();
  struct Case {
    const char* field;
    Duration keep;
    bool set;
  };
  // Missing and null both mean not set. A bare number is in seconds, fractions included, so 300
  // equals "5m" and 0.5 gives 500 ms. -1 is expected as a single negative tick, not as minus one
  // second.
  for (auto c : {Case{"", Duration(0), false}, Case{R"(,"keep_alive":null)", Duration(0), false},
                 Case{R"(,"keep_alive":"5m")", std::chrono::minutes(5), true},
                 Case{R"(,"keep_alive":300)", std::chrono::minutes(5), true},
                 Case{R"(,"keep_alive":-1)", Duration(-1), true}, Case{R"(,"keep_alive":0.5)", 500ms, true}}) {
    auto r = post(std::string(R"({"prompt":"p","response_format":"b64_json")") + c.field + "}");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    ASSERT_TRUE(fx.eng.waitIdle());
    EXPECT_EQ(fx.eng.releases.back(), std::make_pair(c.keep, c.set)) << c.field;
  }
}

// Mutated request bodies: every answer is 200 or a 4xx, and no job is left counted.
TEST_F(ImageEndpoint, MutatedBodiesNeverBreakTheHandler) {
  fx.deps.model.Layout = true;
  fx.start();
  const std::string seed =
      R"({"prompt":"","n":2,"size":"64x64","response_format":"b64_json","steps":1,"seed":7,"keep_alive":"1s",)"
      R"("layout":{"summary":{"caption":"c"},"items":[{"label":"text","caption":"x","text":"t","bbox":[1,2,30,40]}]}})";
  std::mt19937_64 g(99);
  const char alphabet[] = "{}[]\",:0123456789.-eE xnul\\";
  auto cli = fx.client();
  int ok = 0;
  for (int iter = 0; iter < 300; ++iter) {
    std::string s = seed;
    for (int m = 0, n = 1 + static_cast<int>(g() % 3); m < n; ++m) {
      // The length cannot be zero here: at most three characters are removed from a much longer
      // body.
      size_t at = g() % s.size();
      if (g() % 2) {
        s[at] = alphabet[g() % (sizeof alphabet - 1)];
      } else {
        s.erase(at, 1);
      }
    }
    auto r = cli.Post("/v1/images/generations", s, "application/json");
    ASSERT_TRUE(r) << s;
    // The engine stays healthy throughout, so a 5xx would mean that a bad body got past the checks
    // and failed later.
    EXPECT_TRUE(r->status == 200 || r->status == 400) << r->status << " " << s;
    ok += r->status == 200;
  }
  EXPECT_GT(ok, 0);
  EXPECT_TRUE(fx.eng.waitIdle());
  // Looks for stray files: whatever the edited bodies held, nothing but the two expected
  // directories may appear in the fixture's directory.
  for (auto& f : std::filesystem::directory_iterator(fx.dir))
    EXPECT_TRUE(f.path().filename() == "logs" || f.path().filename() == "output") << f.path();
}

}  // namespace
}  // namespace kelvra::server
