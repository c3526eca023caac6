// What Kelvra adds on top of the real engine (KELVRA_REAL_ENGINE, KELVRA_REAL_MODEL; see
// scripts/test.sh), each figure beside the engine's own in the same run:
//   1. cold start: kelvra-server start until it serves, against the moment its engine first
//      answered (the engine polled directly while the server waits for it);
//   2. a cold image request (engine unloaded) through the gateway, against starting the same
//      engine command line by hand and sending it the same job;
//   3. a warm GET /sdapi/v1/samplers through the gateway's proxy, against the engine directly;
//   4. one image through the panel (GenerateImage: request, decode, PNG and record on disk),
//      against the same request sent straight to the server.
//
//   real_engine_bench [-rounds N]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <optional>

#include "tests/integration/real_engine/harness.h"

namespace {

using namespace kelvra::realtest;
namespace gwtest = kelvra::gwtest;
namespace testsupport = kelvra::testsupport;
using Clock = std::chrono::steady_clock;

// Samples in milliseconds, kept in the order taken: both figures sort a copy. An empty set gives
// 0. For an even count the median is the upper of the two middle values, so four samples give the
// third smallest.
struct stats {
  std::vector<double> ms;
  double median() const {
    if (ms.empty()) return 0;
    auto v = ms;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  double p95() const {
    if (ms.empty()) return 0;
    auto v = ms;
    std::sort(v.begin(), v.end());
    // Ten samples give 9.5, cut to index 9, the largest. Small sets therefore report their
    // maximum.
    return v[std::min(v.size() - 1, static_cast<size_t>(0.95 * static_cast<double>(v.size())))];
  }
};

double since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The added time is the difference of the two medians, not the median of paired differences. The
// ratio prints as 0 when the engine's median is 0, which avoids a division by zero.
void row(const char* what, const stats& kelvra, const stats& engine) {
  double k = kelvra.median(), e = engine.median();
  std::printf("   %-34s kelvra %9.1f ms   engine %9.1f ms   added %+8.1f ms   ratio %.3f\n", what, k, e, k - e,
              e > 0 ? k / e : 0.0);
}

// The engine's command line, read from /proc while it runs.
std::vector<std::string> cmdline(pid_t pid) {
  // /proc files report no size: read to the end.
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  // Each argument ends with a NUL, so "a\0b\0" gives two entries and an empty argument is kept. A
  // file that can't be read gives an empty list, which the caller has to check for.
  for (size_t pos = 0, end; pos < raw.size() && (end = raw.find('\0', pos)) != std::string::npos; pos = end + 1)
    out.push_back(raw.substr(pos, end - pos));
  return out;
}

// The same small picture in two request formats: this one for the engine's own txt2img route, the
// next for the gateway's OpenAI-style route.
const std::string kJob = R"({"prompt":"bench","width":64,"height":64,"steps":1,"cfg_scale":1.0,"seed":1,"batch_size":1})";
const std::string kOpenAI = R"({"prompt":"bench","size":"64x64","n":1,"seed":1,"response_format":"b64_json"})";

// Returns once the whole response is in, so a time taken afterwards includes the transfer. Without
// a response it prints the transport error, otherwise the body of the refused request.
bool post(httplib::Client& c, const std::string& path, const std::string& body) {
  auto r = c.Post(path, body, "application/json");
  if (!r || r->status != 200) {
    std::fprintf(stderr, "POST %s: %s\n", path.c_str(), r ? r->body.c_str() : httplib::to_string(r.error()).c_str());
    return false;
  }
  return true;
}

// Returns 1 so that main can report the place and leave in one statement; the locals of main are
// then destroyed as usual.
int die(int line) {
  std::fprintf(stderr, "real_engine_bench: failed at line %d\n", line);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  // atoi gives 0 for text that isn't a number, and max lifts that to one round, so no sample set
  // stays empty for lack of rounds.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "-rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  if (std::string why = realEngineMissing(); !why.empty()) {
    std::fprintf(stderr, "real_engine_bench: %s\n", why.c_str());
    return 1;
  }
  std::printf("real engine: %s, model %s, 64x64, 1 step, %d rounds (medians)\n", realEngineDir().c_str(),
              realModel().c_str(), rounds);

