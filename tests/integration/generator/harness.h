#pragma once
// A temporary installation directory for kelvra-generate: config/, engine/ with the demo
// engine, models/, and HOME and the per-user folders inside it. Runs the real program.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/testing.h"

namespace kelvra::itest {

struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs argv in dir with exactly the environment env, collecting both streams; kills the child
// after `limit`.
RunResult Run(const std::vector<std::string>& argv, const std::string& dir, const std::map<std::string, std::string>& env,
              std::chrono::seconds limit = std::chrono::seconds(60));

using testsupport::readFile;
using testsupport::writeFile;
bool Exists(const std::string& path);
std::vector<std::string> ListDir(const std::string& dir);  // names, sorted; empty if missing

// Folder with the built programs (KELVRA_BUILD_BIN, else ./bin beside the test binary's folder).
std::string BuildBin();
using testsupport::freeLoopbackPort;

// A child left running in the background (a demo sd-server); killed and reaped on destruction.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& dir, const std::map<std::string, std::string>& env,
             const std::string& logPath);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  int pid() const { return pid_; }
  // Waits for the end; exit status, or 128 + signal.
  int Wait();

 private:
  int pid_ = -1;
};

// Polls GET url+path on loopback until it answers 200; false after `limit`.
// Process IDs of live processes whose executable is exactly `exe`.
std::vector<int> ProcessesOf(const std::string& exe);

bool WaitForOK(const std::string& host, int port, const std::string& path, std::chrono::seconds limit);

class Install {
 public:
  Install();
  ~Install();
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  const std::string& root() const { return root_; }  // the installation directory (cwd of runs)
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  const std::string& cacheDir() const { return cache_; }
  std::string engineURLPath() const { return cache_ + "/Kelvra/engine.url"; }

  void write(const std::string& rel, const std::string& content) const;
  // Environment of a run: PATH, HOME and the XDG folders in the temporary tree; no proxies,
  // no HF_TOKEN. Extra variables are added on top.
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) const;
  RunResult generate(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv = {}) const;

 private:
  std::string base_;
  std::string root_;
  std::string cache_;
};

}  // namespace kelvra::itest
