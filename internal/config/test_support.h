/*
 * Gives tests a throwaway folder, scoped environment variables and a scoped working folder, each
 * undone by a destructor. Locals are destroyed in reverse order, so declare the TempDir first: a
 * ChdirGuard after it then leaves the folder before it is removed. Environment and working folder
 * belong to the whole process, so tests on parallel threads would disturb each other.
 */
#pragma once
// Helpers for the configuration tests: temporary folders and environment overrides.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kelvra::config::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place and therefore needs a writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvra-config-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~TempDir() {
    // The error_code overload reports failures here instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the folder while the original still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file (creating its folders) and returns its path.
  std::string write(const std::string& rel, const std::string& content) const {
    // `rel` must be relative, as an absolute right side would replace path_ entirely.
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string mkdir(const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(path_) / rel);
    return path_ + "/" + rel;
  }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) environment variables for a scope.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
    for (const auto& [k, v] : vars) set(k, v);
  }
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& k, const std::optional<std::string>& v) {
    // Only the first change of a name is recorded, so repeated calls still restore the value from
    // before the guard.
    if (!saved_.contains(k)) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs the test body with the working folder changed, restoring it afterwards.
class ChdirGuard {
 public:
  explicit ChdirGuard(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ChdirGuard() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }

 private:
  std::filesystem::path old_;
};

// A file that cannot be opened yields an empty string, just like an empty file.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace kelvra::config::testing