  // ---- 1: cold start ----
  stats ready, answered;
  for (int round = 0; round < rounds; ++round) {
    // A new installation for each round, so no server or engine from the round before is running
    // in it.
    installation in;
    std::vector<std::string> args{"start", "-m", kModel, "-p", std::to_string(in.port)};
    // Taken before the process is created, so spawning the server counts in both figures.
    auto t0 = Clock::now();
    in.procs.push_back(std::make_unique<gwtest::serverProc>(testsupport::buildBin() / "kelvra-server", args, in.inst,
                                                            in.root / "run", in.env({})));
    auto* s = in.procs.back().get();
    std::smatch m;
    // The match results point into this string, so it is declared outside the lambda and must stay
    // unchanged while m is in use.
    std::string out;
    testsupport::waitFor(
        [&] {
          out = s->out();
          return std::regex_search(out, m, std::regex(R"(sd-server PID (\d+), Port (\d+)\))"));
        },
        30s, 1ms);
    if (m.empty()) {
      std::fprintf(stderr, "no engine start seen:\n%s\n%s\n", out.c_str(), s->err().c_str());
      return 1;
    }
    httplib::Client engine("127.0.0.1", std::stoi(m[2]));
    // Short connection timeouts keep one side that isn't listening yet from holding up the poll of
    // the other for long.
    engine.set_connection_timeout(100ms);
    httplib::Client gateway("127.0.0.1", in.port);
    gateway.set_connection_timeout(100ms);
    // Each value is set once, at the first 200, and that side is then no longer polled. Both count
    // from the same t0, so their difference is the gateway's lag behind its engine.
    std::optional<double> a, r;
    for (auto limit = Clock::now() + 120s; (!a || !r) && Clock::now() < limit;) {
      if (!a)
        if (auto x = engine.Get("/sdapi/v1/samplers"); x && x->status == 200) a = since(t0);
      if (!r)
        if (auto x = gateway.Get("/v1/models"); x && x->status == 200) r = since(t0);
      std::this_thread::sleep_for(1ms);
    }
    if (!a || !r) {
      std::fprintf(stderr, "server or engine never answered\n%s\n", s->err().c_str());
      return 1;
    }
    answered.ms.push_back(*a);
    ready.ms.push_back(*r);
    s->stop();
  }
  std::printf("1. cold start, from the server's start (target: ready < 150 ms after the engine answers)\n");
  row("ready vs engine first answer", ready, answered);

  installation in;
  auto* server = in.serve(kModel);
  if (!server) {
    std::fprintf(stderr, "%s\n", in.lastError.c_str());
    return 1;
  }
  httplib::Client gw = in.client();
  // The cold requests below wait for the model to load before the image is made, hence the long
  // limit.
  gw.set_read_timeout(300s);

  // ---- 2: a cold image request ----
  stats coldK, coldE;
  for (int round = 0; round < rounds; ++round) {
    // Waiting for "loaded" first, then unloading and waiting for "unloaded", makes sure the timed
    // request begins without an engine. In later rounds it is the image request of the round
    // before that loaded it.
    if (!eventually([&] { return in.status().value("state", "") == "loaded"; }, 60s)) return die(__LINE__);
    gw.Post("/kelvra/unload", "", "application/json");
    if (!eventually([&] { return in.status().value("state", "") == "unloaded"; }, 30s)) return die(__LINE__);
    auto t0 = Clock::now();
    if (!post(gw, "/v1/images/generations", kOpenAI)) return die(__LINE__);
    coldK.ms.push_back(since(t0));
    // Read after the image request, because only then does an engine process exist again; its PID
    // is asked for anew in each round.
    const std::vector<std::string> engineArgs = cmdline(in.enginePID());
    if (engineArgs.size() < 2) {
      std::fprintf(stderr, "cannot read the engine's command line\n");
      return 1;
    }

    // The same engine command line on another port, started and asked by hand.
    std::vector<std::string> direct(engineArgs.begin() + 1, engineArgs.end());
    const int port = gwtest::freePort();
    // The copied arguments still name the port of the gateway's engine, so the value after
    // "--listen-port" is replaced with a free one. The check covers a missing flag and a flag
    // without a value.
    auto lp = std::find(direct.begin(), direct.end(), "--listen-port");
    if (lp == direct.end() || lp + 1 == direct.end()) return die(__LINE__);
    *(lp + 1) = std::to_string(port);
    fs::create_directories(in.root / "direct");
    // The clock restarts before the spawn, so this figure covers process start, model load and the
    // image, as the gateway's does.
    t0 = Clock::now();
    fs::path exe = engineArgs[0];
    // A relative program path is resolved against the installation directory, which is also the
    // working directory given to the process.
    if (exe.is_relative()) exe = in.inst / exe;
    testsupport::Process e(exe, direct, in.inst, in.root / "direct", in.env({}));
    if (!e.spawnError().empty()) {
      std::fprintf(stderr, "%s: %s\n", exe.c_str(), e.spawnError().c_str());
      return 1;
    }
    httplib::Client ec("127.0.0.1", port);
    ec.set_connection_timeout(100ms);
    ec.set_read_timeout(300s);
    if (!testsupport::waitFor([&] { auto r = ec.Get("/sdapi/v1/samplers"); return r && r->status == 200; }, 120s, 1ms)) {
      std::string log = e.out() + e.err();
      // Prints at most the last 2000 characters of the engine's output.
      std::fprintf(stderr, "the engine started by hand never answered:\n%s\n", log.substr(log.size() > 2000 ? log.size() - 2000 : 0).c_str());
      return 1;
    }
    if (!post(ec, "/sdapi/v1/txt2img", kJob)) return die(__LINE__);
    coldE.ms.push_back(since(t0));
    // Ends the engine started by hand before the next round measures the gateway again.
    e.stop();
  }
  std::printf("2. cold image request (engine load + one 64x64 image)\n");
  row("through the gateway vs by hand", coldK, coldE);

