/*
 * Keeps the files by which servers and engines find each other: locked PID records, the engine's
 * address and port claims. HoldRecord and RecordFd put a record's lock into gHeld under its path
 * and ReleaseRecord takes it out, each under gMu, so the path must be spelled the same in all
 * three calls. LiveServer and LiveEngine do not use that map; they judge a record by its file
 * alone and so work from any process. ClaimEnginePort hands its lock to the caller, who keeps the
 * port claimed by keeping the result.
 */
#include "internal/config/runfiles.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/config/config.h"
#include "internal/platform/files/files.h"
#include "internal/platform/process/pidfile.h"
#include "internal/platform/text/text.h"

namespace kelvra::runfiles {

namespace pf = kelvra::platform;

std::string Folder(const std::string& fallbackDir) { return pf::DirName(config::ServerPIDPath(fallbackDir)); }

std::string ServerPIDPath(const std::string& fallbackDir) { return config::ServerPIDPath(fallbackDir); }

std::string EnginePIDPath(const std::string& fallbackDir, std::string_view modelID) {
  if (modelID.empty()) return pf::JoinPath(Folder(fallbackDir), config::EnginePIDName);
  return pf::JoinPath(Folder(fallbackDir), fmt::format(".kelvra-engine-{}.pid", FileSafeID(modelID)));
}

// The default record has no dash after "engine", so the scan for ".kelvra-engine-" cannot list it
// twice.
std::vector<std::string> EngineRecords(const std::string& fallbackDir) {
  const std::string first = EnginePIDPath(fallbackDir);
  std::vector<std::string> out;
  if (pf::Exists(first)) out.push_back(first);
  std::error_code ec;
  // With an error code a missing folder gives an empty range instead of an exception, and the list
  // stays empty.
  for (const auto& e : std::filesystem::directory_iterator(Folder(fallbackDir), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".kelvra-engine-") && name.ends_with(".pid")) out.push_back(e.path().string());
  }
  // Directory order is unspecified, so the names are sorted; a default record at the front is left
  // out of the sort to stay first.
  std::sort(out.begin() + (out.empty() || out[0] != first ? 0 : 1), out.end());
  return out;
}

