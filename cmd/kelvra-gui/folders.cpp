/*
 * Checks a new place for the models or images folder, moves the files there on request and stores
 * the choice. Files go one at a time, by hard link or rename within a filesystem and by a synced
 * copy across two; a name already taken at the target keeps its file in the old folder. The
 * setting is written last, so a move that stops midway leaves it on the old folder, and a repeat
 * takes up the files still there. One atomic flag admits a single change at a time, and the doors
 * tell whether other work forbids moving.
 */
#include "cmd/kelvra-gui/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "cmd/kelvra-gui/ops.h"
#include "internal/config/config.h"
#include "internal/platform/files/files.h"
#include "internal/platform/log/slog.h"
#include "internal/platform/text/text.h"

namespace kelvra::gui {

namespace pf = kelvra::platform;
namespace fs = std::filesystem;

namespace {

// Size of one read, and so also the distance between two checks for a stop during a copy.
constexpr size_t kBlock = 1 << 20;
// Limits a running copy to about four reports a second; forced reports are not held back.
constexpr auto kProgressEvery = std::chrono::milliseconds(250);
// Marks an unfinished copy. It lies in the target's own folder, so that putting it in place stays
// within one filesystem.
constexpr const char* kPartSuffix = ".kelvra-move";

// The path with every existing folder on its way resolved (symbolic links followed), so that
// two spellings of one folder compare equal.
std::string resolved(const std::string& path) {
  // weakly_canonical accepts a path whose last parts do not exist yet, as with a folder still to
  // be made. If it fails, the path is cleaned as text and links stay unresolved.
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  return ec ? pf::CleanPath(path) : pf::CleanPath(p.string());
}

// The slash test keeps siblings apart: "/data/models2" starts with "/data/models" but does not lie
// inside it. Both paths must be cleaned, without a trailing slash.
bool sameOrInside(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  return outer == "/" || (inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/');
}

// The nearest folder on the way up that exists ("" when none does).
std::string nearestExisting(std::string path) {
  // With only "/mnt" present, "/mnt/a/b" gives "/mnt". The climb ends where a path is its own
  // parent.
  for (;;) {
    if (pf::Exists(path)) return path;
    std::string parent = pf::DirName(path);
    if (parent == path) return "";
    path = std::move(parent);
  }
}

// A clash and a foreign filesystem are outcomes and not errors: the caller keeps the file or turns
// to copying.
enum class Placed { Done, Clash, OtherDevice };

// Puts src at dst without ever replacing a file there: a hard link (which refuses an existing
// name) and the old name's removal; where the filesystem has no hard links, a rename after
// a look. OtherDevice when the two lie on different filesystems.
Result<Placed> placeNoReplace(const std::string& src, const std::string& dst) {
  if (::link(src.c_str(), dst.c_str()) == 0) {
    if (::unlink(src.c_str()) != 0) {
      // Saved first, because the next unlink may overwrite errno.
      int err = errno;
      (void)::unlink(dst.c_str());  // the file stays where it was
      return Fail(ErrnoError(err));
    }
    return Placed::Done;
  }
  int err = errno;
  if (err == EEXIST) return Placed::Clash;
  if (err == EXDEV) return Placed::OtherDevice;
  // These codes say that a hard link is not to be had for this file or filesystem, so a rename is
  // worth a try. Other codes are real errors.
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) return Fail(ErrnoError(err));
  // rename would replace an existing file without a word, which link refuses to do; hence the look
  // beforehand.
  if (pf::Exists(dst)) return Placed::Clash;
  if (::rename(src.c_str(), dst.c_str()) == 0) return Placed::Done;
  err = errno;
  if (err == EXDEV) return Placed::OtherDevice;
  return Fail(ErrnoError(err));
}

// State of one whole move, shared by its files. It holds the hooks by reference, so they must
// outlive it.
struct moveRun {
  const MoveHooks& hooks;
  MoveProgress done;
  std::chrono::steady_clock::time_point lastReport{};

  // Forced at the start and after each file, so that small files and the final count show up
  // whatever the interval says.
  void report(bool force) {
    auto now = std::chrono::steady_clock::now();
    if (!hooks.progress || (!force && now - lastReport < kProgressEvery)) return;
    lastReport = now;
    hooks.progress(done);
  }

