// The programs around the engine against the real engine: kelvra-server with the OpenAI client,
// unload and reload, shutdown, kelvra-generate in both modes, and the panel reading the real
// engine's log and saving an image it generated. The engine runs a zero-weight model at 64x64,
// which draws a flat picture in about a second.
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <iostream>

#include <fmt/format.h>

#include "internal/image/codec.h"
#include "internal/platform/encoding/encoding.h"
#include "tests/integration/real_engine/harness.h"
#include "tests/support/pngtext.h"
#include "tools/gguf-zero/gguf_zero.h"

namespace kelvra::realtest {
namespace {

using testsupport::Process;

// A black PNG whose right half is fully transparent: the area an edit may change.
std::string maskPNG(int w, int h) {
  image::Picture m{w, h, {}};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) m.rgba.insert(m.rgba.end(), {0, 0, 0, static_cast<uint8_t>(x < w / 2 ? 255 : 0)});
  return image::EncodePNG(m).value();
}

class RealEngine : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& p : in.procs) p->stop(15s);
    if (HasFailure()) {
      in.keep = true;
      for (auto& p : in.procs) std::cerr << "server stdout:\n" << p->out() << "\nserver stderr:\n" << p->err() << "\n";
      std::cerr << "engine log:\n" << readFile(in.engineLog()) << "\nleft for inspection: " << in.root << "\n";
    }
  }

  // The gateway tests' OpenAI client script (cmd, base URL, no key, then args); its JSON
  // answer, with "ok" added when it is not an error.
  // withBase: the base URL and key go first (the older commands); else args are all there is.
  json client(const std::string& cmd, const std::vector<std::string>& args, bool withBase = true) {
    std::vector<std::string> argv{(fs::path(KELVRA_GATEWAY_JS_DIR) / "clients.mjs").string(), cmd};
    if (withBase) argv.insert(argv.end(), {"http://127.0.0.1:" + std::to_string(in.port), "-"});
    argv.insert(argv.end(), args.begin(), args.end());
    fs::create_directories(in.root / "client-out");
    Process p(KELVRA_NODE, argv, in.root, in.root / "client-out", in.env({}));
    EXPECT_EQ(p.waitExit(600s), 0) << p.err();
    std::string out = p.out();
    json j = json::parse(out, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      ADD_FAILURE() << "client printed: " << out << "\n" << p.err();
      return json::object();
    }
    j["ok"] = !j.contains("error");
    return j;
  }

  gwtest::serverProc* serve(std::vector<std::string> flags = {}) {
    auto* p = in.serve(kModel, std::move(flags));
    if (!p) ADD_FAILURE() << in.lastError;
    return p;
  }

  installation in;
};

// n 2 with seed s: two 64x64 PNGs; the engine makes them with seeds s and s+1, and the answer
// says so.
TEST_F(RealEngine, GatewayAnswersTheOpenAIClientWithTheEnginesImagesAndSeeds) {
  ASSERT_TRUE(serve());
  json r = client("generate", {"a red square", "64x64", "2", "4242"});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  ASSERT_EQ(r["data"].size(), 2u) << r.dump();
  for (size_t i = 0; i < 2; ++i) {
    auto png = platform::Base64Decode(r["data"][i]["b64_json"].get<std::string>());
    ASSERT_TRUE(png) << i;
    EXPECT_EQ(pngSize(*png), std::make_pair(64u, 64u)) << i;
    EXPECT_EQ(r["data"][i]["seed"], 4242 + int(i)) << r.dump();
  }
  const std::string log = readFile(in.engineLog());
  EXPECT_NE(log.find("generating image: 1/2 - seed 4242"), std::string::npos) << log;
  EXPECT_NE(log.find("generating image: 2/2 - seed 4243"), std::string::npos) << log;
  // The request log has the entry with the real size and steps.
  auto entries = testsupport::requestLogEntries(readFile(in.requestLog()));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(std::find(entries[0].begin(), entries[0].end(), "64x64"), entries[0].end()) << readFile(in.requestLog());
}

