// The gateway end to end: the real kelvra-server with the demo engine in a temporary
// installation, talked to over real HTTP from this machine and (in a network namespace of its
// own) from a host with a different address.
#include <fcntl.h>
#include <future>
#include <regex>
#include <sched.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/image/codec.h"
#include "internal/imagemeta/read.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/process/process.h"
#include "internal/platform/text/text.h"
#include "tests/integration/gateway/fixture.h"

namespace kelvra::gwtest {
namespace {

using ::testing::HasSubstr;

// Both helpers work on the fixture's installation, so a server has to be started with serve()
// before generate() has anything to talk to. The tests share no server: each one starts its own
// with the flags and environment it needs.
class GatewayIT : public installationTest {
 protected:
  // Opens a new client for each call, which lets a test run it on another thread while it polls
  // the server itself. The result is empty when no answer came, so it has to be tested before it
  // is dereferenced.
  httplib::Result generate(const json& body) {
    auto c = in.client();
    return c.Post("/v1/images/generations", body.dump(), "application/json");
  }
  // Request-log entries, split into their eight columns (the prompt may contain " | ").
  std::vector<std::vector<std::string>> entries() { return testsupport::requestLogEntries(readFile(in.requestLog())); }
};

TEST_F(GatewayIT, DocumentsRoutesAndErrors) {
  const auto before = std::time(nullptr);
  auto* s = serve("demo");
  ASSERT_TRUE(s);
  const auto after = std::time(nullptr);
  auto c = in.client();

  auto models = c.Get("/v1/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200);
  EXPECT_EQ(models->get_header_value("Content-Type"), "application/json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      models->body, m,
      std::regex("\\{\"data\":\\[\\{\"created\":(\\d+),\"id\":\"demo\",\"kelvra_default\":true,\"kelvra_loaded\":true,"
                 "\"kelvra_name\":\"Demo\",\"object\":\"model\",\"owned_by\":\"kelvra\"\\},\\{.*\"id\":\"demo-layout\".*\\}\\],"
                 "\"object\":\"list\"\\}\n")))
      << models->body;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), after);

