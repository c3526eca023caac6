/*
 * Fetches a file over HTTP into a locked part file beside its target and renames it into place
 * once length and digest fit. DownloadFile drives the rest: it takes the in-process entry, then
 * the file lock, hashes the bytes a former attempt left and hands a PartSink to Fetch. The sink
 * picks append, start over or verify from the status and feeds the body to a Pipeline, whose two
 * threads write and hash the same blocks. One running hash passes through these stages, so the
 * workers must be joined before Check reads it.
 */
#include "internal/downloader/downloader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace kelvra::downloader {

// ---- In-flight registry ----

struct Release::Signal {
  std::mutex m;
  // The _any variant is needed because its wait takes a stop_token, so a cancel wakes a waiter
  // without a separate notification.
  std::condition_variable_any cv;
  // Never goes back to false. A waiter that arrives after the release therefore still sees it and
  // does not sleep through a notification it missed.
  bool raised = false;
};

Release::Release(Release&& o) noexcept
    : reg_(std::exchange(o.reg_, nullptr)), key_(std::move(o.key_)), sig_(std::move(o.sig_)) {}

Release& Release::operator=(Release&& o) noexcept {
  if (this != &o) {
    (*this)();
    reg_ = std::exchange(o.reg_, nullptr);
    key_ = std::move(o.key_);
    sig_ = std::move(o.sig_);
  }
  return *this;
}

void Release::operator()() {
  // Clearing reg_ first makes a second call, and the destructor of a moved-from object, do
  // nothing.
  Registry* reg = std::exchange(reg_, nullptr);
  if (reg) reg->release(key_, sig_);
}

std::string targetKey(const std::string& target) { return platform::ToLower(platform::CleanPath(target)); }

Result<Release> Registry::Acquire(std::stop_token stop, const std::string& target) {
  const std::string key = targetKey(target);
  for (;;) {
    std::shared_ptr<Release::Signal> sig;
    {
      std::lock_guard lk(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) {
        // A free key is granted at once, without a look at the stop token. The lookup and the
        // insertion share one lock, so two callers cannot both find the key free.
        auto fresh = std::make_shared<Release::Signal>();
        entries_.emplace(key, fresh);
        return Release(this, key, std::move(fresh));
      }
      // The copied shared_ptr keeps the signal alive after the holder has erased the map entry,
      // since the wait below runs without mu_.
      sig = it->second;
    }
    std::unique_lock lk(sig->m);
    // The wait returns the predicate's last value, so false means stopped and not raised. When
    // both have happened the raised signal wins and the loop tries for the key again.
    if (!sig->cv.wait(lk, stop, [&] { return sig->raised; })) return Fail(Cancelled());
    // Raised: compete again, another waiter may have been faster.
  }
}

bool Registry::Busy(const std::string& target) {
  std::lock_guard lk(mu_);
  return entries_.contains(targetKey(target));
}

// Erases the entry before raising the signal. In the other order a woken waiter could find the old
// entry with its signal already raised and spin through Acquire until the erase came.
void Registry::release(const std::string& key, const std::shared_ptr<Release::Signal>& sig) {
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    // Comparing the signal as well as the key keeps a release from removing an entry that belongs
    // to a later holder of the same key.
    if (it != entries_.end() && it->second == sig) entries_.erase(it);
  }
  {
    std::lock_guard lk(sig->m);
    sig->raised = true;
  }
  sig->cv.notify_all();
}

Registry& InFlight() {
  static Registry registry;
  return registry;
}

Result<Release> Acquire(std::stop_token stop, const std::string& target) { return InFlight().Acquire(stop, target); }

bool Busy(const std::string& target) { return InFlight().Busy(target); }

// ---- Building blocks ----

bool AlreadyComplete(const std::string& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return false;
  // An empty file does not count, so a zero-byte leftover under the final name is downloaded
  // again. stat follows links, so a link to a filled file counts as complete.
  return !S_ISDIR(st.st_mode) && st.st_size > 0;
}

Result<platform::TempFile> TempFile(const std::string& target) {
  return platform::CreateTemp(platform::DirName(target), platform::BaseName(target) + ".*.tmp");
}