// An automatic profile like the shipped CPU one, for a 1024x1024 image: the start announces the
// settings it chose in one line, and the engine runs with exactly those.
TEST_F(RealEngine, AutomaticSettingsMakeA1024Image) {
  json profiles = {{"profiles",
                    {{{"id", "test-cpu"},
                      {"backend", "cpu"},
                      {"runtime_args", {"--eager-load"}},
                      {"memory", {{"ram_gb", 8}}},
                      {"vae_tiling", true},
                      {"vae_tiling_auto", true},
                      {"max_model_size_gb", 8},
                      {"threads", 0}}}}};
  writeFile(in.inst / "config" / "profiles.json", profiles.dump(2));
  auto* server = serve();
  ASSERT_TRUE(server);
  json r = client("generate", {"automatic", "1024x1024", "1", "3"});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  ASSERT_EQ(r["data"].size(), 1u) << r.dump();
  auto png = platform::Base64Decode(r["data"][0]["b64_json"].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(pngSize(*png), std::make_pair(1024u, 1024u));

  std::smatch line;
  const std::string out = server->out();
  ASSERT_TRUE(std::regex_search(out, line,
                                std::regex(R"(Engine-Einstellungen: VAE (ohne Kacheln|in Kacheln): [^\n]*; (\d+) Threads [^\n]*)"
                                           R"(Flash-Attention an \| engine settings: VAE (untiled|tiled): [^\n]*\n)")))
      << out;
  const std::string cmd = readFile(fs::path("/proc") / std::to_string(in.enginePID()) / "cmdline");
  std::vector<std::string> args;
  for (size_t pos = 0, end; pos < cmd.size() && (end = cmd.find('\0', pos)) != std::string::npos; pos = end + 1)
    args.push_back(cmd.substr(pos, end - pos));
  auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  EXPECT_EQ(has("--vae-tiling"), line[1] == "in Kacheln") << cmd;
  EXPECT_TRUE(has("--diffusion-fa")) << cmd;
  auto threads = std::find(args.begin(), args.end(), "--threads");
  ASSERT_NE(threads, args.end()) << cmd;
  ASSERT_NE(threads + 1, args.end());
  EXPECT_EQ(*(threads + 1), line[2].str());
  cpu_set_t usable;
  ASSERT_EQ(sched_getaffinity(0, sizeof(usable), &usable), 0);
  EXPECT_LE(std::stoi(line[2]), CPU_COUNT(&usable));  // under taskset -c 0,1 at most 2
}

// An edit with a mask through the engine's image-to-image route: the OpenAI client's form with
// a picture from the engine itself and a mask whose right half is transparent; and a mask of
// another size refused before the engine sees it.
TEST_F(RealEngine, GatewayEditsWithAMaskThroughTheEnginesImageToImageRoute) {
  ASSERT_TRUE(serve());
  json g = client("generate", {"grey", "64x64", "1", "7"});
  ASSERT_TRUE(g.value("ok", false)) << g.dump();
  auto png = platform::Base64Decode(g["data"][0]["b64_json"].get<std::string>());
  ASSERT_TRUE(png);
  const fs::path input = in.root / "input.png", mask = in.root / "mask.png", small = in.root / "small.png";
  writeFile(input, *png);
  writeFile(mask, maskPNG(64, 64));
  writeFile(small, maskPNG(32, 32));

  json r = client("call", {"openai6", "edit", "http://127.0.0.1:" + std::to_string(in.port), "-", input.string(),
                           mask.string()},
                  false);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  ASSERT_EQ(r["images"].size(), 1u) << r.dump();
  auto out = platform::Base64Decode(r["images"][0].get<std::string>());
  ASSERT_TRUE(out);
  EXPECT_EQ(pngSize(*out), std::make_pair(64u, 64u));
  EXPECT_NE(readFile(in.engineLog()).find("IMG2IMG"), std::string::npos) << readFile(in.engineLog());

  json refused = client("call", {"openai6", "edit", "http://127.0.0.1:" + std::to_string(in.port), "-",
                                 input.string(), small.string()},
                        false);
  EXPECT_EQ(refused.value("status", json()), 400) << refused.dump();
  EXPECT_EQ(refused.value("code", json()), "invalid_mask_size") << refused.dump();
}

// stream: true through the official client: the completed event with the engine's picture.
TEST_F(RealEngine, GatewayStreamsTheCompletedImage) {
  ASSERT_TRUE(serve());
  json r = client("call", {"openai6", "stream", "http://127.0.0.1:" + std::to_string(in.port), "-"}, false);
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(r["events"], json::array({"image_generation.completed"})) << r.dump();
  ASSERT_EQ(r["images"].size(), 1u) << r.dump();
  auto out = platform::Base64Decode(r["images"][0].get<std::string>());
  ASSERT_TRUE(out);
  EXPECT_EQ(pngSize(*out), std::make_pair(64u, 64u));
}

// A LoRA from the LoRA folder, named by a prompt tag, reaches the engine as its structured list
// and is applied there: a zero-weight LoRA of one text-encoder projection of the tiny model.
TEST_F(RealEngine, GatewayAppliesALoraOfTheLoraFolder) {
  fs::create_directories(in.inst / "models" / "loras");
  const std::string err = ggufzero::Write(
      "te.text_model.encoder.layers.0.self_attn.q_proj.lora_down.weight\t768,4\tf16\n"
      "te.text_model.encoder.layers.0.self_attn.q_proj.lora_up.weight\t4,768\tf16\n",
      (in.inst / "models" / "loras" / "zero-te.gguf").string());
  ASSERT_EQ(err, "");
  ASSERT_TRUE(serve());
  httplib::Client c("127.0.0.1", in.port);
  c.set_read_timeout(600s);
  auto r = c.Post("/v1/images/generations",
                  json{{"prompt", "a red square <lora:zero-te:0.7>"}, {"size", "64x64"}, {"seed", 3}}.dump(),
                  "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto png = platform::Base64Decode(json::parse(r->body)["data"][0]["b64_json"].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(pngSize(*png), std::make_pair(64u, 64u));
  const std::string log = readFile(in.engineLog());
  EXPECT_NE(log.find("(2 / 2) LoRA tensors have been applied"), std::string::npos) << log;

  auto missing = c.Post("/v1/images/generations", json{{"prompt", "x"}, {"loras", {{{"name", "nope"}}}}}.dump(),
                        "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(json::parse(missing->body)["error"]["code"], "lora_not_found");
}

// The smallest upscaler the engine takes: an ESRGAN of one block, 4x, all weights zero.
std::string zeroUpscalerTensors() {
  std::string list;
  auto conv = [&](const std::string& name, int in, int out) {
    list += fmt::format("{}.weight\t3,3,{},{}\tf16\n{}.bias\t{}\tf32\n", name, in, out, name, out);
  };
  conv("conv_first", 3, 64);
  for (int r = 1; r <= 3; ++r)
    for (int k = 1; k <= 5; ++k) conv(fmt::format("body.0.rdb{}.conv{}", r, k), 64 + 32 * (k - 1), k == 5 ? 64 : 32);
  for (const char* name : {"conv_body", "conv_up1", "conv_up2", "conv_hr"}) conv(name, 64, 64);
  conv("conv_last", 64, 3);
  return list;
}

// The upscale route runs the engine's sd-cli with the model's upscaler: 2x and 4x of a picture.
TEST_F(RealEngine, GatewayUpscalesWithTheModelsUpscaler) {
  ASSERT_EQ(ggufzero::Write(zeroUpscalerTensors(), (in.inst / "models" / "esrgan-zero.gguf").string()), "");
  json models = json::parse(readFile(in.inst / "config" / "models.json"));
  models["models"][0]["upscale_model_file"] = "esrgan-zero.gguf";
  in.writeModels(models);
  ASSERT_TRUE(serve());
  image::Picture pic{16, 12, std::vector<uint8_t>(16 * 12 * 4, 200)};
  httplib::Client c("127.0.0.1", in.port);
  c.set_read_timeout(600s);
  for (int scale : {2, 4}) {
    auto r = c.Post("/v1/images/upscale", httplib::MultipartFormDataItems{
                                              {"image", image::EncodePNG(pic).value(), "in.png", "image/png"},
                                              {"scale", std::to_string(scale), "", ""}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto png = platform::Base64Decode(json::parse(r->body)["data"][0]["b64_json"].get<std::string>());
    ASSERT_TRUE(png);
    EXPECT_EQ(pngSize(*png), std::make_pair(16u * scale, 12u * scale)) << scale;
  }
}

// Unload ends the engine process; the next request starts a new one; SIGTERM to the server
// leaves no engine behind.
// Two zero-weight models behind one server with one place: a request for each, through the
// gateway, is made by its own engine (the second one's log beside the first).
TEST_F(RealEngine, TwoModelsOneRequestEachThroughTheGateway) {
  // The same zero-weight file under a second name (a link: the file is large, if sparse).
  fs::create_symlink(fs::absolute(realModel()), in.inst / "models" / "sdxs-second.gguf");
  json cat = json::parse(readFile(in.inst / "config" / "models.json"));
  json second = cat["models"][0];
  second["id"] = "sdxs-second";
  second["file_name"] = "sdxs-second.gguf";
  cat["models"].push_back(second);
  writeFile(in.inst / "config" / "models.json", cat.dump(2));
  ASSERT_TRUE(serve());
  httplib::Client c("127.0.0.1", in.port);
  c.set_read_timeout(600s);
  for (const char* model : {"sdxs-second", kModel}) {
    json body{{"model", model}, {"prompt", "a flat picture"}, {"size", "64x64"}, {"response_format", "b64_json"}};
    auto r = c.Post("/v1/images/generations", body.dump(), "application/json");
    ASSERT_TRUE(r) << model;
    ASSERT_EQ(r->status, 200) << model << ": " << r->body;
    EXPECT_EQ(r->get_header_value("X-Kelvra-Model"), model);
    auto png = platform::Base64Decode(json::parse(r->body)["data"][0].value("b64_json", ""));
    ASSERT_TRUE(png) << model;
    EXPECT_EQ(pngSize(*png), (std::pair<uint32_t, uint32_t>{64, 64})) << model;
  }
  const std::string secondLog = readFile(in.kelvra / "logs" / "sd-server-sdxs-second.log");
  EXPECT_NE(secondLog.find("sdxs-second.gguf"), std::string::npos) << secondLog;
}

TEST_F(RealEngine, UnloadReloadAndShutdownLeaveNoEngine) {
  auto* server = serve();
  ASSERT_TRUE(server);
  ASSERT_TRUE(in.waitState("loaded", 30s)) << in.status().dump();
  const pid_t first = in.enginePID();
  ASSERT_TRUE(alive(first));

  auto c = in.client();
  auto u = c.Post("/kelvra/unload", "", "application/json");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->status, 200) << u->body;
  EXPECT_TRUE(in.waitState("unloaded", 20s)) << in.status().dump();
  EXPECT_TRUE(eventually([&] { return !alive(first); }, 10s)) << "engine " << first << " still runs after unload";
  EXPECT_FALSE(fs::exists(in.kelvra / "engine.url"));

  json r = client("generate", {"again", "64x64", "1", "11"});
  ASSERT_TRUE(r.value("ok", false)) << r.dump();
  EXPECT_EQ(in.status().value("state", ""), "loaded");
  const pid_t second = in.enginePID();
  EXPECT_TRUE(alive(second));
  EXPECT_NE(second, first);
  EXPECT_NE(server->out().find("Modell wird entladen (auf Anforderung)"), std::string::npos) << server->out();

  server->signal(SIGTERM);
  EXPECT_EQ(server->waitExit(30s), 0) << server->err();
  EXPECT_TRUE(eventually([&] { return !alive(second); }, 5s)) << "engine " << second << " outlived the server";
  EXPECT_TRUE(processesOf(in.inst / "engine" / "sd-server", in.inst.string()).empty());
  EXPECT_FALSE(fs::exists(in.enginePIDFile()));
  EXPECT_FALSE(fs::exists(in.kelvra / "engine.url"));
}

// The settings texts of an image the programs wrote on top of the engine's: ours, once each,
// as an independent reader sees them.
// engineWrote: the engine wrote its own text (sd-cli does), whose version ours keeps.
void expectOneOfOurTexts(const std::string& path, const std::string& promptLine, bool engineWrote = false) {
  testsupport::PngTexts t = testsupport::readPngTexts(path);
  ASSERT_TRUE(t.ok) << t.error;
  ASSERT_EQ(t.texts["parameters"].size(), 1u) << path;
  ASSERT_EQ(t.texts["kelvra"].size(), 1u) << path;
  EXPECT_TRUE(t.texts["parameters"][0].starts_with(promptLine)) << t.texts["parameters"][0];
  EXPECT_TRUE(t.texts["parameters"][0].ends_with("Version: Kelvra 0.4.0")) << t.texts["parameters"][0];
  const std::string engine = json::parse(t.texts["kelvra"][0]).value("engineVersion", "");
  EXPECT_TRUE((engine.empty() && !engineWrote) || engine.starts_with("stable-diffusion.cpp")) << engine;
}

// kelvra-generate runs sd-cli once for one PNG; in server mode it posts to the engine a running
// server has loaded.
TEST_F(RealEngine, GeneratorThroughSdCliAndThroughTheRunningEngine) {
  auto run = [&](const std::string& name, std::vector<std::string> args) {
    fs::create_directories(in.root / name);
    Process p(testsupport::buildBin() / "kelvra-generate", args, in.inst, in.root / name, in.env({}));
    int code = p.waitExit(300s);
    return std::make_tuple(code, p.out(), p.err());
  };
  auto savedPNG = [](const std::string& out) {
    // "image saved: PATH (12.3s)"
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(image saved: (.+) \([0-9.]+s\)\n)"))) return std::string();
    return m[1].str();
  };

  auto [code, out, err] = run("cli", {"-m", kModel, "-p", "a flat square", "-seed", "5", "-mode", "cli", "-args",
                                      "-W 64 -H 64", "-output-dir", (in.root / "cli-images").string()});
  ASSERT_EQ(code, 0) << out << err;
  std::string path = savedPNG(out);
  ASSERT_FALSE(path.empty()) << out;
  EXPECT_EQ(fs::path(path).parent_path(), in.root / "cli-images");
  EXPECT_EQ(pngSize(readFile(path)), std::make_pair(64u, 64u)) << path;
  expectOneOfOurTexts(path, "a flat square\n", true);

  ASSERT_TRUE(serve());
  ASSERT_TRUE(in.waitState("loaded", 30s));
  std::tie(code, out, err) = run("srv", {"-m", kModel, "-p", "a flat square", "-seed", "6", "-mode", "server",
                                         "-args", "-W 64 -H 64", "-output-dir", (in.root / "srv-images").string()});
  ASSERT_EQ(code, 0) << out << err;
  path = savedPNG(out);
  ASSERT_FALSE(path.empty()) << out;
  EXPECT_EQ(pngSize(readFile(path)), std::make_pair(64u, 64u)) << path;
  // The job reached the engine the server runs, not a new one.
  EXPECT_NE(readFile(in.engineLog()).find("generating image: 1/1 - seed 6\n"), std::string::npos);
}

// The panel starts its server on the real engine by itself, follows the engine's log, reports its phases
// (loading bar, sampling bar, VAE tiles as decoding) and saves the image with its record.
TEST_F(RealEngine, PanelFollowsTheRealLogAndSavesTheImageWithItsRecord) {
  in.installPrograms({"kelvra-gui", "kelvra-server", "kelvra-generate"});
  panel p(in);
  ASSERT_NE(p.port, 0) << p.proc->err();
  // The automatic start: the model is there, so the panel starts its server at once.
  ASSERT_TRUE(eventually([&] { return p.call("ServerStatus", json::array()).result.value("ready", false); }, 120s))
      << p.proc->err();
  EXPECT_TRUE(p.call("ServerStatus", json::array()).result.value("running", false));

  json req = {{"prompt", "a lighthouse at dusk"}, {"steps", 1},      {"seed", 99},         {"width", 64},
              {"height", 64},                    {"negativePrompt", ""}, {"layout", nullptr}, {"lang", "en"}};
  auto g = p.call("GenerateImage", json::array({req}), 300s);
  ASSERT_EQ(g.error, "");
  EXPECT_FALSE(g.result.contains("saveError")) << g.result.dump();
  EXPECT_EQ(g.result["seed"], 99);
  auto png = platform::Base64Decode(g.result["b64"].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(pngSize(*png), std::make_pair(64u, 64u));
  const std::string path = g.result["savedPath"].get<std::string>();
  EXPECT_TRUE(path.ends_with("_sdxs_99.png")) << path;
  // The engine's picture, with its own "parameters" text replaced by ours, not doubled.
  EXPECT_EQ(testsupport::pngPixels(readFile(path)), testsupport::pngPixels(*png));
  expectOneOfOurTexts(path, "a lighthouse at dusk\n");
  const std::string md = readFile(path.substr(0, path.size() - 4) + ".md");
  for (std::string row : {"# a lighthouse at dusk\n", "| Model | sdxs |", "| Size | 64 × 64 |", "| Steps | 1 |",
                          "| Seed | 99 |", "| Hardware profile | test-cpu |"})
    EXPECT_NE(md.find(row), std::string::npos) << row << "\n" << md;

  // The phases the panel saw in the engine's log, in order of first appearance.
  std::vector<std::string> kinds;
  bool sdLines = false;
  auto seen = [&](const std::vector<json>& evs) {
    kinds.clear();
    for (const json& e : evs) {
      if (e.value("name", "") == "server:log" && e["data"].value("channel", "") == "sd") sdLines = true;
      if (e.value("name", "") != "engine:progress") continue;
      std::string k = e["data"].value("kind", "");
      if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
    }
    return kinds.size() >= 3;
  };
  p.eventsUntil(seen, 15s);
  EXPECT_TRUE(sdLines);
  EXPECT_EQ(kinds, (std::vector<std::string>{"loading", "sampling", "decoding"}));
  ASSERT_EQ(p.call("StopServer", json::array()).error, "");
  EXPECT_TRUE(processesOf(in.inst / "engine" / "sd-server", in.inst.string()).empty());
}

}  // namespace
}  // namespace kelvra::realtest

// Without a real engine the tests cannot run: they are listed as skipped, and the exit code
// tells CTest so.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (std::string why = kelvra::realtest::realEngineMissing(); !why.empty()) {
    std::cout << "real engine tests skipped: " << why << "\n";
    auto* unit = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
      const auto* suite = unit->GetTestSuite(i);
      for (int j = 0; j < suite->total_test_count(); ++j)
        std::cout << "[  SKIPPED ] " << suite->name() << "." << suite->GetTestInfo(j)->name() << "\n";
    }
    return 77;
  }
  return RUN_ALL_TESTS();
}
