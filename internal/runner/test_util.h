/*
 * Gives each test a folder of its own that lasts as long as its TempDir object, writes files with
 * chosen permissions below it and reads files back byte for byte.
 */
#pragma once
// Temporary folders and files for the runner tests.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sys/stat.h>

namespace kelvra::runner::testutil {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvra-runner-XXXXXX").string();
    // mkdtemp puts the final name into tmpl itself, so path_ can only be taken after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error_code, a failed removal cannot throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  std::string write(const std::string& rel, const std::string& content, mode_t mode = 0644) const {
    std::filesystem::path p = std::filesystem::path(path_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ::chmod(p.c_str(), mode);
    return p.string();
  }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A missing file yields an empty string, just like an empty one.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kelvra::runner::testutil
