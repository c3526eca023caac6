#pragma once
// The gateway's temporary installation with the real engine instead of the demo engine: its
// engine/ links to a real sd-server and sd-cli (KELVRA_REAL_ENGINE, a folder), its models/ to a
// zero-weight model file (KELVRA_REAL_MODEL). scripts/test.sh builds both. Shared by the
// real-engine tests and their benchmark.
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/integration/gateway/harness.h"
#include "tests/support/panel_bridge.h"

namespace kelvra::realtest {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using gwtest::eventually;
using testsupport::readFile;
using testsupport::writeFile;

inline std::string envOr(const char* key) {
  const char* v = std::getenv(key);
  return v ? v : "";
}

// Where the real engine and its model are; empty when they are not there.
inline std::string realEngineDir() {
  std::string dir = envOr("KELVRA_REAL_ENGINE");
  if (dir.empty() || !fs::exists(fs::path(dir) / "sd-server") || !fs::exists(fs::path(dir) / "sd-cli")) return "";
  return dir;
}
inline std::string realModel() {
  std::string path = envOr("KELVRA_REAL_MODEL");
  return !path.empty() && fs::exists(path) ? path : "";
}
// Why the real engine cannot be used, or empty.
inline std::string realEngineMissing() {
  if (realEngineDir().empty()) return "no real engine in KELVRA_REAL_ENGINE (scripts/test.sh builds one)";
  if (realModel().empty()) return "no model file in KELVRA_REAL_MODEL (scripts/test.sh makes one)";
  return "";
}

inline const char* kModel = "sdxs";
inline const char* kModelFile = "sdxs-zero.gguf";

// The installation: one model "sdxs" (the zero-weight model, 1 step), the "test-cpu" profile
// with VAE tiling, so the engine prints its tile bar even at 64x64.
class installation : public gwtest::installation {
 public:
  installation() {
    for (const char* exe : {"sd-server", "sd-cli"}) {
      fs::remove(inst / "engine" / exe);
      fs::create_symlink(fs::absolute(fs::path(realEngineDir()) / exe), inst / "engine" / exe);
    }
    fs::remove_all(inst / "models");
    fs::create_directories(inst / "models");
    fs::create_symlink(fs::absolute(realModel()), inst / "models" / kModelFile);
    writeModels(json{{"models",
                      {{{"id", kModel},
                        {"name", "SDXS (zero weights)"},
                        {"file_name", kModelFile},
                        {"hf_url", "http://127.0.0.1:9/sdxs"},
                        {"enabled", true},
                        {"default_args", {"--steps", "1", "--cfg-scale", "1.0"}}}}}});
    writeProfiles(json{"--vae-tiling", "--vae-tile-size", "8x8"});
    // The panel starts its server by itself with the active model, on this port.
    json settings = json::parse(readFile(inst / "config" / "settings.json"));
    settings["active_model"] = kModel;
    settings["server_port"] = port;
    writeFile(inst / "config" / "settings.json", settings.dump(2));
  }

  // Copies the programs into inst/bin, where the panel looks for the server it starts.
  void installPrograms(std::initializer_list<const char*> progs) const {
    fs::create_directories(inst / "bin");
    for (const char* p : progs) fs::copy_file(testsupport::buildBin() / p, inst / "bin" / p, fs::copy_options::overwrite_existing);
  }

  fs::path engineLog() const { return kelvra / "logs" / "sd-server.log"; }
  fs::path enginePIDFile() const { return kelvra / ".kelvra-engine.pid"; }
  pid_t enginePID() const {
    std::string s = readFile(enginePIDFile());
    return s.empty() ? 0 : static_cast<pid_t>(std::atol(s.c_str()));
  }
};

inline bool alive(pid_t pid) {
  if (pid <= 0) return false;
  // A zombie still answers signal 0; its state in /proc says it has ended.
  std::string stat = readFile(fs::path("/proc") / std::to_string(pid) / "stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Process IDs of live processes whose executable is the file at exe (links resolved) and whose
// command line mentions `mention` (an installation's folder, say).
inline std::vector<pid_t> processesOf(const fs::path& exe, const std::string& mention) {
  std::vector<pid_t> out;
  std::error_code ec;
  const fs::path want = fs::canonical(exe, ec);
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    fs::path target = fs::read_symlink(e.path() / "exe", ec2);
    if (ec2 || target != want || !alive(std::stoi(name))) continue;
    if (readFile(e.path() / "cmdline").find(mention) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// The width and height in a PNG's header; {0, 0} when it is not a PNG.
inline std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  return {be32(16), be32(20)};
}

// The panel (kelvra-gui --serve) of an installation, called over its bridge like the page.
class panel {
 public:
  panel(const installation& in, const std::vector<std::string>& extraEnv = {}) {
    fs::create_directories(in.root / "panel-out");
    proc = std::make_unique<testsupport::Process>(in.inst / "bin" / "kelvra-gui", std::vector<std::string>{"--serve"},
                                                  in.inst, in.root / "panel-out", in.env(extraEnv));
    if (auto found = testsupport::PanelBridge::Await(*proc, 20s)) {
      port = found->port;
      bridge = *found;
    }
  }
  ~panel() {
    if (proc) proc->stop(15s);
  }

  struct answer {
    json result;
    std::string error;
  };
  answer call(const std::string& method, const json& args, std::chrono::seconds limit = 120s) const {
    auto a = bridge.Call(method, args, limit);
    if (!a) return {nullptr, "no answer from the panel"};
    if (a->contains("error")) return {nullptr, (*a)["error"].dump()};
    return {a->value("result", json()), ""};
  }

  // The events sent so far (the panel keeps them until a page listens), read until pred holds
  // for the list or the limit passes.
  template <class F>
  std::vector<json> eventsUntil(F pred, std::chrono::milliseconds limit) {
    bridge.ReadEvents(
        [&](const std::string& e) {
          events.push_back(json::parse(e, nullptr, false));
          return !pred(events);
        },
        limit);
    return events;
  }

  std::unique_ptr<testsupport::Process> proc;
  int port = 0;  // 0 until the panel printed its address
  testsupport::PanelBridge bridge;
  std::vector<json> events;
};

}  // namespace kelvra::realtest
