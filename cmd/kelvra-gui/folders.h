#pragma once
// The folders area: where the user keeps models and images. The settings' models_dir and
// output_dir name the folders (an absolute path; anything else means the data folder's
// "models"/"output"), every area reads them through Dirs, and a change here checks the new
// folder and, when asked to, moves the old folder's files over.
//
// A move never loses a file: on one filesystem each file is linked into the new folder and
// then unlinked from the old one; across filesystems it is copied to a temporary name, synced,
// its size compared, and only then put in place and removed from the old folder. A name the new
// folder already has is never overwritten: that file stays in the old folder and is listed. A
// move that stops halfway (an error, a download or generation that started, the panel ending)
// leaves each file whole in one of the two folders and the setting at the old folder.
//
// Locking: one change at a time (moving_); nothing is held across a file operation's call out.
#include <atomic>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/kelvra-gui/doors.h"
#include "cmd/kelvra-gui/registry.h"
#include "internal/platform/error/error.h"
#include "internal/platform/json/json.h"

namespace kelvra::gui {

enum class FolderKind { Models, Output };

// "models" or "output".
Result<FolderKind> folderKindOf(std::string_view name);

// The regular files below a folder, all levels down.
struct FolderContents {
  int64_t Files = 0;
  int64_t Bytes = 0;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("files", &FolderContents::Files), field("bytes", &FolderContents::Bytes));
  }
};
FolderContents folderContents(const std::string& dir);

// One folder as the Settings view shows it.
struct FolderRow {
  std::string Path, Default;
  bool IsDefault = true;
  FolderContents Contents;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("path", &FolderRow::Path), field("default", &FolderRow::Default),
                           field("isDefault", &FolderRow::IsDefault), field("contents", &FolderRow::Contents));
  }
};

struct FolderReport {
  FolderRow Models, Output;
  // The panel's server runs: it keeps the folders it started with until it is started again.
  bool ServerRunning = false;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("models", &FolderReport::Models), field("output", &FolderReport::Output),
                           field("serverRunning", &FolderReport::ServerRunning));
  }
};

// The checks a new folder must pass: an absolute path, a folder (or one that can be made) the
// panel can write to, apart from the other kind's folder (neither the same nor one inside the
// other), not the installation folder, not inside the folder it replaces. Returns the path
// cleaned. Creates nothing.
Result<std::string> checkFolder(const std::string& path, const std::string& other, const std::string& install,
                                const std::string& current);

struct MoveProgress {
  int64_t Files = 0, TotalFiles = 0;
  int64_t Bytes = 0, TotalBytes = 0;
};

struct MoveOutcome {
  int64_t Moved = 0, MovedBytes = 0;
  // Files the new folder already had under their name: each stays in the old folder.
  std::vector<std::string> Kept;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("moved", &MoveOutcome::Moved), field("movedBytes", &MoveOutcome::MovedBytes),
                           field("kept", &MoveOutcome::Kept));
  }
};

// What a move is told from outside: when to stop, what refuses it going on (checked before each
// file; an error stops the move), where its progress goes, and seams for the tests (every file
// copied as across filesystems; a call before each block a copy writes, whose error fails it).
struct MoveHooks {
  std::stop_token stop;
  std::function<Status()> mayGoOn;
  std::function<void(const MoveProgress&)> progress;
  bool alwaysCopy = false;
  std::function<Status(const std::string& file, int64_t written)> beforeBlock;
};

// Moves every regular file below `from` to the same place below `to` (made as needed). Stops at
// the first failure with the folder.moveFailed error (the file, the cause, the files moved so
// far); emptied folders below `from` are removed on success.
Result<MoveOutcome> moveFolderFiles(const std::string& from, const std::string& to, const MoveHooks& hooks);

// What the folders area is handed: the directories, the settings, the sink of the move's
// progress, what runs now (the server, downloads, generations), the shell's folder chooser and
// the application's end.
struct FolderDoors {
  const Dirs* dirs = nullptr;
  SettingsSource* settings = nullptr;
  EventSink events;
  std::function<bool()> serverRunning;
  std::function<size_t()> downloads;
  std::function<size_t()> generations;
  ShellFn shell;
  AppEndFn appEnd;
  MoveHooks seams;  // tests: alwaysCopy and beforeBlock
};

class Folders {
 public:
  explicit Folders(FolderDoors doors) : doors_(std::move(doors)) {}

  Result<FolderReport> Report() const;
  // Checks a new folder of that kind ("" means the default) and says what the folder in use now
  // holds, so that the page can offer the move.
  Result<FolderRow> Check(FolderKind kind, const std::string& path) const;
  // Sets the folder ("" for the default), moving the files of the folder in use first when
  // asked. The setting changes only once the move went through.
  Result<MoveOutcome> Change(FolderKind kind, const std::string& path, bool move);
  // The shell's folder chooser; "" when the user cancelled.
  Result<std::string> Pick(FolderKind kind) const;

 private:
  Status mayMove() const;
  std::string defaultOf(FolderKind kind) const;
  std::string currentOf(FolderKind kind) const;

  FolderDoors doors_;
  std::atomic<bool> moving_{false};
};

// Registers GetFolders, CheckFolder, ChangeFolder and PickFolder.
void registerFolderOperations(Registry& ops, Folders& folders);

}  // namespace kelvra::gui