  // Copies src to a temporary name beside dst, synced and of src's size, then puts it in place
  // (never over an existing file) and removes src. On any failure the copy goes and src stays.
  Result<Placed> copyOver(const std::string& src, const std::string& dst, const std::string& rel, int64_t size) {
    const std::string part = dst + kPartSuffix;
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Fail(ErrnoError(errno));
    // A part left by an earlier attempt that was cut off is started again.
    int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
      int err = errno;
      ::close(in);
      return Fail(ErrnoError(err));
    }
    // The way out for failures while the copy is being written: closes what is open and deletes
    // the part. A value of -1 in out means it is closed already.
    auto fail = [&](Error e) -> Result<Placed> {
      ::close(in);
      if (out >= 0) ::close(out);
      (void)::unlink(part.c_str());
      return Fail(std::move(e));
    };
    std::vector<char> buf(kBlock);
    int64_t written = 0;
    for (;;) {
      // Asked before each block, so even a very large file can be stopped partway with its source
      // untouched.
      if (hooks.stop.stop_requested()) return fail(Cancelled());
      if (hooks.beforeBlock) {
        if (auto st = hooks.beforeBlock(rel, written); !st) return fail(st.error());
      }
      ssize_t n = ::read(in, buf.data(), buf.size());
      // A signal that interrupts the call is no failure; the same read is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(ErrnoError(errno));
      if (n == 0) break;
      // write may take less than it was given: of 1,048,576 bytes perhaps 1,000,000 at first, and
      // the remaining 48,576 in the next round.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return fail(ErrnoError(errno));
        off += w;
      }
      written += n;
      done.Bytes += n;
      report(false);
    }
    struct stat st {};
    // The source is deleted further down, so the data must have reached the disk before that.
    if (::fsync(out) != 0) return fail(ErrnoError(errno));
    if (::fstat(out, &st) != 0) return fail(ErrnoError(errno));
    // Both the file on disk and the bytes counted must match the size from the listing. A source
    // that grew or shrank since then fails here and stays.
    if (st.st_size != size || written != size) {
      return fail(Error(fmt::format("the copy has {} bytes instead of {}", static_cast<int64_t>(st.st_size), size)));
    }
    if (::close(out) != 0) {
      // After a failed close the descriptor must not be closed again, as its number may already
      // belong to another file.
      out = -1;
      return fail(ErrnoError(errno));
    }
    out = -1;
    ::close(in);
    in = -1;
    auto placed = placeNoReplace(part, dst);
    // Also covers a file that turned up at the target during the copy: the part goes, the source
    // stays and the caller learns of the clash.
    if (!placed || *placed != Placed::Done) {
      (void)::unlink(part.c_str());
      if (!placed) return Fail(placed.error());
      return *placed;
    }
    // Makes the new name itself durable. A failure is only logged, and the move carries on.
    if (auto s = pf::SyncDir(pf::DirName(dst)); !s) {
      pf::SlogWarn("folder not synced", {{"dir", pf::DirName(dst)}, {"err", s.error().message()}});
    }
    // Only now, with the copy whole in the new folder, does the old file go.
    if (::unlink(src.c_str()) != 0) {
      // If the source cannot be removed, the new file is taken away again, so that the file does
      // not end up in both folders.
      int err = errno;
      (void)::unlink(dst.c_str());
      return Fail(ErrnoError(err));
    }
    return Placed::Done;
  }
};

// The path is relative to the listed folder. The size is that at listing time, which a copy is
// later held against.
struct fileEntry {
  std::string rel;
  int64_t size;
};

// The regular files below dir (symbolic links are not followed and not listed), sorted by
// path; the folders below dir, deepest first.
Status listFiles(const std::string& dir, std::vector<fileEntry>& files, std::vector<std::string>* folders) {
  std::error_code ec;
  // A folder that does not exist counts as empty and not as an error.
  if (!fs::is_directory(dir, ec)) return {};
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return Fail(Error(fmt::format("{}: {}", dir, ec.message())));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Error(fmt::format("{}: {}", dir, ec.message())));
    const auto& e = *it;
    std::error_code sec;
    auto st = e.symlink_status(sec);
    // An entry that cannot be looked at, perhaps because it has just vanished, is left out without
    // ending the listing.
    if (sec) continue;
    std::string rel = fs::relative(e.path(), dir, sec).string();
    if (sec) continue;
    if (fs::is_directory(st)) {
      if (folders) folders->push_back(rel);
    } else if (fs::is_regular_file(st)) {
      files.push_back({rel, static_cast<int64_t>(e.file_size(sec))});
    }
  }
  // A failed increment may turn the iterator into the end iterator, which leaves the loop before
  // the check inside it runs.
  if (ec) return Fail(Error(fmt::format("{}: {}", dir, ec.message())));
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.rel < b.rel; });
  // In descending order "a/b" comes before "a", so a subfolder is removed before the folder that
  // holds it.
  if (folders) std::sort(folders->begin(), folders->end(), std::greater<>());
  return {};
}

}  // namespace