namespace {

// Upper-case digits are refused, so callers lower the text first. The fixed length also turns away
// shorter ETags that happen to be hexadecimal.
bool isDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string hexOf(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // High half first: the byte 0xAF gives kHex[10] and kHex[15], "af". The lower-case alphabet
    // matters because Check compares the result as plain text with a lower-cased digest.
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

}  // namespace

std::string ExpectedSHA256(const Response& resp) {
  for (auto it = resp.hops.rbegin(); it != resp.hops.rend(); ++it) {
    std::string v = it->Get("X-Linked-Etag");
    // None of these characters is a hexadecimal digit, so stripping cannot eat into a digest.
    // W/"12ab" becomes 12ab, which isDigest then refuses for its length, and the loop goes on to
    // the hop before.
    auto strip = [](char c) { return c == '"' || c == 'W' || c == '/'; };
    size_t b = 0, e = v.size();
    while (b < e && strip(v[b])) ++b;
    while (e > b && strip(v[e - 1])) --e;
    std::string d = platform::ToLower(std::string_view(v).substr(b, e - b));
    if (isDigest(d)) return d;
  }
  return "";
}

Verifier::Verifier(std::string want, int64_t length) : want_(std::move(want)), length_(length), h_(EVP_MD_CTX_new()) {
  // If no context could be allocated, Write still counts bytes. Check can then pass on length
  // alone, but fails as soon as a digest is expected.
  if (h_) EVP_DigestInit_ex(h_, EVP_sha256(), nullptr);
}

Verifier::~Verifier() {
  if (h_) EVP_MD_CTX_free(h_);
}

// Takes over the hash context together with the byte count, so hashing continues where the source
// stopped. Leaving null behind keeps the source's destructor from freeing the context a second
// time.
Verifier::Verifier(Verifier&& o) noexcept
    : want_(std::move(o.want_)), length_(o.length_), n_(o.n_), h_(std::exchange(o.h_, nullptr)) {}

Verifier& Verifier::operator=(Verifier&& o) noexcept {
  if (this != &o) {
    if (h_) EVP_MD_CTX_free(h_);
    want_ = std::move(o.want_);
    length_ = o.length_;
    n_ = o.n_;
    h_ = std::exchange(o.h_, nullptr);
  }
  return *this;
}

size_t Verifier::Write(const char* data, size_t n) {
  n_ += static_cast<int64_t>(n);
  if (h_) EVP_DigestUpdate(h_, data, n);
  return n;
}

Status Verifier::Check() {
  // A negative length means none was declared and skips this test. Length comes first so that a
  // cut connection is reported as incomplete, not as a wrong digest: 150 of 200 bytes fails here
  // before any hash is finished.
  if (length_ >= 0 && n_ != length_) return Fail(Errorf("Download unvollstaendig: {} von {} Bytes", n_, length_));
  if (want_.empty()) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // Finishes a copy of the context, because finalising ends a hash and h_ would take no more data
  // afterwards. A failure of any step counts as a failed check, never as a match.
  if (!c || !h_ || EVP_MD_CTX_copy_ex(c, h_) != 1 || EVP_DigestFinal_ex(c, md, &len) != 1) {
    if (c) EVP_MD_CTX_free(c);
    return Fail(Error("Download beschaedigt: SHA-256 nicht berechenbar"));
  }
  EVP_MD_CTX_free(c);
  std::string got = hexOf(md, len);
  if (got == want_) return {};
  return Fail(Errorf("Download beschaedigt: SHA-256 {} statt {}", got.substr(0, 12), want_.substr(0, 12)));
}

void Verifier::Expect(std::string want, int64_t length) {
  want_ = std::move(want);
  length_ = length;
}

Verifier NewVerifier(const Response& resp) { return Verifier(ExpectedSHA256(resp), resp.ContentLength()); }

namespace {

// rename(2) with the rule that a folder in the way counts as "file exists", also where the
// system would say "is a directory"; a missing source is reported as such first.
int renameOver(const std::string& from, const std::string& to) {
  struct stat st {};
  // lstat does not follow links, so a link that points to a folder is not taken for a folder here.
  if (::lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    struct stat src {};
    if (::lstat(from.c_str(), &src) != 0) return errno;
    // The same file under two spellings is a case-only rename, which may go ahead.
    if (from == to || src.st_dev != st.st_dev || src.st_ino != st.st_ino) return EEXIST;
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Status Finalize(const std::string& tmpPath, const std::string& target) {
  return Finalize(tmpPath, target, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

Status Finalize(const std::string& tmpPath, const std::string& target,
                const std::function<void(std::chrono::milliseconds)>& sleep) {
  ::chmod(tmpPath.c_str(), 0644);
  constexpr int kAttempts = 6;
  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    int err = renameOver(tmpPath, target);
    if (err == 0) return {};
    last = Errorf("rename {} {}: {}", tmpPath, target, ErrnoText(err));
    // Only an obstacle at the destination is worth waiting for. A missing source or a denied
    // permission ends the loop on the first attempt.
    if (err != EEXIST && err != ENOTEMPTY) break;
    // The waits grow to 200, 400, 600, 800 and 1000 ms, 3 seconds together. There is none after
    // the sixth attempt, since nothing would follow it.
    if (attempt < kAttempts) sleep(std::chrono::milliseconds(200 * attempt));
  }
  return Fail(Errorf(
      "{} laesst sich nicht an seinen Platz legen: {}\n\nDie Datei ist noch von einem anderen Programm geoeffnet. "
      "Meist ist es der laufende Bildserver, der dieses Modell gerade benutzt: im Server-Reiter stoppen und den "
      "Download erneut starten.",
      platform::BaseName(target), last.message()));
}

Result<uint64_t> FreeBytes(const std::string& folder) {
  std::string p = platform::CleanPath(folder);
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) break;
    std::string parent = platform::DirName(p);
    // DirName giving back its own argument marks the top of the path. Without this test a path
    // with no existing ancestor would loop forever.
    if (parent == p) break;
    p = parent;
  }
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return Fail(PathError("statfs", p, errno));
  // f_bavail counts blocks of f_frsize bytes, so the product is in bytes. Both are widened before
  // multiplying so that a narrower type cannot overflow.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

// ---- Partial files ----

std::string PartPath(const std::string& target) { return target + ".part"; }
std::string SidecarPath(const std::string& target) { return target + ".part.json"; }

Result<PartInfo> ReadSidecar(const std::string& target) {
  auto text = platform::ReadFile(SidecarPath(target));
  if (!text) return Fail(text.error());
  auto info = json::Parse<PartInfo>(*text);
  if (!info) return Fail(Wrap(info.error(), "reading {}", SidecarPath(target)));
  return info;
}

Status WriteSidecar(const std::string& target, const PartInfo& info) {
  // The atomic write means that an interruption leaves either the old sidecar or the new one, not
  // a torn file that would make the part unusable.
  return platform::WriteFileAtomic(SidecarPath(target), json::Encode(info, {.indent = 2}) + "\n");
}

namespace {

int64_t fileSizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// Why a part cannot be continued for `url`, or "" when it can.
std::string resumeRefusal(const Result<PartInfo>& side, const std::string& url, int64_t have) {
  // Must stay the first test, because the ones below dereference side.
  if (!side) return "its sidecar is unreadable (" + side.error().message() + ")";
  if (side->url != url) return "its sidecar names another URL";
  if (side->total < 0) return "the host announced no length";
  // Equal is allowed: a part of 200 bytes with a total of 200 may lack only its verification and
  // rename. The range request then starts at byte 200, and PartSink handles the 416 a host gives
  // to that.
  if (have > side->total) return "it is longer than the announced total";
  if (side->etag.empty() && side->lastModified.empty() && side->sha256.empty())
    return "the host gave no validator";
  return "";
}

}  // namespace

int64_t ResumableBytes(const std::string& target, const std::string& url) {
  auto size = platform::FileSize(PartPath(target));
  if (!size || *size <= 0) return 0;
  // Applies the same test as DownloadFile, so the number shown to a caller agrees with what a
  // download would keep. It takes no lock, and a running download can change the size right after.
  return resumeRefusal(ReadSidecar(target), url, *size).empty() ? *size : 0;
}

Status RemovePart(const std::string& target) {
  const std::string part = PartPath(target);
  // Opened without O_CREAT, so removing a part that does not exist leaves no new file. In that
  // case the sidecar is still removed below.
  int fd = ::open(part.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return Fail(PathError("open", part, errno));
  } else {
    // LOCK_NB reports a running download at once instead of waiting for it. The unlink happens
    // while the lock is held; a download waiting for the lock then sees in lockPart that the name
    // no longer leads to its file.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) return Fail(Errorf("{}: another download is writing it", part));
      return Fail(PathError("flock", part, e));
    }
    int e = ::unlink(part.c_str()) == 0 ? 0 : errno;
    ::close(fd);
    if (e != 0 && e != ENOENT) return Fail(PathError("remove", part, e));
  }
  if (::unlink(SidecarPath(target).c_str()) != 0 && errno != ENOENT)
    return Fail(PathError("remove", SidecarPath(target), errno));
  return {};
}

int RemoveStaleTemps(const std::string& target, std::chrono::seconds quiet) {
  const std::string dir = platform::DirName(target);
  const std::string prefix = platform::BaseName(target) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  const auto now = std::chrono::system_clock::now();
  int removed = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    // The size test demands at least one character between prefix and suffix. For the target
    // "m.bin" the name "m.bin.tmp" has 9 characters, not more than 6 + 4, and is skipped, while
    // "m.bin.x1.tmp" passes.
    if (!name.starts_with(prefix) || !name.ends_with(".tmp") || name.size() <= prefix.size() + 4) continue;
    std::string path = platform::JoinPath(dir, name);
    struct stat st {};
    // lstat with S_ISREG leaves folders and links alone, even when their names fit the pattern.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::from_time_t(st.st_mtime);
    // A modification time in the future gives a negative age, which is below quiet, so such a file
    // is kept.
    if (now - mtime < quiet) continue;
    if (::unlink(path.c_str()) == 0) {
      platform::Logf("removed stale temporary file: {}", path);
      ++removed;
    }
  }
  ::closedir(d);
  return removed;
}

// ---- The complete routine ----

namespace {

constexpr auto kReportEvery = std::chrono::milliseconds(250);
constexpr auto kLockPoll = std::chrono::milliseconds(50);
constexpr size_t kBlock = 1 << 20;  // a block handed from the transfer to the workers
// With blocks of 1 MiB this bounds the buffers of one Pipeline at 16 MiB, however far the disk
// falls behind.
constexpr size_t kBlocks = 16;      // blocks in flight at most
constexpr size_t kHashRead = 4 << 20;
constexpr int64_t kWritebackEvery = 32 << 20;

bool sleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is constantly false, so the wait ends by timeout or by a stop and returns false
  // both times. The stop token alone tells the two apart: true means the full time has passed.
  return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
}

// The part, opened and locked. Another holder (a task of this process or another program) makes
// this wait; when that holder finished the target meanwhile, `complete` is set instead.
struct LockedPart {
  int fd = -1;
  bool complete = false;
};

Result<LockedPart> lockPart(const std::string& target, std::stop_token stop, const std::function<void()>& onWait,
                            bool& waited) {
  const std::string part = PartPath(target);
  for (;;) {
    // No O_TRUNC: the file may belong to a running download or hold bytes to resume, and nothing
    // may be changed before the lock is held.
    int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(PathError("open", part, errno));
    // Polls with LOCK_NB because a blocking flock could not be ended by the stop token. The lock
    // belongs to this open of the file, so a second open in the same process is kept out as well.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        int e = errno;
        ::close(fd);
        return Fail(PathError("flock", part, e));
      }
      // The flag belongs to the caller, so the hook runs at most once per download, even when the
      // wait began at the in-process registry.
      if (!waited) {
        waited = true;
        if (onWait) onWait();
      }
      if (!sleepUnlessStopped(stop, kLockPoll)) {
        ::close(fd);
        return Fail(Cancelled());
      }
    }
    // The holder may have renamed the part into place or removed it: the lock is only good when
    // the file locked is still the one under the part's name.
    struct stat locked {}, named {};
    if (::fstat(fd, &locked) == 0 && ::stat(part.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
        locked.st_ino == named.st_ino) {
      return LockedPart{fd, false};
    }
    ::close(fd);
    // With the target still missing, the part was only removed. The next round then creates a new
    // one under the name and locks that.
    if (AlreadyComplete(target)) return LockedPart{-1, true};
  }
}

// Hands the body from the transfer thread to two workers beside it, one writing the part and one
// hashing, through a ring of kBlocks blocks: the socket is read while the disk and the hash
// work, and a slow disk slows the transfer instead of filling memory.
class Pipeline {
 public:
  Pipeline(int fd, int64_t offset, Verifier& verifier, std::string path)
      : fd_(fd), offset_(offset), verifier_(verifier), path_(std::move(path)), slots_(kBlocks) {
    for (auto& s : slots_) s.data.resize(kBlock);
    // Each worker advances its own counter, passed by reference. The two may be several blocks
    // apart, and the slower one decides when a slot is free again.
    writer_ = std::jthread([this] { work(written_, [this](const Slot& s) { return writeSlot(s); }); });
    hasher_ = std::jthread([this] {
      work(hashed_, [this](const Slot& s) -> Status {
        verifier_.Write(s.data.data(), s.len);
        return {};
      });
    });
  }
  ~Pipeline() { Finish(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  Status Push(const char* p, size_t n) {
    while (n > 0) {
      // Room is needed only when a new block begins; a block partly filled already owns its slot.
      // A worker's error therefore surfaces here at the next block boundary, or else in Finish.
      if (fill_ == 0) {
        std::unique_lock lk(mu_);
        // With produced_ 20, written_ 20 and hashed_ 4 the difference is 16 and the producer
        // waits: slot 20 % 16 = 4 is the one the hasher still has to read. Once hashed_ is 5 the
        // slot may be overwritten.
        cv_.wait(lk, [&] { return err_ || produced_ - std::min(written_, hashed_) < kBlocks; });
        if (err_) return Fail(*err_);
      }
      Slot& s = slots_[produced_ % kBlocks];
      size_t take = std::min(n, kBlock - fill_);
      std::memcpy(s.data.data() + fill_, p, take);
      fill_ += take;
      p += take;
      n -= take;
      if (fill_ == kBlock) publish();
    }
    return {};
  }

  // Hands on the last block and waits for both workers; the write error, if any.
  Status Finish() {
    // The workers are already joined, so a second call, such as the destructor's after drain, only
    // repeats the result.
    if (!writer_.joinable()) return err_ ? Status(Fail(*err_)) : Status();
    if (fill_ > 0) publish();
    {
      std::lock_guard lk(mu_);
      // Set after the last publish, so a worker that sees it and has caught up with produced_
      // knows that no block will follow.
      finishing_ = true;
    }
    cv_.notify_all();
    writer_.join();
    hasher_.join();
    // Needs no lock, since both threads that could write err_ have ended.
    if (err_) return Fail(*err_);
    return {};
  }

 private:
  struct Slot {
    std::vector<char> data;
    size_t len = 0;
  };

  void publish() {
    // Length and data are written before produced_ goes up under the mutex. A worker that sees the
    // new count therefore also sees the complete block.
    slots_[produced_ % kBlocks].len = fill_;
    fill_ = 0;
    {
      std::lock_guard lk(mu_);
      ++produced_;
    }
    cv_.notify_all();
  }

  template <class F>
  void work(uint64_t& done, F consume) {
    for (;;) {
      const Slot* s = nullptr;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return err_ || done < produced_ || finishing_; });
        // An error in one worker stops the other too, even with blocks left, because the hash is
        // useless once the write has failed. Without an error, finishing_ lets a worker go only
        // after it has consumed the last block.
        if (err_ || done == produced_) return;
        s = &slots_[done % kBlocks];
      }
      // Runs without the mutex so that disk and hash can overlap. The slot cannot be refilled
      // meanwhile, because done has not moved past it.
      Status st = consume(*s);
      {
        std::lock_guard lk(mu_);
        if (!st && !err_) err_ = st.error();
        ++done;
      }
      cv_.notify_all();
    }
  }

