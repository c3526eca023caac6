// The image routes beyond plain generation: edits and variations as image-to-image jobs,
// output formats, event streams, and what error messages show to clients elsewhere.
#include <gtest/gtest.h>

#include "cmd/server/gateway_test_util.h"
#include "cmd/server/openai.h"
#include "cmd/server/openai_errors.h"
#include "internal/image/codec.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/files/files.h"

namespace kelvra::server {
namespace {

using namespace std::chrono_literals;
using testing::fakeSD;
using testing::errorOf;
using testing::gatewayFixture;

// Pixels are stored row by row, four bytes each, so the pixel at column x of row y starts at (y *
// w + x) * 4. The default alpha of 255 makes the picture opaque.
image::Picture solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  image::Picture p{w, h, {}};
  for (int i = 0; i < w * h; ++i) p.rgba.insert(p.rgba.end(), {r, g, b, a});
  return p;
}

// Opaque on the left, fully transparent on the right half.
image::Picture halfMask(int w, int h) {
  // Starts out black and opaque; only alpha bytes change below, so what differs between the halves
  // is transparency alone.
  image::Picture m = solid(w, h, 0, 0, 0);
  // Offset 3 is the alpha byte of a pixel. With w = 32, columns 16 to 31 become transparent and 0
  // to 15 stay opaque.
  for (int y = 0; y < h; ++y)
    for (int x = w / 2; x < w; ++x) m.rgba[(static_cast<size_t>(y * w + x)) * 4 + 3] = 0;
  return m;
}

std::string png(const image::Picture& p) { return image::EncodePNG(p).value(); }

// Fixture that wires a gateway to a fake engine over HTTP. SetUp only hands over the engine's
// address; each test calls fx.start() itself, which leaves room to change fx.deps first. sd is
// declared before fx, so it is destroyed after it and outlives the gateway that talks to it.
class ImageRoutes : public ::testing::Test {
 protected:
  fakeSD sd;
  gatewayFixture fx;
  void SetUp() override { fx.eng.url = sd.url(); }