Result<FolderKind> folderKindOf(std::string_view name) {
  if (name == "models") return FolderKind::Models;
  if (name == "output") return FolderKind::Output;
  return Fail(Error(fmt::format("unknown folder kind {}", pf::Quote(name))));
}

// An error while listing is ignored; the sums then cover what was read up to that point.
FolderContents folderContents(const std::string& dir) {
  std::vector<fileEntry> files;
  (void)listFiles(dir, files, nullptr);
  FolderContents c;
  for (const auto& f : files) {
    ++c.Files;
    c.Bytes += f.size;
  }
  return c;
}

// Comparisons use the resolved paths, but the result is the cleaned path as the user spelled it,
// links included.
Result<std::string> checkFolder(const std::string& path, const std::string& other, const std::string& install,
                                const std::string& current) {
  if (!pf::IsAbsPath(path)) {
    return Fail(Coded(Code::FolderNotAbsolute, "Bitte den vollständigen Pfad angeben, beginnend mit „/“: {}", path));
  }
  const std::string clean = pf::CleanPath(path);
  const std::string real = resolved(clean);
  if (pf::Exists(clean) && !pf::IsDir(clean)) {
    return Fail(Coded(Code::FolderNotDir, "{} ist eine Datei, kein Ordner", clean));
  }
  // Refuses the installation folder itself, not a folder below it.
  if (real == resolved(install)) {
    return Fail(Coded(Code::FolderIsInstall, "{} ist der Programmordner von Kelvra – bitte einen eigenen Ordner wählen", clean));
  }
  const std::string otherReal = resolved(other);
  // Tested both ways round: the new folder may neither lie in the other one nor contain it.
  if (sameOrInside(real, otherReal) || sameOrInside(otherReal, real)) {
    return Fail(Coded(Code::FolderOverlap,
                      "Modelle und Bilder brauchen getrennte Ordner, keiner darf im anderen liegen: {}", clean));
  }
  const std::string currentReal = resolved(current);
  // Files of a target inside the current folder would be listed as files to move. Naming the
  // current folder again is allowed.
  if (real != currentReal && sameOrInside(real, currentReal)) {
    return Fail(Coded(Code::FolderInsideCurrent,
                      "{} liegt im bisherigen Ordner – bitte einen Ordner daneben oder anderswo wählen", clean));
  }
  // The folder need not exist yet. It is enough that its nearest existing parent is a folder that
  // can be written to, since the folder is made later.
  const std::string existing = nearestExisting(clean);
  if (existing.empty() || !pf::IsDir(existing) || !config::isWritable(existing)) {
    return Fail(Coded(Code::FolderNotWritable, "In {} kann Kelvra nicht schreiben – bitte einen anderen Ordner wählen", clean));
  }
  return clean;
}

