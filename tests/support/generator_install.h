#pragma once
// A temporary installation directory for kelvra-generate: config/, engine/ with copies of the
// demo engine (also under engine/vulkan/), models/, and HOME and the per-user folders inside
// it. Its runs get exactly the environment it names, nothing of this process's.
#include <map>
#include <string>
#include <vector>

#include "tests/support/testing.h"

namespace kelvra::testsupport {

class GeneratorInstall {
 public:
  GeneratorInstall();
  ~GeneratorInstall();
  GeneratorInstall(const GeneratorInstall&) = delete;
  GeneratorInstall& operator=(const GeneratorInstall&) = delete;

  const std::string& root() const { return root_; }  // the installation directory (cwd of runs)
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  const std::string& cacheDir() const { return cache_; }
  std::string engineURLPath() const { return cache_ + "/Kelvra/engine.url"; }

  void write(const std::string& rel, const std::string& content) const;
  // Environment of a run ("K=V"): PATH, HOME and the XDG folders in the temporary tree, TZ=UTC
  // and LANG=C.UTF-8; no proxies, no HF_TOKEN. Extra variables are added on top.
  std::vector<std::string> env(const std::map<std::string, std::string>& extra = {}) const;
  RunResult generate(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv = {}) const;

 private:
  std::string base_;
  std::string root_;
  std::string cache_;
};

}  // namespace kelvra::testsupport
