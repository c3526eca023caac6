// Engine swap benchmark. Starts kelvra-server with the demo engine (eager load of -load-ms) in
// a temporary installation with two models and prints, measured in the same run:
//   1. the engine's own start (the same command line started alone, until it answers) next
//      to a request that swaps models with one place, and the job alone on a loaded engine:
//      the swap's own cost is the swapped request minus the job minus the engine's start;
//   2. with two places: a request for the loaded model while the other model's engine loads,
//      next to the same request with nothing else going on.
//
//   engines_bench [-rounds N] [-load-ms N]
#include <algorithm>
#include <cstdio>
#include <future>
#include <numeric>

#include "tests/integration/gateway/harness.h"

namespace {

using namespace kelvra::gwtest;

double meanOf(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

template <class F>
double timeMs(F f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool generate(installation& in, const std::string& model) {
  auto c = in.client();
  c.set_read_timeout(120s);
  json body{{"model", model}, {"prompt", "bench"}, {"size", "64x64"}, {"response_format", "b64_json"}};
  auto r = c.Post("/v1/images/generations", body.dump(), "application/json");
  if (!r || r->status != 200) {
    std::fprintf(stderr, "request for %s failed: %s\n", model.c_str(), r ? r->body.c_str() : "no answer");
    return false;
  }
  return true;
}

// The argv of the first engine start the demo engine recorded.
std::vector<std::string> firstEngineArgv(const installation& in) {
  std::istringstream lines(readFile(in.record()));
  for (std::string line; std::getline(lines, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "start") return j["argv"].get<std::vector<std::string>>();
  }
  return {};
}

// The engine alone: the same command line on another port, until /sdapi/v1/samplers answers.
double engineAlone(const installation& in, std::vector<std::string> argv, const std::vector<std::string>& env) {
  const int port = freePort();
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--listen-port") argv[i + 1] = std::to_string(port);
  }
  const std::string exe = argv.front();
  argv.erase(argv.begin());
  double ms = 0;
  fs::create_directories(in.root / "alone");
  {
    auto t0 = Clock::now();
    kelvra::testsupport::Process p(in.inst / exe, argv, in.inst, in.root / "alone", in.env(env));
    if (!p.spawnError().empty()) std::fprintf(stderr, "engine alone: %s\n", p.spawnError().c_str());
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1s);
    eventually([&] {
      auto r = c.Get("/sdapi/v1/samplers");
      return r && r->status == 200;
    }, 60s);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    p.stop();
  }
  return ms;
}

// The state of model's engine in the status document; "" when it has none.
std::string engineState(const installation& in, const std::string& model) {
  const json st = in.status();
  if (!st.is_object() || !st.contains("engines")) return "";
  for (const auto& e : st["engines"]) {
    if (e.value("model", "") == model) return e.value("state", "");
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 6, loadMs = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-rounds") rounds = std::atoi(argv[i + 1]);
    if (a == "-load-ms") loadMs = std::atoi(argv[i + 1]);
  }
  if (!getenv("KELVRA_BUILD_BIN")) setenv("KELVRA_BUILD_BIN", KELVRA_BIN_DIR, 1);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> env{fmt::format("KELVRA_DEMO_LOAD_MS={}", loadMs), "KELVRA_DEMO_JOB_MS=20"};

  // 1. One place: every change of model is a swap.
  std::vector<double> job, swap, alone;
  {
    installation in;
    in.writeProfiles(json::array({"--eager-load"}));
    if (!in.serve("demo", {"-max-loaded", "1"}, env)) {
      std::fprintf(stderr, "%s\n", in.lastError.c_str());
      return 1;
    }
    const auto argvAlone = firstEngineArgv(in);
    std::fprintf(stderr, "one place: %d rounds\n", rounds);
    for (int i = 0; i < rounds; ++i) {
      const std::string other = i % 2 ? "demo" : "demo-layout";
      job.push_back(timeMs([&] { generate(in, other == "demo" ? "demo-layout" : "demo"); }));
      swap.push_back(timeMs([&] { generate(in, other); }));
      alone.push_back(engineAlone(in, argvAlone, env));
    }
    for (auto& p : in.procs) p->stop();
  }
  const double overhead = meanOf(swap) - meanOf(job) - meanOf(alone);
  std::printf("engine load %d ms (demo engine), %d rounds\n", loadMs, rounds);
  std::printf("  engine's own start (alone):      %8.1f ms\n", meanOf(alone));
  std::printf("  job on the loaded engine:        %8.1f ms\n", meanOf(job));
  std::printf("  request that swaps the model:    %8.1f ms\n", meanOf(swap));
  std::printf("  swap's own cost (swap-job-start): %7.1f ms  (swap / (start + job) = %.3f)\n", overhead,
              meanOf(swap) / (meanOf(alone) + meanOf(job)));

  // 2. Two places: the loaded model answers while the other one loads.
  std::vector<double> quiet, during, other;
  {
    installation in;
    in.writeProfiles(json::array({"--eager-load"}));
    if (!in.serve("demo", {"-max-loaded", "2"}, env)) {
      std::fprintf(stderr, "%s\n", in.lastError.c_str());
      return 1;
    }
    for (int i = 0; i < rounds; ++i) {
      quiet.push_back(timeMs([&] { generate(in, "demo"); }));
      auto c = in.client();
      (void)c.Post("/kelvra/unload", R"({"model":"demo-layout"})", "application/json");
      eventually([&] { return engineState(in, "demo-layout") != "loaded"; }, 10s);
      eventually([&] { return engineState(in, "demo-layout") == "unloaded" || engineState(in, "demo-layout").empty(); },
                 10s);
      auto t0 = Clock::now();
      auto loading = std::async(std::launch::async, [&] { return generate(in, "demo-layout"); });
      if (!eventually([&] { return engineState(in, "demo-layout") == "loading"; }, 10s)) {
        std::fprintf(stderr, "the other engine was never seen loading\n");
      }
      during.push_back(timeMs([&] { generate(in, "demo"); }));
      loading.get();
      other.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    for (auto& p : in.procs) p->stop();
  }
  std::printf("two places, %d rounds\n", rounds);
  std::printf("  loaded model, nothing else:        %8.1f ms\n", meanOf(quiet));
  std::printf("  loaded model while the other loads: %7.1f ms  (ratio %.2f)\n", meanOf(during),
              meanOf(during) / std::max(meanOf(quiet), 0.001));
  std::printf("  the other model's request (load):  %7.1f ms\n", meanOf(other));
  return 0;
}