  Status writeSlot(const Slot& s) {
    size_t off = 0;
    while (off < s.len) {
      // pwrite may take fewer bytes than offered, so the loop continues with the rest. The
      // explicit position leaves the descriptor's own offset unused, and fetching can start at any
      // byte of the part.
      ssize_t w = ::pwrite(fd_, s.data.data() + off, s.len - off, offset_);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", path_, errno));
      }
      off += static_cast<size_t>(w);
      offset_ += w;
    }
    // The disk starts on each stretch as soon as it is written; the fsync before the rename
    // then waits for the last stretch only, not for the whole file.
    if (offset_ - writebackFrom_ >= kWritebackEvery) {
      platform::StartWriteback(fd_, writebackFrom_, offset_ - writebackFrom_);
      writebackFrom_ = offset_;
    }
    return {};
  }

  int fd_;
  int64_t offset_;  // writer only
  // Initialised from offset_, so it must stay declared after it. On a resume the first stretch
  // begins where the old bytes end.
  int64_t writebackFrom_ = offset_;  // writer only: start of the stretch not yet handed to the disk
  Verifier& verifier_;
  std::string path_;
  std::vector<Slot> slots_;
  size_t fill_ = 0;  // producer only: bytes in the block being filled

  std::mutex mu_;  // guards the counters and err_
  std::condition_variable cv_;
  uint64_t produced_ = 0, written_ = 0, hashed_ = 0;
  bool finishing_ = false;
  std::optional<Error> err_;
  std::jthread writer_, hasher_;
};