// Works byte by byte: "org/model:7b" becomes "org_model_7b", and a two-byte UTF-8 letter becomes
// two underscores.
std::string FileSafeID(std::string_view id) {
  std::string out(id);
  for (char& c : out) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

bool IsServerProgram(pid_t pid) { return pf::BaseName(pf::ExecutableOf(pid)) == "kelvra-server"; }

bool IsEngineProgram(pid_t pid) { return pf::ToLower(pf::BaseName(pf::ExecutableOf(pid))) == "sd-server"; }

namespace {

// The lock is checked before the number is read, since the number of an unlocked record may by now
// belong to some other process. A number of 0, as RecordFd writes it, names no process and gives
// 0.
pid_t liveIf(const std::string& path, bool (*runs)(pid_t)) {
  if (!pf::PIDFileHeld(path)) return 0;
  const pid_t pid = pf::PIDInFile(path);
  return pid > 0 && runs(pid) ? pid : 0;
}

std::mutex gMu;
std::map<std::string, pf::PIDFileLock> gHeld;  // guarded by gMu

}  // namespace

pid_t LiveServer(const std::string& path) { return liveIf(path, IsServerProgram); }

pid_t LiveEngine(const std::string& path) { return liveIf(path, IsEngineProgram); }

std::string EngineURLPath() {
  auto cache = pf::UserCacheDir();
  if (!cache || cache->empty()) return ".kelvra-engine.url";
  return pf::JoinPath(pf::JoinPath(*cache, "Kelvra"), "engine.url");
}

Status WriteEngineURL(const std::string& url) {
  std::string path = EngineURLPath();
  if (auto st = pf::MkdirAll(pf::DirName(path), 0755); !st) return st;
  // Replaced in one step, so a reader never sees half an address.
  return pf::WriteFileAtomic(path, url + "\n", 0644);
}

std::string ReadEngineURL() {
  auto data = pf::ReadFile(EngineURLPath());
  if (!data) return "";
  return pf::TrimSpace(*data);
}

void RemoveEngineURL() { (void)pf::Remove(EngineURLPath()); }

Status HoldRecord(const std::string& path, pid_t pid) {
  std::lock_guard lk(gMu);
  // Being in the map is not enough: RecordFd leaves an entry without a lock when it cannot take
  // one, and such an entry needs a fresh Take.
  if (auto it = gHeld.find(path); it != gHeld.end() && it->second.Held()) return it->second.Rewrite(pid);
  auto l = pf::PIDFileLock::Take(path, pid);
  if (!l) return Fail(l.error());
  gHeld[path] = std::move(*l);
  return {};
}

// The lock stays in gHeld, so the descriptor is borrowed: the caller must not close it, and it is
// not to be used after ReleaseRecord for this path.
int RecordFd(const std::string& path) {
  std::lock_guard lk(gMu);
  auto& l = gHeld[path];
  if (!l.Held()) {
    // The record is needed before the child exists, so 0 stands in for its number; a later
    // HoldRecord finds the lock held and rewrites the file with the real one.
    auto taken = pf::PIDFileLock::Take(path, 0);
    if (!taken) return -1;
    l = std::move(*taken);
  }
  return l.Fd();
}

void ReleaseRecord(const std::string& path, std::chrono::milliseconds grace) {
  {
    std::lock_guard lk(gMu);
    if (auto it = gHeld.find(path); it != gHeld.end()) {
      // Read before Release, after which the lock no longer counts as held. An entry that never
      // held its lock falls through to the check for another holder below.
      const bool mine = it->second.Held();
      it->second.Release();
      gHeld.erase(it);
      if (mine) return;
    }
  }
  // Polls every 20 ms after gMu is let go, so other records can be used meanwhile. With the
  // default grace of 0 it ends without sleeping.
  for (auto end = std::chrono::steady_clock::now() + grace;
       pf::PIDFileHeld(path) && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Asked again because the loop also ends when time runs out; a record still held then stays in
  // place.
  if (!pf::PIDFileHeld(path)) (void)pf::Remove(path);
}

// The claims lie in the system's folder for temporary files, the same for every installation
// and cache folder of a user (the runtime folder above follows the cache folder).
std::string PortClaimFolder() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return pf::JoinPath(tmp.string(), fmt::format("kelvra-{}", ::getuid()));
}

Result<EnginePortClaim> ClaimEnginePort(int preferred) {
  const std::string folder = PortClaimFolder();
  // A folder of that name that is not this user's (or none to be made) holds no claims: the
  // port is then only checked, as without claims.
  struct stat st{};
  // lstat does not follow a symbolic link, so a link of that name fails the directory test and
  // counts as not ours.
  const bool ours = pf::MkdirAll(folder, 0700) && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                    st.st_uid == ::getuid();
  if (!ours) {
    auto port = config::PickEnginePort(preferred);
    if (!port) return Fail(port.error());
    return EnginePortClaim{*port, {}};
  }
  // Locks first and tests the port second: once the lock is held, no other server that uses these
  // claims can settle on the port between the test and the return.
  auto claim = [&](int port) -> std::optional<EnginePortClaim> {
    auto l = pf::PIDFileLock::Take(pf::JoinPath(folder, fmt::format("engine-port-{}.lock", port)), ::getpid());
    if (!l) return std::nullopt;
    // Claimed but taken by a program that is not ours: try another.
    if (!config::portFree(port)) return std::nullopt;
    return EnginePortClaim{port, std::move(*l)};
  };
  // A preferred port that is claimed or in use is no error; the search goes on with ports from the
  // system.
  if (preferred > 0)
    if (auto c = claim(preferred)) return std::move(*c);
  // A port the system just handed out can be claimed by another server in the meantime.
  for (int i = 0; i < 16; i++) {
    // If the system has no port to give, trying again would not help, so this error ends the
    // search at once; only a lost claim leads to another of the 16 rounds.
    auto port = config::PickEnginePort(0);
    if (!port) return Fail(port.error());
    if (auto c = claim(*port)) return std::move(*c);
  }
  return Fail(Coded(Code::PortNoneFree, "keinen freien Port gefunden: {}", "alle belegt"));
}

}  // namespace kelvra::runfiles
