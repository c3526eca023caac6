#pragma once
// A temporary installation of kelvra-server with the demo engine: config/, engine/, models/,
// and HOME and XDG_CACHE_HOME inside the same folder. Shared by the gateway's integration
// test and its benchmark.
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/platform/process.h"

extern char** environ;

namespace kelvra::gwtest {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

inline fs::path buildBin() {
  const char* b = std::getenv("KELVRA_BUILD_BIN");
  return b ? fs::path(b) : fs::path("build/bin");
}

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Polls pred until it holds or the limit passes; the caller reports the last state seen.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return pred();
}

// One kelvra-server process with its output in files.
class serverProc {
 public:
  serverProc(const fs::path& cwd, const fs::path& outDir, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
    static int n = 0;
    const int id = ++n;
    out_ = outDir / fmt::format("out-{}.txt", id);
    err_ = outDir / fmt::format("err-{}.txt", id);
    int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    platform::SpawnOptions so;
    so.argv.push_back((buildBin() / "kelvra-server").string());
    for (auto& a : args) so.argv.push_back(a);
    so.dir = cwd.string();
    so.env = env;
    so.stdoutMode = platform::OutputMode::Fd;
    so.stderrMode = platform::OutputMode::Fd;
    so.stdoutFd = o;
    so.stderrFd = e;
    auto p = platform::Spawn(so);
    ::close(o);
    ::close(e);
    if (p) pid_ = p->Pid();
    spawnError_ = p ? "" : p.error().message();
  }
  ~serverProc() { stop(); }
  // SIGTERM, then SIGKILL if it has not ended within the limit; returns the exit code.
  int stop(std::chrono::milliseconds limit = 10s) {
    if (pid_ <= 0 || reaped_) return code_;
    ::kill(pid_, SIGTERM);
    if (waitExit(limit) < 0) {
      ::kill(pid_, SIGKILL);
      waitExit(5s);
    }
    return code_;
  }
  int waitExit(std::chrono::milliseconds limit) {
    if (reaped_) return code_;
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return code_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }
  const std::string& spawnError() const { return spawnError_; }

 private:
  pid_t pid_ = -1;
  fs::path out_, err_;
  std::string spawnError_;
  bool reaped_ = false;
  int code_ = -1;
};

// The installation. Models: "demo" (split, no layout support) and "demo-layout" (layout true).
class installation {
 public:
  fs::path root, inst, kelvra;
  int port = 0;

