#pragma once
// Writing the request log: one line per image request and per request the access-key guard turned
// away, in a text file the panel also reads (it lists recent clients from it).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kelvra::reqlog {

// Above this size (strictly) the next entry moves the file to requests.1.log first.
inline constexpr int64_t requestLogMaxBytes = 10485760;

struct requestEntry {
  std::chrono::system_clock::time_point At;  // when the request was taken up
  std::string Remote;                        // the peer as host:port
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Steps = 0;  // 0: not chosen yet, printed as "-"
  int64_t Seed = 0;
  std::chrono::nanoseconds Duration{0};
  std::string Result;  // "ok...", "Fehler: ..." or "abgewiesen (401): ..."
  std::string Prompt;
};

// "2026-03-01 14:05:09 | lokal | 512x768 | 8 | 42 | 12.3 | ok | a cat\n" (local time).
std::string formatRequestEntry(const requestEntry& e);
// Host part of host:port; "lokal" for a loopback address.
std::string clientName(std::string_view remote);
// Line breaks become blanks; surrounding white space goes.
std::string oneLine(std::string_view s);

// Thread-safe; whole entries (rotation, header, line) are written under one mutex so lines
// never interleave. Writing never fails a request: every file error drops the entry.
class requestLog {
 public:
  explicit requestLog(std::string path) : path_(std::move(path)) {}
  void write(const requestEntry& e);
  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
};

// Empty path: no log (nullptr).
std::shared_ptr<requestLog> newRequestLog(const std::string& path);
// Writes to rl unless it is absent.
void writeRequestLog(requestLog* rl, const requestEntry& e);

}  // namespace kelvra::reqlog
