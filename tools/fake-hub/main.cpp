// kelvra-fake-hub: the stand-in model host as a process of its own, for
// integration tests and benchmarks.
//
//   kelvra-fake-hub -files manifest.json [-token T] [-hub-host A] [-hub-port N] [-cdn-host A]
//                   [-cdn-port N] [-congestion ALGO] [-log FILE]
//
// The manifest is a JSON array of files:
//   {"repo":"org/repo","file":"x.bin","size":1073741824,"seed":1,"mode":"ok"}
//   {"repo":"org/repo","file":"a.txt","content":"text","mode":"short_body"}
// optional per file: "token", "bytes_per_second", "cut_after", "extra_hops",
// "ignore_ranges", "change_every_request", "change_after_gets", "connection_bytes_per_second",
// "range_fault" (overlap, gap, too_long, total_changed, whole, drop, error500),
// "range_fault_at", "range_fault_times".
// Prints "hub <url> cdn <url>" once both servers listen, then serves until
// SIGTERM or SIGINT. With -log, every request is appended as one JSON line.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/fake-hub/fake_hub.h"

namespace {

using kelvra::fakehub::FakeHub;
using kelvra::fakehub::FileSpec;

// Turns command-line flags and an optional JSON manifest into one running FakeHub. Flags become
// Options and manifest entries become FileSpecs; main registers the files, attaches the request
// log if wanted, starts the servers and then waits for a signal while the hub's own threads serve.
// Helpers report failure through std::expected, so only main ends the process: 2 for a usage
// error, 1 when the manifest, log, files or servers fail, 0 after help or a normal stop.
constexpr const char* kUsage =
    "Usage of kelvra-fake-hub:\n"
    "  -cdn-host string\n"
    "    \tCDN address (default 127.0.0.2)\n"
    "  -cdn-port int\n"
    "    \tCDN port (0: any free port)\n"
    "  -congestion string\n"
    "    \tTCP congestion control of the connections (default: the system's)\n"
    "  -files string\n"
    "    \tJSON manifest of the files to serve\n"
    "  -hub-host string\n"
    "    \thub address (default 127.0.0.1)\n"
    "  -hub-port int\n"
    "    \thub port (0: any free port)\n"
    "  -log string\n"
    "    \tappend every request as a JSON line to this file\n"
    "  -token string\n"
    "    \tbearer token the hub requires\n";

// Returns the exit code rather than exiting, so callers can wrap it in std::unexpected and main
// can return it.
int Usage(const std::string& err) {
  if (!err.empty()) std::cerr << err << "\n";
  std::cerr << kUsage;
  return 2;
}

// Accepts 0 to 65535 and leaves out untouched on failure. The empty check is needed because strtol
// reads "" as 0 with *end already at the terminator; "80x" fails since end stops at the x. A
// number too big for long is clamped to its limit and so fails the range test.
bool ParsePort(const std::string& s, int& out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < 0 || v > 65535) return false;
  out = static_cast<int>(v);
  return true;
}

// One bad entry rejects the whole manifest; no partial list is returned.
std::expected<std::vector<FileSpec>, std::string> LoadManifest(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected("opening " + path);
  // With exceptions turned off, malformed JSON yields a discarded value, which the next line
  // reports together with a non-array document.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::unexpected(path + ": want a JSON array of files");
  std::vector<FileSpec> files;
  // A missing required key or a value of the wrong type throws a json exception, turned into an
  // error below.
  try {
    for (const auto& f : doc) {
      FileSpec spec;
      spec.repo = f.at("repo").get<std::string>();
      spec.file = f.at("file").get<std::string>();
      // Content wins when an entry also has a size: generatedSize then keeps its -1, which selects
      // content as the body.
      if (f.contains("content")) {
        spec.content = f["content"].get<std::string>();
      } else {
        spec.generatedSize = f.at("size").get<int64_t>();
        // value() returns the type of its default, so the uint64_t keeps large seeds from being
        // narrowed to int.
        spec.seed = f.value("seed", uint64_t{0});
        // A negative size would mean "use content" to FileSpec, and content is empty here.
        if (spec.generatedSize < 0) return std::unexpected(spec.file + ": negative size");
      }
      if (f.contains("mode")) {
        auto fault = kelvra::fakehub::ParseFault(f["mode"].get<std::string>());
        if (!fault) return std::unexpected(spec.file + ": " + fault.error());
        spec.fault = *fault;
      }
      spec.requireToken = f.value("token", std::string());
      // Passing the field itself as the default keeps the values from FileSpec when the key is
      // absent.
      spec.bytesPerSecond = f.value("bytes_per_second", spec.bytesPerSecond);
      spec.cutAfter = f.value("cut_after", spec.cutAfter);
      spec.extraHops = f.value("extra_hops", spec.extraHops);
      spec.ignoreRanges = f.value("ignore_ranges", false);
      spec.changeEveryRequest = f.value("change_every_request", false);
      spec.changeAfterGets = f.value("change_after_gets", 0);
      spec.connectionBytesPerSecond = f.value("connection_bytes_per_second", int64_t{0});
      if (f.contains("range_fault")) {
        auto rf = kelvra::fakehub::ParseRangeFault(f["range_fault"].get<std::string>());
        if (!rf) return std::unexpected(spec.file + ": " + rf.error());
        spec.rangeFault = *rf;
      }
      spec.rangeFaultAt = f.value("range_fault_at", spec.rangeFaultAt);
      spec.rangeFaultTimes = f.value("range_fault_times", spec.rangeFaultTimes);
      files.push_back(std::move(spec));
    }
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(path + ": " + e.what());
  }
  return files;
}