  // Posts a multipart form. Each item is name, content, file name and content type, and plain text
  // fields leave the last two empty.
  httplib::Result form(const std::string& path, const httplib::MultipartFormDataItems& items) {
    auto c = fx.client();
    return c.Post(path.c_str(), items);
  }
  // The newest request body the engine got, parsed; a null document when it got none.
  nlohmann::json lastEngineRequest() {
    auto r = sd.received();
    return r.empty() ? nlohmann::json() : nlohmann::json::parse(r.back());
  }
  // The engine answers with real PNGs of this picture.
  void engineDraws(const image::Picture& p, int count = 1) {
    // Builds the engine's answer as an object with an "images" array of Base64 PNGs. Tests that
    // need the gateway to decode or convert the result call this first; the others run on the fake
    // engine's default answer.
    nlohmann::json images = nlohmann::json::array();
    for (int i = 0; i < count; ++i) images.push_back(platform::Base64Encode(png(p)));
    sd.body = nlohmann::json{{"images", images}}.dump();
  }
};

// Sends every optional field with a distinct value, then follows each one into the engine's
// request, the client's answer and the request log.
TEST_F(ImageRoutes, EditsBecomeImageToImageJobsWithTheMaskInTheEnginesConvention) {
  fx.start();
  auto r = form("/v1/images/edits", {{"image", png(solid(32, 32, 200, 10, 10)), "in.png", "image/png"},
                                     {"mask", png(halfMask(32, 32)), "mask.png", "image/png"},
                                     {"prompt", "a boat", "", ""},
                                     {"n", "2", "", ""},
                                     {"seed", "5", "", ""},
                                     {"steps", "3", "", ""},
                                     {"cfg_scale", "2.5", "", ""},
                                     {"strength", "0.6", "", ""},
                                     {"negative_prompt", "fog", "", ""}});
  // The result is empty when the connection failed, so it has to be checked before r-> is used.
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(sd.img2img);
  const auto job = lastEngineRequest();
  EXPECT_EQ(job["prompt"], "a boat");
  // The form has no size field, so width and height must come from the 32x32 upload.
  EXPECT_EQ(job["width"], 32);
  EXPECT_EQ(job["height"], 32);
  EXPECT_EQ(job["batch_size"], 2);
  EXPECT_EQ(job["seed"], 5);
  EXPECT_EQ(job["steps"], 3);
  EXPECT_EQ(job["cfg_scale"], 2.5);
  EXPECT_EQ(job["negative_prompt"], "fog");
  // The form calls this value strength; the engine's request carries it under another name.
  EXPECT_EQ(job["denoising_strength"], 0.6);
  auto init = image::Decode(platform::Base64Decode(job["init_images"][0].get<std::string>()).value_or(""));
  ASSERT_TRUE(init);
  // Byte 0 is the red value of the first pixel, 200 as drawn by solid; PNG is lossless, so the
  // match is exact.
  EXPECT_EQ(init->rgba[0], 200);
  // The engine reads a grey mask whose white is the area to change: the transparent half.
  auto mask = image::Decode(platform::Base64Decode(job["mask"].get<std::string>()).value_or(""));
  ASSERT_TRUE(mask);
  // Row 5, column 3 lies in the opaque left half, at byte (5 * 32 + 3) * 4 = 652, and must be kept
  // (0). Column 30 of the same row, at byte 760, lies in the transparent half and must be
  // repainted (255).
  EXPECT_EQ(mask->rgba[(5 * 32 + 3) * 4], 0);
  EXPECT_EQ(mask->rgba[(5 * 32 + 30) * 4], 255);

  auto doc = nlohmann::json::parse(r->body);
  ASSERT_EQ(doc["data"].size(), 2u);
  // Images of one batch count up from the requested seed: 5 for the first, 6 for the second.
  EXPECT_EQ(doc["data"][1]["seed"], 6);
  EXPECT_EQ(doc["size"], "32x32");
  const auto e = fx.entries();
  // One request leaves one log entry, even for two images. In an entry, index 2 is the size, 6 the
  // outcome and 7 the prompt.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0][2], "32x32");
  EXPECT_EQ(e[0][6], "ok");
  EXPECT_EQ(e[0][7], "a boat");
}

TEST_F(ImageRoutes, VariationsAreImageToImageJobsWithoutAPrompt) {
  fx.start();
  auto r = form("/v1/images/variations", {{"image", png(solid(48, 32, 1, 2, 3)), "in.png", "image/png"},
                                          {"n", "3", "", ""},
                                          {"size", "64x64", "", ""},
                                          {"response_format", "b64_json", "", ""}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_TRUE(sd.img2img);
  const auto job = lastEngineRequest();
  // Trimmed before comparing, so a prompt of nothing but white space passes as well as an empty
  // one.
  EXPECT_EQ(platform::TrimSpace(job["prompt"].get<std::string>()), "");
  // The size field wins over the upload, which is 48x32.
  EXPECT_EQ(job["width"], 64);
  EXPECT_EQ(job["batch_size"], 3);
  // The key must be absent altogether; an empty or null mask would fail here.
  EXPECT_FALSE(job.contains("mask"));
  EXPECT_EQ(nlohmann::json::parse(r->body)["data"].size(), 3u);
}

// Bad input is answered 400 naming the field, and nothing of it reaches the engine.
TEST_F(ImageRoutes, BadEditInputNeverReachesTheEngine) {
  fx.start();
  // A valid upload for the cases that test another field, so that the picture itself cannot be
  // what gets refused.
  const std::string pic = png(solid(32, 32, 9, 9, 9));
  struct Case {
    const char* name;
    const char* path;
    httplib::MultipartFormDataItems items;
    const char* param;
    const char* code;
  };
  // Each case breaks one thing and lists the param and code the answer must carry. The last one
  // starts with the PNG signature and goes on for 50 MiB plus one byte, so it must be refused for
  // its size and not for its format. The 8x8 picture is reported under "size", because without a
  // size field the upload sets the dimensions.
  const std::vector<Case> cases{
      {"no image", "/v1/images/edits", {{"prompt", "x", "", ""}}, "image", "missing_image"},
      {"not a picture", "/v1/images/edits", {{"image", "GIF89a....", "a.gif", "image/gif"}}, "image", "invalid_image_format"},
      {"two images", "/v1/images/edits", {{"image[]", pic, "a.png", "image/png"}, {"image[]", pic, "b.png", "image/png"}},
       "image", "invalid_value"},
      {"mask of another size", "/v1/images/edits",
       {{"image", pic, "a.png", "image/png"}, {"mask", png(halfMask(16, 32)), "m.png", "image/png"}}, "mask",
       "invalid_mask_size"},
      {"mask not a picture", "/v1/images/edits",
       {{"image", pic, "a.png", "image/png"}, {"mask", "nope", "m.png", "image/png"}}, "mask", "invalid_image_format"},
      {"mask on a variation", "/v1/images/variations",
       {{"image", pic, "a.png", "image/png"}, {"mask", png(halfMask(32, 32)), "m.png", "image/png"}}, "mask",
       "invalid_value"},
      {"n", "/v1/images/edits", {{"image", pic, "a.png", "image/png"}, {"n", "11", "", ""}}, "n", "invalid_value"},
      {"n not a number", "/v1/images/edits", {{"image", pic, "a.png", "image/png"}, {"n", "two", "", ""}}, "n",
       "invalid_value"},
      {"strength", "/v1/images/edits", {{"image", pic, "a.png", "image/png"}, {"strength", "1.5", "", ""}}, "strength",
       "invalid_value"},
      {"size", "/v1/images/edits", {{"image", pic, "a.png", "image/png"}, {"size", "64", "", ""}}, "size", "invalid_size"},
      {"output_format", "/v1/images/edits", {{"image", pic, "a.png", "image/png"}, {"output_format", "bmp", "", ""}},
       "output_format", "invalid_value"},
      {"picture too small for the engine", "/v1/images/edits", {{"image", png(solid(8, 8, 1, 1, 1)), "a.png", "image/png"}},
       "size", "invalid_size"},
      {"too large", "/v1/images/edits",
       {{"image", std::string("\x89PNG\r\n\x1a\n", 8) + std::string((50u << 20) + 1, 'x'), "a.png", "image/png"}},
       "image", "image_too_large"},
  };
  for (const auto& c : cases) {
    // Puts the case's name into failure messages, since all cases share the checks below.
    SCOPED_TRACE(c.name);
    auto r = form(c.path, c.items);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << r->body;
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(errorOf(r).value("param", ""), c.param) << r->body;
    EXPECT_EQ(errorOf(r).value("code", ""), c.code) << r->body;
    EXPECT_EQ(errorOf(r).value("type", ""), "invalid_request_error");
  }
  // Checked once after the loop, so it covers every case: the engine got no request and was not
  // even acquired.
  EXPECT_TRUE(sd.received().empty());
  EXPECT_EQ(fx.eng.acquires, 0);
  // Each got past reading the form, so each left its line in the request log.
  const auto e = fx.entries();
  // Thirteen cases must leave eleven entries. The first case is the one without an image, so its
  // message is expected in e[0], at the index where a successful request has "ok".
  ASSERT_EQ(e.size(), cases.size() - 2) << "the two field errors of the form itself leave none";
  EXPECT_EQ(e[0][6], "Fehler: image is required");
}

TEST_F(ImageRoutes, OutputFormatsAreEncodedAsAsked) {
  // A real picture is needed here, because the gateway has to re-encode it as JPEG and WebP.
  engineDraws(solid(32, 16, 30, 200, 90));
  fx.start();
  auto c = fx.client();
  for (const char* format : {"jpeg", "webp", "png"}) {
    SCOPED_TRACE(format);
    // Three formats times two answer kinds make six requests. Both kinds end in the same byte
    // checks after the if, so a file fetched by link is held to the same standard as an inline
    // image.
    for (const char* answer : {"b64_json", "url"}) {
      auto r = c.Post("/v1/images/generations",
                      nlohmann::json{{"prompt", "p"}, {"size", "32x16"}, {"output_format", format},
                                     {"output_compression", 40}, {"response_format", answer}, {"background", "transparent"}}
                          .dump(),
                      "application/json");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body;
      auto doc = nlohmann::json::parse(r->body);
      EXPECT_EQ(doc["output_format"], format);
      EXPECT_EQ(doc["background"], "opaque");  // what was made, whatever was asked
      EXPECT_EQ(doc["size"], "32x16");
      std::string bytes;
      if (std::string(answer) == "url") {
        const std::string url = doc["data"][0]["url"];
        // The extension is the format's own name, so JPEG files end in .jpeg and not .jpg; the
        // content type of the link is derived from it.
        EXPECT_TRUE(platform::HasSuffix(url, std::string(".") + format)) << url;
        // The link is absolute, while the client takes a path, so everything before "/kelvra/" is
        // cut off.
        auto got = c.Get(url.substr(url.find("/kelvra/")));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->get_header_value("Content-Type"), std::string("image/") + format);
        bytes = got->body;
      } else {
        bytes = platform::Base64Decode(doc["data"][0]["b64_json"].get<std::string>()).value_or("");
      }
      // Looks at the bytes themselves, so a PNG merely labelled as another format would fail.
      EXPECT_EQ(image::SniffFormat(bytes), format);
      auto pic = image::Decode(bytes);
      ASSERT_TRUE(pic);
      EXPECT_EQ(pic->width, 32);
      // Byte 1 is the green value of the first pixel. It was drawn as 200, but JPEG is lossy, so
      // anything from 170 to 230 passes.
      EXPECT_NEAR(pic->rgba[1], 200, 30);
    }
  }
}

// Reads an event stream until pred says enough; the text so far.
std::string readStream(httplib::Client& c, const std::string& body, const std::function<bool(const std::string&)>& enough,
                       const std::function<void(const std::string&)>& onText = nullptr) {
  // Collects the whole text because a chunk may end in the middle of an event; both callbacks see
  // everything received so far, not just the new piece.
  std::string text;
  httplib::Request req;
  req.method = "POST";
  req.path = "/v1/images/generations";
  req.body = body;
  req.set_header("Content-Type", "application/json");
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    text.append(data, n);
    if (onText) onText(text);
    // Returning false makes the client drop the connection. send then reports an error even when
    // all went well, so its result is ignored and callers judge by the text.
    return !enough(text);
  };
  (void)c.send(req);
  return text;
}

TEST_F(ImageRoutes, StreamsSayTheyAreWorkingThenSendTheCompletedImages) {
  // Set before start(). The short interval brings the first keep-alive line within milliseconds
  // instead of making the test wait.
  fx.deps.streamKeepAlive = 20ms;
  fx.deps.engineStep = [] { return std::string("sampling 3/20"); };
  fx.start();
  // Holds back the engine's answer until the text callback below releases it. Without this the
  // images could be done before the first keep-alive line, and the check that the stream opens
  // with one would fail by chance.
  sd.hold = true;
  auto c = fx.client();
  // Seed 9 with n = 2 gives seeds 9 and 10, so seeing seed 10 means the second event has begun,
  // and the blank line at the end means it is complete. Stopping earlier would cut off its JSON.
  const std::string text = readStream(
      c, R"({"prompt":"p","n":2,"seed":9,"stream":true,"size":"64x64","quality":"high"})",
      [](const std::string& t) { return t.find("image_generation.completed") != std::string::npos && t.ends_with("\n\n") &&
                                        t.find("\"seed\":10") != std::string::npos; },
      [&](const std::string& t) {
        // The engine finishes only once the client has been told that it is working.
        if (t.find(": kelvra: working, sampling 3/20\n") != std::string::npos) sd.hold = false;
      });
  // rfind with position 0 only matches at the very start, so the working line must come before
  // anything else. It begins with a colon, which event-stream clients read as a comment and skip.
  EXPECT_EQ(text.rfind(": kelvra: working, sampling 3/20\n", 0), 0u) << text;
  std::vector<nlohmann::json> events;
  // Skips the six characters of "data: " and takes the rest of that line as one JSON document,
  // then searches on from the next character.
  for (size_t at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at + 1)) {
    events.push_back(nlohmann::json::parse(text.substr(at + 6, text.find('\n', at) - at - 6)));
  }
  ASSERT_EQ(events.size(), 2u) << text;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i]["type"], "image_generation.completed");
    // engineDraws is not called here, so the payloads are the fake engine's own; the index shows
    // that the events keep the engine's order.
    EXPECT_EQ(events[i]["b64_json"], fakeSD::b64("PNG-" + std::to_string(i)));
    EXPECT_EQ(events[i]["seed"], 9 + static_cast<int>(i));
    EXPECT_EQ(events[i]["size"], "64x64");
    EXPECT_EQ(events[i]["quality"], "high");
    EXPECT_EQ(events[i]["background"], "opaque");
    EXPECT_EQ(events[i]["output_format"], "png");
  }
  // The reader hangs up as soon as it has enough, so the gateway may still be finishing the job at
  // this point.
  ASSERT_TRUE(fx.eng.waitIdle());
  // The log entry is written once the stream is through.
  ASSERT_TRUE(testsupport::waitFor([&] { return !fx.entries().empty(); }, 5s));
  EXPECT_EQ(fx.entries().back()[6], "ok");
}

