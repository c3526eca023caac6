#pragma once
// The runtime files of a server and its engines, read and written by the server and the panel
// with one set of rules. They lie together in the user's cache folder (<cache>/Kelvra), else in
// a fallback folder (the server: its working folder; the panel: the installation):
//
//   .kelvra-server.pid           the running server; it holds the file's lock while it runs
//   .kelvra-engine.pid           the engine of the server's default model
//   .kelvra-engine-<model>.pid   the engine of another model (several engines at once)
//   engine.url                   the default engine's address, while it is ready
//
// A record is believed only when it proves itself: its lock is held (the system drops it when
// the last holder ends, however it ends) and the process it names runs the program it should.
// An engine record is locked by its server from before the engine starts until it has ended,
// and by the engine itself, which inherits the lock: an engine whose server was killed still
// proves its record. A record that does not prove itself is stale, whatever runs under its
// number now, and nothing is ever signalled on its word.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error/error.h"
#include "internal/platform/process/pidfile.h"

namespace kelvra::runfiles {

// The folder of the runtime files.
std::string Folder(const std::string& fallbackDir);
std::string ServerPIDPath(const std::string& fallbackDir);
// modelID empty: the default model's engine.
std::string EnginePIDPath(const std::string& fallbackDir, std::string_view modelID = {});
// Every engine record there is, the default model's first.
std::vector<std::string> EngineRecords(const std::string& fallbackDir);
// id as a part of a file name: anything outside A-Z, a-z, 0-9, '.', '_', '-' becomes '_'.
std::string FileSafeID(std::string_view id);

// <user cache dir>/Kelvra/engine.url, else ".kelvra-engine.url".
std::string EngineURLPath();
// Writes url and a line feed, creating the folder; replaced in one step.
Status WriteEngineURL(const std::string& url);
// The trimmed content, "" when unreadable.
std::string ReadEngineURL();
// Deletes the file; failures are ignored.
void RemoveEngineURL();

// A record's number is read with platform::PIDInFile, the one rule for the text of a PID file.

// The process runs a kelvra-server executable.
bool IsServerProgram(pid_t pid);
// The process runs an engine: an executable named sd-server (any case).
bool IsEngineProgram(pid_t pid);
// The PID a held record names when that process runs the program; 0 otherwise.
pid_t LiveServer(const std::string& path);
pid_t LiveEngine(const std::string& path);

// This process's locks on its records, one per path.
// Locks the record (created 0644) and writes pid; rewrites it when already held. Fails when
// another running process holds it.
Status HoldRecord(const std::string& path, pid_t pid);
// The open, locked record (taken with 0 on first use), for a child that is to keep the lock;
// -1 when it cannot be taken.
int RecordFd(const std::string& path);
// This process's record is removed and its lock let go. Another's is removed only once it is
// stale, after up to grace for its holder to let go.
void ReleaseRecord(const std::string& path, std::chrono::milliseconds grace = {});

// A port kept for an engine that is starting. An engine binds its port only once its model is
// loaded, so two servers starting engines at the same moment would both find the same port
// free; the loser's engine then fails to bind while its server takes the winner's engine for
// its own. While a claim is held (a locked file "engine-port-<port>.lock" in
// PortClaimFolder()), no other server of this user takes that port. Hold it until the engine
// answers.
struct EnginePortClaim {
  int port = 0;
  platform::PIDFileLock lock;
};
// preferred when it is free and unclaimed, else a free port of the system's choice.
Result<EnginePortClaim> ClaimEnginePort(int preferred);
// <temporary files folder>/kelvra-<uid>.
std::string PortClaimFolder();

}  // namespace kelvra::runfiles
