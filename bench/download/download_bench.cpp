// Download benchmark: kelvra-models against `curl -sL URL | tee FILE | sha256sum`, both fetching
// the same generated file from the stand-in model host on loopback, in alternating rounds.
// Prints wall times, their ratio and the peak resident memory of kelvra-models.
//
//   download_bench [-size-mib N] [-rounds N] [-dir FOLDER]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/testing.h"
#include "tools/fake-hub/fake_hub.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ChildRun {
  int status = -1;
  double seconds = 0;
  long maxRSSKiB = 0;
};

// Environment without proxies or a token, so both clients go straight to loopback.
std::vector<std::string> CleanEnv() {
  return kelvra::testsupport::environWithout(
      [](const std::string& key) { return key == "HF_TOKEN" || kelvra::testsupport::isProxyVar(key); });
}

ChildRun RunChild(const std::vector<std::string>& argv, const std::string& dir, const std::string& stderrPath) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings = CleanEnv();
  std::vector<char*> env;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 2, stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ChildRun out;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "spawn %s: %s\n", argv[0].c_str(), std::strerror(rc));
    return out;
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  out.maxRSSKiB = ru.ru_maxrss;
  return out;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Usage() {
  std::fputs("Usage: download_bench [-size-mib N] [-rounds N] [-dir FOLDER]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t sizeMiB = 1024;
  int rounds = 3;
  std::string base = "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "-size-mib") {
      sizeMiB = std::atoll(argv[++i]);
    } else if (a == "-rounds") {
      rounds = std::atoi(argv[++i]);
    } else if (a == "-dir") {
      base = argv[++i];
    } else {
      return Usage();
    }
  }
  if (sizeMiB <= 0 || rounds <= 0) return Usage();

  std::string tmpl = base + "/kelvra-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  const std::string install = root + "/install", models = root + "/models";
  fs::create_directories(install + "/config");

  kelvra::fakehub::FakeHub hub;
  if (auto st = hub.Start(); !st) {
    std::fprintf(stderr, "fake hub: %s\n", st.error().c_str());
    return 1;
  }
  kelvra::fakehub::FileSpec hosted;
  hosted.repo = "bench/model";
  hosted.file = "model.bin";
  hosted.generatedSize = sizeMiB * 1024 * 1024;
  hosted.seed = 42;
  auto added = hub.AddFile(hosted);  // hashes the generated body once
  if (!added) {
    std::fprintf(stderr, "fake hub: %s\n", added.error().c_str());
    return 1;
  }
  const std::string url = hub.URLFor(hosted.repo, hosted.file);

  std::ofstream(install + "/config/models.json")
      << R"({"models": [{"id": "bench", "name": "Bench", "file_name": "model.bin", "hf_url": ")" << url
      << R"(", "enabled": true}]})";
  std::ofstream(install + "/config/settings.json") << R"({"models_dir": ")" << models << R"("})";
  std::ofstream(install + "/config/profiles.json")
      << R"({"profiles": [{"id": "cpu-only", "backend": "cpu", "max_model_size_gb": 1}]})";

  const std::string curlFile = root + "/curl.bin", curlSum = root + "/curl.sum";
  const std::string pipeline =
      fmt::format("curl -sSL '{}' | tee '{}' | sha256sum > '{}'", url, curlFile, curlSum);

  std::printf("file: %lld MiB from %s (via %s)\n", static_cast<long long>(sizeMiB), hub.HubURL().c_str(),
              hub.CDNURL().c_str());
  std::printf("%-6s %12s %12s %8s %14s\n", "round", "curl|tee|sha", "kelvra", "ratio", "kelvra maxRSS");
  std::vector<double> curlTimes, ourTimes;
  long peakKiB = 0;
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    ChildRun curl, ours;
    auto runCurl = [&] {
      fs::remove(curlFile);
      sync();
      curl = RunChild({"/bin/sh", "-c", pipeline}, "", root + "/curl.err");
      if (curl.status != 0 || ReadAll(curlSum).substr(0, 64) != added->sha256) {
        std::fprintf(stderr, "curl pipeline failed (status %d): %s\n", curl.status, ReadAll(root + "/curl.err").c_str());
        ok = false;
      }
      fs::remove(curlFile);
    };
    auto runOurs = [&] {
      fs::remove_all(models);
      sync();
      ours = RunChild({KELVRA_MODELS_BIN, "download", "bench"}, install, root + "/kelvra.err");
      std::error_code ec;
      if (ours.status != 0 || fs::file_size(models + "/model.bin", ec) != static_cast<uintmax_t>(added->size)) {
        std::fprintf(stderr, "kelvra-models failed (status %d): %s\n", ours.status,
                     ReadAll(root + "/kelvra.err").c_str());
        ok = false;
      }
      fs::remove_all(models);
    };
    // Alternate the order so neither side always meets a warmer or busier machine.
    if (r % 2 == 0) {
      runCurl();
      runOurs();
    } else {
      runOurs();
      runCurl();
    }
    if (!ok) break;
    curlTimes.push_back(curl.seconds);
    ourTimes.push_back(ours.seconds);
    peakKiB = std::max(peakKiB, ours.maxRSSKiB);
    std::printf("%-6d %11.2fs %11.2fs %8.3f %10.1f MiB\n", r + 1, curl.seconds, ours.seconds,
                ours.seconds / curl.seconds, ours.maxRSSKiB / 1024.0);
    std::fflush(stdout);
  }
  fs::remove_all(root);
  if (!ok) return 1;

  double mc = Median(curlTimes), mo = Median(ourTimes);
  std::printf("median: curl|tee|sha256sum %.2fs (%.0f MiB/s), kelvra-models %.2fs (%.0f MiB/s)\n", mc,
              static_cast<double>(sizeMiB) / mc, mo, static_cast<double>(sizeMiB) / mo);
  std::printf("wall-time ratio kelvra/curl: %.3f (goal <= 1.10: %s)\n", mo / mc, mo / mc <= 1.10 ? "met" : "missed");
  std::printf("peak RSS of kelvra-models: %.1f MiB (goal < 32 MiB: %s)\n", peakKiB / 1024.0,
              peakKiB < 32 * 1024 ? "met" : "missed");
  return 0;
}