TEST_F(ImageRoutes, EditStreamsSendImageEditEvents) {
  // WebP output means decoding what the engine drew, which takes a real picture.
  engineDraws(solid(32, 32, 1, 2, 3));
  fx.start();
  // form() returns once the stream has ended, so the whole text is in r->body and no stop
  // condition is needed.
  auto r = form("/v1/images/edits", {{"image", png(solid(32, 32, 5, 5, 5)), "in.png", "image/png"},
                                     {"prompt", "p", "", ""},
                                     {"stream", "true", "", ""},
                                     {"output_format", "webp", "", ""}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/event-stream");
  const auto at = r->body.find("data: ");
  ASSERT_NE(at, std::string::npos) << r->body;
  auto ev = nlohmann::json::parse(r->body.substr(at + 6, r->body.find('\n', at) - at - 6));
  // Edits carry their own event name, unlike the image_generation events of plain generation.
  EXPECT_EQ(ev["type"], "image_edit.completed");
  EXPECT_EQ(ev["output_format"], "webp");
  EXPECT_EQ(ev["size"], "32x32");
}

TEST_F(ImageRoutes, AStreamThatFailsEndsWithAnErrorEvent) {
  fx.start();
  auto c = fx.client();
  struct Case {
    std::function<void()> arrange;
    const char* code;
  };
  // Three ways to fail: the engine answers 500, it answers 200 without any image, or it cannot be
  // acquired at all. The fake engine keeps its state between cases, so the second has to set the
  // status back to 200.
  for (auto& k : {Case{[&] { sd.status = 500, sd.body = R"({"error":"out of memory"})"; }, "engine_error"},
                  Case{[&] { sd.status = 200, sd.body = R"({"images":[]})"; }, "no_image"},
                  Case{[&] { fx.eng.acquireErr = Error("Engine wurde nicht bereit"); }, "engine_unavailable"}}) {
    SCOPED_TRACE(k.code);
    k.arrange();
    const std::string text = readStream(c, R"({"prompt":"p","stream":true})", [](const std::string& t) {
      return t.find("\n\n") != std::string::npos && t.find("data: ") != std::string::npos;
    });
    const auto at = text.find("data: ");
    ASSERT_NE(at, std::string::npos) << text;
    auto ev = nlohmann::json::parse(text.substr(at + 6, text.find('\n', at) - at - 6));
    // The failure is read from the event in the stream, with the same code field that plain error
    // answers have.
    EXPECT_EQ(ev["type"], "error");
    EXPECT_EQ(ev["error"]["code"], k.code) << text;
    // Clears the acquire error and waits for the engine to be released, so that nothing of this
    // case reaches into the next.
    fx.eng.acquireErr.reset();
    ASSERT_TRUE(fx.eng.waitIdle());
  }
}

TEST(APIErrors, MessagesToOtherMachinesNameNoServerPath) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The first four inputs hold a file path next to a bracket, a colon or a quote, and that
  // punctuation must survive the replacement. A path starting with ~ counts too. The rest contain
  // slashes but must come back unchanged.
  for (auto c : {Case{"Engine wurde nicht bereit: timeout (siehe /home/ada/.cache/kelvra/logs/sd-server.log)",
                      "Engine wurde nicht bereit: timeout (siehe [path hidden])"},
                 Case{"open /srv/out/openai_1.png: permission denied", "open [path hidden]: permission denied"},
                 Case{"starting sd-server: fork/exec ~/bin/sd-server: no such file",
                      "starting sd-server: fork/exec [path hidden]: no such file"},
                 Case{"model \"/a/b.gguf\" missing", "model \"[path hidden]\" missing"},
                 // routes, URLs and single words stay
                 Case{"not found: POST /sdapi/v1/img2img", "not found: POST /sdapi/v1/img2img"},
                 Case{"Post \"http://127.0.0.1:9/sdapi/v1/txt2img\": connection failed",
                      "Post \"http://127.0.0.1:9/sdapi/v1/txt2img\": connection failed"},
                 Case{"width/height must be positive and a/b", "width/height must be positive and a/b"},
                 Case{"", ""}}) {
    EXPECT_EQ(hideServerPaths(c.in), c.out) << c.in;
  }
  // The fields are status, type, code, param and message. The flag of apiErrorDocument decides
  // whether the message keeps its path: true shows it, false hides it.
  const apiError e{503, "server_error", "engine_unavailable", "", "down (siehe /var/log/x.log)"};
  EXPECT_EQ(apiErrorDocument(e, true)["error"]["message"], "down (siehe /var/log/x.log)");
  EXPECT_EQ(apiErrorDocument(e, false)["error"]["message"], "down (siehe [path hidden])");
  // An empty param becomes JSON null, not an empty string.
  EXPECT_TRUE(apiErrorDocument(e, false)["error"]["param"].is_null());
}

TEST(EngineSteps, TheLastProgressBarOfTheLogIsTheStep) {
  testsupport::TempDir tmp;
  const std::string log = tmp.path() + "/sd-server.log";
  EXPECT_EQ(lastEngineStep(log), "");  // no log yet
  // Draws a bar 50 cells wide: 12 filled, the arrow head and 37 blanks.
  const std::string bar = "  |" + std::string(12, '=') + ">" + std::string(37, ' ') + "|";
  // Bars end in a carriage return, not a line feed, so both sit on one line of the log. The later
  // one, 3/20, must win over 1/20.
  ASSERT_TRUE(platform::WriteFile(log, "[INFO ] loading\n" + bar + " 1/20 - 1.50it/s\r" + bar + " 3/20 - 1.52it/s\r"));
  EXPECT_EQ(lastEngineStep(log), "sampling 3/20");
  // A log without any bar gives an empty step, the same as a missing file.
  ASSERT_TRUE(platform::WriteFile(log, "[INFO ] generate_image completed in 1.2s\n"));
  EXPECT_EQ(lastEngineStep(log), "");
}

}  // namespace
}  // namespace kelvra::server