Result<MoveOutcome> moveFolderFiles(const std::string& from, const std::string& to, const MoveHooks& hooks) {
  std::vector<fileEntry> files;
  std::vector<std::string> folders;
  // The whole list is made before the first move. That gives the totals for the progress, and
  // files that arrive later are not touched.
  if (auto st = listFiles(from, files, &folders); !st) {
    return Fail(WrapCoded(st.error(), Code::FolderMoveFailed, "{} ließ sich nicht verschieben (bereits verschoben: {})",
                          from, 0));
  }
  moveRun run{hooks, {}};
  run.done.TotalFiles = static_cast<int64_t>(files.size());
  for (const auto& f : files) run.done.TotalBytes += f.size;
  run.report(true);
  MoveOutcome out;
  for (const auto& f : files) {
    const std::string src = pf::JoinPath(from, f.rel);
    const std::string dst = pf::JoinPath(to, f.rel);
    auto step = [&]() -> Result<Placed> {
      if (hooks.stop.stop_requested()) return Fail(Cancelled());
      // Asked again before each file, so a download, generation or server started meanwhile halts
      // the move between two files.
      if (hooks.mayGoOn) {
        if (auto st = hooks.mayGoOn(); !st) return Fail(st.error());
      }
      if (auto st = pf::MkdirAll(pf::DirName(dst), 0755); !st) return Fail(st.error());
      // With alwaysCopy set, the copying path is taken even within one filesystem.
      if (!hooks.alwaysCopy) {
        auto placed = placeNoReplace(src, dst);
        if (!placed || *placed != Placed::OtherDevice) return placed;
      }
      // Spares copying a large file only to find its name taken; the final placing looks once
      // more.
      if (pf::Exists(dst)) return Placed::Clash;
      return run.copyOver(src, dst, f.rel, f.size);
    };
    // A copy raises the byte count as it goes and a link does not, so the count is set afresh
    // after each file. From 100 with a file of 40 it becomes 140 either way, and stays 100 on a
    // clash.
    const int64_t bytesBefore = run.done.Bytes;
    auto placed = step();
    if (!placed) {
      return Fail(WrapCoded(placed.error(), Code::FolderMoveFailed,
                            "{} ließ sich nicht verschieben (bereits verschoben: {})", f.rel, out.Moved));
    }
    if (*placed == Placed::Clash) {
      out.Kept.push_back(f.rel);
    } else {
      ++out.Moved;
      out.MovedBytes += f.size;
    }
    run.done.Bytes = bytesBefore + (*placed == Placed::Clash ? 0 : f.size);
    // Clashes count as handled, so the file count reaches its total, while the bytes stay below
    // theirs when files with content were kept.
    ++run.done.Files;
    run.report(true);
  }
  // The folders the move emptied go; one that still holds something stays.
  for (const auto& rel : folders) (void)::rmdir(pf::JoinPath(from, rel).c_str());
  return out;
}

// ---- the area ----

std::string Folders::defaultOf(FolderKind kind) const {
  return kind == FolderKind::Models ? doors_.dirs->defaultModels() : doors_.dirs->defaultOutput();
}

std::string Folders::currentOf(FolderKind kind) const {
  return kind == FolderKind::Models ? doors_.dirs->models() : doors_.dirs->output();
}

Result<FolderReport> Folders::Report() const {
  FolderReport r;
  for (auto [kind, row] : {std::pair{FolderKind::Models, &r.Models}, std::pair{FolderKind::Output, &r.Output}}) {
    row->Path = currentOf(kind);
    row->Default = defaultOf(kind);
    // Compares the paths as text, so another spelling of the default through a link counts as a
    // choice.
    row->IsDefault = row->Path == row->Default;
    row->Contents = folderContents(row->Path);
  }
  r.ServerRunning = doors_.serverRunning && doors_.serverRunning();
  return r;
}

Result<FolderRow> Folders::Check(FolderKind kind, const std::string& path) const {
  const std::string current = currentOf(kind);
  const std::string other = currentOf(kind == FolderKind::Models ? FolderKind::Output : FolderKind::Models);
  // An empty path asks for the default folder.
  std::string target = path.empty() ? defaultOf(kind) : path;
  auto checked = checkFolder(target, other, doors_.dirs->install(), current);
  if (!checked) return Fail(checked.error());
  FolderRow row;
  row.Path = *checked;
  row.Default = defaultOf(kind);
  // A typed path counts as a choice even if it spells the default, in line with Change, which
  // stores it as an absolute path.
  row.IsDefault = path.empty();
  // What the page may offer to move: the files of the folder in use now, unless that is the
  // new folder itself.
  if (resolved(*checked) != resolved(current)) row.Contents = folderContents(current);
  return row;
}

// A door that is not set counts as idle. Change asks before it starts, and the move asks again
// before each file.
Status Folders::mayMove() const {
  if (doors_.downloads && doors_.downloads() > 0) {
    return Fail(Coded(Code::FolderBusyDownload, "Während ein Download läuft, bleiben die Dateien, wo sie sind – erst abwarten oder abbrechen"));
  }
  if (doors_.generations && doors_.generations() > 0) {
    return Fail(Coded(Code::FolderBusyGeneration, "Während ein Bild entsteht, bleiben die Dateien, wo sie sind – erst abwarten oder abbrechen"));
  }
  if (doors_.serverRunning && doors_.serverRunning()) {
    return Fail(Coded(Code::FolderBusyServer, "Der Server läuft und liest aus diesem Ordner – erst im Server-Reiter stoppen, dann verschieben"));
  }
  return {};
}

