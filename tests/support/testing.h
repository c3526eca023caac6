#pragma once
// Scaffolding shared by the tests: temporary folders, scoped environment changes, child
// processes with their output in files, polling with a deadline, free loopback ports and a
// temporary kelvra installation with the demo engine.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvra::testsupport {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path);
// Writes a file, creating its folders.
void writeFile(const fs::path& path, const std::string& content);

// The names in a folder, sorted; empty when it is missing.
std::vector<std::string> listDir(const fs::path& dir);

// Where the built programs lie: KELVRA_BUILD_BIN, else build/bin.
fs::path buildBin();

// A loopback TCP port that was free a moment ago.
int freeLoopbackPort();

// Resident memory of a process (VmRSS of /proc/<pid>/status) in bytes; 0 when unknown.
uint64_t ResidentBytes(pid_t pid);
// The most it has had resident since it started (VmHWM); 0 when unknown.
uint64_t PeakResidentBytes(pid_t pid);
// Sends head, then count copies of piece, to 127.0.0.1:port, stopping as soon as the server
// answers or stops reading; returns what it answered (read until it closes, or for limit).
std::string FloodExchange(int port, const std::string& head, const std::string& piece, size_t count,
                          std::chrono::milliseconds limit = std::chrono::seconds(20));
// The same towards ipv4:port; sent (when given) counts the bytes that went out.
std::string FloodExchange(const std::string& ipv4, int port, const std::string& head, const std::string& piece,
                          size_t count, std::chrono::milliseconds limit, uint64_t* sent = nullptr);

// This process's environment ("K=V") without the variables for which drop(key) holds.
std::vector<std::string> environWithout(const std::function<bool(const std::string& key)>& drop);
// http_proxy, HTTPS_PROXY, no_proxy and the like, whatever their case.
bool isProxyVar(const std::string& key);

// The entries of a request log (header lines left out), each split into its eight columns;
// a prompt that itself holds " | " stays one column.
std::vector<std::vector<std::string>> requestLogEntries(const std::string& logText);

// Polls pred until it holds or the limit passes, then gives it one last try.
template <class F>
bool waitFor(F pred, std::chrono::milliseconds limit,
             std::chrono::milliseconds interval = std::chrono::milliseconds(25)) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (pred()) return true;
    std::this_thread::sleep_for(interval);
  }
  return pred();
}

// A folder on a small file system of its own (tmpfs of `size`, e.g. "256k"), mounted at `at`
// for the scope, for tests of a full disk. Only root can mount: otherwise mounted is false
// and why says so.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const std::string& size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  // Fills it with the file "filler" up to `leave` free bytes; false when that failed.
  bool fill(size_t leave);
  // Gives it a new size (the files stay).
  bool resize(const std::string& size);

  bool mounted = false;
  std::string why;

 private:
  fs::path at_;
};

// A temporary folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kelvra-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file (creating its folders) with the given mode and returns its path.
  std::string write(const std::string& rel, const std::string& content, mode_t mode = 0644) const;
  std::string mkdir(const std::string& rel) const;
  // The names in the folder, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) environment variables for a scope.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& key, const std::optional<std::string>& value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Local time in the given zone ("UTC", "Europe/Berlin") while it lives; the C library's idea of
// the zone is read again on the way in and, after TZ is restored, on the way out.
class TimeZoneGuard {
 public:
  explicit TimeZoneGuard(const std::string& zone);
  ~TimeZoneGuard();
  TimeZoneGuard(const TimeZoneGuard&) = delete;
  TimeZoneGuard& operator=(const TimeZoneGuard&) = delete;

 private:
  std::optional<EnvGuard> env_;
};

// Changes the working folder for a scope.
class ChdirGuard {
 public:
  explicit ChdirGuard(const std::string& dir);
  ~ChdirGuard();
  ChdirGuard(const ChdirGuard&) = delete;
  ChdirGuard& operator=(const ChdirGuard&) = delete;

 private:
  fs::path old_;
};

// A finished child: its exit status (128 + signal when it was killed) and both streams.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv (argv[0] a path) in dir with exactly the environment env ("K=V"), collecting both
// streams; kills the child after `limit`.
RunResult run(const std::vector<std::string>& argv, const fs::path& dir, const std::vector<std::string>& env,
              std::chrono::milliseconds limit = std::chrono::seconds(60));

// Process IDs of live processes whose executable is exactly `exe`.
std::vector<int> processesOf(const std::string& exe);

// Polls GET path on host:port until it answers 200; false after `limit`.
bool waitForOK(const std::string& host, int port, const std::string& path, std::chrono::milliseconds limit);

// A child process whose stdout and stderr go to numbered files in outDir, or both into one
// log file. A process still running when the object ends is killed.
class Process {
 public:
  Process(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
          const fs::path& outDir, const std::vector<std::string>& env);
  struct OneLog {
    fs::path path;
  };
  Process(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd, const OneLog& log,
          const std::vector<std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Empty when the process started.
  const std::string& spawnError() const { return spawnError_; }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }
  void signal(int sig) const;
  // Exit code, 128+signal for a signal, -1 when still running after the limit.
  int waitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // SIGTERM, then SIGKILL if it has not ended within the limit; returns the exit code.
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void start(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd, int outFd,
             int errFd, const std::vector<std::string>& env);

  pid_t pid_ = -1;
  fs::path out_, err_;
  std::string spawnError_;
  bool reaped_ = false;
  int code_ = -1;
};

// A temporary installation as the programs find it next to their binary: inst/config,
// inst/engine (links to the demo engine when it is built) and inst/models, with HOME and the
// XDG folders under the same root. The root is removed at the end unless keep is set.
class TempInstall {
 public:
  explicit TempInstall(const std::string& prefix);
  ~TempInstall();
  TempInstall(const TempInstall&) = delete;
  TempInstall& operator=(const TempInstall&) = delete;

  fs::path root;    // the temporary folder
  fs::path inst;    // root/inst: the installation
  fs::path kelvra;  // root/cache/Kelvra: the per-user cache folder
  bool keep = false;

  // The "test-cpu" profile (the only one) with these engine arguments.
  void writeProfiles(const nlohmann::json& runtimeArgs) const;
  // Settings for the demo engine and the "test-cpu" profile.
  void writeSettings(const std::string& serverURL = "") const;
  void writeModels(const nlohmann::json& models) const;

  // Where the demo engine records what it was asked.
  fs::path record() const { return root / "record.jsonl"; }

  // The environment of this process without the per-user variables (HOME, XDG_*_HOME,
  // KELVRA_*, HF_TOKEN), pointed at this installation with quick demo engine timings. A
  // variable in extra replaces one of the same name.
  std::vector<std::string> env(int demoJobMs, const std::vector<std::string>& extra = {}) const;
};

}  // namespace kelvra::testsupport
