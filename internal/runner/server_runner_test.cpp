/*
 * Tests the server runner from argument parsing up to the saved image. The first tests need no
 * network and compare maps, members and exact JSON texts. The later ones mostly start a
 * FakeEngine, an HTTP server on the loopback address with its own thread, set its answer, call
 * post or Generate, and compare both the result and what the engine recorded. The engine's answer
 * and delay are plain members without a lock, so a test sets them only while no request is
 * running.
 */
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/runner/runner.h"
#include "tests/support/testing.h"

namespace kelvra::runner {
namespace {

using Args = std::vector<std::string>;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ArgsToMap, Table) {
  using Map = std::map<std::string, std::string>;
  // Each row gives an argument list and the full map expected from it, so an extra entry fails as
  // surely as a missing one.
  struct Case {
    Args in;
    Map want;
  } cases[] = {
      {{}, {}},
      {{"--steps", "20"}, {{"--steps", "20"}}},
      {{"--steps", "4", "--steps", "8"}, {{"--steps", "8"}}},
      {{"--vae-tiling", "--steps", "20"}, {{"--steps", "20"}}},
      {{"--cfg-scale", "-1", "--steps", "5"}, {{"--steps", "5"}}},  // a negative value reads as a flag
      {{"-n", "", "-W", "512"}, {{"-n", ""}, {"-W", "512"}}},      // an empty value is captured
      {{"stray", "--steps", "3", "last"}, {{"--steps", "3"}}},
      {{"--flag-at-end"}, {}},
      {{"", "x", "-W", "640"}, {{"-W", "640"}}},
      {{"-p", "a cat", "-o", "x.png"}, {{"-p", "a cat"}, {"-o", "x.png"}}},
  };
  // The input is printed on failure because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(argsToMap(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(ParseArgsInto, MembersAndConversions) {
  sdTxt2ImgRequest b;
  // Uses the long spellings --sampler and --negative-prompt alone, which shows that each works
  // without its preferred form. The unsupported --scheduler pair must pass through without
  // disturbing the others.
  parseArgsInto(b, {"--steps", "12", "--cfg-scale", "4.5", "-W", "768", "-H", "512", "--sampler", "euler",
                    "--negative-prompt", "blurry", "-s", "99", "--scheduler", "karras"});
  EXPECT_EQ(b.Steps, 12);
  EXPECT_DOUBLE_EQ(b.CfgScale, 4.5);
  EXPECT_EQ(b.Width, 768);
  EXPECT_EQ(b.Height, 512);
  EXPECT_EQ(b.SamplerName, "euler");
  EXPECT_EQ(b.NegativePrompt, "blurry");
  EXPECT_EQ(b.Seed, 0);  // -s is not sent

  // Invalid values leave members unchanged; the short/first forms win.
  sdTxt2ImgRequest c;
  // Non-zero starting values make an unwanted reset to 0 visible.
  c.Steps = 9;
  c.CfgScale = 2;
  c.Width = 100;
  // "1.5" is not an integer and is refused for -W, while "+640" is accepted with its sign. Both
  // spellings of the negative prompt and of the sampler are present, so the key order in firstOf
  // decides.
  parseArgsInto(c, {"--steps", "many", "--cfg-scale", "x1", "-W", "1.5", "-n", "ugly", "--negative-prompt", "other",
                    "--sampling-method", "dpm++", "--sampler", "euler", "-H", "+640"});
  EXPECT_EQ(c.Steps, 9);
  EXPECT_DOUBLE_EQ(c.CfgScale, 2);
  EXPECT_EQ(c.Width, 100);
  EXPECT_EQ(c.Height, 640);
  EXPECT_EQ(c.NegativePrompt, "ugly");
  EXPECT_EQ(c.SamplerName, "dpm++");

  // An empty short form falls back to the long one.
  sdTxt2ImgRequest d;
  parseArgsInto(d, {"-n", "", "--negative-prompt", "grainy", "--cfg-scale", "1e1"});
  EXPECT_EQ(d.NegativePrompt, "grainy");
  // 1e1 is 1 × 10, so exponent forms are read as numbers.
  EXPECT_DOUBLE_EQ(d.CfgScale, 10);
}

// --cfg-scale is read by strconv.ParseFloat's rules; anything refused keeps the earlier value.
TEST(ParseArgsInto, CfgScaleNumberForms) {
  const double kept = 3;
  // Refused texts are expected to leave 3 behind. The hex form 0x1p-2 is 1 × 2^-2 = 0.25, yet 0x1
  // without an exponent is refused. 1e-400 underflows to 0, whereas 1e400 overflows and is
  // refused.
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"4.5", 4.5},       {".5", 0.5},        {"5.", 5},         {"1E1", 10},        {"+2", 2},
      {"1_000.5", 1000.5}, {"0x1p-2", 0.25},  {"0X1.8P1", 3},    {"1e-400", 0},      {"1__0", kept},
      {"_1", kept},       {"1_", kept},       {"0x1", kept},     {"1e400", kept},    {"+nan", kept},
      {"nan(1)", kept},   {"infin", kept},    {"", kept},        {" 1", kept},       {"1,5", kept},
      {"5e", kept},
      {"-1", kept},  // a negative value reads as a flag and is never captured
  };
  for (const auto& c : cases) {
    sdTxt2ImgRequest b;
    b.CfgScale = kept;
    parseArgsInto(b, {"--cfg-scale", c.text});
    // Exact comparison works because each expected value, such as 0.25 or 1000.5, has an exact
    // binary form.
    EXPECT_EQ(b.CfgScale, c.want) << c.text;
  }
  // Infinities are accepted at this stage; EncodeBody is what refuses them later.
  for (const char* inf : {"inf", "Infinity", "+INF"}) {
    sdTxt2ImgRequest b;
    parseArgsInto(b, {"--cfg-scale", inf});
    EXPECT_TRUE(std::isinf(b.CfgScale)) << inf;
  }
  sdTxt2ImgRequest n;
  parseArgsInto(n, {"--cfg-scale", "NaN"});
  // NaN is unequal even to itself, so an equality check could not confirm it.
  EXPECT_TRUE(std::isnan(n.CfgScale));
}

