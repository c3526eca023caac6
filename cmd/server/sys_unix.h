#pragma once
// Process files of kelvra-server: its PID file (see internal/config/runfiles.h for the rules),
// the engine log path, the engine's environment and the listen address.
#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "internal/platform/error/error.h"

namespace kelvra::server {

// <user cache dir>/Kelvra, or nullopt when the cache directory is unknown.
std::optional<std::string> cacheFolder();
// Creates the cache folder (0755) on every call and returns the server PID file's path;
// ".kelvra-server.pid" (relative) when the cache directory is unknown.
std::string pidFilePath();
// Takes the PID file's lock for this process and writes pid (decimal, no line end, 0644);
// fails when a running server holds it. The lock is kept until removePID or the end.
Status writePID(pid_t pid);
// The PID of the running server: the file's lock is held and the process runs a
// kelvra-server executable; 0 otherwise (missing, not a number, or stale).
pid_t readPID();
// The PID file exists but no running server holds it.
bool stalePIDFile();
// Removes this process's PID file; another's only when it is stale.
void removePID();
// <cache folder>/logs/sd-server.log.
Result<std::string> userLogPath();

// This process's environment without the access key, for the engine: it has no use for
// the key, and whatever it runs or logs must not see it.
std::vector<std::string> engineEnvironment();

// The gateway's listen address, read as the usual network library reads "host:port".
// The port text: optional sign and decimal digits, 0..65535 (0: any free port). Errors
// "lookup tcp/%s: unknown port" and "address %s: invalid port".
Result<int> listenPort(const std::string& text);
// The -bind host without the brackets of an IPv6 literal ("[::1]" -> "::1").
std::string unbracketHost(const std::string& host);
// The address to bind for a -bind host: a literal IP as it is; a name is resolved and its
// first IPv4 address wins, else its first address. Error "lookup %s: no such host".
Result<std::string> listenIP(const std::string& host);
// The choice listenIP makes among resolved addresses ("" for none).
std::string preferIPv4(const std::vector<std::string>& addrs);

}  // namespace kelvra::server