  // ---- 3: a warm proxied GET ----
  if (!post(gw, "/v1/images/generations", kOpenAI)) return die(__LINE__);
  // The port is what follows the last colon of the engine's URL. It is read after the warm-up
  // request, when an engine is known to be running.
  httplib::Client direct("127.0.0.1", std::stoi(in.engineURL().substr(in.engineURL().rfind(':') + 1)));
  stats getK, getE;
  // Both sides are asked in turn within one pass, so a slow spell of the machine falls on both.
  // Three rounds give 600 samples each.
  for (int i = 0; i < 200 * rounds; ++i) {
    auto t0 = Clock::now();
    if (auto r = gw.Get("/sdapi/v1/samplers"); !r || r->status != 200) return die(__LINE__);
    getK.ms.push_back(since(t0));
    t0 = Clock::now();
    if (auto r = direct.Get("/sdapi/v1/samplers"); !r || r->status != 200) return die(__LINE__);
    getE.ms.push_back(since(t0));
  }
  std::printf("3. warm GET /sdapi/v1/samplers (%zu each, alternating; p95 kelvra %.2f ms, engine %.2f ms)\n",
              getK.ms.size(), getK.p95(), getE.p95());
  row("proxied vs direct", getK, getE);
  // The panel below starts its own server from the same installation, so this one has to be gone
  // first.
  server->stop(15s);

  // ---- 4: the panel's added time per image ----
  in.installPrograms({"kelvra-gui", "kelvra-server", "kelvra-generate"});
  panel p(in);
  if (p.port == 0) return die(__LINE__);
  // The panel starts its server by itself (the model is there).
  if (!eventually([&] { return p.call("ServerStatus", json::array()).result.value("ready", false); }, 120s)) return die(__LINE__);
  json req = {{"prompt", "bench"}, {"steps", 1},  {"seed", 1},           {"width", 64},
              {"height", 64},      {"negativePrompt", ""}, {"layout", nullptr}, {"lang", "en"}};
  // Carries the same prompt, size, steps and seed as the panel's request, so both sides ask for
  // the same image.
  const std::string viaServer = R"({"prompt":"bench","size":"64x64","steps":1,"seed":1,"response_format":"b64_json"})";
  stats panelK, serverE;
  p.call("GenerateImage", json::array({req}), 300s);  // warms the engine
  // An odd count gives the median a true middle value: three rounds make seven samples.
  for (int round = 0; round < 2 * rounds + 1; ++round) {
    auto t0 = Clock::now();
    if (auto a = p.call("GenerateImage", json::array({req}), 300s); !a.error.empty()) {
      std::fprintf(stderr, "GenerateImage: %s\n", a.error.c_str());
      return 1;
    }
    panelK.ms.push_back(since(t0));
    t0 = Clock::now();
    // gw was made for the first server, but it reaches the panel's server now, so both timings use
    // the same warm engine.
    if (!post(gw, "/v1/images/generations", viaServer)) return die(__LINE__);
    serverE.ms.push_back(since(t0));
  }
  std::printf("4. one 64x64 image, warm engine (%zu each, alternating)\n", panelK.ms.size());
  row("panel GenerateImage vs server", panelK, serverE);
  p.call("StopServer", json::array());
  return 0;
}
