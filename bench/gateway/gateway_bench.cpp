// Gateway benchmark. Starts kelvra-server with the demo engine in a temporary installation and
// prints:
//   1. the added latency of POST /v1/images/generations (gateway vs. the same job sent straight
//      to the engine, alternating, same run), engine answering at once;
//   2. the same for the forwarded GET /sdapi/v1/samplers;
//   3. N clients waiting for images in front of the stand-in engine in its real-like mode
//      (few workers, drops connections beyond them): how many get their image, the latency
//      of status requests while they wait, and the server's resident memory and threads;
//   4. how long after the engine first answers the server counts it as ready.
//
//   gateway_bench [-rounds N] [-clients N] [-job-ms N]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <numeric>
#include <optional>
#include <regex>

#include "tests/integration/gateway/harness.h"

namespace {

using namespace kelvra::gwtest;

struct stats {
  std::vector<double> ms;
  double pct(double p) const {
    if (ms.empty()) return 0;
    auto v = ms;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())))];
  }
  double mean() const { return ms.empty() ? 0 : std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size()); }
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

template <class F>
double timeMs(F f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Resident memory (KiB) and thread count of a process.
std::pair<long, long> memOf(pid_t pid) {
  std::istringstream in(readFile(fmt::format("/proc/{}/status", pid)));
  long rss = 0, threads = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
  }
  return {rss, threads};
}