// A small job with no arguments and no sizes, so the JSON of an unchanged request holds just
// prompt, seed and batch size. Tests change their own copy.
GenerateRequest request() {
  GenerateRequest r;
  r.Model.ID = "m1";
  r.Model.FileName = "m1.gguf";
  r.Prompt = "a cat";
  r.Seed = 5;
  return r;
}

TEST(BuildTxt2ImgBody, PrecedenceAndAlignment) {
  struct Case {
    const char* name;
    // Changes a fresh request for its row, so no setting leaks from one row into the next.
    std::function<void(GenerateRequest&)> setup;
    std::string want;
  } cases[] = {
      {"bare", [](GenerateRequest&) {}, R"({"prompt":"a cat","seed":5,"batch_size":1})"},
      {"empty prompt and seed 0",
       [](GenerateRequest& r) {
         // An empty prompt and a zero seed must still be written, unlike a zero width or step
         // count, which is omitted.
         r.Prompt = "";
         r.Seed = 0;
       },
       R"({"prompt":"","seed":0,"batch_size":1})"},
      {"profile < model < extra",
       [](GenerateRequest& r) {
         r.ProfileArgs = {"--steps", "4", "--cfg-scale", "1"};
         // The model's 8 steps replace the profile's 4, while cfg_scale 1 survives because the
         // model does not mention it.
         r.Model.DefaultArgs = Args{"--steps", "8"};
       },
       R"({"prompt":"a cat","steps":8,"cfg_scale":1,"seed":5,"batch_size":1})"},
      {"extra wins",
       [](GenerateRequest& r) {
         r.ProfileArgs = {"--steps", "4"};
         r.Model.DefaultArgs = Args{"--steps", "8"};
         r.ExtraArgs = {"--steps", "20", "--cfg-scale", "4.5"};
       },
       R"({"prompt":"a cat","steps":20,"cfg_scale":4.5,"seed":5,"batch_size":1})"},
      {"aligned to 64", [](GenerateRequest& r) { r.ExtraArgs = {"-W", "1000", "-H", "1000"}; },
       R"({"prompt":"a cat","width":960,"height":960,"seed":5,"batch_size":1})"},
      {"multiple 1 keeps",
       [](GenerateRequest& r) {
         // A multiple of 1 turns rounding off, so 1000 stays 1000.
         r.Model.ResolutionMultiple = 1;
         r.ExtraArgs = {"-W", "1000"};
       },
       R"({"prompt":"a cat","width":1000,"seed":5,"batch_size":1})"},
      {"multiple 16",
       [](GenerateRequest& r) {
         r.Model.ResolutionMultiple = 16;
         // Sizes are rounded down: 1000 / 16 is 62.5, and 62 × 16 = 992. Width was never given and
         // stays out of the JSON.
         r.ExtraArgs = {"-H", "1000"};
       },
       R"({"prompt":"a cat","height":992,"seed":5,"batch_size":1})"},
      {"sampler and negative, html escaped",
       [](GenerateRequest& r) {
         r.Prompt = "<b> & \"q\"";
         r.ExtraArgs = {"-n", "bad", "--sampling-method", "euler_a"};
       },
       R"({"prompt":"\u003cb\u003e \u0026 \"q\"","negative_prompt":"bad","seed":5,"sampler_name":"euler_a","batch_size":1})"},
  };
  for (const auto& c : cases) {
    GenerateRequest r = request();
    c.setup(r);
    auto text = EncodeBody(buildTxt2ImgBody(r));
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

TEST(BuildTxt2ImgBody, IndentedForm) {
  GenerateRequest r = request();
  r.ExtraArgs = {"--steps", "20"};
  auto text = EncodeBody(buildTxt2ImgBody(r), 2);
  ASSERT_TRUE(text);
  // Indenting adds line breaks, two spaces per level and a space after each colon; the choice and
  // order of members match the compact form.
  EXPECT_EQ(*text, "{\n  \"prompt\": \"a cat\",\n  \"steps\": 20,\n  \"seed\": 5,\n  \"batch_size\": 1\n}");
}

TEST(EncodeBody, RefusesNaN) {
  sdTxt2ImgRequest b;
  b.CfgScale = std::nan("");
  auto text = EncodeBody(b);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "json: unsupported value: NaN");
}