// Hashes the first `have` bytes of the part. Plain sequential reads: the kernel's read-ahead
// already overlaps the disk with the hashing, and a second thread only competes for the CPU.
Status hashPart(int fd, int64_t have, Verifier& v, const std::string& name, progress::Reporter& rep,
                std::stop_token stop) {
  std::vector<char> buf(kHashRead);
  rep.Checking(name, 0, have);
  for (int64_t off = 0; off < have;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), have - off));
    ssize_t n = ::pread(fd, buf.data(), want, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Wrap(ErrnoError(errno), "reading the partial download"));
    // Without this test a file that shrank below `have` would be read at its end again and again,
    // as off would not advance.
    if (n == 0) return Fail(Error("reading the partial download: it became shorter"));
    v.Write(buf.data(), static_cast<size_t>(n));
    off += n;
    rep.Checking(name, off, have);
    if (stop.stop_requested()) return Fail(Cancelled());
  }
  return {};
}

// "bytes 100-199/200" → start, end, total; total -1 for "*".
bool parseContentRange(const std::string& v, int64_t& start, int64_t& end, int64_t& total) {
  std::string_view s = v;
  if (!s.starts_with("bytes ")) return false;
  s.remove_prefix(6);
  // Reads one number and moves s past it. The caller checks the separator that follows, so "bytes
  // 100-199/200" is consumed piece by piece, and trailing text after the total makes the parse
  // fail.
  auto num = [&s](int64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || p == s.data()) return false;
    s.remove_prefix(static_cast<size_t>(p - s.data()));
    return true;
  };
  if (!num(start) || !s.starts_with('-')) return false;
  s.remove_prefix(1);
  if (!num(end) || !s.starts_with('/')) return false;
  s.remove_prefix(1);
  if (s == "*") {
    total = -1;
    return true;
  }
  return num(total) && s.empty();
}

