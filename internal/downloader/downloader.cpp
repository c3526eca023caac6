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

#include "internal/downloader/internal.h"
#include "internal/downloader/netfail.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"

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

std::string Verifier::Sum() const {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = c && h_ && EVP_MD_CTX_copy_ex(c, h_) == 1 && EVP_DigestFinal_ex(c, md, &len) == 1;
  if (c) EVP_MD_CTX_free(c);
  return ok ? hexOf(md, len) : "";
}

Status Verifier::Check() {
  if (length_ >= 0 && n_ != length_) return Fail(Coded(Code::DownloadShort, "Download unvollstaendig: {} von {} Bytes", n_, length_));
  if (want_.empty()) return {};
  std::string got = Sum();
  if (got.empty()) return Fail(Coded(Code::DownloadHashUnknown, "Download beschaedigt: SHA-256 nicht berechenbar"));
  if (got == want_) return {};
  return Fail(Coded(Code::DownloadHashMismatch, "Download beschaedigt: SHA-256 {} statt {}", got.substr(0, 12), want_.substr(0, 12)));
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
    if (err != EEXIST && err != ENOTEMPTY) break;
    if (attempt < kAttempts) sleep(std::chrono::milliseconds(200 * attempt));
  }
  return Fail(Coded(Code::DownloadFileBusy,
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
  if (!side) return "its sidecar is unreadable (" + side.error().message() + ")";
  if (side->url != url) return "its sidecar names another URL";
  if (side->total < 0) return "the host announced no length";
  if (have > side->total) return "it is longer than the announced total";
  if (side->etag.empty() && side->lastModified.empty() && side->sha256.empty())
    return "the host gave no validator";
  if (!side->ranges && side->sha256.empty()) return "its sidecar vouches for none of its bytes";
  return "";
}

}  // namespace

namespace {

// The bytes of a part of `size` bytes that its sidecar vouches for, before they are re-hashed.
int64_t vouchedBytes(const PartInfo& side, int64_t size) {
  if (!side.ranges) return side.sha256.empty() ? 0 : size;  // an earlier version's sidecar
  int64_t n = 0;
  for (const auto& s : *side.ranges)
    if (s.start >= 0 && s.start <= s.end && s.end <= size) n += s.end - s.start;
  return n;
}

}  // namespace

int64_t ResumableBytes(const std::string& target, const std::string& url) {
  auto size = platform::FileSize(PartPath(target));
  if (!size || *size <= 0) return 0;
  auto side = ReadSidecar(target);
  if (!resumeRefusal(side, url, *size).empty()) return 0;
  return vouchedBytes(*side, *size);
}

bool ConnectionBudget::Acquire(std::stop_token stop) {
  std::unique_lock lk(mu_);
  if (!cv_.wait(lk, stop, [&] { return free_ > 0; })) return false;
  --free_;
  return true;
}

void ConnectionBudget::Release() {
  {
    std::lock_guard lk(mu_);
    ++free_;
  }
  cv_.notify_one();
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

namespace detail {

bool sleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is constantly false, so the wait ends by timeout or by a stop and returns false
  // both times. The stop token alone tells the two apart: true means the full time has passed.
  return !cv.wait_for(lk, stop, d, [] { return false; }) && !stop.stop_requested();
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

Error refusal(const Hooks& hooks, int status, const std::string& url, bool haveToken) {
  return ClassifyNetFailure({FailureKind::None, status}, url, hooks.refused ? hooks.refused(status, url) : defaultRefusal(status, url, haveToken));
}

std::string validatorOf(const PartInfo& side) { return !side.etag.empty() ? side.etag : side.lastModified; }

}  // namespace detail

namespace {

using detail::parseContentRange;
using detail::sleepUnlessStopped;

constexpr auto kReportEvery = std::chrono::milliseconds(250);
constexpr auto kLockPoll = std::chrono::milliseconds(50);
constexpr size_t kBlock = 1 << 20;  // a block handed from the transfer to the workers
constexpr size_t kBlocks = 16;      // blocks in flight at most
constexpr size_t kHashRead = 4 << 20;
constexpr int64_t kWritebackEvery = 32 << 20;
// A single stream's sidecar vouches anew after this many bytes or this long, whichever comes first.
constexpr int64_t kCheckpointEvery = 32 << 20;
constexpr auto kCheckpointAfter = std::chrono::seconds(2);

// The part's descriptor, opened and locked. Another holder (a task of this process or another
// program) makes this wait; a part it renamed into place or removed meanwhile is opened afresh.
Result<int> lockPart(const std::string& target, std::stop_token stop, const std::function<void()>& onWait,
                            bool& waited) {
  const std::string part = PartPath(target);
  for (;;) {
    int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(PathError("open", part, errno));
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        int e = errno;
        ::close(fd);
        return Fail(PathError("flock", part, e));
      }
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
      return fd;
    }
    ::close(fd);
  }
}