Result<MoveOutcome> Folders::Change(FolderKind kind, const std::string& path, bool move) {
  bool idle = false;
  if (!moving_.compare_exchange_strong(idle, true)) {
    return Fail(Coded(Code::FolderMoving, "Es werden schon Dateien verschoben – bitte warten, bis das fertig ist"));
  }
  // Clears the flag on each return below, errors included; otherwise no later change could begin.
  struct release {
    std::atomic<bool>& flag;
    ~release() { flag = false; }
  } done{moving_};

  auto checked = Check(kind, path);
  if (!checked) return Fail(checked.error());
  // Read before the setting is updated, after which currentOf would name the new folder.
  const std::string from = currentOf(kind);
  MoveOutcome out;
  // Without the wish to move, or with nothing to move, only the setting changes and running work
  // is no obstacle.
  if (move && checked->Contents.Files > 0) {
    if (auto st = mayMove(); !st) return Fail(st.error());
    if (auto st = pf::MkdirAll(checked->Path, 0755); !st) return Fail(Wrap(st.error(), "{}", checked->Path));
    MoveHooks hooks = doors_.seams;
    // Without an end door an empty token is used, which never asks for a stop.
    hooks.stop = doors_.appEnd ? doors_.appEnd() : std::stop_token();
    hooks.mayGoOn = [this] { return mayMove(); };
    const char* name = kind == FolderKind::Models ? "models" : "output";
    hooks.progress = [this, name](const MoveProgress& p) {
      doors_.events(ev::FolderMoveProgress, json::WriteValue(json::Value{{"kind", name},
                                                                          {"files", p.Files},
                                                                          {"totalFiles", p.TotalFiles},
                                                                          {"bytes", p.Bytes},
                                                                          {"totalBytes", p.TotalBytes}}));
    };
    auto moved = moveFolderFiles(from, checked->Path, hooks);
    if (!moved) {
      pf::SlogWarn("folder move stopped", {{"from", from}, {"to", checked->Path}, {"err", moved.error().message()}});
      return Fail(moved.error());
    }
    out = std::move(*moved);
    pf::SlogInfo("folder moved", {{"from", from}, {"to", checked->Path}, {"files", std::to_string(out.Moved)}});
  }
  // The default is stored as a fresh installation has it: the folder's name, relative.
  const std::string stored = !path.empty() ? checked->Path : kind == FolderKind::Models ? "models" : "output";
  // Comes after the move, so the areas keep reading the old folder until every file has been dealt
  // with.
  auto st = doors_.settings->Update([&](PanelSettings& s) {
    (kind == FolderKind::Models ? s.ModelsDir : s.OutputDir) = stored;
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::string> Folders::Pick(FolderKind kind) const {
  Shell* shell = doors_.shell ? doors_.shell() : nullptr;
  if (shell == nullptr) {
    return Fail(Coded(Code::PickerWindowOnly, "Ordnerauswahl gibt es nur im Fenster – bitte den Ordner eintippen"));
  }
  // Returns the choice without storing it; the folder in use changes only through Change.
  return shell->PickFolder(kind == FolderKind::Models ? "Ordner für die Modelle" : "Ordner für die Bilder");
}

// The handlers refer to folders, which must outlive their use. The kind comes as text, and an
// unknown one is refused before any folder is touched.
void registerFolderOperations(Registry& ops, Folders& folders) {
  ops.Op(op::GetFolders, [&folders] { return folders.Report(); });
  ops.Op(op::CheckFolder, [&folders](std::string kind, std::string path) -> Result<FolderRow> {
    auto k = folderKindOf(kind);
    if (!k) return Fail(k.error());
    return folders.Check(*k, path);
  });
  ops.Op(op::ChangeFolder, [&folders](std::string kind, std::string path, bool move) -> Result<MoveOutcome> {
    auto k = folderKindOf(kind);
    if (!k) return Fail(k.error());
    return folders.Change(*k, path, move);
  });
  ops.Op(op::PickFolder, [&folders](std::string kind) -> Result<std::string> {
    auto k = folderKindOf(kind);
    if (!k) return Fail(k.error());
    return folders.Pick(*k);
  });
}

}  // namespace kelvra::gui