// The sidecar for a fresh response: the validator to send back as If-Range later. A weak ETag
// may not be used for a range, so it is not kept.
PartInfo partInfoOf(const Response& resp, const std::string& url) {
  PartInfo info;
  info.url = url;
  std::string etag = resp.Final().Get("ETag");
  if (!etag.empty() && !etag.starts_with("W/")) info.etag = etag;
  info.lastModified = resp.Final().Get("Last-Modified");
  info.total = resp.ContentLength();
  info.sha256 = ExpectedSHA256(resp);
  return info;
}

Error defaultRefusal(int status, const std::string& url, bool haveToken) {
  if (status == 401) {
    if (haveToken)
      return Error("HTTP 401 (Unauthorized): Der angegebene HF_TOKEN ist ungültig oder hat keine "
                   "Berechtigung für dieses Modell");
    return Error("HTTP 401 (Unauthorized): Dieses Modell erfordert Zugriffsberechtigungen. Bitte trage "
                 "deinen HuggingFace-Token in der .env-Datei ein (HF_TOKEN=hf_...)");
  }
  return Errorf("unerwarteter HTTP-Status {} für {}", status, url);
}

// One attempt at the part: takes the final response, decides between appending, starting
// again and verifying what is there, and streams the body through the pipeline.
class PartSink final : public Handler {
 public:
  PartSink(int fd, std::string part, std::string target, std::string name, std::string url, int64_t have,
           PartInfo side, Verifier verifier, const Hooks& hooks, bool haveToken, progress::Reporter& rep)
      : fd_(fd), part_(std::move(part)), target_(std::move(target)), name_(std::move(name)), url_(std::move(url)),
        have_(have), side_(std::move(side)), verifier_(std::move(verifier)), hooks_(hooks), haveToken_(haveToken),
        reporter_(rep) {}

