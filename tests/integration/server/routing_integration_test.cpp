// Several models behind one kelvra-server: the request's model picks the engine, engines swap
// within max_loaded_models, and what a killed server leaves is reaped by the next start. The
// demo engine records which model file served each request.
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/testing.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using kelvra::testsupport::buildBin;
using kelvra::testsupport::readFile;
using kelvra::testsupport::waitFor;
using kelvra::testsupport::writeFile;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(buildBin() / "kelvra-server")) << "build kelvra-server first";
    ASSERT_TRUE(fs::exists(buildBin() / "sd-server")) << "build the demo engine first";
    install_ = std::make_unique<kelvra::testsupport::TempInstall>("kelvra-routing-it");
    // Three downloaded models, one switched off, one whose file is missing.
    json list = json::array();
    for (const char* id : {"m-a", "m-b", "m-c", "m-off", "m-missing"}) {
      const std::string file = std::string(id) + ".gguf";
      if (std::string(id) != "m-missing") writeFile(install_->inst / "models" / file, "fixture");
      list.push_back({{"id", id},
                      {"name", std::string("Model ") + id},
                      {"file_name", file},
                      {"hf_url", "http://127.0.0.1:9/x"},
                      {"size_gb", 2.0},
                      {"enabled", std::string(id) != "m-off"},
                      {"default_args", nullptr}});
    }
    install_->writeModels(json{{"models", list}});
    install_->writeProfiles(json::array({"--eager-load"}));
    install_->writeSettings();
    port_ = kelvra::testsupport::freeLoopbackPort();
  }
  void TearDown() override {
    for (auto& p : procs_) p->stop();
    procs_.clear();
    // No engine of this test may outlive it.
    if (install_ && fs::exists(install_->kelvra)) {
      for (pid_t pid : enginePids()) ::kill(pid, SIGKILL);
    }
    if (install_) install_->keep = HasFailure();
  }

  kelvra::testsupport::Process& serve(std::vector<std::string> flags, const std::vector<std::string>& env = {}) {
    std::vector<std::string> args{"start", "-m", "m-a", "-p", std::to_string(port_)};
    args.insert(args.end(), flags.begin(), flags.end());
    procs_.push_back(std::make_unique<kelvra::testsupport::Process>(buildBin() / "kelvra-server", args, install_->inst,
                                                                    install_->root / "run", install_->env(20, env)));
    auto& p = *procs_.back();
    EXPECT_TRUE(waitFor([&] { return p.out().find("management layer active") != std::string::npos; }, 20s))
        << p.out() << p.err();
    EXPECT_TRUE(waitFor([&] { return static_cast<bool>(client().Get("/v1/models")); }, 10s));
    return p;
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60s);
    return c;
  }
  // One generation for model; the answer and the model the gateway says served it.
  httplib::Result generate(const json& model, const std::string& prompt) {
    json body{{"prompt", prompt}, {"size", "64x64"}, {"response_format", "b64_json"}};
    if (!model.is_null()) body["model"] = model;
    return client().Post("/v1/images/generations", body.dump(), "application/json");
  }
  std::vector<json> records() {
    std::vector<json> out;
    std::istringstream in(readFile(install_->record()));
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }
  // The model file that served the request with this prompt; "" if none did.
  std::string servedBy(const std::string& prompt) {
    for (const auto& r : records()) {
      if (r.value("event", "") == "request" && r["body"].is_object() && r["body"].value("prompt", "") == prompt)
        return fs::path(r.value("model", "")).filename().string();
    }
    return "";
  }
  // Engine starts in order: the model file and when.
  std::vector<std::pair<std::string, int64_t>> starts() {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& r : records()) {
      if (r.value("event", "") != "start") continue;
      const auto& argv = r["argv"];
      for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "--diffusion-model" || argv[i] == "-m")
          out.emplace_back(fs::path(argv[i + 1].get<std::string>()).filename().string(), r.value("at_ms", int64_t{0}));
      }
    }
    return out;
  }
  json status() {
    auto r = client().Get("/kelvra/status");
    auto doc = r ? json::parse(r->body, nullptr, false) : json();
    return doc.is_object() ? doc : json::object();
  }
  json engine(const std::string& model) {
    const json doc = status();
    if (!doc.contains("engines")) return json::object();
    for (const auto& e : doc["engines"]) {
      if (e.value("model", "") == model) return e;
    }
    return json::object();
  }
  std::vector<pid_t> enginePids() {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator(install_->kelvra)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".kelvra-engine") && name.ends_with(".pid")) {
        const std::string text = readFile(e.path());
        if (!text.empty()) out.push_back(std::stoi(text));
      }
    }
    return out;
  }

  std::unique_ptr<kelvra::testsupport::TempInstall> install_;
  std::vector<std::unique_ptr<kelvra::testsupport::Process>> procs_;
  int port_ = 0;
};