  installation() {
    char tmpl[] = "/tmp/kelvra-gw-it-XXXXXX";
    root = ::mkdtemp(tmpl);
    inst = root / "inst";
    kelvra = root / "cache" / "Kelvra";
    fs::create_directories(inst / "engine");
    fs::create_directories(root / "home");
    fs::create_directories(root / "run");
    if (fs::exists(buildBin() / "sd-server")) {
      fs::create_symlink(fs::absolute(buildBin() / "sd-server"), inst / "engine" / "sd-server");
      fs::create_symlink(fs::absolute(buildBin() / "sd-cli"), inst / "engine" / "sd-cli");
    }
    writeFile(inst / "models" / "diff.gguf", "diffusion fixture");
    writeFile(inst / "models" / "vae.safetensors", "vae fixture");
    json model = {{"id", "demo"},
                  {"name", "Demo"},
                  {"file_name", "diff.gguf"},
                  {"hf_url", "http://127.0.0.1:9/diff"},
                  {"vae_file", "vae.safetensors"},
                  {"vae_url", "http://127.0.0.1:9/vae"},
                  {"enabled", true},
                  {"default_args", {"--steps", "6", "--cfg-scale", "1.0"}}};
    json layoutModel = model;
    layoutModel["id"] = "demo-layout";
    layoutModel["layout"] = true;
    writeFile(inst / "config" / "models.json", json{{"models", {model, layoutModel}}}.dump(2));
    json profiles = {{"profiles",
                      {{{"id", "test-cpu"},
                        {"name", "Test CPU"},
                        {"backend", "cpu"},
                        {"build_flags", json::array()},
                        {"runtime_args", json::array()},
                        {"memory", {{"vram_gb", 0}, {"ram_gb", 8}, {"offload_to_cpu", false}, {"vae_on_cpu", false}}},
                        {"vae_tiling", false},
                        {"max_model_size_gb", 8},
                        {"preferred_quantization", ""},
                        {"threads", 2}}}}};
    writeFile(inst / "config" / "profiles.json", profiles.dump(2));
    json settings = {{"output_dir", "output"},         {"log_level", "info"},     {"models_dir", "models"},
                     {"sd_binary_path", "engine/sd-cli"}, {"hf_token", ""},      {"active_profile", "test-cpu"},
                     {"default_mode", "server"},        {"server_url", ""},        {"show_all_models", false}};
    writeFile(inst / "config" / "settings.json", settings.dump(2));
    port = freePort();
  }
  ~installation() {
    procs.clear();
    if (keep) return;
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  bool ready() const { return fs::exists(buildBin() / "kelvra-server") && fs::exists(buildBin() / "sd-server"); }

  std::vector<std::string> env(const std::vector<std::string>& extra) const {
    std::vector<std::string> e;
    for (char** p = environ; *p; ++p) {
      std::string kv = *p;
      bool drop = false;
      for (const char* d : {"HOME=", "XDG_CACHE_HOME=", "XDG_CONFIG_HOME=", "KELVRA_", "HF_TOKEN="})
        drop |= kv.rfind(d, 0) == 0;
      if (!drop) e.push_back(kv);
    }
    e.push_back("HOME=" + (root / "home").string());
    e.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
    e.push_back("XDG_CONFIG_HOME=" + (root / "config-home").string());
    e.push_back("KELVRA_DEMO_RECORD=" + record().string());
    e.push_back("KELVRA_DEMO_LOAD_MS=100");
    e.push_back("KELVRA_DEMO_JOB_MS=20");
    // A variable given by the caller replaces the default above (the first one would win).
    for (auto& x : extra) {
      const std::string key = x.substr(0, x.find('=') + 1);
      std::erase_if(e, [&](const std::string& kv) { return kv.rfind(key, 0) == 0; });
      e.push_back(x);
    }
    return e;
  }

  // Starts `kelvra-server start -m model -p port ...` and waits until it serves.
  serverProc* serve(const std::string& model, std::vector<std::string> flags = {},
                    const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> args{"start", "-m", model, "-p", std::to_string(port)};
    args.insert(args.end(), flags.begin(), flags.end());
    procs.push_back(std::make_unique<serverProc>(inst, root / "run", args, env(extraEnv)));
    serverProc* p = procs.back().get();
    bool up = eventually(
        [&] { return p->out().find("kelvra-server management layer active") != std::string::npos || p->waitExit(0ms) >= 0; },
        30s);
    if (!up || p->waitExit(0ms) >= 0) {
      lastError = "server did not come up\nstdout:\n" + p->out() + "\nstderr:\n" + p->err();
      return nullptr;
    }
    // The line is printed just before listening starts.
    eventually(
        [&] {
          httplib::Client c("127.0.0.1", port);
          c.set_connection_timeout(1s);
          return static_cast<bool>(c.Get("/v1/models"));
        },
        10s);
    return p;
  }

  httplib::Client client(const std::string& host = "127.0.0.1") const {
    httplib::Client c(host, port);
    c.set_connection_timeout(5s);
    c.set_read_timeout(60s);
    return c;
  }
  json status() const {
    auto c = client();
    auto r = c.Get("/kelvra/status");
    if (!r) return json{{"error", httplib::to_string(r.error())}};
    return json::parse(r->body, nullptr, false);
  }
  bool waitState(const std::string& want, std::chrono::milliseconds limit = 15s) const {
    return eventually([&] { return status().value("state", "") == want; }, limit);
  }

  fs::path record() const { return root / "record.jsonl"; }
  fs::path requestLog() const { return kelvra / "logs" / "requests.log"; }
  fs::path outputDir() const { return kelvra / "output"; }
  std::string engineURL() const {
    std::string s = readFile(kelvra / "engine.url");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  std::vector<std::unique_ptr<serverProc>> procs;
  std::string lastError;
  bool keep = false;  // leave the folder behind (a failed test)
};

}  // namespace kelvra::gwtest