  Status OnResponse(const Response& resp) override {
    // Set before the status is judged: DownloadFile uses it to tell a request that got no answer
    // from a transfer that broke off later.
    announced = true;
    const int status = resp.Status();
    if (status == 200) return startOver(resp);
    // A 206 without a requested range falls through to the refusal below, since there is no part
    // it could continue.
    if (status == 206 && have_ > 0) return append(resp);
    if (status == 416 && have_ > 0) {
      // With 150 bytes here and a recorded total of 200, a 416 contradicts the sidecar, so the
      // part is given up and the download restarts.
      if (have_ != side_.total) return restart("the host has no bytes after the part, which is short");
      complete_ = true;  // the part holds the whole file: verify it as it is
      // The hash already covers the part from hashPart; only the expected values are set, and
      // Check then decides as after a normal transfer.
      verifier_.Expect(pickDigest(resp), side_.total);
      reporter_.Start(name_, side_.total, have_);
      return {};
    }
    return fail(hooks_.refused ? hooks_.refused(status, url_) : defaultRefusal(status, url_, haveToken_));
  }

  Status OnData(const char* data, size_t n) override {
    if (complete_ || !pipe_) return {};  // the body of a 416 is the host's note
    written += static_cast<int64_t>(n);
    auto now = std::chrono::steady_clock::now();
    // The first data is reported at once, later data at most every 250 ms, so that small reads do
    // not flood the reporter.
    if (!lastReport_ || now - *lastReport_ >= kReportEvery) {
      reporter_.Update(have_ + written);
      lastReport_ = now;
    }
    if (auto st = pipe_->Push(data, n); !st) return fail(Wrap(st.error(), "writing download"));
    return {};
  }

  // Waits for the workers; a write error of theirs.
  Status drain() {
    if (!pipe_) return {};
    auto st = pipe_->Finish();
    if (!st) return Fail(Wrap(st.error(), "writing download"));
    return {};
  }

  int64_t total() const { return have_ + written; }
  Verifier& verifier() { return verifier_; }

  bool announced = false;
  bool failed = false;  // the error came from here, already in its final form
  bool restartNeeded = false;
  std::string restartWhy;
  int64_t written = 0;

 private:
  std::unexpected<Error> fail(Error e) {
    // Tells DownloadFile that the message is finished and must not get a second prefix.
    failed = true;
    return Fail(std::move(e));
  }
  std::unexpected<Error> restart(std::string why) {
    restartNeeded = true;
    restartWhy = std::move(why);
    return Fail(Errorf("{}: {}", name_, restartWhy));
  }