void printRow(const char* what, const stats& s) {
  std::printf("  %-28s n=%-4zu mean %7.2f ms  p50 %7.2f ms  p95 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", what,
              s.ms.size(), s.mean(), s.pct(50), s.pct(95), s.pct(99), s.max());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 50, clients = 200, jobMs = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    if (a == "-clients") clients = std::max(1, std::min(1000, std::atoi(argv[i + 1])));
    if (a == "-job-ms") jobMs = std::max(0, std::min(2000, std::atoi(argv[i + 1])));
  }
  if (!std::getenv("KELVRA_BUILD_BIN")) ::setenv("KELVRA_BUILD_BIN", KELVRA_BIN_DIR, 1);

  // ---- 1 and 2: overhead with an engine that answers at once ----
  {
    installation in;
    if (!in.ready()) {
      std::fprintf(stderr, "build kelvra-server and the demo engine first (%s)\n", buildBin().c_str());
      return 1;
    }
    auto* s = in.serve("demo", {"-keep-alive", "-1"}, {"KELVRA_DEMO_JOB_MS=0", "KELVRA_DEMO_LOAD_MS=0"});
    if (!s) {
      std::fprintf(stderr, "%s\n", in.lastError.c_str());
      return 1;
    }
    const std::string engine = in.engineURL();
    httplib::Client gw("127.0.0.1", in.port), direct(engine);
    gw.set_read_timeout(60s);
    direct.set_read_timeout(60s);
    gw.set_tcp_nodelay(true);  // the client's own Nagle delay is not the gateway's
    direct.set_tcp_nodelay(true);
    const std::string viaGateway = R"({"prompt":"bench","size":"64x64","seed":11,"response_format":"b64_json"})";
    const std::string toEngine = R"({"prompt":"bench","width":64,"height":64,"steps":6,"batch_size":1,"seed":11,"cfg_scale":1})";
    // warm both paths
    (void)gw.Post("/v1/images/generations", viaGateway, "application/json");
    (void)direct.Post("/sdapi/v1/txt2img", toEngine, "application/json");
    stats g, d, pg, pd;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
      g.ms.push_back(timeMs([&] { failures += !gw.Post("/v1/images/generations", viaGateway, "application/json"); }));
      d.ms.push_back(timeMs([&] { failures += !direct.Post("/sdapi/v1/txt2img", toEngine, "application/json"); }));
    }
    for (int i = 0; i < rounds * 4; ++i) {
      pg.ms.push_back(timeMs([&] { failures += !gw.Get("/sdapi/v1/samplers"); }));
      pd.ms.push_back(timeMs([&] { failures += !direct.Get("/sdapi/v1/samplers"); }));
    }
    std::printf("1. POST /v1/images/generations, 64x64, demo engine answering at once (%d rounds, alternating)\n",
                rounds);
    printRow("via gateway", g);
    printRow("straight to engine", d);
    std::printf("  added by the gateway: %.2f ms at the median (%.2fx the engine alone), %.2f ms on average\n",
                g.pct(50) - d.pct(50), d.pct(50) > 0 ? g.pct(50) / d.pct(50) : 0.0, g.mean() - d.mean());
    std::printf("2. GET /sdapi/v1/samplers (%d rounds, alternating)\n", rounds * 4);
    printRow("via gateway (proxied)", pg);
    printRow("straight to engine", pd);
    std::printf("  added by the proxy: %.2f ms at the median, %.2f ms on average\n", pg.pct(50) - pd.pct(50),
                pg.mean() - pd.mean());
    if (failures) std::printf("  failed requests: %d\n", failures);
    s->stop();
  }

  // ---- 3: many clients waiting, stand-in engine in its real-like mode ----
  {
    installation in;
    auto* s = in.serve("demo", {"-keep-alive", "-1"},
                       {fmt::format("KELVRA_DEMO_JOB_MS={}", jobMs), "KELVRA_DEMO_LOAD_MS=0"});
    if (!s) {
      std::fprintf(stderr, "%s\n", in.lastError.c_str());
      return 1;
    }
    std::this_thread::sleep_for(500ms);
    auto [idleRSS, idleThreads] = memOf(s->pid());
    std::atomic<int> ok{0}, failed{0};
    std::vector<std::thread> waiting;
    const auto t0 = Clock::now();
    for (int i = 0; i < clients; ++i) {
      waiting.emplace_back([&, i] {
        httplib::Client c("127.0.0.1", in.port);
        c.set_connection_timeout(10s);
        c.set_read_timeout(300s);
        auto r = c.Post("/v1/images/generations",
                        fmt::format(R"({{"prompt":"client {}","size":"64x64","response_format":"b64_json"}})", i),
                        "application/json");
        (r && r->status == 200 ? ok : failed)++;
      });
    }
    // Status while they wait: the server counts waiting jobs as active.
    int active = 0, peakActive = 0;
    long busyRSS = 0, busyThreads = 0;
    stats st;
    int statusFailed = 0;
    while (ok + failed < clients && Clock::now() - t0 < 300s) {
      httplib::Client c("127.0.0.1", in.port);  // a new connection each time, like a polling panel
      c.set_read_timeout(10s);
      c.set_tcp_nodelay(true);
      st.ms.push_back(timeMs([&] {
        auto r = c.Get("/kelvra/status");
        statusFailed += !r || r->status != 200;
        if (r) active = json::parse(r->body, nullptr, false).value("active", 0);
      }));
      if (active > peakActive) {
        peakActive = active;
        std::tie(busyRSS, busyThreads) = memOf(s->pid());
      }
      std::this_thread::sleep_for(20ms);
    }
    const double allMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    for (auto& t : waiting) t.join();
    std::printf("3. %d clients at once, engine taking %d ms per image (one at a time, few connections)\n", clients,
                jobMs);
    std::printf("  answered 200: %d, failed: %d, all done after %.0f ms\n", ok.load(), failed.load(), allMs);
    std::printf("  jobs held by the server at the peak: %d\n", peakActive);
    printRow("GET /kelvra/status meanwhile", st);
    std::printf("  status requests failed: %d\n", statusFailed);
    std::printf("  server memory: idle %ld KiB RSS (%ld threads); at the peak %ld KiB RSS (%ld threads)\n", idleRSS,
                idleThreads, busyRSS, busyThreads);
    s->stop();
  }

  // ---- 4: readiness after the engine first answers ----
  {
    stats delay;
    for (int round = 0; round < 5; ++round) {
      installation in;
      in.writeProfiles(json::array({"--eager-load"}));  // the engine answers only once loaded
      std::vector<std::string> args{"start", "-m", "demo", "-p", std::to_string(in.port)};
      in.procs.push_back(std::make_unique<serverProc>(buildBin() / "kelvra-server", args, in.inst, in.root / "run",
                                                      in.env({"KELVRA_DEMO_LOAD_MS=1740"})));
      serverProc* s = in.procs.back().get();
      std::smatch m;
      std::string out;
      eventually(
          [&] {
            out = s->out();
            return std::regex_search(out, m, std::regex(R"(sd-server PID \d+, Port (\d+)\))"));
          },
          20s);
      if (m.empty()) {
        std::fprintf(stderr, "no engine start seen:\n%s\n", out.c_str());
        return 1;
      }
      httplib::Client engine("127.0.0.1", std::stoi(m[1]));
      engine.set_connection_timeout(100ms);
      std::optional<Clock::time_point> answered, ready;
      for (auto limit = Clock::now() + 30s; (!answered || !ready) && Clock::now() < limit;) {
        if (!answered) {
          if (auto r = engine.Get("/sdapi/v1/samplers"); r && r->status == 200) answered = Clock::now();
        }
        if (!ready && s->out().find("Modell geladen -- Engine bereit") != std::string::npos) ready = Clock::now();
        std::this_thread::sleep_for(1ms);
      }
      if (answered && ready) delay.ms.push_back(std::chrono::duration<double, std::milli>(*ready - *answered).count());
      s->stop();
    }
    std::printf("4. server ready after the engine first answers (engine load 1.74 s, %zu rounds)\n", delay.ms.size());
    printRow("delay", delay);
  }
  return 0;
}