// Called with the bytes from byte 0 that are written and hashed, and their SHA-256.
using Checkpoint = std::function<void(int64_t n, const std::string& sha256)>;

// Hands the body from the transfer thread to two workers beside it, one writing the part and one
// hashing, through a ring of kBlocks blocks: the socket is read while the disk and the hash
// work, and a slow disk slows the transfer instead of filling memory. Every kCheckpointEvery
// bytes the hasher, once the writer has caught up, hands the prefix and its digest on.
class Pipeline {
 public:
  Pipeline(int fd, int64_t offset, Verifier& verifier, std::string path, Checkpoint checkpoint)
      : fd_(fd), offset_(offset), verifier_(verifier), path_(std::move(path)), checkpoint_(std::move(checkpoint)),
        slots_(kBlocks) {
    for (auto& s : slots_) s.data.resize(kBlock);
    lastCheckpoint_ = verifier_.n();
    writer_ = std::jthread([this] { work(written_, [this](const Slot& s) { return writeSlot(s); }); });
    hasher_ = std::jthread([this] { work(hashed_, [this](const Slot& s) { return hashSlot(s); }); });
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

  Status hashSlot(const Slot& s) {
    verifier_.Write(s.data.data(), s.len);
    if (!checkpoint_ || verifier_.n() == lastCheckpoint_) return {};
    const auto now = std::chrono::steady_clock::now();
    if (verifier_.n() - lastCheckpoint_ < kCheckpointEvery && now - lastCheckpointAt_ < kCheckpointAfter) return {};
    lastCheckpointAt_ = now;
    const uint64_t mine = hashed_ + 1;  // this slot, counted once it returns
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return err_ || written_ >= mine; });
      if (err_) return {};
    }
    lastCheckpoint_ = verifier_.n();
    checkpoint_(lastCheckpoint_, verifier_.Sum());
    return {};
  }

  int fd_;
  int64_t offset_;  // writer only
  int64_t writebackFrom_ = offset_;  // writer only: start of the stretch not yet handed to the disk
  Verifier& verifier_;
  std::string path_;
  Checkpoint checkpoint_;
  int64_t lastCheckpoint_ = 0;  // hasher only
  std::chrono::steady_clock::time_point lastCheckpointAt_ = std::chrono::steady_clock::now();  // hasher only
  std::vector<Slot> slots_;
  size_t fill_ = 0;  // producer only: bytes in the block being filled

  std::mutex mu_;  // guards the counters and err_
  std::condition_variable cv_;
  uint64_t produced_ = 0, written_ = 0, hashed_ = 0;
  bool finishing_ = false;
  std::optional<Error> err_;
  std::jthread writer_, hasher_;
};

// What of a part can be kept: the stretches its sidecar vouches for whose bytes still hash to
// what it says, in order, and how many bytes from 0 went into the whole-file verifier meanwhile.
struct Trusted {
  std::vector<Span> ranges;
  int64_t prefix = 0;
};