TEST(BuildImg2ImgBody, EncodesTheInputFile) {
  TempDir dir;
  GenerateRequest r = request();
  // The explicit length of 6 is needed because the data starts with a zero byte, which would
  // otherwise end the string at once. Bytes 00 01 fe encode to "AAH+" and ff 68 69 to "/2hp",
  // without padding.
  r.InputImage = dir.write("in.bin", std::string("\x00\x01\xfe\xffhi", 6));
  auto body = buildImg2ImgBody(r);
  ASSERT_TRUE(body);
  auto text = EncodeBody(*body);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"prompt":"a cat","seed":5,"batch_size":1,"init_images":["AAH+/2hp"],"denoising_strength":0.75})");

  // The error must carry both the stage and the file name, so the reader can tell which file
  // failed.
  r.InputImage = dir / "missing.png";
  auto missing = buildImg2ImgBody(r);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("reading input image: "));
  EXPECT_THAT(missing.error().message(), HasSubstr("missing.png"));
}

// A loopback stand-in for sd-server that records what it was sent.
class FakeEngine {
 public:
  FakeEngine() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Requests are handled on the server's threads while the test thread reads the records,
        // hence the lock. It is released before the delay, so the records stay readable while an
        // answer is pending.
        std::lock_guard<std::mutex> lock(mu_);
        paths_.push_back(req.path);
        bodies_.push_back(req.body);
        contentType_ = req.get_header_value("Content-Type");
      }
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      res.status = status_;
      res.set_content(answer_, "application/json");
    };
    server_.Post("/sdapi/v1/txt2img", handler);
    server_.Post("/sdapi/v1/img2img", handler);
    // "/moved/<path>" sends the client on to <path>, keeping the method (307).
    server_.Post(R"(/moved(/.*))", [](const httplib::Request& req, httplib::Response& res) {
      // The captured group keeps its leading slash: "/moved/sdapi/v1/txt2img" redirects to
      // "/sdapi/v1/txt2img". Nothing is recorded here, so paths() shows only the final target.
      res.set_redirect(req.matches[1].str(), 307);
    });
    // The system picks a free port. Binding before the thread starts means the port number is
    // known by the time url() can be called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~FakeEngine() {
    // Stopping makes listen_after_bind return, which lets the join finish; destroying a thread
    // that is still joinable would end the program.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(int status, std::string body) {
    status_ = status;
    answer_ = std::move(body);
  }
  void delay(std::chrono::milliseconds d) { delay_ = d; }
  // Returns a copy made under the lock, so the caller can examine it while the server keeps
  // running.
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }
  std::string contentType() {
    std::lock_guard<std::mutex> lock(mu_);
    return contentType_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int status_ = 200;
  std::string answer_;
  std::chrono::milliseconds delay_{0};
  // Guards the recorded paths, bodies and content type.
  std::mutex mu_;
  std::vector<std::string> paths_, bodies_;
  std::string contentType_;
};