  std::string pickDigest(const Response& resp) const {
    std::string now = ExpectedSHA256(resp);
    // A digest in the current answer takes precedence; the one kept in the sidecar fills in when
    // the answer has none.
    return now.empty() ? side_.sha256 : now;
  }

  // 200: the host sends the whole file (it changed, or it ignores ranges).
  Status startOver(const Response& resp) {
    if (have_ > 0)
      platform::Logf("{}: the host sent the whole file again, starting again at byte 0", name_);
    have_ = 0;
    // Truncates before the new sidecar is written. The other way round, an interruption between
    // the two could pair old bytes with the description of a new file.
    if (::ftruncate(fd_, 0) != 0) return fail(Wrap(PathError("truncate", part_, errno), "writing download"));
    side_ = partInfoOf(resp, url_);
    if (auto st = WriteSidecar(target_, side_); !st) return fail(Wrap(st.error(), "writing download"));
    // Drops the hash of the discarded bytes, which would otherwise be counted in front of the new
    // body. This must precede the emplace below, as the hasher starts using verifier_ from then
    // on.
    verifier_ = NewVerifier(resp);
    reporter_.Start(name_, resp.ContentLength(), 0);
    pipe_.emplace(fd_, 0, verifier_, part_);
    return {};
  }

  // 206: the rest of the file, when it starts where the part ends and the file is the same.
  Status append(const Response& resp) {
    // For a part of 100 bytes and a total of 200 only "bytes 100-199/200" is accepted. A later
    // start would leave a gap, and a total of "*" parses as -1, which never equals a resumable
    // part's total.
    int64_t start = 0, end = 0, total = 0;
    if (!parseContentRange(resp.Final().Get("Content-Range"), start, end, total) || start != have_ ||
        total != side_.total || end != total - 1) {
      return restart("the host answered the range request with Content-Range \"" +
                     resp.Final().Get("Content-Range") + "\"");
    }
    std::string digest = ExpectedSHA256(resp);
    if (!digest.empty() && !side_.sha256.empty() && digest != side_.sha256)
      return restart("the host announces another digest now");
    // Expect keeps the hash and count of the first have_ bytes, so Check judges the joined file
    // and not only the new piece.
    verifier_.Expect(digest.empty() ? side_.sha256 : digest, side_.total);
    reporter_.Start(name_, side_.total, have_);
    pipe_.emplace(fd_, have_, verifier_, part_);
    return {};
  }

  int fd_;
  std::string part_, target_, name_, url_;
  int64_t have_;
  PartInfo side_;
  Verifier verifier_;
  const Hooks& hooks_;
  bool haveToken_;
  progress::Reporter& reporter_;
  bool complete_ = false;
  // Declared after verifier_, which it refers to, so it is destroyed first and its workers are
  // joined while the verifier still exists.
  std::optional<Pipeline> pipe_;
  std::optional<std::chrono::steady_clock::time_point> lastReport_;
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    // Closing the descriptor also gives up the flock that lockPart took.
    if (fd >= 0) ::close(fd);
  }
};

void syncDir(const std::string& dir) {
  // The rename is an entry in the folder, so the folder needs its own fsync to survive a power
  // loss. Failure is ignored, because the finished file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

}  // namespace

