// Download benchmark, three figures on one generated file from the stand-in model host on loopback:
//  1. a fresh download by kelvra-models against a plain transfer of the same file
//     (`curl -sL URL -o /dev/null`), in alternating rounds: speed ratio and peak memory;
//  2. a download cut at 60 % and started again: the share of the file that travels again;
//  3. the check of the part that is already there before a resume, against hashing the same
//     bytes with OpenSSL alone (both from the page cache): speed ratio.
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

#include <openssl/evp.h>

#include "internal/downloader/downloader.h"
#include "tests/support/testing.h"
#include "tools/fake-hub/fake_hub.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Result of one RunChild call. The defaults describe a child that never started, so a caller that
// tests status for 0 needs no separate check for a failed spawn.
struct ChildRun {
  int status = -1;
  double seconds = 0;
  // Copied from ru_maxrss, which Linux gives in KiB; the printouts divide by 1024 to get MiB.
  long maxRSSKiB = 0;
};

// Environment without proxies or a token, so both clients go straight to loopback.
std::vector<std::string> CleanEnv() {
  return kelvra::testsupport::environWithout(
      [](const std::string& key) { return key == "HF_TOKEN" || kelvra::testsupport::isProxyVar(key); });
}

// Runs one program to its end and measures it. posix_spawn does not search PATH, so argv[0] has to
// be a path. An empty dir keeps the current folder. Standard output is inherited, while stderr
// goes to stderrPath, which is emptied on every call, so it holds the messages of the latest run
// only.
ChildRun RunChild(const std::vector<std::string>& argv, const std::string& dir, const std::string& stderrPath) {
  // posix_spawn wants arrays of char* closed by a null pointer. The pointers lead into argv and
  // envStrings, so neither may be changed or destroyed before the spawn returns.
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
  // posix_spawn returns the error number itself, hence strerror(rc) and not errno.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "spawn %s: %s\n", argv[0].c_str(), std::strerror(rc));
    return out;
  }
  int status = 0;
  struct rusage ru {};
  // wait4 reports the usage of this one child. getrusage(RUSAGE_CHILDREN) would give the largest
  // peak of all children so far and mix curl's memory into the figure for kelvra-models.
  wait4(pid, &status, 0, &ru);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Same convention as a shell: an exit code is passed on as it is, a child killed by signal 9
  // gives 128 + 9 = 137.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  out.maxRSSKiB = ru.ru_maxrss;
  return out;
}

// Takes its own copy, so sorting leaves the caller's order alone. An even count averages the two
// middle values: 1, 2, 4, 9 gives (2 + 4) / 2 = 3. The list must not be empty, since n / 2 - 1
// would wrap around.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Gives an empty string when the file cannot be opened, which suits its use in error messages.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Usage() {
  std::fputs("Usage: download_bench [-size-mib N] [-rounds N] [-dir FOLDER]\n", stderr);
  return 2;
}

}  // namespace

