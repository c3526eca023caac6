/*
 * Checks that settings put into PNG, JPEG and WebP images come back, and that unusable input
 * yields nothing or an error. Most embedding tests write panelSettings() into a fixture or a
 * generated picture and compare what Read finds. The first PNG test also lists the chunks with the
 * test support's own reader, so a mistake shared by the package's writer and reader would still
 * show. The text forms are tested without an image as well, and damaged PNGs are built by adding
 * chunks by hand or cutting bytes off.
 */
#include "internal/imagemeta/imagemeta.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/image/codec.h"
#include "internal/imagemeta/read.h"
#include "internal/imagemeta/record.h"
#include "internal/platform/encoding.h"
#include "tests/support/pngtext.h"
#include "tests/support/testing.h"

namespace kelvra::imagemeta {
namespace {

namespace ts = kelvra::testsupport;
using namespace std::string_literals;

// Without KELVRA_SOURCE_DIR the path starts at the current directory, so the tests must then run
// from the source root.
std::string fixture(const std::string& name) {
  const char* src = std::getenv("KELVRA_SOURCE_DIR");
  return ts::readFile(std::string(src ? src : ".") + "/internal/imagemeta/testdata/" + name);
}

std::string makePng(int w, int h) {
  std::string png = ts::makePng(w, h);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_FALSE(png.empty());
  return png;
}

// The PNG with one more chunk right after the header, its CRC computed here.
std::string withChunk(const std::string& png, const std::string& type, const std::string& body) {
  // PNG stores its numbers with the high byte first: a body of 40 bytes gets the length 00 00 00
  // 28.
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The CRC covers the type and the body but not the length, hence the two are joined first.
  std::string typed = type + body;
  uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
  // 33 is the 8-byte signature plus the IHDR chunk: 4 bytes length, 4 type, 13 data, 4 CRC. A
  // second call therefore puts its chunk in front of the one added before.
  return png.substr(0, 33) + be32(static_cast<uint32_t>(body.size())) + typed + be32(crc) + png.substr(33);
}

// Settings that are awkward to carry: the prompt has quotes, a line break, a colon and a comma,
// which also shape the "parameters" text. EngineVersion stays empty on purpose for the tests here,
// so that embedding has to look for it in the image.
Settings panelSettings() {
  Settings s;
  s.Prompt = "ein Leuchtturm, \"im\" Nebel\nzweite Zeile: mit Doppelpunkt, Komma";
  s.NegativePrompt = "unscharf, Text";
  s.Model = "z-image-turbo";
  // Above 2147483647, so a seed squeezed into a signed 32-bit integer on the way would not compare
  // equal.
  s.Seed = 4242424242;
  s.Steps = 8;
  s.Guidance = 1.0;
  s.Sampler = "euler";
  s.Width = 768;
  s.Height = 1344;
  s.Loras = {{"film_grain", 0.6}, {"ink", 1.25}};
  s.Strength = 0.75;
  s.Profile = "cpu-only";
  s.ElapsedMs = 12345;
  s.Version = "0.4.0";
  s.Created = "2025-01-31T14:25:01+01:00";
  return s;
}

TEST(EmbedPng, BothTextsReplaceTheEnginesAndReadBackIndependently) {
  const std::string engine = fixture("engine.png");
  Settings s = panelSettings();
  auto once = EmbedPng(engine, s);
  ASSERT_TRUE(once) << once.error().message();
  auto twice = EmbedPng(*once, s);  // a second embedding must not double the chunks
  ASSERT_TRUE(twice) << twice.error().message();

  ts::TempDir dir;
  const std::string path = dir.write("out.png", *twice);
  ts::PngTexts got = ts::readPngTexts(path);
  ASSERT_TRUE(got.ok) << got.error;
  // One of each after two embeddings into an image that already had the engine's text: the old
  // ones were replaced, not joined.
  ASSERT_EQ(got.texts["parameters"].size(), 1u);
  ASSERT_EQ(got.texts["kelvra"].size(), 1u);
  EXPECT_EQ(got.texts.size(), 2u);
  // Both stand before the image data, where a listing finds them without decoding pixels.
  auto idat = std::find(got.chunks.begin(), got.chunks.end(), "IDAT") - got.chunks.begin();
  // If no iTXt chunk were there, find would give the end position, which is not below idat, and
  // the check would fail too.
  EXPECT_LT(std::find(got.chunks.begin(), got.chunks.end(), "iTXt") - got.chunks.begin(), idat);

  auto doc = nlohmann::json::parse(got.texts["kelvra"][0]);
  EXPECT_EQ(doc["model"], "z-image-turbo");
  EXPECT_EQ(doc["seed"], 4242424242);
  EXPECT_EQ(doc["loras"][1]["weight"], 1.25);
  EXPECT_EQ(doc["engineVersion"], "stable-diffusion.cpp master-1a2b3c");  // from the engine's text
  // The LoRAs are not a field of their own in this text but tags behind the prompt, each with name
  // and weight.
  EXPECT_TRUE(got.texts["parameters"][0].starts_with(s.Prompt + " <lora:film_grain:0.6> <lora:ink:1.25>\n"));

  Found f = Read(*twice);
  EXPECT_EQ(f.From, Source::Record);
  // The one field that may differ from the input is the version taken from the engine's text; with
  // it set, the whole record must be equal.
  s.EngineVersion = "stable-diffusion.cpp master-1a2b3c";
  EXPECT_EQ(f.S, s);
  // Decoded pixels are compared, since the image data is compressed anew and its bytes in the file
  // may differ.
  EXPECT_EQ(ts::pngPixels(*twice), ts::pngPixels(engine));

  // The head reader works from the path and must find the same size and texts as Read does from
  // the bytes.
  PngHead head = ReadPngHead(path);
  ASSERT_TRUE(head.Ok);
  EXPECT_EQ(head.Width, 16);
  EXPECT_EQ(head.Height, 16);
  EXPECT_EQ(FromTexts(head.T).S, s);
}

TEST(EmbedPng, LayoutDraftTravelsAsJSON) {
  Settings s = panelSettings();
  s.Layout = R"({"summary":{"caption":"a poster"},"items":[{"kind":"text","text":"SALE"}]})";
  s.Prompt = "a poster";
  auto out = EmbedPng(makePng(8, 8), s);
  ASSERT_TRUE(out) << out.error().message();
  Found f = Read(*out);
  ASSERT_EQ(f.From, Source::Record);
  // Compared as parsed JSON, so that a change of spacing or key order in the record does not count
  // as a difference.
  EXPECT_EQ(nlohmann::json::parse(f.S.Layout), nlohmann::json::parse(s.Layout));
}

// Covers files without settings and, with engine.jpg, one that already carries the engine's text,
// which must not win over the new one.
TEST(EmbedExif, JpegAndWebpCarryBothTexts) {
  for (const char* name : {"plain.jpg", "plain.webp", "engine.jpg"}) {
    SCOPED_TRACE(name);
    auto out = Embed(fixture(name), panelSettings());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(Sniff(*out), Sniff(fixture(name)));
    Texts t = ReadTexts(*out);
    ASSERT_TRUE(t.Record);
    ASSERT_TRUE(t.Parameters);
    // The prompt passes through the UCS-2 form of the EXIF comment and back, so quotes and the
    // line break are put to the test here.
    EXPECT_EQ(ParseParameters(*t.Parameters)->Prompt, panelSettings().Prompt);
    Found f = Read(*out);
    EXPECT_EQ(f.From, Source::Record);
    EXPECT_EQ(f.S.Prompt, panelSettings().Prompt);
    EXPECT_EQ(f.S.Loras, panelSettings().Loras);
  }
}

// What the server hands out: the engine's PNG decoded and encoded again in the format asked for.
TEST(Embed, TheServersOwnEncodingsTakeTheSettings) {
  auto picture = image::Decode(fixture("engine.png"));
  ASSERT_TRUE(picture) << picture.error().message();
  for (const char* format : {"png", "jpeg", "webp"}) {
    SCOPED_TRACE(format);
    auto encoded = image::Encode(*picture, format, 90);
    ASSERT_TRUE(encoded) << encoded.error().message();
    auto out = Embed(*encoded, panelSettings());
    ASSERT_TRUE(out) << out.error().message();
    Found f = Read(*out);
    EXPECT_EQ(f.From, Source::Record);
    EXPECT_EQ(f.S.Prompt, panelSettings().Prompt);
    auto back = image::Decode(*out);  // still a picture its own decoder reads
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->width, picture->width);
  }
}

// These files hold no record of ours, so Read has to fall back to the engine's text, whether it
// sits in a PNG or a JPEG.
TEST(Read, TheEnginesOwnImages) {
  for (const char* name : {"engine.png", "engine.jpg"}) {
    SCOPED_TRACE(name);
    Found f = Read(fixture(name));
    ASSERT_EQ(f.From, Source::Parameters);
    // The LoRA tag is lifted out of the prompt into Loras, while the comma before it stays.
    EXPECT_EQ(f.S.Prompt, "a lighthouse at dusk,");
    EXPECT_EQ(f.S.NegativePrompt, "blurry, text");
    EXPECT_EQ(f.S.Steps, 20);
    EXPECT_DOUBLE_EQ(f.S.Guidance, 7.0);
    EXPECT_EQ(f.S.Sampler, "euler_a");
    EXPECT_EQ(f.S.Seed, 1234);
    EXPECT_EQ(f.S.Width, 16);
    EXPECT_EQ(f.S.Model, "sd15-q8.gguf");
    EXPECT_EQ(f.S.Loras, (std::vector<Lora>{{"film_grain", 0.6}}));
    EXPECT_DOUBLE_EQ(f.S.Strength, 0);  // the engine writes its default even without a source picture
    EXPECT_EQ(f.S.EngineVersion, "stable-diffusion.cpp master-1a2b3c");
  }
}

TEST(ParseParameters, Samples) {
  struct Case {
    const char* name;
    std::string text;
    bool found;
    Settings want;  // the fields compared: prompt, negative, steps, guidance, sampler, seed, size, model, loras
  };
  auto want = [](std::string p, std::string n, int steps, double cfg, std::string sampler, int64_t seed, int w, int h,
                 std::string model, std::vector<Lora> loras = {}) {
    Settings s;
    s.Prompt = std::move(p), s.NegativePrompt = std::move(n), s.Steps = steps, s.Guidance = cfg;
    s.Sampler = std::move(sampler), s.Seed = seed, s.Width = w, s.Height = h, s.Model = std::move(model);
    s.Loras = std::move(loras);
    return s;
  };
  // The third case holds most of the rules: the tag leaves two spaces behind in "masterpiece,
  // castle", the sampler "DPM++ 2M" is expected as "DPM++", commas inside quotes do not split a
  // pair, and unknown keys are passed over. Three known keys are enough with an empty prompt, but
  // two unknown ones are not. Invalid UTF-8 or an unclosed quote refuses the whole text instead of
  // giving a part of it.
  const Case cases[] = {
      {"with negative prompt",
       "a cat\nNegative prompt: dog\nSteps: 8, Sampler: euler, CFG scale: 1.0, Seed: 42, Size: 1024x1024, Model: zit",
       true, want("a cat", "dog", 8, 1.0, "euler", 42, 1024, 1024, "zit")},
      {"without negative prompt", "a cat\nSteps: 8, Sampler: euler, CFG scale: 1.0, Seed: 42, Size: 512x768",
       true, want("a cat", "", 8, 1.0, "euler", 42, 512, 768, "")},
      {"extra fields, quoted values and tags",
       "masterpiece, <lora:add_detail:0.5> castle\nat night\nNegative prompt: lowres,\nbad hands\n"
       "Steps: 30, Sampler: DPM++ 2M, Schedule type: Karras, CFG scale: 6.5, Seed: 3141592653, Size: 832x1216, "
       "Model hash: 6ce0161689, Model: sdxl_base, Lora hashes: \"add_detail: 7c6bad76eb54, x: 1\", "
       "TI hashes: \"\", Hires upscale: 2, Version: v1.9.4",
       true,
       want("masterpiece,  castle\nat night", "lowres,\nbad hands", 30, 6.5, "DPM++", 3141592653, 832, 1216,
            "sdxl_base", {{"add_detail", 0.5}})},
      {"pairs only, empty prompt", "Steps: 4, Seed: 7, Size: 64x64", true, want("", "", 4, 0, "", 7, 64, 64, "")},
      {"a prompt without the line of pairs", "just a prompt\nover two lines", false, {}},
      {"too few known keys", "a cat\nStyle: anime, Mood: calm", false, {}},
      {"another tool's JSON workflow", R"({"3": {"class_type": "KSampler", "inputs": {"seed": 1}}})", false, {}},
      {"empty", "", false, {}},
      {"invalid UTF-8", "a \xff\xfe cat\nSteps: 8, Seed: 1, Size: 8x8", false, {}},
      {"unclosed quote", "x\nSteps: 8, Seed: 1, Size: 8x8, Model: \"abc", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseParameters(c.text);
    ASSERT_EQ(got.has_value(), c.found);
    // A text that was rightly refused has no fields to compare.
    if (!got) continue;
    // Field by field rather than with ==, because the parser may also fill fields that want() does
    // not set, such as a version.
    EXPECT_EQ(got->Prompt, c.want.Prompt);
    EXPECT_EQ(got->NegativePrompt, c.want.NegativePrompt);
    EXPECT_EQ(got->Steps, c.want.Steps);
    EXPECT_DOUBLE_EQ(got->Guidance, c.want.Guidance);
    EXPECT_EQ(got->Sampler, c.want.Sampler);
    EXPECT_EQ(got->Seed, c.want.Seed);
    EXPECT_EQ(got->Width, c.want.Width);
    EXPECT_EQ(got->Height, c.want.Height);
    EXPECT_EQ(got->Model, c.want.Model);
    EXPECT_EQ(got->Loras, c.want.Loras);
  }
}

// The second line of the prompt, "zweite Zeile: mit Doppelpunkt, Komma", looks much like a line of
// pairs and must still come back as prompt.
TEST(ParseParameters, ReadsWhatParametersWrites) {
  Settings s = panelSettings();
  auto back = ParseParameters(Parameters(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Prompt, s.Prompt);
  EXPECT_EQ(back->NegativePrompt, s.NegativePrompt);
  EXPECT_EQ(back->Model, s.Model);
  EXPECT_EQ(back->Seed, s.Seed);
  EXPECT_EQ(back->Loras, s.Loras);
  EXPECT_EQ(back->Version, s.Version);
  EXPECT_DOUBLE_EQ(back->Strength, s.Strength);
}

// Image to image, LoRA files and upscaled copies: their hashes and the source's name come
// back from the record; a record without them (an earlier version's) reads as before.
TEST(RecordJSON, SourceLoraHashesAndUpscaleRoundTrip) {
  Settings s = panelSettings();
  // One LoRA with a hash and one without, the latter with a negative weight, so both shapes pass
  // through one record. The hashes are filler of 64 characters, the length of a SHA-256 in hex.
  s.Loras = {{"film_grain", 0.6, std::string(64, 'a')}, {"ink", -1.25}};
  s.ModelSHA256 = std::string(64, 'b');
  s.SourceImageName = "harbour.png";
  s.SourceImageSHA256 = std::string(64, 'c');
  s.Strength = 0.45;
  s.Mask = true;
  s.Upscale = 4;
  auto back = ParseRecordJSON(RecordJSON(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  Settings plain = panelSettings();
  auto old = ParseRecordJSON(RecordJSON(plain));
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, plain);
  // Unset fields are left out of the JSON, not written as empty or zero.
  EXPECT_EQ(RecordJSON(plain).find("sourceImageName"), std::string::npos);
  EXPECT_EQ(RecordJSON(plain).find("upscale"), std::string::npos);
  // A hash of the wrong type makes the record unreadable, like any other field.
  std::string bad = RecordJSON(s);
  bad.replace(bad.find("\"sha256\":\"a"), 11, "\"sha256\":7,");
  EXPECT_FALSE(ParseRecordJSON(bad));
}

TEST(Read, BadInputFindsNothing) {
  const std::string png = makePng(8, 8);
  // A tEXt body is the key, a zero byte and the text. This text is readable by itself, as the last
  // check of this test shows, so in the case with 5 MiB added it is the size that has it refused.
  std::string bigKey = std::string(kParametersKey) + '\0' + "a cat\nSteps: 8, Seed: 1, Size: 8x8, Model: m";
  // Each entry must end in Source::None without an exception. The cut PNG keeps its 33 bytes of
  // signature and header and 7 bytes of the next chunk, so it still starts like a real image.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not an image", "hello, this is text"},
      {"empty", ""},
      {"an image without settings", png},
      {"a truncated PNG", png.substr(0, 40)},
      {"a JPEG without settings", fixture("plain.jpg")},
      {"a damaged JPEG", fixture("engine.jpg").substr(0, 200)},
      {"a chunk of several megabytes", withChunk(png, "tEXt", bigKey + std::string(5 << 20, 'x'))},
      {"a compressed chunk of several megabytes",
       [&] {
         // 6 MiB of spaces shrink to a few kilobytes, so the chunk is small in the file and the
         // limit has to act on the unpacked text.
         std::string text = "a cat\nSteps: 8, Seed: 1, Size: 8x8" + std::string(6 << 20, ' ');
         uLongf n = compressBound(static_cast<uLong>(text.size()));
         std::string z(n, '\0');
         compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()));
         // compress sets n to the length it really used, which is below the worst case that
         // compressBound reserved.
         z.resize(n);
         // A zTXt body has one more byte between the key's zero and the data: the compression
         // method, where 0 means deflate.
         return withChunk(png, "zTXt", std::string(kParametersKey) + '\0' + '\0' + z);
       }()},
      {"our record, not valid UTF-8", withChunk(png, "tEXt", std::string(kRecordKey) + '\0' + "{\"kelvra\":\"\xff\"}")},
      {"our record of the wrong types", withChunk(png, "tEXt", std::string(kRecordKey) + '\0' + "{\"kelvra\":1,\"seed\":\"x\"}")},
      {"a text in an unknown dialect", withChunk(png, "tEXt", "parameters\0{\"workflow\":{}}"s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.bytes).From, Source::None);
  }
  // A damaged record leaves the next source in line.
  std::string both = withChunk(withChunk(png, "tEXt", bigKey), "tEXt", std::string(kRecordKey) + '\0' + "{oops");
  // The broken record was added last and so stands first in the file; its failure must not hide
  // the readable "parameters" text behind it.
  EXPECT_EQ(Read(both).From, Source::Parameters);
}

TEST(Embed, Base64ForInlineAnswers) {
  auto b64 = EmbedBase64(platform::Base64Encode(makePng(8, 8)), panelSettings());
  ASSERT_TRUE(b64) << b64.error().message();
  auto png = platform::Base64Decode(*b64);
  ASSERT_TRUE(png);
  // The generated picture has no engine text, so EngineVersion stays empty and the record equals
  // the input without any adjustment.
  EXPECT_EQ(Read(*png).S, panelSettings());
  // '%' is not in the base64 alphabet, so this fails at decoding, before any image is looked at.
  EXPECT_FALSE(EmbedBase64("%%%", panelSettings()));
}

TEST(Embed, RefusesWhatIsNoImage) {
  EXPECT_FALSE(Embed("plain text", panelSettings()));
  // 60 bytes keep the signature, so the format check passes and the error comes from decoding,
  // which the "reading PNG" in the message proves.
  auto r = EmbedPng(makePng(8, 8).substr(0, 60), panelSettings());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("reading PNG"), std::string::npos);
}

}  // namespace
}  // namespace kelvra::imagemeta
