#pragma once
// The settings-and-profiles area: the panel's settings and hardware profiles, each the shipped
// file with the user's copy laid over it (internal/config reads both the same way the other
// programs do).
//
// Every change is one read-modify-write of the newest record under that file's lock, so changes
// from several threads (the page, the automatic start, the close guard) never interleave or lose
// one another. The file itself is written outside the lock, through a temporary file beside it,
// in the order the changes were made; a change returns once a write holds it. Reads take no
// lock: a user file is replaced atomically, so a reader sees the old or the new file whole. No
// lock is held while calling out of the store.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/kelvra-gui/doors.h"
#include "cmd/kelvra-gui/settings.h"
#include "internal/config/types.h"
#include "internal/platform/error.h"

namespace kelvra::gui {

// The changes of one user file: each is made under the lock on the newest record (the one on
// its way to the file, else the one read), and the file is written outside the lock by the first
// caller, which writes on until every change made meanwhile is written. The others wait (the
// lock given up) for a write that holds their change and answer with its result.
template <class Rec>
class orderedSaves {
 public:
  using Read = std::function<Result<Rec>()>;    // nullptr: the change starts from Rec{}
  using Write = std::function<Status(const Rec&)>;
  Status Change(const Read& read, const std::function<Status(Rec&)>& change, const Write& write) {
    std::unique_lock lock(mu_);
    Rec rec{};
    if (newest_) {
      rec = *newest_;
    } else if (read) {
      auto r = read();
      if (!r) return Fail(r.error());
      rec = std::move(*r);
    }
    if (auto st = change(rec); !st) return st;
    newest_ = std::move(rec);
    const uint64_t mine = ++made_;
    if (writing_) {
      cv_.wait(lock, [&] { return written_ >= mine; });
      return last_;
    }
    writing_ = true;
    while (written_ < made_) {
      const uint64_t upTo = made_;
      const Rec out = *newest_;
      lock.unlock();
      Status st = write(out);
      lock.lock();
      written_ = upTo;
      last_ = std::move(st);
      cv_.notify_all();
    }
    writing_ = false;
    newest_.reset();
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Rec> newest_;  // guarded by mu_; set while a write is under way
  uint64_t made_ = 0;          // guarded by mu_; changes made
  uint64_t written_ = 0;       // guarded by mu_; changes a finished write held
  bool writing_ = false;       // guarded by mu_
  Status last_;                // guarded by mu_; the last write's result
};

class SettingsStore final : public SettingsSource {
 public:
  struct Files {
    std::string shippedSettings, userSettings;
    std::string shippedProfiles, userProfiles;
  };
  // Names the files; called before any other call and never beside one (App::setDirs).
  void SetFiles(Files files) { files_ = std::move(files); }

  // The shipped settings with the user's laid over them; a broken user file is logged and the
  // shipped values apply. Fails when the shipped file cannot be read.
  Result<PanelSettings> Get() const override;
  // Writes the whole record as the user file (owner only: it may hold the download token and
  // the server's access key). Ports that contradict each other are refused first.
  Status Save(PanelSettings s);
  // Lays the keys of a (partial) settings document over the stored record and saves that:
  // a key that is not given keeps its stored value.
  Status SavePatch(const json::Value& doc);
  // Reads, changes and writes under the settings lock. Fails when the settings cannot be read.
  Status Update(const std::function<void(PanelSettings&)>& change) override;

  // The merged profile list (shipped first, the user's replacing them in place, new ones after),
  // checked as every program checks it before use.
  Result<std::vector<config::Profile>> ListProfiles() const override;
  // The same list, each marked shipped (and changed) or the user's own.
  Result<std::vector<ProfileRow>> ListProfileRows() const;
  // Replaces the profile with that ID in place or appends it; the list must still pass the
  // check. A profile without max_model_size_gb keeps the one it had, else takes the new
  // profile's default (kDefaultMaxModelSizeGB).
  Status SaveProfile(config::Profile p);
  // Removes a user profile, or the user's changes to a shipped one (which always stays).
  Status DeleteProfile(const std::string& id);

  // The size a new profile in the editor starts with.
  static constexpr double kDefaultMaxModelSizeGB = 14;

 private:
  Status writeSettings(PanelSettings s) const;
  Status writeProfiles(const std::vector<config::Profile>& list) const;
  Status changeSettings(const std::function<Status(PanelSettings&)>& change, bool fromStored = true);
  Status changeProfiles(const std::function<Status(std::vector<config::Profile>&)>& change);

  Files files_;
  orderedSaves<PanelSettings> settingsSaves_;                // the user settings file
  orderedSaves<std::vector<config::Profile>> profileSaves_;  // the user profiles file (the merged list)
};

}  // namespace kelvra::gui
