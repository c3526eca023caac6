// The panel's download (StartDownload through its operations, events read from its hub) against
// `kelvra-models download`, both fetching the same generated file from the stand-in model host on
// loopback, in alternating rounds. Prints wall times, their ratio and the panel's resident memory
// above idle during its downloads (sampled every 10 ms; the in-process host streams through a
// fixed buffer and adds little).
//
//   gui_download_bench [-size-mib N] [-rounds N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kelvra-gui/app.h"
#include "cmd/kelvra-gui/models_ctl.h"
#include "tests/support/testing.h"
#include "tools/fake-hub/fake_hub.h"

namespace {

namespace fs = std::filesystem;
namespace ts = kelvra::testsupport;
using Clock = std::chrono::steady_clock;

// Resident memory of this process, taken from the VmRSS line in /proc. atol skips the blanks after
// the six characters of the label and stops at the unit. Gives 0 if the line is not found.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// Sorts its own copy. An even count averages the two middle values, so 2, 3, 5, 8 gives 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t sizeMiB = 1024;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option without a value fails this test and ends in the usage message, just like an
    // unknown one.
    if (a == "-size-mib" && i + 1 < argc) sizeMiB = std::atoll(argv[++i]);
    else if (a == "-rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else {
      std::fputs("Usage: gui_download_bench [-size-mib N] [-rounds N]\n", stderr);
      return 2;
    }
  }
  ts::TempDir dir("kelvra-gui-dl-bench");
  // The panel and the host run inside this process, so its own environment has to change, and
  // before either is created. The guard stays in scope until main ends.
  ts::EnvGuard env{{"XDG_CACHE_HOME", dir / "cache"}, {"HOME", dir / "home"}, {"HF_TOKEN", std::nullopt},
                   {"http_proxy", std::nullopt}, {"https_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt},
                   {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt}, {"ALL_PROXY", std::nullopt}};
  kelvra::fakehub::FakeHub hub;
  if (auto st = hub.Start(); !st) {
    std::fprintf(stderr, "fake hub: %s\n", st.error().c_str());
    return 1;
  }
  auto added = hub.AddFile({.repo = "org/repo", .file = "model.bin", .generatedSize = sizeMiB * 1024 * 1024, .seed = 42});
  if (!added) return 1;
  const std::string url = hub.URLFor("org/repo", "model.bin");
  const std::string catalogue = R"({"models": [{"id": "bench", "name": "Bench", "file_name": "model.bin", "hf_url": ")" +
                                url + R"(", "enabled": true}]})";
  // The panel's installation and the models tool's, each with its own models folder.
  dir.write("gui/config/models.json", catalogue);
  dir.write("gui/config/settings.json", "{}");
  dir.write("cli/config/models.json", catalogue);
  // The / binds tighter than the +, so the folder path is put together first and then placed
  // between the two pieces of JSON.
  dir.write("cli/config/settings.json", R"({"models_dir": ")" + dir / "cli/models" + R"("})");
  dir.write("cli/config/profiles.json", R"({"profiles": [{"id": "cpu-only", "backend": "cpu", "max_model_size_gb": 1}]})");

  kelvra::gui::App app;
  app.setDirs(dir / "gui", dir / "gui");
  // Subscribed before the first StartDownload, so that a quick download cannot finish before
  // anyone listens. The same subscription serves all rounds.
  auto events = app.Events().Subscribe();

  std::printf("file: %lld MiB from %s\n", static_cast<long long>(sizeMiB), hub.HubURL().c_str());
  std::printf("%-6s %12s %12s %8s %16s\n", "round", "kelvra-models", "panel", "ratio", "panel RSS+idle");
  std::vector<double> cliTimes, guiTimes;
  long peakAbove = 0;
  for (int r = 0; r < rounds; ++r) {
    double cli = 0, gui = 0;
    long above = 0;
    auto runCli = [&] {
      fs::remove_all(dir / "cli/models");
      sync();
      fs::create_directories(dir / "cli-out");
      // The clock runs from before the process is created until its exit has been seen, so program
      // start and end count towards the tool's time.
      auto start = Clock::now();
      ts::Process p(KELVRA_MODELS_BIN, {"download", "bench"}, dir / "cli", dir / "cli-out", ts::environWithout([](const std::string& k) {
                      return k == "HF_TOKEN" || ts::isProxyVar(k);
                    }));
      int code = p.waitExit(std::chrono::minutes(10));
      cli = std::chrono::duration<double>(Clock::now() - start).count();
      if (code != 0) {
        std::fprintf(stderr, "kelvra-models failed (%d): %s%s\n", code, p.spawnError().c_str(), p.err().c_str());
        std::exit(1);
      }
    };
    auto runGui = [&] {
      fs::remove_all(dir / "gui/models");
      sync();
      // Measured anew in each round, just before the download. Memory the process kept from
      // earlier rounds thus counts as idle and not as growth.
      long idle = rssKiB();
      std::atomic<bool> running{true};
      // Starts at idle, so the difference taken below cannot become negative.
      std::atomic<long> peak{idle};
      std::thread sampler([&] {
        while (running) {
          // Loading and storing separately is enough, because only this thread writes peak; the
          // main thread reads it after the join.
          peak = std::max(peak.load(), rssKiB());
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      });
      auto start = Clock::now();
      // The call's success only means that the download was accepted; its end arrives as an event.
      // If the call fails, the loop is skipped, done stays false and the check below reports it.
      auto st = app.Operations().Call("StartDownload", kelvra::json::Value::array({"bench"}));
      bool done = false;
      while (st && !done) {
        // The ten minutes apply to the wait for each single event, not to the whole download.
        // Events other than done and error are read and dropped.
        auto ev = events->Next(std::chrono::minutes(10));
        if (!ev) break;
        if (ev->name == "model:download:error") {
          std::fprintf(stderr, "panel download failed: %s\n", ev->data.c_str());
          std::exit(1);
        }
        done = ev->name == "model:download:done";
      }
      // Taken before the join, because the sampler may still sleep for up to 10 ms and that must
      // not count as download time.
      gui = std::chrono::duration<double>(Clock::now() - start).count();
      running = false;
      sampler.join();
      above = peak - idle;
      // file_size throws when the file is missing, but it is evaluated only after the done event
      // was seen.
      if (!done || fs::file_size(dir / "gui/models/model.bin") != static_cast<uintmax_t>(added->size)) {
        std::fprintf(stderr, "panel download did not complete\n");
        std::exit(1);
      }
    };
    // Alternate the order so neither side always meets a warmer machine.
    if (r % 2 == 0) {
      runCli();
      runGui();
    } else {
      runGui();
      runCli();
    }
    cliTimes.push_back(cli);
    guiTimes.push_back(gui);
    peakAbove = std::max(peakAbove, above);
    // Time of the tool over time of the panel: 2.0 s against 2.5 s gives 0.800, and a value above
    // 1 means the panel was faster.
    std::printf("%-6d %11.2fs %11.2fs %8.3f %12.1f MiB\n", r + 1, cli, gui, cli / gui, above / 1024.0);
    std::fflush(stdout);
  }
  double mc = median(cliTimes), mg = median(guiTimes);
  std::printf("median: kelvra-models %.2fs (%.0f MiB/s), panel %.2fs (%.0f MiB/s)\n", mc, sizeMiB / mc, mg, sizeMiB / mg);
  // Divides the medians of the two sides; it is not the median of the ratios printed per round.
  std::printf("panel throughput / kelvra-models throughput: %.3f (target >= 0.95)\n", mc / mg);
  std::printf("panel peak memory above idle: %.1f MiB (target < 64 MiB)\n", peakAbove / 1024.0);
  // Closes the downloads while the host is still there. Locals are destroyed in reverse order, so
  // app goes before hub and the temporary folder.
  app.downloads().Close();
  return 0;
}
