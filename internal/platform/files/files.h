#pragma once
// Files, folders and per-user locations.
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "internal/platform/error/error.h"

namespace kelvra::platform {

// Path helpers with Go's filepath semantics.
std::string CleanPath(std::string_view p);  // "a//b/./c/.." -> "a/b"; "" -> "."
std::string JoinPath(std::string_view a, std::string_view b);  // Clean(a + "/" + b); empty parts skipped
std::string DirName(std::string_view p);   // Go filepath.Dir
std::string BaseName(std::string_view p);  // Go filepath.Base
bool IsAbsPath(std::string_view p);
Result<std::string> Getwd();
Result<std::string> Abs(std::string_view p);  // joined with the working directory and cleaned

// Per-user directories. macOS: ~/Library/Caches, ~/Library/Application Support.
// Linux: $XDG_CACHE_HOME or ~/.cache, $XDG_CONFIG_HOME or ~/.config (relative XDG values are errors).
Result<std::string> UserHomeDir();
Result<std::string> UserCacheDir();
Result<std::string> UserConfigDir();
// Absolute path of the running executable, symbolic links not resolved where the platform allows.
Result<std::string> ExecutablePath();

// Reading and writing. Errors are PathError texts ("open x: no such file or directory").
Result<std::string> ReadFile(const std::string& path);
// The same for files that must be regular files (configuration): a FIFO, device or folder in
// the file's place is refused at once ("read <path>: not a regular file") instead of waiting.
Result<std::string> ReadRegularFile(const std::string& path);
// Plain write (create or truncate) with the mode for a new file.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// Write to a temporary file in the same folder, fsync, chmod to mode, rename over path.
// A crash at any point leaves either the old or the new complete file.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
// fsync of a folder, so that a rename or link in it is durable. A filesystem that cannot sync
// folders (EINVAL) counts as done.
Status SyncDir(const std::string& dir);
Status MkdirAll(const std::string& path, mode_t mode = 0755);
Status Remove(const std::string& path);  // file or empty folder
Status Rename(const std::string& from, const std::string& to);
Status Chmod(const std::string& path, mode_t mode);

// Existence tests follow symbolic links; any kind of entry counts.
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegularFile(const std::string& path);
Result<int64_t> FileSize(const std::string& path);

// Creates a new file from a pattern whose last "*" is replaced by random digits
// (Go's os.CreateTemp). Returns the open descriptor and the path.
struct TempFile {
  int fd = -1;
  std::string path;
};
Result<TempFile> CreateTemp(const std::string& dir, const std::string& pattern);

// Asks the system to start writing the given range of fd to disk now, without waiting, so that
// a long sequential write keeps the disk busy as it goes and the final fsync has little left to
// do. A hint: nothing happens where the system has no such call.
void StartWriteback(int fd, int64_t offset, int64_t length);

// Free bytes available to an unprivileged user on the file system holding path.
Result<uint64_t> FreeBytes(const std::string& path);

}  // namespace kelvra::platform