// With one place every change of model is a swap; with two, both stay loaded.
TEST_F(RoutingTest, AlternatingModelsAreServedByTheirOwnEngines) {
  for (int maxLoaded : {1, 2}) {
    SCOPED_TRACE(fmt::format("max_loaded_models {}", maxLoaded));
    fs::remove(install_->record());
    auto& p = serve({"-max-loaded", std::to_string(maxLoaded)});
    for (int i = 0; i < 4; ++i) {
      const std::string model = i % 2 ? "m-b" : "m-a";
      const std::string prompt = fmt::format("alternate {} {}", maxLoaded, i);
      auto r = generate(model, prompt);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200) << r->body;
      EXPECT_EQ(r->get_header_value("X-Kelvra-Model"), model);
      EXPECT_EQ(servedBy(prompt), model + ".gguf");
    }
    std::vector<std::string> files;
    for (auto& [file, at] : starts()) files.push_back(file);
    if (maxLoaded == 1) {
      EXPECT_THAT(files, ::testing::ElementsAre("m-a.gguf", "m-b.gguf", "m-a.gguf", "m-b.gguf"));
      EXPECT_EQ(engine("m-a").value("state", ""), "unloaded");
    } else {
      EXPECT_THAT(files, ::testing::ElementsAre("m-a.gguf", "m-b.gguf"));
      EXPECT_EQ(engine("m-a").value("state", ""), "loaded");
    }
    EXPECT_EQ(engine("m-b").value("state", ""), "loaded");
    EXPECT_GT(engine("m-b").value("port", 0), 0);
    // Each engine writes its own log; the engine URL file names the default model's engine.
    EXPECT_TRUE(fs::exists(install_->kelvra / "logs" / "sd-server-m-b.log"));
    EXPECT_TRUE(fs::exists(install_->kelvra / ".kelvra-engine-m-b.pid"));
    EXPECT_EQ(p.stop(), 0);
    EXPECT_TRUE(enginePids().empty());
  }
}

