#pragma once
// A temporary installation of kelvra-server with the demo engine: config/, engine/, models/,
// and HOME and XDG_CACHE_HOME inside the same folder. Shared by the gateway's integration
// test and its benchmark.
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <sched.h>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "internal/platform/process/process.h"
#include "internal/platform/text/text.h"
#include "tests/support/testing.h"

namespace kelvra::gwtest {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::readFile;
using testsupport::writeFile;
using testsupport::buildBin;

inline int freePort() { return testsupport::freeLoopbackPort(); }

// Polls pred until it holds or the limit passes; the caller reports the last state seen.
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit) {
  return testsupport::waitFor(pred, limit);
}

// One kelvra-server process with its output in files.
using serverProc = testsupport::Process;

// The installation. Models: "demo" (split, no layout support) and "demo-layout" (layout true).
class installation : public testsupport::TempInstall {
 public:
  int port = 0;

  installation() : TempInstall("kelvra-gw-it") {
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
    writeModels(json{{"models", {model, layoutModel}}});
    writeProfiles(json::array());
    writeSettings();
    port = freePort();
  }
  ~installation() {
    // Servers get the chance to stop their engines before the folder goes.
    for (auto& p : procs) p->stop();
    procs.clear();
  }
  bool ready() const { return fs::exists(buildBin() / "kelvra-server") && fs::exists(buildBin() / "sd-server"); }

  std::vector<std::string> env(const std::vector<std::string>& extra) const { return TempInstall::env(20, extra); }

  // Starts `kelvra-server start -m model -p port ...` and waits until it serves.
  serverProc* serve(const std::string& model, std::vector<std::string> flags = {},
                    const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> args{"start", "-m", model, "-p", std::to_string(port)};
    args.insert(args.end(), flags.begin(), flags.end());
    procs.push_back(std::make_unique<serverProc>(buildBin() / "kelvra-server", args, inst, root / "run", env(extraEnv)));
    serverProc* p = procs.back().get();
    bool up = eventually(
        [&] { return p->out().find("kelvra-server management layer active") != std::string::npos || p->waitExit(0ms) >= 0; },
        30s);
    if (!up || p->waitExit(0ms) >= 0) {
      lastError = "server did not come up\nstdout:\n" + p->out() + "\nstderr:\n" + p->err();
      return nullptr;
    }
    // The line is printed just before listening starts.
    bool serving = eventually(
        [&] {
          httplib::Client c("127.0.0.1", port);
          c.set_connection_timeout(1s);
          return static_cast<bool>(c.Get("/v1/models"));
        },
        10s);
    if (!serving) {
      lastError = "server does not answer on its port\nstdout:\n" + p->out() + "\nstderr:\n" + p->err();
      return nullptr;
    }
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

  fs::path requestLog() const { return kelvra / "logs" / "requests.log"; }
  fs::path outputDir() const { return kelvra / "output"; }
  std::string engineURL() const {
    std::string s = readFile(kelvra / "engine.url");
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

  std::vector<std::unique_ptr<serverProc>> procs;
  std::string lastError;
};

// A host with its own address on a veth pair into a network namespace this test creates. Names
// and addresses are this process's own (other test runs on the machine make their own pairs at
// the same time): the names carry the pid and a counter, the pair gets a /30 of the benchmarking
// range 198.18.0.0/15 (never routed) chosen from them and not yet on any interface here.
class netnsPeer {
 public:
  std::string name, hostIf, peerIf;
  std::string hostAddr, peerAddr;
  bool ok = false;
  std::string why;

  netnsPeer() {
    static std::atomic<unsigned> made{0};
    const unsigned serial = made++;
    const auto pid = static_cast<unsigned>(::getpid());
    const std::string id = std::to_string(pid) + "x" + std::to_string(serial % 100);  // at most 10 characters
    name = "kgw" + id;
    hostIf = "kgwh" + id;
    peerIf = "kgwn" + id;
    if (!pickAddresses(pid * 7 + serial)) return;
    if (!run({"ip", "netns", "add", name})) return;
    ok = run({"ip", "link", "add", hostIf, "type", "veth", "peer", "name", peerIf}) &&
         run({"ip", "link", "set", peerIf, "netns", name}) &&
         run({"ip", "addr", "add", hostAddr + "/30", "dev", hostIf}) && run({"ip", "link", "set", hostIf, "up"}) &&
         run({"ip", "netns", "exec", name, "ip", "addr", "add", peerAddr + "/30", "dev", peerIf}) &&
         run({"ip", "netns", "exec", name, "ip", "link", "set", peerIf, "up"}) &&
         run({"ip", "netns", "exec", name, "ip", "link", "set", "lo", "up"});
  }
  ~netnsPeer() {
    run({"ip", "link", "del", hostIf});
    run({"ip", "netns", "del", name});
  }
  // Runs f on a thread that lives in the namespace: its sockets come from peerAddr.
  template <class F>
  auto inside(F f) {
    return std::async(std::launch::async, [this, f] {
      int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
      ::close(fd);
      return f();
    }).get();
  }

 private:
  // The first free /30 from `seed` on: 198.18.0.0/15 holds 32768 of them.
  bool pickAddresses(unsigned seed) {
    constexpr unsigned kBlocks = 1u << 15;
    for (unsigned i = 0; i < 64; ++i) {
      const unsigned offset = ((seed + i * 4099) % kBlocks) * 4;
      const auto addr = [&](unsigned host) {
        const unsigned v = offset + host;
        return "198." + std::to_string(18 + (v >> 16)) + "." + std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
      };
      auto inUse = platform::RunOutput({"ip", "-o", "addr", "show", "to", addr(0) + "/30"});
      if (!inUse) {
        why = "ip addr show: " + inUse.error().message();
        return false;
      }
      if (inUse->find_first_not_of(" \n") != std::string::npos) continue;
      hostAddr = addr(1);
      peerAddr = addr(2);
      return true;
    }
    why = "no free /30 in 198.18.0.0/15 near this process's own";
    return false;
  }

  bool run(const std::vector<std::string>& argv) {
    auto r = platform::RunOutput(argv);
    if (!r && why.empty()) why = platform::Join(argv, " ") + ": " + r.error().message();
    return static_cast<bool>(r);
  }
};

}  // namespace kelvra::gwtest