TEST(ServerRunner, TrailingSlashesAreRemoved) {
  EXPECT_EQ(ServerRunner("http://localhost:18080///").baseURL(), "http://localhost:18080");
  EXPECT_EQ(NewServerRunner("http://h:1/")->baseURL(), "http://h:1");
  // An empty address must not make the trimming loop read past the start.
  EXPECT_EQ(ServerRunner("").baseURL(), "");
}

TEST(ServerRunner, PostReturnsTheFirstImage) {
  FakeEngine engine;
  // "UE5H" is base64 for "PNG". The second image and the unknown member "info" must both be
  // ignored.
  engine.answer(200, R"({"images":["UE5H","c2Vjb25k"],"info":"x"})");
  ServerRunner runner(engine.url() + "//");
  sdTxt2ImgRequest body;
  body.Prompt = "p";
  body.BatchSize = 1;
  auto bytes = runner.post({}, "/sdapi/v1/txt2img", body);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, "PNG");
  EXPECT_EQ(engine.paths(), std::vector<std::string>{"/sdapi/v1/txt2img"});
  // Members left at zero are absent, but the seed is present although it is zero.
  EXPECT_EQ(engine.bodies().at(0), R"({"prompt":"p","seed":0,"batch_size":1})");
  EXPECT_EQ(engine.contentType(), "application/json");
}

TEST(ServerRunner, PostFollowsRedirects) {
  FakeEngine engine;
  engine.answer(200, R"({"images":["UE5H"]})");
  sdTxt2ImgRequest body;
  body.Prompt = "p";
  // With "/moved" in the base address, the first POST meets the redirect route and the client must
  // repeat it at the real one.
  auto bytes = ServerRunner(engine.url() + "/moved").post({}, "/sdapi/v1/txt2img", body);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, "PNG");
  EXPECT_EQ(engine.paths(), std::vector<std::string>{"/sdapi/v1/txt2img"});
  // Shows that the body was sent again after the redirect, not dropped.
  EXPECT_EQ(engine.bodies().at(0), R"({"prompt":"p","seed":0})");
}