// Returns 2 for wrong arguments and 1 when a step fails. A missed goal is only printed and still
// returns 0.
int main(int argc, char** argv) {
  int64_t sizeMiB = 1024;
  int rounds = 3;
  std::string base = "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so a last argument standing alone can only be a mistake.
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
  // atoll and atoi give 0 for text that is no number, so this also catches input such as "-rounds
  // abc".
  if (sizeMiB <= 0 || rounds <= 0) return Usage();
  // The resume runs in this process: no proxy from the environment between it and loopback.
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);

  // mkdtemp replaces the X characters in place, so it needs a writable string; root is copied from
  // it only afterwards.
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

  // The unnamed stream closes at the end of the statement, so the file is complete on disk before
  // any child reads it.
  std::ofstream(install + "/config/models.json")
      << R"({"models": [{"id": "bench", "name": "Bench", "file_name": "model.bin", "hf_url": ")" << url
      << R"(", "enabled": true}]})";
  std::ofstream(install + "/config/settings.json") << R"({"models_dir": ")" << models << R"("})";
  std::ofstream(install + "/config/profiles.json")
      << R"({"profiles": [{"id": "cpu-only", "backend": "cpu", "max_model_size_gb": 1}]})";

  const std::string plain = fmt::format("curl -sSL '{}' -o /dev/null", url);
  // What kelvra-models does, done by standard tools: store, hash, and sync before it counts as done.
  const std::string curlFile = root + "/curl.bin";
  // The final sync is part of the command, so the measured time includes writing the file out.
  const std::string stored =
      fmt::format("curl -sSL '{}' | tee '{}' | sha256sum > /dev/null && sync '{}'", url, curlFile, curlFile);

  std::printf("file: %lld MiB from %s (via %s)\n", static_cast<long long>(sizeMiB), hub.HubURL().c_str(),
              hub.CDNURL().c_str());
  std::printf("%-6s %12s %14s %12s %12s %14s\n", "round", "curl", "curl|tee|sha", "kelvra", "speed ratio",
              "kelvra maxRSS");
  std::vector<double> curlTimes, storedTimes, ourTimes;
  long peakKiB = 0;
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    ChildRun curl, ours, store;
    auto runCurl = [&] {
      // Writes out what earlier steps left dirty in the page cache, so that their disk traffic is
      // not charged to the run measured next.
      sync();
      curl = RunChild({"/bin/sh", "-c", plain}, "", root + "/curl.err");
      if (curl.status != 0) {
        std::fprintf(stderr, "curl failed (status %d): %s\n", curl.status, ReadAll(root + "/curl.err").c_str());
        ok = false;
      }
      sync();
      store = RunChild({"/bin/sh", "-c", stored}, "", root + "/curl.err");
      if (store.status != 0) ok = false;
      fs::remove(curlFile);
    };
    auto runOurs = [&] {
      // Nothing from an earlier round may remain, or this would no longer measure a fresh
      // download.
      fs::remove_all(models);
      sync();
      ours = RunChild({KELVRA_MODELS_BIN, "download", "bench"}, install, root + "/kelvra.err");
      std::error_code ec;
      // With an error code, file_size returns the largest uintmax_t on failure instead of
      // throwing. That never equals the expected size, so a missing file counts as a failed run.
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
    // Leaves before the times are stored, so the medians rest on complete rounds only.
    if (!ok) break;
    curlTimes.push_back(curl.seconds);
    storedTimes.push_back(store.seconds);
    ourTimes.push_back(ours.seconds);
    peakKiB = std::max(peakKiB, ours.maxRSSKiB);
    // Both sides move the same bytes, so the speed ratio is the inverse ratio of the times: curl
    // 2.0 s and kelvra 2.5 s give 0.800.
    std::printf("%-6d %11.2fs %13.2fs %11.2fs %12.3f %10.1f MiB\n", r + 1, curl.seconds, store.seconds, ours.seconds,
                curl.seconds / ours.seconds, ours.maxRSSKiB / 1024.0);
    std::fflush(stdout);
  }
  if (!ok) {
    fs::remove_all(root);
    return 1;
  }

  double mc = Median(curlTimes), mo = Median(ourTimes);
  std::printf("median: curl -o /dev/null %.2fs (%.0f MiB/s), kelvra-models %.2fs (%.0f MiB/s)\n", mc,
              static_cast<double>(sizeMiB) / mc, mo, static_cast<double>(sizeMiB) / mo);
  std::printf("fresh download, speed ratio kelvra/curl: %.3f (goal >= 0.90: %s)\n", mc / mo,
              mc / mo >= 0.90 ? "met" : "missed");
  std::printf("for scale, speed ratio kelvra/(curl | tee file | sha256sum, then sync): %.3f\n",
              Median(storedTimes) / mo);
  // The highest peak of all rounds, not a median, is held against the limit.
  std::printf("peak RSS of kelvra-models: %.1f MiB (goal < 32 MiB: %s)\n", peakKiB / 1024.0,
              peakKiB < 32 * 1024 ? "met" : "missed");

  // ---- resume after a cut at 60 % ----
  namespace dl = kelvra::downloader;
  // Takes the time from the first Checking report to the one where done reaches of, which leaves
  // the transfer out of the hash figure. Work done before the first report is not counted.
  struct HashTimer : kelvra::progress::Reporter {
    std::chrono::steady_clock::time_point first, last;
    bool seen = false;
    void Start(const std::string&, int64_t, int64_t) override {}
    void Update(int64_t) override {}
    void Done(int64_t) override {}
    void Checking(const std::string&, int64_t done, int64_t of) override {
      auto now = std::chrono::steady_clock::now();
      if (!seen) first = now;
      seen = true;
      if (done == of) last = now;
    }
  };
  // Multiplies before dividing, because 6 / 10 alone is 0 in integers. For 1024 MiB: 1073741824 *
  // 6 / 10 = 644245094 bytes.
  const int64_t size = hosted.generatedSize, cut = size * 6 / 10;
  fs::remove_all(models);
  hosted.fault = kelvra::fakehub::Fault::DropMidway;
  hosted.cutAfter = cut;
  hub.AddFile(hosted);
  kelvra::progress::Noop quiet;
  const std::string target = models + "/model.bin";
  // Success is the error case here: without a broken transfer there is no part to resume.
  if (dl::DownloadFile(target, url, "", quiet)) {
    std::fprintf(stderr, "the cut download did not fail\n");
    fs::remove_all(root);
    return 1;
  }
  hosted.fault = kelvra::fakehub::Fault::OK;
  hub.AddFile(hosted);
  // The part as a later run finds it: read once, so both hashes below read from the page cache.
  const std::string part = dl::PartPath(target);
  {
    std::ifstream warm(part, std::ios::binary);
    std::vector<char> buf(1 << 20);
    // The last, short block makes read fail but still has gcount above 0; the next attempt yields
    // 0 and ends the loop.
    while (warm.read(buf.data(), static_cast<std::streamsize>(buf.size())) || warm.gcount() > 0) {
    }
  }
  // OpenSSL alone over the same bytes, read the plain way.
  double refSeconds = 0;
  {
    // The clock starts before the file is opened, so the reference includes reading the bytes as
    // well as hashing them.
    auto t0 = std::chrono::steady_clock::now();
    int fd = ::open(part.c_str(), O_RDONLY);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(4 << 20);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) EVP_DigestUpdate(ctx, buf.data(), n);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    refSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // Has to be read before the resume, while the part still has the length the cut left behind.
  const int64_t have = static_cast<int64_t>(fs::file_size(part));
  hub.ClearRequests();
  HashTimer timer;
  auto resumed = dl::DownloadFile(target, url, "", timer);
  const int64_t sent = hub.BytesSent();
  std::error_code ec;
  // Without a Checking report, first and last would be equal and the speeds below would divide by
  // zero.
  if (!resumed || fs::file_size(target, ec) != static_cast<uintmax_t>(size) || !timer.seen) {
    std::fprintf(stderr, "the resumed download failed: %s\n", resumed ? "" : resumed.error().message().c_str());
    fs::remove_all(root);
    return 1;
  }
  // If the part holds the full 60 %, the remaining 40 % give a share of 0.400. The goal of 0.45
  // leaves room for 5 % of the file to travel twice.
  double share = static_cast<double>(sent) / static_cast<double>(size);
  std::printf("resume after a cut at %.0f %%: %lld of %lld bytes travelled again, %.3f of the file (goal <= 0.45: %s)\n",
              100.0 * static_cast<double>(have) / static_cast<double>(size), static_cast<long long>(sent),
              static_cast<long long>(size), share, share <= 0.45 ? "met" : "missed");
  // The same bytes were hashed both times, so the speed ratio is reference time over check time:
  // 0.40 s against 0.50 s gives 0.800, which just meets the goal.
  double hashSeconds = std::chrono::duration<double>(timer.last - timer.first).count();
  double mib = static_cast<double>(have) / (1024.0 * 1024.0);
  std::printf("check of the part (%.0f MiB): %.2fs (%.0f MiB/s); OpenSSL alone %.2fs (%.0f MiB/s); speed ratio %.3f "
              "(goal >= 0.80: %s)\n",
              mib, hashSeconds, mib / hashSeconds, refSeconds, mib / refSeconds, refSeconds / hashSeconds,
              refSeconds / hashSeconds >= 0.80 ? "met" : "missed");
  fs::remove_all(root);
  return 0;
}