using Flags = std::map<std::string, std::string>;

// The flags by name; the exit code instead when the program ends here (-h, a usage error).
std::expected<Flags, int> parseFlags(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return std::unexpected(Usage("unexpected argument " + arg));
    // Strips one or two dashes. "--hub-port=8080" becomes "hub-port=8080", then splits into name
    // "hub-port" and value "8080".
    arg.erase(0, arg[1] == '-' ? 2 : 1);
    if (arg == "h" || arg == "help") {
      // Zero still travels as the error value, so main stops here with a successful exit.
      std::cerr << kUsage;
      return std::unexpected(0);
    }
    std::string value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      // Takes the next argument whatever it looks like, even one with a leading dash, and skips it
      // in the loop.
      value = argv[++i];
    } else {
      return std::unexpected(Usage("flag needs an argument: -" + arg));
    }
    if (arg != "files" && arg != "token" && arg != "hub-host" && arg != "hub-port" && arg != "cdn-host" &&
        arg != "cdn-port" && arg != "congestion" && arg != "log") {
      return std::unexpected(Usage("flag provided but not defined: -" + arg));
    }
    // A repeated flag keeps its last value.
    flags[arg] = value;
  }
  return flags;
}

// Takes the map non-const because operator[] inserts an empty entry for an absent flag. An empty
// host keeps the default, but a port flag given with an empty value is an error, hence contains()
// for the ports.
std::expected<kelvra::fakehub::Options, int> optionsOf(Flags& flags) {
  kelvra::fakehub::Options opts;
  opts.requireToken = flags["token"];
  if (!flags["hub-host"].empty()) opts.hubHost = flags["hub-host"];
  if (!flags["cdn-host"].empty()) opts.cdnHost = flags["cdn-host"];
  opts.congestion = flags["congestion"];
  if (flags.contains("hub-port") && !ParsePort(flags["hub-port"], opts.hubPort)) {
    return std::unexpected(Usage("invalid value \"" + flags["hub-port"] + "\" for flag -hub-port"));
  }
  if (flags.contains("cdn-port") && !ParsePort(flags["cdn-port"], opts.cdnPort)) {
    return std::unexpected(Usage("invalid value \"" + flags["cdn-port"] + "\" for flag -cdn-port"));
  }
  return opts;
}

// Every request as one JSON line in the log.
void logRequests(FakeHub& hub, int logFd, std::mutex& logMu) {
  hub.SetObserver([logFd, &logMu](const kelvra::fakehub::LoggedRequest& r) {
    nlohmann::ordered_json j{{"host", r.host},
                             {"method", r.method},
                             {"path", r.path},
                             {"authorization", r.authorization},
                             {"status", r.status},
                             {"range", r.range}};
    // The replace handler substitutes invalid UTF-8, for instance in a decoded path; the default
    // handler would throw in the serving thread.
    std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Serving threads call the observer without a lock, so this one keeps their lines apart.
    std::lock_guard lock(logMu);
    if (::write(logFd, line.data(), line.size()) < 0) std::perror("writing request log");
  });
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseFlags(argc, argv);
  if (!parsed) return parsed.error();
  Flags& flags = *parsed;
  auto opts = optionsOf(flags);
  if (!opts) return opts.error();

  std::vector<FileSpec> files;
  if (!flags["files"].empty()) {
    auto loaded = LoadManifest(flags["files"]);
    if (!loaded) {
      std::cerr << "error: " << loaded.error() << "\n";
      return 1;
    }
    files = std::move(*loaded);
  }

  int logFd = -1;
  if (!flags["log"].empty()) {
    // The log holds the Authorization values clients sent: readable by the owner only.
    logFd = ::open(flags["log"].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (logFd < 0) {
      std::perror(("error: opening " + flags["log"]).c_str());
      return 1;
    }
  }

  // Blocked before any thread starts, so only sigwait below sees them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // New threads inherit this mask, and sigwait needs the signals blocked in the calling thread.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // Writing to a connection the client has closed now fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  std::mutex logMu;  // outlives the hub, whose threads use it
  FakeHub hub(*opts);
  for (const auto& f : files) {
    if (auto added = hub.AddFile(f); !added) {
      std::cerr << "error: " << added.error() << "\n";
      return 1;
    }
  }
  // Set before Start so that the first request is logged too.
  if (logFd >= 0) logRequests(hub, logFd, logMu);
  if (auto started = hub.Start(); !started) {
    std::cerr << "error: " << started.error() << "\n";
    return 1;
  }
  // endl flushes, so a parent process reading a pipe gets the line before sigwait blocks.
  std::cout << "hub " << hub.HubURL() << " cdn " << hub.CDNURL() << std::endl;

  int sig = 0;
  sigwait(&sigs, &sig);
  // Stop joins the serving threads, so no observer call can still write to logFd when it is
  // closed.
  hub.Stop();
  if (logFd >= 0) ::close(logFd);
  return 0;
}
