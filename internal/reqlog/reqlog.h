#pragma once
// Reading the server's request log ("requests.log") for the panel.
#include <chrono>
#include <string>
#include <vector>

namespace kelvra::reqlog {

// Clients (second column) of the entries not older than maxAge, in the order of their first
// appearance; local requests ("lokal"), comment lines and malformed lines are skipped. An
// unreadable file gives an empty list.
std::vector<std::string> RecentRemoteClients(const std::string& path, std::chrono::seconds maxAge);
// Same with an explicit "now" (tests).
std::vector<std::string> RecentRemoteClients(const std::string& path, std::chrono::seconds maxAge,
                                             std::chrono::system_clock::time_point now);

}  // namespace kelvra::reqlog
