// One kelvra-server on the demo engine in a temporary installation; the same image request is
// sent alternately straight to the server and through the panel's bridge (GenerateImage, which
// also writes the PNG and its record). The difference of the medians is what the panel adds.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/kelvra-gui/app.h"
#include "cmd/kelvra-gui/assets.h"
#include "cmd/kelvra-gui/bridge.h"
#include "cmd/kelvra-gui/generate_ctl.h"
#include "cmd/kelvra-gui/server_ctl.h"
#include "internal/imagerecord/imagerecord.h"
#include "internal/openaiclient/openaiclient.h"
#include "internal/platform/encoding/encoding.h"
#include "internal/platform/files/files.h"
#include "tests/support/testing.h"

// The bridge serves the page's files; this measurement needs only its calls.
namespace kelvra::gui {
// These two stand in for the definitions that assets.h declares, so the bridge links without the
// page's files. Linking another definition of either into this program would clash.
const Asset* FindAsset(std::string_view) { return nullptr; }
bool HaveAssets() { return false; }
}  // namespace kelvra::gui

namespace ts = kelvra::testsupport;
namespace fs = std::filesystem;
using namespace std::chrono;
using nlohmann::json;

namespace {

// Takes its own copy, since sorting would reorder the caller's samples. With an even count it
// returns the upper of the two middle values: 20 samples give index 10, the eleventh smallest. No
// samples give 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Picks a measured sample and does not interpolate: p 0.9 of 20 samples gives index 18, the
// nineteenth smallest. The min keeps p = 1.0 inside the array.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  int n = 20;
  int size = 1024;
  // Flags are read in pairs with their value, so a last flag without a value is ignored and an
  // unknown one is skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-n") n = std::stoi(argv[i + 1]);
    if (a == "-size") size = std::stoi(argv[i + 1]);
  }
  // The programs lie in the build's bin folder, beside this one's bench folder.
  if (std::getenv("KELVRA_BUILD_BIN") == nullptr) {
    auto exe = kelvra::platform::ExecutablePath();
    // Two parents up from the executable: <build>/bench/program leads to <build>/bin.
    // ts::buildBin() comes later, so this has to be set first.
    if (exe) setenv("KELVRA_BUILD_BIN", (fs::path(*exe).parent_path().parent_path() / "bin").c_str(), 1);
  }

  ts::TempInstall t("kelvra-generate-bench");
  fs::create_directories(t.inst / "bin");
  fs::copy_file(ts::buildBin() / "kelvra-server", t.inst / "bin/kelvra-server");
  t.writeModels(json::parse(R"({"models":[{"id":"demo","name":"Demo","file_name":"demo.safetensors","hf_url":"",
                                "enabled":true,"default_args":["--steps","4"]}]})"));
  t.writeProfiles(json::array());
  // The settings, the StartServer call and the direct client all have to use this one port;
  // otherwise the two paths would not measure the same server.
  const int port = ts::freeLoopbackPort();
  json settings = {{"output_dir", "output"}, {"log_level", "info"},     {"models_dir", "models"},
                   {"sd_binary_path", "engine/sd-cli"}, {"hf_token", ""}, {"active_profile", "test-cpu"},
                   {"default_mode", "cli"}, {"server_url", ""},         {"active_model", "demo"},
                   {"server_port", port}};
  ts::writeFile(t.inst / "config/settings.json", settings.dump(2));
  ts::writeFile(t.inst / "models/demo.safetensors", "KELVRA-TEST-CHECKPOINT demo\n");

  // The panel starts its own server, as it does for its user; the engine's sampling costs
  // nothing here, so the figures show the transport and the files.
  ts::EnvGuard env{{"XDG_CACHE_HOME", (t.root / "cache").string()},
                   {"HOME", (t.root / "home").string()},
                   {"KELVRA_DEMO_LOAD_MS", "100"},
                   {"KELVRA_DEMO_JOB_MS", "0"},
                   {"KELVRA_DEMO_WIDE", "1"},
                   {"KELVRA_API_KEY", std::nullopt},
                   {"KELVRA_KEEP_ALIVE", std::nullopt}};
  kelvra::gui::App app;
  app.setDirs(t.inst, t.inst);
  kelvra::gui::Bridge bridge(app);
  if (auto st = bridge.Start(); !st) {
    std::fprintf(stderr, "bridge: %s\n", st.error().message().c_str());
    return 1;
  }
  // Called in this process and not over the bridge, so starting the server is no part of any
  // sample.
  auto started = app.Operations().Call(
      "StartServer", json::array({{{"modelId", "demo"}, {"profileId", "test-cpu"}, {"port", port}, {"bindAll", false}}}));
  if (!started) {
    std::fprintf(stderr, "StartServer: %s\n", started.error().message().c_str());
    return 1;
  }
  httplib::Client direct("127.0.0.1", port);
  direct.set_read_timeout(120, 0);
  // A successful StartServer is not taken as readiness: the model list is polled until it answers
  // 200, for up to 60 seconds, so that loading does not fall into the samples.
  if (!ts::waitFor([&] { auto r = direct.Get("/v1/models"); return r && r->status == 200; }, seconds(60))) {
    std::fprintf(stderr, "server not ready\n");
    return 1;
  }
  httplib::Client panel("127.0.0.1", bridge.Port());
  panel.set_read_timeout(120, 0);
  // The token is what follows "#token=" in the bridge's URL; 7 is the length of that marker. The
  // panel requests send it as a header.
  const std::string token = bridge.URL().substr(bridge.URL().find("#token=") + 7);
  const httplib::Headers auth = {{"X-Kelvra-Token", token}};

  const std::string prompt = "a lighthouse on a cliff at dusk, watercolor";
  // Prompt, seed, steps and size must stay equal to those in panelBody, or the difference would no
  // longer be the panel's share. Here the size is one string, 1024 becoming "1024x1024"; the panel
  // takes width and height as numbers.
  const std::string directBody =
      json{{"prompt", prompt}, {"response_format", "b64_json"}, {"seed", 42}, {"size", fmt::format("{0}x{0}", size)},
           {"steps", 4}}
          .dump();
  const std::string panelBody =
      json{{"method", "GenerateImage"},
           {"args", json::array({{{"prompt", prompt}, {"steps", 4}, {"seed", 42}, {"width", size}, {"height", size},
                                  {"negativePrompt", ""}, {"layout", nullptr}, {"lang", "de"}}})}}
          .dump();

  // Milliseconds on the steady clock, which never runs backwards, so -1 can't be a real time and
  // marks a failed call.
  auto timed = [](auto&& f) {
    auto start = steady_clock::now();
    bool ok = f();
    return ok ? duration<double, std::milli>(steady_clock::now() - start).count() : -1.0;
  };
  std::vector<double> viaServer, viaPanel;
  size_t pngBytes = 0;
  // One round more than asked for, as the first is dropped: n = 20 sends 21 pairs and keeps 20
  // samples for each path.
  for (int i = 0; i < n + 1; ++i) {
    double d = timed([&] {
      auto r = direct.Post("/v1/images/generations", directBody, "application/json");
      return r && r->status == 200;
    });
    // The panel's sample also covers parsing the small check below and looking up the file's size,
    // not just the request.
    double p = timed([&] {
      auto r = panel.Post("/api/call", auth, panelBody, "application/json");
      if (!r || r->status != 200) return false;
      // With exceptions off, a malformed body gives a discarded value, for which contains() is
      // false, so the call counts as failed.
      json a = json::parse(r->body, nullptr, false);
      if (!a.contains("result") || a["result"].value("savedPath", "").empty()) return false;
      // Overwritten in each round, so the summary shows the size of the last image saved.
      pngBytes = static_cast<size_t>(fs::file_size(a["result"]["savedPath"].get<std::string>()));
      return true;
    });
    // A failed call ends the measurement, because its -1 among the samples would pull the medians
    // down.
    if (d < 0 || p < 0) {
      std::fprintf(stderr, "request %d failed\n", i);
      return 1;
    }
    if (i == 0) continue;  // the first pair warms up connections and caches
    viaServer.push_back(d);
    viaPanel.push_back(p);
  }
  // Where the panel's time goes, step by step, in this process.
  std::vector<double> ready, client, decode, save, encode;
  for (int i = 0; i < n; ++i) {
    ready.push_back(timed([&] { return kelvra::gui::proxyReachable(port); }));
    kelvra::Result<kelvra::openaiclient::Result> got;
    client.push_back(timed([&] {
      // The result is kept outside the lambda because the decode and encode steps below work on
      // this same image.
      got = kelvra::openaiclient::Generate({}, fmt::format("http://127.0.0.1:{}", port),
                                           {prompt, 4, 42, size, size, "", std::nullopt, ""});
      return got.has_value();
    }));
    if (!got) break;
    std::string png;
    // The decoded bytes move into png, which the save step then writes, so the steps have to stay
    // in this order.
    decode.push_back(timed([&] {
      auto d = kelvra::platform::Base64Decode(got->B64);
      if (d) png = std::move(*d);
      return d.has_value();
    }));
    // Writes to a folder of its own under the temporary root, apart from the images the panel
    // saved. Building the record is part of the time.
    save.push_back(timed([&] {
      kelvra::imagerecord::Record rec;
      rec.Prompt = prompt;
      rec.Model = "demo";
      rec.Width = rec.Height = size;
      rec.Seed = 42;
      rec.CreatedAt = system_clock::now();
      return !kelvra::imagerecord::Save((t.root / "bench-out").string(), png, "de", rec).Err;
    }));
    // Only the base64 text is filled in, so this times copying and encoding the image's text, the
    // other fields keeping their defaults.
    encode.push_back(timed([&] {
      kelvra::gui::GenerateResult r;
      r.B64 = got->B64;
      return !kelvra::json::Encode(r).empty();
    }));
  }
  // The bridge was built on app, so it stops taking calls before app shuts down.
  bridge.Stop();
  (void)app.ServiceShutdown();

  // Medians are subtracted, not the pairs: 52 ms through the panel and 40 ms direct give 12 ms.
  // Noise can make the result negative.
  const double added = median(viaPanel) - median(viaServer);
  fmt::print("images: {} pairs of {}x{} (PNG {} bytes), demo engine with no sampling time\n", n, size, size, pngBytes);
  fmt::print("direct to kelvra-server:  median {:.2f} ms  p90 {:.2f} ms\n", median(viaServer), percentile(viaServer, 0.9));
  fmt::print("through the panel:        median {:.2f} ms  p90 {:.2f} ms\n", median(viaPanel), percentile(viaPanel, 0.9));
  // The target is only printed; a slower result does not change the exit code.
  fmt::print("added by the panel:       {:.2f} ms per image (target below 15 ms)\n", added);
  // These medians do not add up to the figure above: the image request includes the server's own
  // work, which the direct path has as well.
  fmt::print("steps (medians): readiness query {:.2f} ms, image request {:.2f} ms, base64 decode {:.2f} ms, "
             "PNG and record written {:.2f} ms, answer encoded {:.2f} ms\n",
             median(ready), median(client), median(decode), median(save), median(encode));
  return 0;
}
