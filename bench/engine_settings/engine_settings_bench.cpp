// Kelvra's engine settings for this machine against every combination of VAE tiling on/off,
// flash attention on/off and three thread counts (half the physical cores, all of them, twice
// as many), each one image of one step through sd-cli: the engine's own time for the image
// ("generate_image completed in"), the process's peak memory, and whether that peak fits into
// the memory that was free (with Kelvra's margin). The last column is the fastest fitting
// combination's time divided by Kelvra's (goal: at least 0.95).
//
//   engine_settings_bench -engine DIR -model NAME=FILE [-model ...] [-sizes 512,1024] [-reps N] [-quick]
//
// -quick measures only Kelvra's choice and the fitting combinations that differ from it in one
// setting. -reps repeats every run and keeps the median (the machine is shared: repeat where
// figures are noisy); the rounds run the combinations in alternating order. Where Kelvra's
// arguments equal a combination's, that combination's runs are Kelvra's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/files.h"
#include "internal/platform/memory.h"
#include "internal/runner/engine_settings.h"

namespace {

namespace fs = std::filesystem;
using kelvra::runner::EngineSettings;

struct Combo {
  bool tiling = false, fa = false;
  int threads = 1;
  bool operator==(const Combo&) const = default;
  std::string name() const {
    return fmt::format("{:<8} {:<6} {:>2} thr", tiling ? "tiled" : "untiled", fa ? "fa" : "no-fa", threads);
  }
  std::vector<std::string> args() const {
    std::vector<std::string> a{"--threads", std::to_string(threads)};
    if (tiling) a.emplace_back("--vae-tiling");
    if (fa) a.emplace_back("--diffusion-fa");
    return a;
  }
};

struct Run {
  double imageSec = 0;   // the engine's own figure
  uint64_t peakBytes = 0;
  bool ok = false;
};

// One sd-cli run; its log goes to logPath.
Run runOnce(const std::string& cli, const std::string& model, int side, const std::vector<std::string>& extra,
            const std::string& logPath) {
  std::vector<std::string> argv{cli, "-m", model, "-p", "bench", "-W", std::to_string(side), "-H",
                                std::to_string(side), "--steps", "1", "-s", "1", "-o",
                                fs::path(logPath).replace_extension(".png").string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  pid_t pid = fork();
  if (pid == 0) {
    FILE* log = std::fopen(logPath.c_str(), "w");
    if (log) {
      dup2(fileno(log), 1);
      dup2(fileno(log), 2);
    }
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  Run r;
  int status = 0;
  rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return r;
  r.peakBytes = static_cast<uint64_t>(ru.ru_maxrss) * 1024;
  auto text = kelvra::platform::ReadFile(logPath);
  std::smatch m;
  std::string t = text ? *text : "";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
      std::regex_search(t, m, std::regex(R"(generate_image completed in ([0-9.]+)s)"))) {
    r.imageSec = std::stod(m[1]);
    r.ok = true;
  }
  return r;
}

// The median by image time; failed when any run failed.
Run median(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.imageSec < b.imageSec; });
  Run med = runs[runs.size() / 2];
  for (const auto& r : runs) med.ok = med.ok && r.ok;
  return med;
}

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t end = s.find(',', pos);
    if (end == std::string::npos) end = s.size();
    if (end > pos) out.push_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Kelvra's choice in the benchmark's terms, from the arguments it adds for an automatic CPU profile.
