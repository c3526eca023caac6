/*
 * Scans the request log from top to bottom and collects the distinct client names of recent
 * entries. A line counts only if its first column parses as a local time inside the window, so
 * broken lines drop out without an error. The time columns must keep the format the writer in this
 * folder produces.
 */
#include "internal/reqlog/reqlog.h"

#include <ctime>
#include <fstream>
#include <set>

#include "internal/platform/text/text.h"

namespace kelvra::reqlog {

namespace {

constexpr size_t kMaxLine = 1 << 20;

// "2025-01-31 14:25:01" in local time.
bool parseLocalTime(const std::string& text, std::chrono::system_clock::time_point& out) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') return false;
  // With -1, mktime works out itself whether daylight saving applied on that date; 0 would shift
  // summer stamps by an hour.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == -1) return false;
  out = std::chrono::system_clock::from_time_t(t);
  return true;
}

}  // namespace

std::vector<std::string> RecentRemoteClients(const std::string& path, std::chrono::seconds maxAge) {
  return RecentRemoteClients(path, maxAge, std::chrono::system_clock::now());
}

std::vector<std::string> RecentRemoteClients(const std::string& path, std::chrono::seconds maxAge,
                                             std::chrono::system_clock::time_point now) {
  std::vector<std::string> clients;
  std::ifstream in(path, std::ios::binary);
  if (!in) return clients;
  const auto cutoff = now - maxAge;
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;  // a line this long is not the log's; stop reading
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (platform::HasPrefix(line, "#")) continue;
    // At most three parts: the prompt column may itself hold " | ".
    auto first = line.find(" | ");
    if (first == std::string::npos) continue;
    // Without a second separator the rest of the line is the client. In "2026-03-01 14:05:09 |
    // lokal | ..." first is 19, so the client starts at 22.
    auto second = line.find(" | ", first + 3);
    std::string stamp = line.substr(0, first);
    std::string client = platform::TrimSpace(
        line.substr(first + 3, second == std::string::npos ? std::string::npos : second - first - 3));
    std::chrono::system_clock::time_point at;
    // An entry exactly maxAge old still counts.
    if (!parseLocalTime(stamp, at) || at < cutoff) continue;
    if (client.empty() || client == "lokal" || seen.contains(client)) continue;
    seen.insert(client);
    clients.push_back(client);
  }
  return clients;
}

}  // namespace kelvra::reqlog
