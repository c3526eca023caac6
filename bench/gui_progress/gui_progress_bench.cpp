// Writes progress segments in the engine's format into the engine log of a running panel
// server (a stand-in that only announces the log) and times each one until its
// "engine:progress" event arrives on the bridge's event stream, as the page receives it.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/kelvra-gui/app.h"
#include "cmd/kelvra-gui/assets.h"
#include "cmd/kelvra-gui/bridge.h"
#include "cmd/kelvra-gui/server_ctl.h"
#include "tests/support/testing.h"

// The bridge serves the page's files; this measurement needs only its event stream.
namespace kelvra::gui {
// These two stand in for the embedded asset lookup the bridge links against. Null and false mean
// there is no page file to serve, which leaves the API routes usable.
const Asset* FindAsset(std::string_view) { return nullptr; }
bool HaveAssets() { return false; }
}  // namespace kelvra::gui

namespace ts = kelvra::testsupport;
using namespace std::chrono;
using nlohmann::json;

int main(int argc, char** argv) {
  int segments = 60;
  int everyMs = 150;
  // Flags are read in pairs. An unknown flag is skipped together with its value, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-segments") segments = std::stoi(argv[i + 1]);
    if (a == "-every-ms") everyMs = std::stoi(argv[i + 1]);
  }
  ts::TempDir dir("kelvra-progress-bench");
  std::string log = dir / "cache/Kelvra/logs/sd-server.log";
  dir.write("inst/config/models.json",
            R"({"models":[{"id":"m","name":"M","file_name":"m.gguf","hf_url":"","enabled":true,"default_args":null}]})");
  dir.write("inst/config/settings.json", R"({"output_dir":"output","models_dir":"models","sd_binary_path":"engine/sd-cli"})");
  dir.write("inst/config/profiles.json", R"({"profiles":[]})");
  dir.write("inst/models/m.gguf", "weights");
  // The shell expands BENCH_LOG when it runs, from the environment set below. With exec, sleep
  // takes over the shell's process, so a signal sent to that PID reaches it directly.
  dir.write("inst/bin/kelvra-server", "#!/bin/sh\necho \"log: $BENCH_LOG\"\nexec sleep 600\n", 0755);
  dir.write("cache/Kelvra/logs/sd-server.log", "");
  ts::EnvGuard env{{"XDG_CACHE_HOME", dir / "cache"}, {"HOME", dir / "home"}, {"BENCH_LOG", log}};

  kelvra::gui::App app;
  app.setDirs(dir / "inst", dir / "inst");
  kelvra::gui::Bridge bridge(app);
  if (auto st = bridge.Start(); !st) {
    std::fprintf(stderr, "bridge: %s\n", st.error().message().c_str());
    return 1;
  }
  // The 7 is the length of "#token=", so the token is all that follows the marker.
  std::string token = bridge.URL().substr(bridge.URL().find("#token=") + 7);

  // The page: reads the event stream and notes when each step's event arrived.
  std::mutex mu;
  // Written by the page thread and read by main, both under mu. The write times need no lock
  // because only main touches them.
  std::map<int, steady_clock::time_point> received;
  std::atomic<bool> listening{false}, done{false};
  std::thread page([&] {
    httplib::Client c("127.0.0.1", bridge.Port());
    c.set_read_timeout(600, 0);
    std::string buf;
    // A chunk may end in the middle of a message. Bytes collect in buf, and only text up to a
    // blank line is taken out; the rest waits for the next chunk.
    c.Get("/api/events?token=" + token, [&](const char* data, size_t n) {
      listening = true;
      buf.append(data, n);
      for (size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
        std::string msg = buf.substr(0, end);
        buf.erase(0, end + 2);
        if (msg.rfind("data: ", 0) != 0) continue;
        auto ev = json::parse(msg.substr(6));
        if (ev["name"] == "engine:progress") {
          std::lock_guard l(mu);
          // emplace keeps the first arrival if a step is reported twice, so the delay runs to the
          // earliest event.
          received.emplace(ev["data"]["step"].get<int>(), steady_clock::now());
        }
      }
      return !done.load();
    });
  });

  if (auto st = app.server().start({"m", "", 0, false}); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().message().c_str());
    return 1;
  }
  (void)ts::waitFor([&] { return listening.load(); }, 10s);
  std::this_thread::sleep_for(500ms);  // the follower has opened the log

  // The engine: one segment per step at an uneven pace, the line ended after the last.
  std::mt19937 rng(7);
  // With 150 ms the jitter is -50 to 50, so pauses last 100 to 200 ms. The fixed seed repeats the
  // same pace on each run.
  std::uniform_int_distribution<int> jitter(-everyMs / 3, everyMs / 3);
  std::vector<steady_clock::time_point> written(segments + 1);
  {
    std::ofstream f(log, std::ios::app | std::ios::binary);
    for (int step = 1; step <= segments; ++step) {
      // Integer division scales the bar to 50 cells: step 30 of 60 gives 25 signs.
      std::string bar(50 * step / segments, '=');
      f << fmt::format("\r  |{:<50}| {}/{} - 1.25it/s\x1b[K", bar + ">", step, segments);
      if (step == segments) f << '\n';
      f.flush();
      // Taken after the flush, so formatting and buffering in this process don't count towards the
      // delay.
      written[step] = steady_clock::now();
      std::this_thread::sleep_for(milliseconds(everyMs + jitter(rng)));
    }
  }
  (void)ts::waitFor([&] {
    std::lock_guard l(mu);
    return received.size() >= static_cast<size_t>(segments);
  }, 10s);
  done = true;

  std::vector<double> delays;
  {
    std::lock_guard l(mu);
    for (int step = 1; step <= segments; ++step) {
      auto it = received.find(step);
      // A step without an event is left out of the delays, not counted as zero; the printed event
      // count shows how many were found.
      if (it != received.end()) delays.push_back(duration<double, std::milli>(it->second - written[step]).count());
    }
  }
  app.server().stop();
  bridge.Stop();
  // The page thread looks at done only when bytes arrive, so the server and the bridge are stopped
  // before the join.
  page.join();
  if (delays.empty()) {
    std::printf("no progress event arrived\n");
    return 1;
  }
  std::sort(delays.begin(), delays.end());
  // Picks by rank without interpolation: of 60 sorted delays, 0.5 takes index 30 and 0.9 index 54.
  // The min keeps the index inside the vector.
  auto at = [&](double q) { return delays[std::min(delays.size() - 1, static_cast<size_t>(q * delays.size()))]; };
  std::printf("progress segments: %d written every %d ms (±%d), %zu events received\n", segments, everyMs, everyMs / 3,
              delays.size());
  std::printf("delay engine write -> page event: min %.0f ms  median %.0f ms  p90 %.0f ms  max %.0f ms  (target: median < 400 ms)\n",
              delays.front(), at(0.5), at(0.9), delays.back());
  return 0;
}