Combo comboOf(const EngineSettings& s) {
  Combo c;
  for (size_t i = 0; i < s.args.size(); ++i) {
    if (s.args[i] == "--vae-tiling") c.tiling = true;
    if (s.args[i] == "--diffusion-fa") c.fa = true;
    if (s.args[i] == "--threads" && i + 1 < s.args.size()) c.threads = std::stoi(s.args[i + 1]);
  }
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  std::string engine;
  std::vector<std::pair<std::string, std::string>> models;
  std::vector<int> sizes{512, 1024};
  int reps = 1;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "-engine") {
      engine = next();
    } else if (a == "-model") {
      std::string v = next();
      auto eq = v.find('=');
      if (eq == std::string::npos) return std::fprintf(stderr, "-model NAME=FILE\n"), 2;
      models.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else if (a == "-sizes") {
      sizes.clear();
      for (auto& s : splitComma(next())) sizes.push_back(std::stoi(s));
    } else if (a == "-reps") {
      reps = std::max(1, std::atoi(next().c_str()));
    } else if (a == "-quick") {
      quick = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (engine.empty()) {
    if (const char* e = std::getenv("KELVRA_REAL_ENGINE")) engine = e;
  }
  const std::string cli = (fs::path(engine) / "sd-cli").string();
  if (engine.empty() || !fs::exists(cli) || models.empty()) {
    std::fprintf(stderr, "usage: engine_settings_bench -engine DIR -model NAME=FILE [-sizes 512,1024] [-reps N] [-quick]\n");
    return 2;
  }
  const fs::path tmp = fs::temp_directory_path() / fmt::format("kelvra-engine-bench-{}", getpid());
  fs::create_directories(tmp);

  kelvra::config::Profile profile;
  profile.ID = "bench";
  profile.Backend = "cpu";
  profile.VAETilingAuto = true;
  const int cores = kelvra::platform::PhysicalCores();
  const std::vector<int> threadCounts{std::max(1, cores / 2), cores, cores * 2};
  std::printf("physical cores usable: %d; one image, 1 step, median of %d\n", cores, reps);

  bool allMet = true;
  for (const auto& [name, file] : models) {
    kelvra::config::Model model;
    model.FileName = fs::path(file).filename().string();
    const std::string dir = fs::path(file).parent_path().string();
    for (int side : sizes) {
      const EngineSettings chosen = kelvra::runner::EngineSettingsFor(profile, model, dir, side, side, {});
      const Combo mine = comboOf(chosen);
      const auto freeNow = kelvra::platform::FreeRAM();
      const uint64_t free = freeNow ? freeNow->freeBytes : 0;
      std::printf("\n== %s %dx%d  (free %s GB)  Kelvra: %s\n", name.c_str(), side, side,
                  kelvra::runner::formatGB(free, false).c_str(), chosen.lineEN.c_str());
      std::printf("   %-22s %9s %9s %5s\n", "combination", "image s", "peak GB", "fits");
      const auto est = kelvra::runner::EstimatePeak(
          static_cast<uint64_t>(fs::file_size(file)), side, side);
      // Every combination that may fit, then Kelvra's; the rounds interleave them, so load from
      // others falls on all alike, and each keeps its median.
      std::vector<Combo> combos;
      for (bool tiling : {false, true}) {
        for (bool fa : {false, true}) {
          for (int t : threadCounts) {
            Combo c{tiling, fa, t};
            const int differs = (c.tiling != mine.tiling) + (c.fa != mine.fa) + (c.threads != mine.threads);
            if (quick && differs > 1) continue;
            // A combination estimated not to fit is not run: it would push the others out.
            const uint64_t need = tiling ? est.tiled : est.untiled;
            if (need + kelvra::runner::MarginFor(need) > free) {
              std::printf("   %-22s %9s %9s %5s\n", c.name().c_str(), "-", "-", "no (estimate, not run)");
              continue;
            }
            combos.push_back(c);
          }
        }
      }
      // When Kelvra's arguments are one of the combinations' (in any order), that combination is
      // Kelvra's run: the same command measured twice would only compare noise with noise.
      auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
      };
      std::optional<size_t> same;
      for (size_t i = 0; i < combos.size(); ++i) {
        if (sorted(combos[i].args()) == sorted(chosen.args)) same = i;
      }
      std::vector<std::vector<Run>> runs(combos.size() + 1);
      for (int round = 0; round < reps; ++round) {
        // Rounds alternate the order, so that a load that rises or falls during a round does not
        // always fall on the same combinations.
        std::vector<size_t> order;
        for (size_t i = 0; i <= combos.size(); ++i) {
          if (i == combos.size() && same) continue;
          order.push_back(i);
        }
        if (round % 2 == 1) std::reverse(order.begin(), order.end());
        for (size_t i : order) {
          const auto args = i < combos.size() ? combos[i].args() : chosen.args;
          runs[i].push_back(runOnce(cli, file, side, args, (tmp / fmt::format("{}-{}-{}.log", name, side, i)).string()));
        }
      }
      if (same) runs.back() = runs[*same];
      double fastest = 0;
      std::string fastestName;
      for (size_t i = 0; i < combos.size(); ++i) {
        Run r = median(runs[i]);
        const bool fits = r.ok && r.peakBytes + kelvra::runner::MarginFor(r.peakBytes) <= free;
        std::printf("   %-22s %9.2f %9s %5s%s\n", combos[i].name().c_str(), r.imageSec,
                    kelvra::runner::formatGB(r.peakBytes, false).c_str(), fits ? "yes" : "no",
                    r.ok ? "" : "  (engine failed)");
        if (fits && (fastest == 0 || r.imageSec < fastest)) {
          fastest = r.imageSec;
          fastestName = combos[i].name();
        }
      }
      Run k = median(runs.back());
      const double ratio = k.ok && k.imageSec > 0 ? fastest / k.imageSec : 0;
      std::printf("   %-22s %9.2f %9s   %s fastest fitting: %s %.2f s  ratio %.3f %s\n",
                  ("Kelvra: " + mine.name()).c_str(), k.imageSec, kelvra::runner::formatGB(k.peakBytes, false).c_str(),
                  same ? "(the run above)" : "               ", fastestName.c_str(), fastest, ratio, ratio >= 0.95 ? "(met)" : "(below 0.95)");
      allMet = allMet && ratio >= 0.95;
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
  std::printf("\n%s\n", allMet ? "Kelvra's choice within 0.95 of the fastest fitting combination in every row"
                                  : "Kelvra's choice below 0.95 of the fastest fitting combination in some row");
  return 0;
}
