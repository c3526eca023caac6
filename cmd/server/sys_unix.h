#pragma once
// Process files and process helpers of kelvra-server: the server PID file, the engine log
// path, and the tests that look at or signal another process by its PID.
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
// The trimmed decimal content of a PID file; 0 when missing or not a number.
pid_t readPIDFile(const std::string& path);
// Removes this process's PID file; another's only when it is stale.
void removePID();
// <cache folder>/logs/sd-server.log.
Result<std::string> userLogPath();

// The process exists and may be signalled (signal 0).
bool checkProcess(pid_t pid);
// The process has ended: it no longer exists, or only its exit state waits to be collected
// by its parent (a zombie, which holds no memory and no port).
bool processEnded(pid_t pid);
// Waits up to limit, looking every 100 ms, until processEnded(pid).
bool waitProcessEnd(pid_t pid, std::chrono::milliseconds limit);
// SIGTERM; the error of signalling.
Status terminateProcess(pid_t pid);
// The process runs an engine: an executable named sd-server (any case).
bool isEngineProcess(pid_t pid);
// The process runs a kelvra-server executable.
bool isServerProcess(pid_t pid);

// The engine PID file: held locked by the server from before the engine starts until it has
// ended, and by the engine itself (which inherits the lock), so a running engine proves its
// file even when its server was killed.
int engineLockFd();                 // takes the lock on first use (the file says 0 then); -1 on failure
void writeEnginePIDLocked(pid_t pid);
pid_t liveEnginePID();              // the running engine the file names; 0 when none
void releaseEnginePID();            // removes the file and lets this process's lock go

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