// What a request may name, and what the model routes answer.
TEST_F(RoutingTest, ModelNamesListAndErrors) {
  serve({});
  // OpenAI's own names and an absent model are the default model.
  for (const json& name : {json(), json("dall-e-2"), json("dall-e-3"), json("gpt-image-1"), json("chatgpt-image-x")}) {
    auto r = generate(name, "default " + name.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << name;
    EXPECT_EQ(r->get_header_value("X-Kelvra-Model"), "m-a") << name;
  }
  struct refusal {
    json model;
    int status;
    std::string words;
  };
  for (const auto& c : {refusal{"m-missing", 404, "nicht heruntergeladen"}, refusal{"m-off", 404, "abgeschaltet"},
                        refusal{"gpt-4o", 404, "gibt es nicht"}, refusal{"dall-e-4", 404, "gibt es nicht"}}) {
    auto r = generate(c.model, "refused");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.model;
    auto doc = json::parse(r->body, nullptr, false);
    EXPECT_EQ(doc["error"].value("code", ""), "model_not_found") << r->body;
    EXPECT_EQ(doc["error"].value("param", ""), "model") << r->body;
    EXPECT_EQ(doc["error"].value("type", ""), "invalid_request_error") << r->body;
    EXPECT_THAT(doc["error"].value("message", ""), HasSubstr(c.words)) << r->body;
    EXPECT_THAT(doc["error"].value("message", ""), HasSubstr(c.model.get<std::string>())) << r->body;
  }
  auto notString = client().Post("/v1/images/generations", R"({"prompt":"p","model":7})", "application/json");
  ASSERT_TRUE(notString);
  EXPECT_EQ(notString->status, 400);
  EXPECT_EQ(servedBy("refused"), "");

  // The list: every downloaded enabled model, the default first.
  auto list = json::parse(client().Get("/v1/models")->body);
  std::vector<std::string> ids;
  for (const auto& m : list["data"]) ids.push_back(m.value("id", ""));
  EXPECT_THAT(ids, ::testing::ElementsAre("m-a", "m-b", "m-c"));
  EXPECT_EQ(list["data"][0].value("kelvra_loaded", false), true);
  EXPECT_EQ(list["data"][1].value("kelvra_loaded", true), false);
  auto one = client().Get("/v1/models/m-c");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200);
  EXPECT_EQ(json::parse(one->body).value("object", ""), "model");
  auto missing = client().Get("/v1/models/m-missing");
  EXPECT_EQ(missing->status, 404);
  EXPECT_THAT(missing->body, HasSubstr("model_not_found"));

  // A forwarded engine path names its model in the query.
  auto samplers = client().Get("/sdapi/v1/samplers?model=m-c");
  ASSERT_TRUE(samplers);
  EXPECT_EQ(samplers->status, 200);
  EXPECT_EQ(starts().back().first, "m-c.gguf");
  EXPECT_EQ(client().Get("/sdapi/v1/samplers?model=nope")->status, 404);

  // Unload by model; the figures carry the model.
  auto un = client().Post("/kelvra/unload", R"({"model":"m-c"})", "application/json");
  ASSERT_TRUE(un);
  EXPECT_EQ(un->status, 200) << un->body;
  EXPECT_TRUE(waitFor([&] { return engine("m-c").value("state", "") == "unloaded"; }, 10s)) << status().dump();
  EXPECT_EQ(client().Post("/kelvra/unload?model=nope", "", "text/plain")->status, 404);
  auto metrics = client().Get("/metrics")->body;
  EXPECT_THAT(metrics, HasSubstr("kelvra_engine_state{model=\"m-c\",state=\"unloaded\"} 1"));
  EXPECT_THAT(metrics, HasSubstr("kelvra_engine_starts_total{model=\"m-c\"} 1"));

  // The status command prints every engine.
  kelvra::testsupport::Process st(buildBin() / "kelvra-server", {"status", "-p", std::to_string(port_)},
                                  install_->inst, install_->root / "run", install_->env(20));
  EXPECT_EQ(st.waitExit(10s), 0);
  // (m-c's load took m-a's place.)
  EXPECT_THAT(st.out(), HasSubstr("m-a (Standard): unloaded"));
  EXPECT_THAT(st.out(), HasSubstr("m-c: unloaded"));

  // A model whose files are removed is no longer listed, and its idle engine is ended.
  ASSERT_EQ(generate("m-b", "before removal")->status, 200);
  fs::remove(install_->inst / "models" / "m-b.gguf");
  EXPECT_EQ(generate("m-b", "after removal")->status, 404);
  ids.clear();
  const json after = json::parse(client().Get("/v1/models")->body);
  for (const auto& m : after["data"]) ids.push_back(m.value("id", ""));
  EXPECT_THAT(ids, ::testing::ElementsAre("m-a", "m-c"));
  EXPECT_TRUE(waitFor([&] { return engine("m-b").value("state", "") == "unloaded"; }, 20s)) << status().dump();
}

// The profile's memory budget counts the models that stay loaded; a model that cannot fit at
// all is refused with both figures, and the others keep working.
TEST_F(RoutingTest, MemoryBudgetAndMaxLoadedChecks) {
  for (const char* bad : {"0", "-1", "abc", "1.5"}) {
    kelvra::testsupport::Process p(buildBin() / "kelvra-server",
                                   {"start", "-m", "m-a", "-p", std::to_string(port_), "-max-loaded", bad},
                                   install_->inst, install_->root / "run", install_->env(20));
    EXPECT_EQ(p.waitExit(20s), 1) << bad;
    EXPECT_THAT(p.err(), HasSubstr("erwartet eine ganze Zahl ab 1")) << bad;
  }
  serve({"-max-loaded", "2"});
  // The catalogue changes while the server runs: m-b needs 7 GB, m-c 9 GB; the profile has 8.
  auto cat = json::parse(readFile(install_->inst / "config" / "models.json"));
  for (auto& m : cat["models"]) {
    if (m["id"] == "m-b") m["size_gb"] = 7.0;
    if (m["id"] == "m-c") m["size_gb"] = 9.0;
  }
  install_->writeModels(cat);
  auto b = generate("m-b", "seven");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200) << b->body;
  EXPECT_EQ(engine("m-a").value("state", ""), "unloaded");  // 2 + 7 GB would not fit
  auto c = generate("m-c", "nine");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 503);
  EXPECT_THAT(c->body, HasSubstr("9.0 GB"));
  EXPECT_THAT(c->body, HasSubstr("8.0 GB"));
  EXPECT_EQ(servedBy("nine"), "");
  EXPECT_EQ(generate("m-a", "two")->status, 200);
  EXPECT_EQ(servedBy("two"), "m-a.gguf");
}