  auto st = c.Get("/kelvra/status");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->get_header_value("Content-Type"), "application/json");
  ASSERT_TRUE(std::regex_match(st->body, m,
                               std::regex("\\{\"state\":\"loaded\",\"keep_alive\":\"5m0s\",\"unload_in\":(\\d+),"
                                          "\"active\":0,\"engines\":\\[\\{\"model\":\"demo\",.*\\]\\}\n")))
      << st->body;
  EXPECT_GE(std::stoi(m[1]), 280);
  EXPECT_LE(std::stoi(m[1]), 300);

  for (const char* path : {"/v1/images/generations", "/v1/models", "/v1/images/edits"}) {
    auto pre = c.Options(path, {{"Origin", "http://localhost:3000"}});
    ASSERT_TRUE(pre);
    EXPECT_EQ(pre->status, 204) << path;
    EXPECT_EQ(pre->body, "");
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "Content-Type, Authorization, Accept");
    EXPECT_EQ(pre->get_header_value("Access-Control-Max-Age"), "600");
  }
  // Every /v1/ error is in OpenAI's form, with a stable code and the field at fault.
  auto errorOf = [](const httplib::Result& r) {
    auto doc = json::parse(r ? r->body : "", nullptr, false);
    return doc.is_object() && doc.contains("error") ? doc["error"] : json::object();
  };
  auto nf = c.Get("/v1/nothing");
  EXPECT_EQ(nf->status, 404);
  EXPECT_EQ(errorOf(nf).value("code", ""), "unknown_url");
  EXPECT_EQ(nf->get_header_value("Content-Type"), "application/json");
  for (auto [method, path] : {std::pair{"GET", "/kelvra/unload"}, std::pair{"GET", "/v1/images/generations"},
                              std::pair{"PUT", "/v1/models"}}) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    auto r = c.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    if (std::string_view(path).starts_with("/v1/")) {
      EXPECT_EQ(errorOf(r).value("message", ""), "Method not allowed") << path;
    } else {
      EXPECT_EQ(r->body, "Method not allowed\n");
    }
  }
  auto bad = c.Post("/v1/images/generations", "{\"prompt\":", "application/json");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(errorOf(bad).value("message", ""), "Invalid request body");

  auto noLayout = generate({{"size", "256x256"},
                            {"layout",
                             {{"summary", {{"caption", "c"}}},
                              {"items", {{{"label", "object"}, {"caption", "x"}, {"bbox", {0, 0, 16, 16}}}}}}}});
  ASSERT_TRUE(noLayout);
  EXPECT_EQ(noLayout->status, 400);
  EXPECT_EQ(errorOf(noLayout).value("message", ""), "Modell \"demo\" versteht keine Layouts -- dafuer MOSS-Image starten");

  auto keep = generate({{"prompt", "p"}, {"keep_alive", "soon"}});
  EXPECT_EQ(keep->status, 400);
  EXPECT_EQ(errorOf(keep).value("message", ""), "keep_alive \"soon\": erwartet z. B. \"5m\", 300, 0 oder -1");
  EXPECT_EQ(errorOf(keep).value("param", ""), "keep_alive");

  // Unload: answered with the status taken right after it began.
  auto un = c.Post("/kelvra/unload", "", "text/plain");
  ASSERT_TRUE(un);
  EXPECT_EQ(un->status, 200);
  EXPECT_EQ(un->body, "{\"state\":\"unloading\",\"keep_alive\":\"5m0s\",\"unload_in\":-1,\"active\":0}\n");
  EXPECT_TRUE(in.waitState("unloaded")) << in.status().dump();
  auto unloaded = in.status();
  unloaded.erase("engines");
  EXPECT_EQ(unloaded.dump(), R"({"active":0,"keep_alive":"5m0s","state":"unloaded","unload_in":-1})");
  // A second unload while unloaded changes nothing.
  EXPECT_EQ(c.Post("/kelvra/unload", "", "text/plain")->body,
            "{\"state\":\"unloaded\",\"keep_alive\":\"5m0s\",\"unload_in\":-1,\"active\":0}\n");

  // A forwarded engine path loads the engine first, then answers with the engine's reply.
  auto samplers = c.Get("/sdapi/v1/samplers");
  ASSERT_TRUE(samplers);
  EXPECT_EQ(samplers->status, 200);
  auto list = json::parse(samplers->body, nullptr, false);
  ASSERT_TRUE(list.is_array()) << samplers->body;
  EXPECT_TRUE(list.size() > 0 && list[0].contains("name")) << samplers->body;
  EXPECT_EQ(in.status().value("state", ""), "loaded");
  // The engine's own 404 comes back as it is.
  auto engine404 = c.Get("/sdapi/v1/nope");
  EXPECT_EQ(engine404->status, 404);
  EXPECT_THAT(engine404->body, HasSubstr("\"error\""));

  // The request log: header, then one line per image request past decoding; the model list
  // and status polls are not image requests.
  const std::string logText = readFile(in.requestLog());
  EXPECT_EQ(logText.rfind("# Kelvra -- Bildanfragen / image requests\n# Zeit / time | Client | Groesse / size | "
                          "Schritte / steps | Seed | Sekunden / seconds | Ergebnis / result | Prompt\n",
                          0),
            0u)
      << logText;
  auto e = entries();
  ASSERT_EQ(e.size(), 2u) << logText;
  EXPECT_TRUE(std::regex_match(e[0][0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << e[0][0];
  EXPECT_EQ(e[0][1], "lokal");
  EXPECT_EQ(e[0][2], "256x256");
  EXPECT_EQ(e[0][3], "-");
  EXPECT_EQ(e[0][6], "Fehler: Modell \"demo\" versteht keine Layouts -- dafuer MOSS-Image starten");
  EXPECT_EQ(e[1][2], "1024x1024");
  EXPECT_EQ(e[1][3], "6");  // chosen from the model's default arguments before the keep-alive failed
  EXPECT_EQ(e[1][6], "Fehler: keep_alive \"soon\": erwartet z. B. \"5m\", 300, 0 oder -1");
  EXPECT_EQ(e[1][7], "p");

  // The request logger's lines on standard error, the model list left out.
  const std::string err = s->err();
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d HTTP GET /v1/nothing from 127\.0\.0\.1:\d+ \.\.\.\n)")))
      << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(HTTP GET /v1/nothing from 127\.0\.0\.1:\d+ -> 404 \(\d+ bytes, \d)")))
      << err;
  EXPECT_EQ(err.find("HTTP GET /v1/models"), std::string::npos);
}

TEST_F(GatewayIT, ImagesInlineAndAsFiles) {
  ASSERT_TRUE(serve("demo", {"-keep-alive", "-1"}));
  // Inline: the engine's pictures, compared with the same job sent straight to it, with the
  // settings that made them inside.
  auto r = generate({{"prompt", "a red fox"}, {"size", "64x48"}, {"n", 2}, {"seed", 7}, {"response_format", "b64_json"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto doc = json::parse(r->body);
  ASSERT_EQ(doc["data"].size(), 2u);
  const std::string url = in.engineURL();
  ASSERT_EQ(url.rfind("http://localhost:", 0), 0u) << url;
  httplib::Client direct(url);
  direct.set_read_timeout(60s);
  auto d = direct.Post("/sdapi/v1/txt2img",
                       R"({"prompt":"a red fox","width":64,"height":48,"steps":6,"batch_size":2,"seed":7,"cfg_scale":1})",
                       "application/json");
  ASSERT_TRUE(d);
  auto images = json::parse(d->body)["images"];
  ASSERT_EQ(images.size(), 2u);
  auto pixels = [](const json& b64) {
    auto bytes = platform::Base64Decode(b64.get<std::string>()).value_or("");
    auto pic = image::Decode(bytes);
    return pic ? pic->rgba : std::vector<uint8_t>{};
  };
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_FALSE(pixels(doc["data"][i]["b64_json"]).empty()) << i;
    EXPECT_EQ(pixels(doc["data"][i]["b64_json"]), pixels(images[i])) << i;
    EXPECT_EQ(doc["data"][i]["seed"], 7 + static_cast<int>(i)) << "image i of a batch reports seed s+i";
    EXPECT_FALSE(doc["data"][i].contains("url"));
    auto found = imagemeta::Read(platform::Base64Decode(doc["data"][i]["b64_json"].get<std::string>()).value_or(""));
    EXPECT_EQ(found.From, imagemeta::Source::Record) << i;
    EXPECT_EQ(found.S.Prompt, "a red fox");
    EXPECT_EQ(found.S.Seed, 7 + static_cast<int64_t>(i));
    EXPECT_EQ(found.S.Model, "demo");
  }
  EXPECT_NE(images[0], images[1]);  // the second image has its own seed
  // Repeating the second image alone with its reported seed gives that very image.
  auto again = generate({{"prompt", "a red fox"}, {"size", "64x48"}, {"seed", doc["data"][1]["seed"]},
                         {"response_format", "b64_json"}});
  ASSERT_TRUE(again);
  ASSERT_EQ(again->status, 200) << again->body;
  EXPECT_EQ(pixels(json::parse(again->body)["data"][0]["b64_json"]), pixels(images[1]));
  EXPECT_FALSE(fs::exists(in.outputDir()));

  // Files: one PNG per image in the output folder, and links to them on the gateway.
  r = generate({{"prompt", "a red fox"}, {"size", "64x48"}, {"n", 3}, {"response_format", "url"}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  doc = json::parse(r->body);
  ASSERT_EQ(doc["data"].size(), 3u);
  const int64_t seed = doc["data"][0]["seed"];
  EXPECT_GE(seed, 1);
  EXPECT_LE(seed, 2147483647);
  std::set<std::string> names;
  for (size_t i = 0; i < doc["data"].size(); ++i) {
    const auto& item = doc["data"][i];
    EXPECT_EQ(item["seed"], seed + static_cast<int64_t>(i));
    const std::string u = item["url"];
    const std::string base = "http://127.0.0.1:" + std::to_string(in.port) + "/kelvra/images/";
    ASSERT_EQ(u.rfind(base, 0), 0u) << u;
    fs::path p = in.outputDir() / u.substr(u.rfind('/') + 1);
    EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex(R"(openai_\d+\.png)"))) << p;
    EXPECT_EQ(readFile(p).substr(0, 8), "\x89PNG\r\n\x1a\n");
    auto fetched = in.client().Get(u.substr(u.find("/kelvra/")));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->body, readFile(p));
    names.insert(p.filename());
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(std::distance(fs::directory_iterator(in.outputDir()), {}), 3);

  auto e = entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0][2], "64x48");
  EXPECT_EQ(e[0][3], "6");
  EXPECT_EQ(e[0][4], "7");
  EXPECT_EQ(e[0][6], "ok");
  EXPECT_EQ(e[0][7], "a red fox");
  EXPECT_EQ(e[1][4], "8");
  EXPECT_EQ(e[2][4], std::to_string(seed));
}

TEST_F(GatewayIT, KeepAliveZeroAndBusyUnload) {
  // The job takes 1.5 seconds, and the status poll, the refused unload and the second poll must
  // all fit into that time.
  ASSERT_TRUE(serve("demo", {}, {"KELVRA_DEMO_JOB_MS=1500"}));
  // While a job runs the engine cannot be unloaded; the status counts it.
  auto job = std::async(std::launch::async, [&] { return generate({{"prompt", "slow"}, {"size", "64x64"}, {"keep_alive", 0}}); });
  // Without this wait the unload could arrive before the job does and succeed, and the 409 would
  // not be seen.
  ASSERT_TRUE(eventually([&] { return in.status().value("active", 0) == 1; }, 10s)) << in.status().dump();
  auto c = in.client();
  auto busy = c.Post("/kelvra/unload", "", "text/plain");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 409);
  EXPECT_EQ(busy->body, "{\"error\":{\"message\":\"es laeuft gerade ein Auftrag\",\"type\":\"busy\"}}\n");
  auto st = in.status();
  // No countdown runs while a job is active, and -1 says so.
  EXPECT_EQ(st["unload_in"], -1);
  auto r = job.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // keep_alive 0: the engine goes right after the answer.
  EXPECT_TRUE(in.waitState("unloaded", 5s)) << in.status().dump();
  EXPECT_THAT(in.procs[0]->out(), HasSubstr("Modell wird entladen (keep_alive 0)"));
  // The next request loads it again and says so in the request log.
  r = generate({{"prompt", "again"}, {"size", "64x64"}, {"response_format", "b64_json"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto e = entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0][6], "ok");
  // Only this entry mentions loading: the engine was already up for the first job, whose result is
  // a plain "ok".
  EXPECT_TRUE(std::regex_match(e[1][6], std::regex(R"(ok \(Modell geladen in \d+\.\d s\))"))) << e[1][6];
}

// The probe: without -bind the gateway served every interface, with no key anyone on the
// network could generate and unload.
TEST_F(GatewayIT, TheDefaultStartIsNotReachableFromAnotherMachine) {
  netnsPeer peer;
  if (!peer.ok) GTEST_SKIP() << "no network namespace here: " << peer.why;
  ASSERT_TRUE(serve("demo", {}));
  auto local = in.client().Get("/v1/models");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200);
  const bool reached = peer.inside([&] {
    httplib::Client c(peer.hostAddr, in.port);
    c.set_connection_timeout(3s);
    return static_cast<bool>(c.Get("/v1/models"));
  });
  EXPECT_FALSE(reached);
}

TEST_F(GatewayIT, AccessKeyForOtherMachinesOnly) {
  netnsPeer peer;
  if (!peer.ok) GTEST_SKIP() << "no network namespace here: " << peer.why;
  ASSERT_TRUE(serve("demo", {"-bind", "all"}, {"KELVRA_API_KEY=s3cret"}));
  EXPECT_THAT(in.procs[0]->out(),
              HasSubstr("Zugriffsschluessel aktiv: Anfragen von anderen Rechnern brauchen \"Authorization: Bearer "
                        "<schluessel>\"\n"));

  struct answer {
    int status = -1;
    std::string body, auth;
  };
  auto fromPeer = [&](const std::string& method, const std::string& path, const std::string& token,
                      const std::string& body = "") {
    return peer.inside([&, method, path, token, body] {
      httplib::Client c(peer.hostAddr, in.port);
      c.set_connection_timeout(5s);
      c.set_read_timeout(60s);
      httplib::Headers h;
      if (!token.empty()) h.emplace("Authorization", token);
      httplib::Request req;
      req.method = method;
      req.path = path;
      req.headers = h;
      if (!body.empty()) req.body = body, req.set_header("Content-Type", "application/json");
      auto r = c.send(req);
      answer a;
      if (r) a = {r->status, r->body, r->get_header_value("WWW-Authenticate")};
      return a;
    });
  };

  auto missing = fromPeer("GET", "/v1/models", "");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.auth, "Bearer realm=\"kelvra\"");
  EXPECT_EQ(missing.body,
            "{\"error\":{\"code\":\"invalid_api_key\",\"message\":\"Kelvra: Zugriffsschluessel fehlt (Authorization: "
            "Bearer \\u003ckey\\u003e)\",\"type\":\"invalid_request_error\"}}\n");
  auto wrong = fromPeer("POST", "/v1/images/generations", "Bearer nope", R"({"prompt":"x"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_THAT(wrong.body, HasSubstr("Zugriffsschluessel falsch"));
  EXPECT_EQ(fromPeer("OPTIONS", "/v1/images/generations", "").status, 204);
  EXPECT_EQ(fromPeer("GET", "/kelvra/status", "bearer   s3cret  ").status, 200);
  auto img = fromPeer("POST", "/v1/images/generations", "Bearer s3cret",
                      R"({"prompt":"from afar","size":"64x64","response_format":"b64_json","seed":3})");
  EXPECT_EQ(img.status, 200) << img.body;
  // A pre-flight carries no key; it is answered at the front on every route and reaches
  // nothing behind it.
  EXPECT_EQ(fromPeer("OPTIONS", "/sdapi/v1/samplers", "").status, 204);

  // The same machine never needs it, not even through a non-loopback address of its own.
  auto c = in.client();
  EXPECT_EQ(c.Get("/v1/models")->status, 200);
  auto local = in.client(peer.hostAddr);
  EXPECT_EQ(local.Get("/kelvra/status")->status, 401) << "the host's own veth address is not loopback";

  auto e = entries();
  ASSERT_EQ(e.size(), 4u) << readFile(in.requestLog());
  EXPECT_EQ(e[0][1], peer.peerAddr);
  EXPECT_EQ(e[0][2], "0x0");
  EXPECT_EQ(e[0][3], "-");
  EXPECT_EQ(e[0][4], "0");
  EXPECT_EQ(e[0][5], "0.0");
  EXPECT_EQ(e[0][6], "abgewiesen (401): Zugriffsschluessel fehlt");
  EXPECT_EQ(e[0][7], "GET /v1/models");
  EXPECT_EQ(e[1][6], "abgewiesen (401): Zugriffsschluessel falsch");
  EXPECT_EQ(e[1][7], "POST /v1/images/generations");
  EXPECT_EQ(e[2][1], peer.peerAddr);
  EXPECT_EQ(e[2][6], "ok");
  EXPECT_EQ(e[2][7], "from afar");
  EXPECT_EQ(e[3][1], peer.hostAddr);
  EXPECT_EQ(e[3][7], "GET /kelvra/status");
}

// An engine that cannot start: the client on another machine reads the reason without the
// server's paths; the same machine gets the whole text, the log's path included.
TEST_F(GatewayIT, EngineFailuresNameNoServerPathToOtherMachines) {
  netnsPeer peer;
  if (!peer.ok) GTEST_SKIP() << "no network namespace here: " << peer.why;
  ASSERT_TRUE(serve("demo", {"-bind", "all", "-allow-lan-without-key"}));
  auto c = in.client();
  ASSERT_EQ(c.Post("/kelvra/unload", "", "text/plain")->status, 200);
  ASSERT_TRUE(in.waitState("unloaded"));
  // From now on the engine ends at once when it is started.
  const fs::path bin = in.inst / "engine" / "sd-server";
  fs::remove(bin);
  writeFile(bin, "#!/bin/sh\nexit 3\n");
  fs::permissions(bin, fs::perms::owner_all);

  const std::string body = R"({"prompt":"x","size":"64x64"})";
  auto far = peer.inside([&] {
    httplib::Client pc(peer.hostAddr, in.port);
    pc.set_read_timeout(60s);
    auto r = pc.Post("/v1/images/generations", body, "application/json");
    return r ? std::make_pair(r->status, r->body) : std::make_pair(-1, std::string());
  });
  EXPECT_EQ(far.first, 503) << far.second;
  const json farErr = json::parse(far.second, nullptr, false).value("error", json::object());
  EXPECT_EQ(farErr.value("code", ""), "engine_unavailable") << far.second;
  EXPECT_THAT(farErr.value("message", ""), HasSubstr("(siehe [path hidden])")) << far.second;
  EXPECT_EQ(far.second.find(in.root.string()), std::string::npos) << far.second;

  auto near = c.Post("/v1/images/generations", body, "application/json");
  ASSERT_TRUE(near);
  EXPECT_EQ(near->status, 503);
  EXPECT_THAT(json::parse(near->body)["error"].value("message", ""), HasSubstr("(siehe " + in.root.string())) << near->body;
}

TEST_F(GatewayIT, LayoutModelCompilesTheDraft) {
  ASSERT_TRUE(serve("demo-layout"));
  json layout = {{"summary", {{"caption", "Shop <front> & sign"}}},
                 {"items", {{{"label", "text"}, {"caption", "sign"}, {"text", "OPEN"}, {"bbox", {0, 0, 32, 16}}}}}};
  auto r = generate({{"size", "64x64"}, {"layout", layout}, {"response_format", "b64_json"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto both = generate({{"prompt", "x"}, {"size", "64x64"}, {"layout", layout}});
  EXPECT_EQ(both->status, 400);
  layout["items"][0]["bbox"] = {0, 0, 65, 16};
  auto outside = generate({{"size", "64x64"}, {"layout", layout}});
  EXPECT_EQ(outside->status, 400);
  EXPECT_EQ(json::parse(outside->body)["error"]["message"], "layout: items[0].bbox liegt ausserhalb des Bildes 64x64");
  // Values beyond the fourth are ignored, whatever their type.
  layout["items"][0]["bbox"] = {0, 0, 32, 16, "extra", nullptr, {{"k", 1}}};
  auto extra = generate({{"size", "64x64"}, {"layout", layout}, {"response_format", "b64_json"}});
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, 200) << extra->body;
  // What the engine got as its prompt.
  std::istringstream rec(readFile(in.record()));
  std::string prompt;
  for (std::string line; std::getline(rec, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "request") prompt = j["body"].value("prompt", "");
  }
  EXPECT_EQ(prompt,
            R"({"summary":{"caption":"Shop <front> & sign"},"items":[{"label":"text","caption":"sign","text":"OPEN","bbox":[-32,-32,-16,0]}],"bbox_coord_space":"abs_centralized","bbox_format":"yxyx"})");
}

TEST_F(GatewayIT, EmptyQualityStepsTableAndProxiedHead) {
  // The served model's table is present but empty: quality words find no entry there and the
  // model's default (--steps 6) applies instead of the built-in table.
  auto models = json::parse(readFile(in.inst / "config" / "models.json"));
  models["models"][0]["quality_steps"] = json::object();
  // Written before the server starts, so that it comes up with the changed model list.
  in.writeModels(models);
  ASSERT_TRUE(serve("demo"));
  auto r = generate({{"prompt", "q"}, {"size", "64x64"}, {"quality", "hd"}, {"response_format", "b64_json"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  std::istringstream rec(readFile(in.record()));
  // Starts at -1 so that a missing request or a missing "steps" field cannot pass for the expected
  // 6.
  int64_t steps = -1;
  for (std::string line; std::getline(rec, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "request") steps = j["body"].value("steps", -1);
  }
  EXPECT_EQ(steps, 6);

  // HEAD through the proxy announces the length a GET gets.
  auto c = in.client();
  auto get = c.Get("/sdapi/v1/samplers");
  auto head = c.Head("/sdapi/v1/samplers");
  ASSERT_TRUE(get && head);
  EXPECT_EQ(head->status, 200);
  // The length is that of the body the GET returned, although the HEAD answer itself carries none.
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(get->body.size()));
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(c.Get("/kelvra/status")->status, 200) << "the connection goes on after the HEAD";
}

}  // namespace
}  // namespace kelvra::gwtest

namespace kelvra::gwtest {
namespace {

// From another machine without the key nothing of a body is taken: no go-ahead for an
// "Expect: 100-continue" (the 401 comes instead), and a body sent anyway costs no memory.
TEST_F(GatewayIT, WithoutTheKeyABodyIsNeitherInvitedNorKept) {
  netnsPeer peer;
  if (!peer.ok) GTEST_SKIP() << "no network namespace here: " << peer.why;
  serverProc* s = serve("demo", {"-bind", "all"}, {"KELVRA_API_KEY=s3cret"});
  ASSERT_TRUE(s);
  auto head = [&](const std::string& auth, uint64_t length, const char* expect = "Expect: 100-continue\r\n") {
    return fmt::format("POST /v1/images/generations HTTP/1.1\r\nHost: {}:{}\r\n{}Content-Type: application/json\r\n"
                       "Content-Length: {}\r\n{}\r\n",
                       peer.hostAddr, in.port, auth, length, expect);
  };
  // Only the head goes out: the first line that comes back is the server's decision.
  auto firstLine = [&](const std::string& auth) {
    return peer.inside([&] {
      const std::string a = testsupport::FloodExchange(peer.hostAddr, in.port, head(auth, 10), "", 0, 3s);
      return a.substr(0, a.find("\r\n"));
    });
  };
  EXPECT_EQ(firstLine(""), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(firstLine("Authorization: Bearer wrong\r\n"), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(firstLine("Authorization: Bearer s3cret\r\n"), "HTTP/1.1 100 Continue");

  const uint64_t before = testsupport::ResidentBytes(s->pid());
  ASSERT_GT(before, 0u);
  uint64_t sent = 0;
  const std::string answer = peer.inside([&] {
    return testsupport::FloodExchange(peer.hostAddr, in.port, head("", uint64_t{512} << 20, ""),
                                      std::string(1 << 20, ' '), 512, 20s, &sent);
  });
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 401 Unauthorized") << answer;
  const uint64_t after = testsupport::ResidentBytes(s->pid());
  std::printf("gateway resident memory: %.1f MiB before, %.1f MiB after a 512 MiB body without the key (%.0f MiB sent)\n",
              before / 1048576.0, after / 1048576.0, sent / 1048576.0);
  EXPECT_LT(after, before + (16u << 20));
  auto e = entries();
  ASSERT_EQ(e.size(), 3u) << readFile(in.requestLog());
  for (const auto& entry : e) EXPECT_EQ(entry[6].substr(0, 17), "abgewiesen (401):") << entry[6];
}

}  // namespace
}  // namespace kelvra::gwtest

namespace kelvra::gwtest {
namespace {

// The probe: a full disk left 0-byte and truncated PNGs behind that the answer linked to.
TEST_F(GatewayIT, AFullDiskFailsTheImageClearlyAndLeavesNoFile) {
  testsupport::SmallDisk disk(in.outputDir(), "256k");
  if (!disk.mounted) GTEST_SKIP() << disk.why;
  ASSERT_TRUE(serve("demo"));
  for (size_t leave : {size_t{0}, size_t{4096}}) {
    ASSERT_TRUE(disk.fill(leave));
    auto r = generate({{"prompt", "full"}, {"size", "256x256"}, {"response_format", "url"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500) << "free " << leave << ": " << r->body;
    const json err = json::parse(r->body, nullptr, false).value("error", json::object());
    EXPECT_EQ(err.value("code", ""), "image_not_saved") << r->body;
    EXPECT_THAT(err.value("message", ""), HasSubstr("no space left on device")) << r->body;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(in.outputDir())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"filler"}) << "free " << leave;
  }
  auto e = entries();
  ASSERT_EQ(e.size(), 2u) << readFile(in.requestLog());
  EXPECT_THAT(e[0][6], HasSubstr("Fehler: Bild nicht gespeichert:"));
}

}  // namespace
}  // namespace kelvra::gwtest