Status DownloadFile(const std::string& target, const std::string& url, const std::string& token,
                    progress::Reporter& reporter, std::stop_token stop, const Hooks& hooks) {
  const std::string name = platform::BaseName(target);
  const std::string part = PartPath(target);
  bool waited = false;
  // Only decides whether to announce a wait; the Acquire below is what excludes other tasks,
  // whatever this look found.
  if (Busy(target) && hooks.waiting) {
    waited = true;
    hooks.waiting();
  }
  auto release = Acquire(stop, target);
  if (!release) return Fail(release.error());

  // Looked at after Acquire, because the holder waited for may just have finished this very file.
  if (AlreadyComplete(target)) {
    platform::Logf("already present: {}", target);
    return {};
  }
  ::unlink((target + ".tmp").c_str());
  if (url.empty())
    return Fail(Errorf("model file {} not found and no download URL configured", platform::Quote(name)));
  const std::string dir = platform::DirName(target);
  if (auto st = platform::MkdirAll(dir, 0755); !st) return Fail(Wrap(st.error(), "creating models dir"));
  if (auto st = CheckURL(url); !st) return Fail(Wrap(st.error(), "building request"));

  auto locked = lockPart(target, stop, hooks.waiting, waited);
  if (!locked) return Fail(locked.error());
  if (locked->complete) {
    platform::Logf("already present: {}", target);
    return {};
  }
  // Declared after release and so destroyed before it: the file lock is gone by the time a waiting
  // task of this process is woken.
  FdCloser closer{locked->fd};
  const int fd = locked->fd;
  // An attempt that got no bytes leaves no part behind (closer runs after this, lock held).
  struct EmptyPartRemover {
    int fd;
    const std::string& target;
    ~EmptyPartRemover() {
      if (fileSizeOf(fd) == 0 && !AlreadyComplete(target) && platform::Exists(PartPath(target))) {
        ::unlink(PartPath(target).c_str());
        ::unlink(SidecarPath(target).c_str());
      }
    }
  } emptyPartRemover{fd, target};
  if (AlreadyComplete(target)) {
    // Finished by another program between the first look and the lock: the part is a fresh,
    // empty one of ours.
    if (fileSizeOf(fd) == 0) {
      ::unlink(part.c_str());
      ::unlink(SidecarPath(target).c_str());
    }
    platform::Logf("already present: {}", target);
    return {};
  }
  RemoveStaleTemps(target);

  for (int attempt = 0;; ++attempt) {
    // The second attempt ignores the old bytes. With have 0 the sink cannot ask for a restart
    // again, so the loop runs at most twice.
    int64_t have = attempt == 0 ? fileSizeOf(fd) : 0;
    auto side = ReadSidecar(target);
    if (have > 0) {
      if (std::string why = resumeRefusal(side, url, have); !why.empty()) {
        platform::Logf("{}: the partial download cannot be continued, {}; starting again at byte 0", name, why);
        have = 0;
      }
    }
    // Expects nothing yet; the digest and length become known only with the response.
    Verifier verifier("", -1);
    if (have > 0) {
      if (auto st = hashPart(fd, have, verifier, name, reporter, stop); !st) return Fail(st.error());
    } else if (::ftruncate(fd, 0) != 0) {
      return Fail(Wrap(PathError("truncate", part, errno), "writing download"));
    }

    Request req;
    req.url = url;
    req.bearerToken = token;
    req.stop = stop;
    req.bufferSize = hooks.bufferSize;
    if (have > 0) {
      req.headers.push_back("Range: bytes=" + std::to_string(have) + "-");
      // With If-Range a changed file comes back whole as a 200 and is not joined to old bytes. If
      // only a digest is recorded, the range goes out without it and the checks in append and
      // Check have to catch a change.
      const std::string& validator = !side->etag.empty() ? side->etag : side->lastModified;
      if (!validator.empty()) req.headers.push_back("If-Range: " + validator);
    }
    PartSink sink(fd, part, target, name, url, have, have > 0 ? *side : PartInfo{}, std::move(verifier), hooks,
                  !token.empty(), reporter);
    auto resp = Fetch(req, &sink);
    // What arrived is kept, also after a failure: the next attempt continues from it.
    auto drained = sink.drain();
    if (!resp && sink.restartNeeded && attempt == 0) {
      platform::Logf("{}: {}; starting again at byte 0", name, sink.restartWhy);
      continue;
    }
    if (!resp) {
      if (sink.failed || !hooks.wrapErrors) return Fail(resp.error());
      if (!sink.announced) return Fail(Wrap(resp.error(), "HTTP GET {}", url));
      return Fail(Wrap(resp.error(), "writing download"));
    }
    // Fetch can succeed while the last blocks still fail to be written, so the workers' result is
    // tested on its own.
    if (!drained) return Fail(drained.error());
    // Content reaches the disk before the name does; otherwise a power loss could leave a
    // complete-looking target with missing data.
    if (::fsync(fd) != 0) return Fail(Wrap(PathError("sync", part, errno), "writing download"));
    Verifier& v = sink.verifier();
    if (auto st = v.Check(); !st) {
      // A part cut short may be continued; anything else is not the announced file.
      if (v.length() < 0 || v.n() >= v.length()) {
        ::unlink(part.c_str());
        ::unlink(SidecarPath(target).c_str());
      }
      return Fail(Wrap(st.error(), "{}", name));
    }
    reporter.Done(sink.total());
    // The sidecar is removed only after the rename. If Finalize fails, part and sidecar stay
    // together, and a later attempt can finish from them without fetching the body when the host
    // answers 416.
    if (auto st = Finalize(part, target); !st) return Fail(st.error());
    ::unlink(SidecarPath(target).c_str());
    syncDir(dir);
    return {};
  }
}

Status EnsureModelWithProgress(const std::string& modelsDir, const std::string& fileName, const std::string& url,
                               const std::string& token, progress::Reporter& reporter, std::stop_token stop) {
  return DownloadFile(platform::JoinPath(modelsDir, fileName), url, token, reporter, stop);
}

}  // namespace kelvra::downloader