// Re-hashes what the sidecar vouches for. Plain sequential reads: the kernel's read-ahead already
// overlaps the disk with the hashing. Any stretch that no longer matches starts the file again
// (with a log line), since a part that changed behind the sidecar's back cannot be trusted.
//
// The bytes a single stream wrote after its last checkpoint (a killed program leaves them) are
// kept when the file has a digest to check them against at the end; without one they are
// fetched again, as nothing could tell them from garbage.
// The stretches the sidecar vouches for, in order, checked against the part's size; with a
// digest to check them against at the end, a single stream's bytes after its last checkpoint.
// nullopt (with a log line) when the sidecar lists bytes the part does not have.
std::optional<std::vector<Span>> spansToCheck(const PartInfo& side, int64_t size, const std::string& name,
                                              const std::string& pin) {
  std::vector<Span> spans;
  if (!side.ranges) {
    spans.push_back(Span{0, size, ""});  // an earlier version's sidecar: the announced digest vouches
    return spans;
  }
  spans = *side.ranges;
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  for (size_t i = 0; i < spans.size(); ++i) {
    const Span& s = spans[i];
    if (s.start < 0 || s.start > s.end || s.end > size || (i > 0 && s.start < spans[i - 1].end) ||
        (s.start < s.end && !isDigest(s.sha256))) {
      platform::Logf("{}: the partial download cannot be continued, its sidecar lists bytes it does not have; "
                     "starting again at byte 0",
                     name);
      return std::nullopt;
    }
  }
  std::erase_if(spans, [](const Span& s) { return s.start == s.end; });
  const int64_t last = spans.empty() ? 0 : spans.back().end;
  const bool prefixOnly = spans.empty() || (spans.size() == 1 && spans[0].start == 0);
  if (!side.ranged && prefixOnly && last < size && !(side.sha256.empty() && pin.empty()))
    spans.push_back(Span{last, size, ""});
  return spans;
}

Result<Trusted> trustedPart(int fd, int64_t size, const Result<PartInfo>& side, const std::string& url,
                            const std::string& name, const std::string& pin, Verifier& v, progress::Reporter& rep,
                            std::stop_token stop) {
  if (size <= 0) return Trusted{};
  if (std::string why = resumeRefusal(side, url, size); !why.empty()) {
    platform::Logf("{}: the partial download cannot be continued, {}; starting again at byte 0", name, why);
    return Trusted{};
  }
  const auto spans = spansToCheck(*side, size, name, pin);
  if (!spans) return Trusted{};
  int64_t of = 0;
  for (const auto& s : *spans) of += s.end - s.start;

  Trusted out;
  std::vector<char> buf(kHashRead);
  int64_t done = 0;
  rep.Checking(name, 0, of);
  for (const auto& s : *spans) {
    const bool inPrefix = s.start == out.prefix;
    Verifier own("", -1);  // the stretch on its own; the whole-file verifier is the same for one from 0
    for (int64_t off = s.start; off < s.end;) {
      size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), s.end - off));
      ssize_t n = ::pread(fd, buf.data(), want, off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Wrap(ErrnoError(errno), "reading the partial download"));
      if (n == 0) return Fail(Error("reading the partial download: it became shorter"));
      if (inPrefix) v.Write(buf.data(), static_cast<size_t>(n));
      if (!(inPrefix && s.start == 0)) own.Write(buf.data(), static_cast<size_t>(n));
      off += n;
      done += n;
      rep.Checking(name, done, of);
      if (stop.stop_requested()) return Fail(Cancelled());
    }
    std::string got = inPrefix && s.start == 0 ? v.Sum() : own.Sum();
    if (!s.sha256.empty() && got != s.sha256) {
      platform::Logf("{}: the partial download does not match its sidecar (SHA-256 of bytes {}-{}); starting "
                     "again at byte 0",
                     name, s.start, s.end - 1);
      return Trusted{};
    }
    if (inPrefix) out.prefix = s.end;
    out.ranges.push_back(s);
    if (out.ranges.back().sha256.empty()) out.ranges.back().sha256 = got;
  }
  return out;
}

// The sidecar for a fresh response: the validator to send back as If-Range later. A weak ETag
// may not be used for a range, so it is not kept. It vouches for no byte yet.
PartInfo partInfoOf(const Response& resp, const std::string& url) {
  PartInfo info;
  info.url = url;
  std::string etag = resp.Final().Get("ETag");
  if (!etag.empty() && !etag.starts_with("W/")) info.etag = etag;
  info.lastModified = resp.Final().Get("Last-Modified");
  info.total = resp.ContentLength();
  info.sha256 = ExpectedSHA256(resp);
  info.ranges.emplace();
  return info;
}

// A host whose answer lets the rest of the file come in several ranges at once.
bool rangesWorthIt(const Hooks& hooks, const PartInfo& side) {
  const int n = hooks.budget ? hooks.budget->size() : hooks.connections;
  return n > 1 && side.total > kRangedMin && !detail::validatorOf(side).empty();
}