TEST(ServerRunner, PostFailures) {
  FakeEngine engine;
  struct Case {
    int status;
    std::string answer;
    std::string want;
  } cases[] = {
      {500, "model exploded", "sd-server returned 500: model exploded"},
      {404, "", "sd-server returned 404: "},
      {200, R"({"images":[]})", "sd-server returned no images"},
      {200, R"({"info":"nothing"})", "sd-server returned no images"},
      {200, R"({"images":null})", "sd-server returned no images"},
      {200, R"({"images":[""]})", "sd-server returned no images"},
      {200, "not json", "parsing response: "},
      {200, R"({"images":"UE5H"})", "parsing response: "},
      {200, R"({"images":["@@@@"]})", "decoding image data: illegal base64 data at input byte 0"},
  };
  // One runner serves all the rows, so each request also checks that the reused handle carries
  // nothing over from the failure before it.
  ServerRunner runner(engine.url());
  for (const auto& c : cases) {
    engine.answer(c.status, c.answer);
    auto bytes = runner.post({}, "/sdapi/v1/txt2img", sdTxt2ImgRequest{});
    ASSERT_FALSE(bytes) << c.answer;
    // Only the start is compared, as the parser's own explanation follows the "parsing response: "
    // prefix.
    EXPECT_THAT(bytes.error().message(), StartsWith(c.want)) << c.answer;
  }
}

TEST(ServerRunner, TransportFailuresNameThePathAndUrl) {
  // A port that was just free: nothing listens there.
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, which asks the system for a free one; getsockname
    // then reveals the number, in network byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    ::close(fd);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto refused = ServerRunner(url).post({}, "/sdapi/v1/txt2img", sdTxt2ImgRequest{});
  ASSERT_FALSE(refused);
  // The rest of the message is libcurl's wording, so the test stops at the prefix.
  EXPECT_THAT(refused.error().message(),
              StartsWith("POST /sdapi/v1/txt2img: Post \"" + url + "/sdapi/v1/txt2img\": "));

  // The scheme is refused before any connection is tried, so it does not matter what listens on
  // that port.
  auto scheme = ServerRunner("ftp://127.0.0.1:1").post({}, "/sdapi/v1/txt2img", sdTxt2ImgRequest{});
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(),
            "POST /sdapi/v1/txt2img: Post \"ftp://127.0.0.1:1/sdapi/v1/txt2img\": unsupported protocol scheme \"ftp\"");

  sdTxt2ImgRequest nan;
  nan.CfgScale = std::nan("");
  // Encoding fails before the address is used, so the error has no POST prefix even though nothing
  // listens there.
  auto marshal = ServerRunner(url).post({}, "/sdapi/v1/txt2img", nan);
  ASSERT_FALSE(marshal);
  EXPECT_EQ(marshal.error().message(), "marshalling request: json: unsupported value: NaN");
}

TEST(ServerRunner, TimeLimitAndStop) {
  FakeEngine engine;
  engine.answer(200, R"({"images":["UE5H"]})");
  // Far longer than the 200 ms limits below, so a request that ends early can only have been cut
  // short.
  engine.delay(std::chrono::milliseconds(1500));

  const auto t0 = std::chrono::steady_clock::now();
  auto late = ServerRunner(engine.url(), std::chrono::milliseconds(200)).post({}, "/sdapi/v1/txt2img", sdTxt2ImgRequest{});
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message(), StartsWith("POST /sdapi/v1/txt2img: Post \""));
  // The bound lies under the engine's 1500 ms delay: a client that waited for the answer would
  // exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));

  std::stop_source stop;
  // Declared after the stop source, so the thread is joined before the source it uses is
  // destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  // Runs with the default limit of 600 seconds, which leaves the stop request as the cause of the
  // early end.
  auto stopped = ServerRunner(engine.url()).post(stop.get_token(), "/sdapi/v1/txt2img", sdTxt2ImgRequest{});
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().message(), HasSubstr("context canceled"));
}