// A job of the loaded model finishes before its engine gives way; the new model's request is
// served right after.
TEST_F(RoutingTest, SwapWaitsForTheRunningJob) {
  serve({}, {"KELVRA_DEMO_JOB_MS=1500"});
  auto a = std::async(std::launch::async, [&] { return generate("m-a", "long job"); });
  ASSERT_TRUE(waitFor([&] { return engine("m-a").value("active", 0) == 1; }, 10s)) << status().dump();
  auto b = std::async(std::launch::async, [&] { return generate("m-b", "after the swap"); });
  auto ra = a.get();
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->status, 200) << ra->body;
  auto rb = b.get();
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->status, 200) << rb->body;
  EXPECT_EQ(servedBy("long job"), "m-a.gguf");
  EXPECT_EQ(servedBy("after the swap"), "m-b.gguf");
  auto s = starts();
  ASSERT_EQ(s.size(), 2u);
  // m-b's engine started only once the job (1.5 s of work from its arrival) was through.
  int64_t jobAt = 0;
  for (const auto& r : records()) {
    if (r.value("event", "") == "request" && r["body"].value("prompt", "") == "long job") jobAt = r.value("at_ms", 0);
  }
  EXPECT_GE(s[1].second, jobAt + 1500);
}

// Fifty clients over three models at random, with one place: each is served by its own
// model, and no other model has two turns while a request waits.
TEST_F(RoutingTest, FiftyClientsOverThreeModels) {
  serve({});
  std::mt19937 rng(29);
  const std::vector<std::string> models{"m-a", "m-b", "m-c"};
  struct sent {
    std::string model, prompt;
    int64_t at = 0;
    std::future<httplib::Result> answer;
  };
  std::vector<sent> all;
  for (int i = 0; i < 50; ++i) {
    sent s;
    s.model = models[rng() % 3];
    s.prompt = fmt::format("client {}", i);
    const int delay = static_cast<int>(rng() % 40);
    s.at = nowMs() + delay;
    s.answer = std::async(std::launch::async, [this, delay, m = s.model, p = s.prompt] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      return generate(m, p);
    });
    all.push_back(std::move(s));
  }
  for (auto& s : all) {
    auto r = s.answer.get();
    ASSERT_TRUE(r) << s.prompt;
    EXPECT_EQ(r->status, 200) << s.prompt << ": " << r->body;
    EXPECT_EQ(r->get_header_value("X-Kelvra-Model"), s.model);
  }
  const auto engineStarts = starts();
  std::map<std::string, int64_t> servedAt;
  for (const auto& r : records()) {
    if (r.value("event", "") == "request" && r["body"].is_object())
      servedAt[r["body"].value("prompt", "")] = r.value("at_ms", int64_t{0});
  }
  for (auto& s : all) {
    EXPECT_EQ(servedBy(s.prompt), s.model + ".gguf") << s.prompt;
    std::map<std::string, int> turns;
    for (auto& [file, at] : engineStarts) {
      if (at > s.at && at < servedAt[s.prompt] && file != s.model + ".gguf") turns[file]++;
    }
    for (auto& [file, n] : turns) EXPECT_LE(n, 1) << s.prompt << " waited through two turns of " << file;
  }
}

// A server killed during a swap leaves engines behind; the next start ends them.
TEST_F(RoutingTest, SigkillDuringASwapLeavesEnginesTheNextStartReaps) {
  auto& p = serve({"-max-loaded", "2"}, {"KELVRA_DEMO_LOAD_MS=2000"});
  auto b = std::async(std::launch::async, [&] { return generate("m-b", "interrupted"); });
  ASSERT_TRUE(waitFor([&] { return enginePids().size() == 2; }, 10s));
  const auto left = enginePids();
  p.signal(SIGKILL);
  EXPECT_EQ(p.waitExit(10s), 128 + SIGKILL);
  b.wait();
  for (pid_t pid : left) EXPECT_EQ(::kill(pid, 0), 0) << "engine " << pid << " should outlive the killed server";

  auto& next = serve({});
  EXPECT_THAT(next.out(), HasSubstr("Verwaiste Engine"));
  for (pid_t pid : left) {
    EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0; }, 10s)) << "engine " << pid << " was not reaped";
  }
  EXPECT_EQ(enginePids().size(), 1u);  // the new server's own engine only
}

}  // namespace