// One attempt at the part in one stream: takes the final response, decides between appending,
// starting again and verifying what is there, and streams the body through the pipeline. A fresh
// answer for a large file from a host that takes ranges ends the stream at once (`goRanged`).
class PartSink final : public Handler {
 public:
  PartSink(int fd, std::string part, std::string target, std::string name, std::string url, int64_t have,
           PartInfo side, Verifier verifier, const Hooks& hooks, bool haveToken, bool mayGoRanged,
           progress::Reporter& rep)
      : fd_(fd), part_(std::move(part)), target_(std::move(target)), name_(std::move(name)), url_(std::move(url)),
        have_(have), side_(std::move(side)), verifier_(std::move(verifier)), hooks_(hooks), haveToken_(haveToken),
        mayGoRanged_(mayGoRanged), reporter_(rep) {}

  Status OnResponse(const Response& resp) override {
    announced = true;
    const int status = resp.Status();
    if (status == 200) {
      if (have_ == 0 && mayGoRanged_) {
        PartInfo fresh = partInfoOf(resp, url_);
        if (rangesWorthIt(hooks_, fresh)) {
          if (platform::EqualFold(resp.Final().Get("Accept-Ranges"), "bytes")) {
            goRanged = true;
            side_ = std::move(fresh);
            return Fail(Error("continued in ranges"));
          }
          platform::Logf("{}: the host takes no ranges, one stream", name_);
        }
      }
      return startOver(resp);
    }
    if (status == 206 && have_ > 0) return append(resp);
    if (status == 416 && have_ > 0) {
      if (have_ != side_.total) return restart("the host has no bytes after the part, which is short");
      complete_ = true;  // the part holds the whole file: verify it as it is
      verifier_.Expect(pickDigest(resp), side_.total);
      reporter_.Start(name_, side_.total, have_);
      return {};
    }
    return fail(detail::refusal(hooks_, status, url_, haveToken_));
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

  // After an attempt that ended early: the sidecar vouches for every byte the pipeline took.
  void vouchForAll() {
    if (pipe_ && verifier_.n() > 0) checkpoint(verifier_.n(), verifier_.Sum());
  }

  int64_t total() const { return have_ + written; }
  Verifier& verifier() { return verifier_; }
  const PartInfo& side() const { return side_; }

  bool announced = false;
  bool failed = false;  // the error came from here, already in its final form
  bool restartNeeded = false;
  bool goRanged = false;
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
    if (!now.empty()) return now;
    return side_.sha256.empty() ? hooks_.pinnedSHA256 : side_.sha256;
  }

  void checkpoint(int64_t n, const std::string& sum) {
    PartInfo info = side_;
    info.ranges = std::vector<Span>{Span{0, n, sum}};
    if (auto st = WriteSidecar(target_, info); !st)
      platform::Logf("{}: {}", name_, st.error().message());  // the next attempt starts again at 0
  }

  void startPipe(int64_t at) {
    pipe_.emplace(fd_, at, verifier_, part_, [this](int64_t n, const std::string& sum) { checkpoint(n, sum); });
  }

  // 200: the host sends the whole file (it changed, or it ignores ranges).
  Status startOver(const Response& resp) {
    if (have_ > 0) platform::Logf("{}: the host sent the whole file again, starting again at byte 0", name_);
    have_ = 0;
    if (::ftruncate(fd_, 0) != 0) return fail(Wrap(PathError("truncate", part_, errno), "writing download"));
    side_ = partInfoOf(resp, url_);
    if (auto st = WriteSidecar(target_, side_); !st) return fail(Wrap(st.error(), "writing download"));
    verifier_ = Verifier(pickDigest(resp), resp.ContentLength());
    reporter_.Start(name_, resp.ContentLength(), 0);
    startPipe(0);
    return {};
  }

  // 206: the rest of the file, when it starts where the part ends and the file is the same.
  Status append(const Response& resp) {
    int64_t start = 0, end = 0, total = 0;
    if (!parseContentRange(resp.Final().Get("Content-Range"), start, end, total) || start != have_ ||
        total != side_.total || end != total - 1) {
      return restart("the host answered the range request with Content-Range \"" +
                     resp.Final().Get("Content-Range") + "\"");
    }
    std::string digest = ExpectedSHA256(resp);
    if (!digest.empty() && !side_.sha256.empty() && digest != side_.sha256)
      return restart("the host announces another digest now");
    verifier_.Expect(pickDigest(resp), side_.total);
    reporter_.Start(name_, side_.total, have_);
    startPipe(have_);
    return {};
  }