TEST(ServerRunner, GenerateWritesTheImage) {
  TempDir dir;
  FakeEngine engine;
  engine.answer(200, R"({"images":["UE5H"]})");
  ServerRunner runner(engine.url());
  GenerateRequest r = request();
  // Neither folder exists yet, so Generate has to create both levels.
  r.OutputDir = dir / "out/deep";
  ::testing::internal::CaptureStdout();
  auto res = runner.Generate({}, r);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(res) << res.error().message();
  // The name ends in the current time in seconds, so only the part before it can be predicted.
  EXPECT_THAT(res->OutputPath, StartsWith(dir / "out/deep/m1_"));
  EXPECT_EQ(testsupport::readFile(res->OutputPath), "PNG");
  EXPECT_EQ(std::filesystem::status(res->OutputPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_THAT(out, ::testing::MatchesRegex("\nimage saved: " + res->OutputPath + " \\([0-9]+\\.[0-9]s\\)\n"));
  EXPECT_EQ(engine.paths(), std::vector<std::string>{"/sdapi/v1/txt2img"});
}

TEST(ServerRunner, GenerateImg2Img) {
  TempDir dir;
  FakeEngine engine;
  engine.answer(200, R"({"images":["UE5H"]})");
  GenerateRequest r = request();
  r.OutputDir = dir / "out";
  // The engine receives the file's bytes as base64, and "abc" encodes to "YWJj". The content need
  // not be a real picture because the client does not inspect it.
  r.InputImage = dir.write("in.png", "abc");
  ::testing::internal::CaptureStdout();
  auto res = ServerRunner(engine.url()).Generate({}, r);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(engine.paths(), std::vector<std::string>{"/sdapi/v1/img2img"});
  EXPECT_EQ(engine.bodies().at(0),
            R"({"prompt":"a cat","seed":5,"batch_size":1,"init_images":["YWJj"],"denoising_strength":0.75})");
}

TEST(ServerRunner, DryRunShowsTheTxt2ImgBodyAndSendsNothing) {
  TempDir dir;
  FakeEngine engine;
  GenerateRequest r = request();
  r.DryRun = true;
  r.OutputDir = dir / "out";
  // This file does not exist, so any attempt to read it would turn the dry run into an error.
  r.InputImage = dir / "never-read.png";
  r.ExtraArgs = {"-W", "1000"};
  ServerRunner runner(engine.url() + "/");
  ::testing::internal::CaptureStdout();
  auto res = runner.Generate({}, r);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Duration.count(), 0);
  // The printed body already has its final values: width 1000 shows as 960, and the address has
  // lost its trailing slash.
  EXPECT_EQ(out, "dry-run: POST " + engine.url() +
                     "/sdapi/v1/txt2img\n{\n  \"prompt\": \"a cat\",\n  \"width\": 960,\n  \"seed\": 5,\n"
                     "  \"batch_size\": 1\n}\n");
  EXPECT_TRUE(engine.paths().empty());
  // The dry run returns before the output folder would be created.
  EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

TEST(ServerRunner, GenerateFailureLeavesNoFile) {
  TempDir dir;
  FakeEngine engine;
  GenerateRequest r = request();
  r.OutputDir = dir / "out";
  struct Case {
    int status;
    // The first answer fails on its status. The second has status 200 and parses, but holds no
    // images.
    std::string answer;
  } cases[] = {{500, "boom"}, {200, "{}"}};
  for (const auto& c : cases) {
    engine.answer(c.status, c.answer);
    ::testing::internal::CaptureStdout();
    auto res = ServerRunner(engine.url()).Generate({}, r);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(res);
    // The "image saved" line is printed only after the file is written, so a failure prints
    // nothing.
    EXPECT_EQ(out, "");
    // The folder itself exists because it is created before the request is sent; it must hold
    // neither a picture nor a temporary file.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "out"));
  }
  // The input image is read before anything is sent.
  r.InputImage = dir / "missing.png";
  auto res = ServerRunner(engine.url()).Generate({}, r);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), StartsWith("reading input image: "));
}

}  // namespace
}  // namespace kelvra::runner
