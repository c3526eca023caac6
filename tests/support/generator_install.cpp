/*
 * Builds a throwaway install tree in a fresh temp directory, runs the built generator against it,
 * and deletes the tree on destruction. The constructor lays out the directories and copies in the
 * engine binaries; tests then add files with write() and call generate(), which passes on the
 * environment from env().
 */
#include "tests/support/generator_install.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace kelvra::testsupport {

GeneratorInstall::GeneratorInstall() {
  std::string tmpl = (fs::temp_directory_path() / "kelvra-gen-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real directory name only after this
  // call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  base_ = tmpl;
  root_ = base_ + "/inst";
  cache_ = base_ + "/cache";
  fs::create_directories(root_ + "/config");
  fs::create_directories(root_ + "/engine/vulkan");
  fs::create_directories(root_ + "/models");
  fs::create_directories(base_ + "/home");
  fs::create_directories(base_ + "/xdg-config");
  fs::create_directories(cache_);
  const fs::path bin = buildBin();
  for (const char* name : {"sd-cli", "sd-server"}) {
    fs::copy_file(bin / name, root_ + "/engine/" + name, fs::copy_options::overwrite_existing);
    fs::copy_file(bin / name, root_ + "/engine/vulkan/" + name, fs::copy_options::overwrite_existing);
  }
}

GeneratorInstall::~GeneratorInstall() {
  // The error_code overload reports failure without throwing; an exception leaving a destructor
  // would terminate the test process.
  std::error_code ec;
  fs::remove_all(base_, ec);
}

void GeneratorInstall::write(const std::string& rel, const std::string& content) const {
  writeFile(path(rel), content);
}

std::vector<std::string> GeneratorInstall::env(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> e{
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", base_ + "/home"},
      {"XDG_CACHE_HOME", cache_},
      {"XDG_CONFIG_HOME", base_ + "/xdg-config"},
      {"TZ", "UTC"},
      {"LANG", "C.UTF-8"},
  };
  // Applied last so callers win: extra {"TZ", "Asia/Tokyo"} yields one entry, TZ=Asia/Tokyo, not a
  // duplicate beside UTC.
  for (const auto& [k, v] : extra) e[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : e) out.push_back(k + "=" + v);
  return out;
}

RunResult GeneratorInstall::generate(const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& extraEnv) const {
  // The generator is started from the build directory, not copied into the tree.
  std::vector<std::string> argv{(buildBin() / "kelvra-generate").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, root_, env(extraEnv));
}

}  // namespace kelvra::testsupport