  int fd_;
  std::string part_, target_, name_, url_;
  int64_t have_;
  PartInfo side_;
  Verifier verifier_;
  const Hooks& hooks_;
  bool haveToken_;
  bool mayGoRanged_;
  progress::Reporter& reporter_;
  bool complete_ = false;
  // Declared after verifier_, which it refers to, so it is destroyed first and its workers are
  // joined while the verifier still exists.
  std::optional<Pipeline> pipe_;
  std::optional<std::chrono::steady_clock::time_point> lastReport_;
};

// Temporary files of sidecar writes that a killed program left. Only the holder of the part's
// lock writes its sidecar, so whatever is there now belongs to nobody.
void removeSidecarTemps(const std::string& target) {
  const std::string dir = platform::DirName(target);
  const std::string prefix = "." + platform::BaseName(SidecarPath(target)) + ".tmp-";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* ent = ::readdir(d)) {
    if (std::string_view(ent->d_name).starts_with(prefix)) ::unlink(platform::JoinPath(dir, ent->d_name).c_str());
  }
  ::closedir(d);
}

// The part is verified and synced: it takes the target's name.
Status finish(const std::string& part, const std::string& target, const std::string& dir, int64_t n,
              progress::Reporter& reporter) {
  reporter.Done(n);
  if (auto st = Finalize(part, target); !st) return Fail(st.error());
  ::unlink(SidecarPath(target).c_str());
  (void)platform::SyncDir(dir);
  return {};
}

// Length first, then the digest; a file with no digest from anywhere gets a warning that only
// its length was checked. A failed check of a complete part removes it: those bytes are not the
// file. A part cut short may be continued.
Status checkPart(Verifier& v, const std::string& part, const std::string& target, const std::string& name) {
  if (v.want().empty() && (v.length() < 0 || v.n() == v.length()))
    platform::Logf("warning: {}: neither the host nor the catalogue gives a SHA-256, verified by its length only",
                   name);
  if (auto st = v.Check(); !st) {
    if (v.length() < 0 || v.n() >= v.length()) {
      ::unlink(part.c_str());
      ::unlink(SidecarPath(target).c_str());
    }
    return Fail(Wrap(st.error(), "{}", name));
  }
  return {};
}

// ---- DownloadFile's phases ----

// The hooks as this download uses them: the catalogue's digest in lower case, and checked.
Result<Hooks> checkedHooks(const Hooks& given, const std::string& name) {
  Hooks hooks = given;
  hooks.pinnedSHA256 = platform::ToLower(given.pinnedSHA256);
  if (!hooks.pinnedSHA256.empty() && !isDigest(hooks.pinnedSHA256))
    return Fail(Errorf("{}: the catalogue's SHA-256 {} is not 64 hexadecimal digits", name,
                       platform::Quote(given.pinnedSHA256)));
  return hooks;
}

// The part, locked for this download (fd), or `present`: the target is complete. It is looked
// at before anything is made, as a complete file needs neither a URL nor a folder to write in,
// and again once the lock is held, as another program may have finished it while this one
// waited; nothing else asks whether the file is there.
struct Claim {
  int fd = -1;
  bool present = false;
};

Result<Claim> claimPart(const std::string& target, const std::string& url, const Hooks& hooks, bool waited,
                        std::stop_token stop) {
  if (AlreadyComplete(target)) return Claim{-1, true};
  ::unlink((target + ".tmp").c_str());
  if (url.empty())
    return Fail(Errorf("model file {} not found and no download URL configured",
                       platform::Quote(platform::BaseName(target))));
  if (auto st = platform::MkdirAll(platform::DirName(target), 0755); !st)
    return Fail(Wrap(st.error(), "creating models dir"));
  if (auto st = CheckURL(url); !st) return Fail(Wrap(st.error(), "building request"));

  auto fd = lockPart(target, stop, hooks.waiting, waited);
  if (!fd) return Fail(fd.error());
  if (AlreadyComplete(target)) {
    // Finished by another program meanwhile: the part is a fresh, empty one of ours.
    if (fileSizeOf(*fd) == 0) {
      ::unlink(PartPath(target).c_str());
      ::unlink(SidecarPath(target).c_str());
    }
    ::close(*fd);
    return Claim{-1, true};
  }
  return Claim{*fd, false};
}

