#pragma once
// PID files that prove themselves, and checks that a PID still names the program it should.
//
// A running program holds an exclusive lock (flock) on its PID file for as long as it lives;
// the system drops the lock when the last holder of the open file ends, however it ends.
// A file whose lock is free is stale, whatever process has that number now: after a crash or
// a reboot the number may belong to anything.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/platform/error/error.h"

namespace kelvra::platform {

// An exclusively locked PID file. Moving keeps the lock; the destructor releases it (and
// leaves the file, which is stale from then on).
class PIDFileLock {
 public:
  PIDFileLock() = default;
  PIDFileLock(PIDFileLock&&) noexcept;
  PIDFileLock& operator=(PIDFileLock&&) noexcept;
  PIDFileLock(const PIDFileLock&) = delete;
  PIDFileLock& operator=(const PIDFileLock&) = delete;
  ~PIDFileLock();

  // Locks path (created 0644 when missing) and writes pid into it as decimal text. Fails,
  // leaving the file as it is, when another process holds the lock.
  static Result<PIDFileLock> Take(const std::string& path, pid_t pid);

  // Writes another PID into the locked file (the lock stays).
  Status Rewrite(pid_t pid);
  // The open, locked file; a child that inherits it keeps the lock alive while it runs.
  int Fd() const { return fd_; }
  bool Held() const { return fd_ >= 0; }
  // Removes the file, then lets the lock go.
  void Release();

 private:
  int fd_ = -1;
  std::string path_;
};

// The file's lock is held by a living process (this one included).
bool PIDFileHeld(const std::string& path);
// The PID in a held PID file; 0 when the file is missing, not a number, or stale.
pid_t LivePID(const std::string& path);
// The one rule for the text of a PID file: optional blanks, an optional sign and decimal
// digits within the PID range; 0 for anything else. Only a number above 0 names a process.
pid_t ParsePID(std::string_view text);
// ParsePID of the file's text, held or not; 0 when it cannot be read.
pid_t PIDInFile(const std::string& path);

// The path with every link resolved; "" when it does not exist.
std::string ResolvedPath(const std::string& path);
// The executable a process runs, every link resolved; "" when it cannot be seen (gone, or
// another user's).
std::string ExecutableOf(pid_t pid);
// The process runs exactly the program at exe (compared with every link resolved).
bool RunsExecutable(pid_t pid, const std::string& exe);
// The process runs a program named name that lies in folder (links resolved).
bool RunsProgramIn(pid_t pid, const std::string& name, const std::string& folder);

}  // namespace kelvra::platform