// One download of a locked part: what of the part can be kept, then attempts in ranges or in one
// stream until one ends it. Owns the part's descriptor.
class Download {
 public:
  Download(int fd, const std::string& target, const std::string& url, const std::string& token, Hooks& hooks,
           progress::Reporter& reporter, std::stop_token stop)
      : fd_(fd), part_(PartPath(target)), target_(target), name_(platform::BaseName(target)),
        dir_(platform::DirName(target)), url_(url), token_(token), hooks_(hooks), reporter_(reporter),
        stop_(std::move(stop)) {}
  // An attempt that got no bytes leaves no part behind (the lock is still held here).
  ~Download() {
    if (fileSizeOf(fd_) == 0 && !AlreadyComplete(target_) && platform::Exists(part_)) {
      ::unlink(part_.c_str());
      ::unlink(SidecarPath(target_).c_str());
    }
    ::close(fd_);
  }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;

  Status Run() {
    RemoveStaleTemps(target_);
    removeSidecarTemps(target_);
    if (auto st = keepWhatIsGood(); !st) return st;
    ranged_ = !trusted_.ranges.empty() && rangesWorthIt(hooks_, *side_);
    for (int attempt = 0;; ++attempt) {
      bool again = false;
      Status st = ranged_ ? inRanges(again) : inOneStream(attempt, again);
      if (!again) return st;
    }
  }

 private:
  // What of the part can be kept, hashed into the whole-file verifier as far as it runs from 0.
  Status keepWhatIsGood() {
    side_ = ReadSidecar(target_);
    auto t = trustedPart(fd_, fileSizeOf(fd_), side_, url_, name_, hooks_.pinnedSHA256, verifier_, reporter_, stop_);
    if (!t) return Fail(t.error());
    trusted_ = std::move(*t);
    if (trusted_.ranges.empty()) verifier_ = Verifier("", -1);
    return {};
  }

  Status startAgain() {
    trusted_ = Trusted{};
    verifier_ = Verifier("", -1);
    if (::ftruncate(fd_, 0) != 0) return Fail(Wrap(PathError("truncate", part_, errno), "writing download"));
    return {};
  }

  // The missing stretches over several connections; a host whose ranges fail sends this back to
  // one stream from byte 0 (`again`).
  Status inRanges(bool& again) {
    detail::RangedJob job;
    job.fd = fd_;
    job.part = part_;
    job.target = target_;
    job.name = name_;
    job.url = url_;
    job.token = token_;
    job.side = *side_;
    job.side.ranges = trusted_.ranges;
    job.side.ranged = true;
    job.hashed = trusted_.prefix;
    job.verifier = &verifier_;
    job.hooks = &hooks_;
    job.reporter = &reporter_;
    job.stop = stop_;
    if (auto st = WriteSidecar(target_, job.side); !st) return Fail(Wrap(st.error(), "writing download"));
    auto out = detail::FetchRanged(job);
    if (!out.fallback.empty()) {
      platform::Logf("{}: {}; one stream from byte 0", name_, out.fallback);
      ranged_ = false;
      mayGoRanged_ = false;
      again = true;
      return startAgain();
    }
    if (!out.status) return Fail(out.status.error());
    verifier_.Expect(side_->sha256.empty() ? hooks_.pinnedSHA256 : side_->sha256, side_->total);
    return verifiedPartIsTheFile(verifier_, side_->total);
  }

  // One stream: it continues the verified prefix; bytes after it are fetched again. A fresh
  // answer that offers ranges, or a first attempt the host makes start over, goes `again`.
  Status inOneStream(int attempt, bool& again) {
    const int64_t have = trusted_.prefix;
    if (::ftruncate(fd_, have) != 0) return Fail(Wrap(PathError("truncate", part_, errno), "writing download"));
    Request req;
    req.url = url_;
    req.bearerToken = token_;
    req.stop = stop_;
    req.bufferSize = hooks_.bufferSize;
    if (have > 0) {
      req.headers.push_back("Range: bytes=" + std::to_string(have) + "-");
      const std::string validator = detail::validatorOf(*side_);
      if (!validator.empty()) req.headers.push_back("If-Range: " + validator);
    }
    PartSink sink(fd_, part_, target_, name_, url_, have, have > 0 ? *side_ : PartInfo{}, std::move(verifier_),
                  hooks_, !token_.empty(), mayGoRanged_, reporter_);
    // A stream takes one of the shared connections, like a range does.
    if (hooks_.budget && !hooks_.budget->Acquire(stop_)) return Fail(Cancelled());
    auto resp = FetchClassified(req, &sink);
    if (hooks_.budget) hooks_.budget->Release();
    // What arrived is kept, also after a failure: the next attempt continues from it.
    auto drained = sink.drain();
    if (!resp && sink.goRanged) {
      side_ = sink.side();
      trusted_ = Trusted{};
      verifier_ = Verifier("", -1);
      ranged_ = true;
      again = true;
      return {};
    }
    if (!resp && sink.restartNeeded && attempt == 0) {
      platform::Logf("{}: {}; starting again at byte 0", name_, sink.restartWhy);
      again = true;
      return startAgain();
    }
    if (!resp || !drained) sink.vouchForAll();
    if (!resp) {
      if (sink.failed || !hooks_.wrapErrors) return Fail(resp.error());
      if (!sink.announced) return Fail(Wrap(resp.error(), "HTTP GET {}", url_));
      return Fail(Wrap(resp.error(), "writing download"));
    }
    if (!drained) return Fail(drained.error());
    if (::fsync(fd_) != 0) return Fail(Wrap(PathError("sync", part_, errno), "writing download"));
    return verifiedPartIsTheFile(sink.verifier(), sink.total());
  }

  Status verifiedPartIsTheFile(Verifier& v, int64_t n) {
    if (auto st = checkPart(v, part_, target_, name_); !st) return st;
    return finish(part_, target_, dir_, n, reporter_);
  }

  const int fd_;
  const std::string part_, target_, name_, dir_, url_, token_;
  Hooks& hooks_;
  progress::Reporter& reporter_;
  const std::stop_token stop_;
  Result<PartInfo> side_;
  Trusted trusted_;
  Verifier verifier_{"", -1};
  bool ranged_ = false;
  bool mayGoRanged_ = true;
};

}  // namespace

Status DownloadFile(const std::string& target, const std::string& url, const std::string& token,
                    progress::Reporter& reporter, std::stop_token stop, const Hooks& given) {
  auto hooks = checkedHooks(given, platform::BaseName(target));
  if (!hooks) return Fail(hooks.error());
  bool waited = false;
  if (Busy(target) && hooks->waiting) {
    waited = true;
    hooks->waiting();
  }
  auto release = Acquire(stop, target);
  if (!release) return Fail(release.error());
  auto claim = claimPart(target, url, *hooks, waited, stop);
  if (!claim) return Fail(claim.error());
  if (claim->present) {
    platform::Logf("already present: {}", target);
    return {};
  }
  // Only the hosts that may have the token see it; the 401 texts then speak of the token sent.
  return Download(claim->fd, target, url, TokenFor(url, token, hooks->tokenHosts), *hooks, reporter, stop).Run();
}

Status SideBySide(size_t n, int atOnce, std::stop_token stop,
                  const std::function<Status(size_t i, std::stop_token stop)>& fetch) {
  std::stop_source all;
  std::stop_callback onStop(stop, [&all] { all.request_stop(); });
  std::mutex mu;  // guards next, errors and failed
  size_t next = 0;
  std::vector<std::optional<Error>> errors(n);
  bool failed = false;
  auto work = [&] {
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard lk(mu);
        if (next == n || failed || all.stop_requested()) return;
        i = next++;
      }
      Status st = fetch(i, all.get_token());
      if (st) continue;
      std::lock_guard lk(mu);
      errors[i] = st.error();
      failed = true;
    }
  };
  {
    std::vector<std::jthread> tasks;
    const size_t k = std::min(n, static_cast<size_t>(std::max(1, atOnce)));
    for (size_t t = 1; t < k; ++t) tasks.emplace_back(work);
    work();
  }
  if (stop.stop_requested()) return Fail(Cancelled());
  for (auto& e : errors)
    if (e) return Fail(std::move(*e));
  return {};
}

Status EnsureModelWithProgress(const std::string& modelsDir, const std::string& fileName, const std::string& url,
                               const std::string& token, progress::Reporter& reporter, std::stop_token stop) {
  return DownloadFile(platform::JoinPath(modelsDir, fileName), url, token, reporter, stop);
}

}  // namespace kelvra::downloader
