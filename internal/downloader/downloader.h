#pragma once
// Verified downloads of model files. Data goes to "<target>.part" beside the target, is
// counted and hashed on the way, checked against the length and SHA-256 the host announces,
// synced, and moved into place with one rename, so a partial or corrupted file never appears
// under the final name.
//
// The part survives an interruption (a cut connection, a cancel, a killed program) together with
// its sidecar "<target>.part.json", which names the URL, the host's validator, the total and the
// digest, and lists the stretches of the part that are complete, each with the SHA-256 of its
// bytes; the next download re-hashes those stretches, starts again at byte 0 when one no longer
// matches, and asks only for the missing bytes.
//
// A large file (more than kRangedMin bytes) from a host that answers ranges is fetched over
// several connections at once, a range each, written at its offset of the part; the SHA-256 of
// the whole file is computed in order as the complete prefix of the part grows, reading it back
// from the page cache. A host whose ranges are not what was asked for ends in one stream from
// byte 0. Downloads of one
// target are serialised inside the process by the in-flight registry and across programs by an
// advisory lock (flock) on the part, so two programs never fetch the same file at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/downloader/http.h"
#include "internal/platform/error/error.h"
#include "internal/platform/files/files.h"
#include "internal/platform/json/json.h"
#include "internal/progress/progress.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace kelvra::downloader {

// ---- In-flight registry ----

class Registry;

// Returned by Acquire. Calling it (or destroying it) removes the target's entry and wakes every
// waiter; only the first call acts. Move-only.
class Release {
 public:
  Release() = default;
  Release(Release&& o) noexcept;
  Release& operator=(Release&& o) noexcept;
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { (*this)(); }
  void operator()();

 private:
  friend class Registry;
  struct Signal;
  Release(Registry* reg, std::string key, std::shared_ptr<Signal> sig)
      : reg_(reg), key_(std::move(key)), sig_(std::move(sig)) {}
  Registry* reg_ = nullptr;
  std::string key_;
  std::shared_ptr<Signal> sig_;
};

// A map from target key (cleaned path in lower case) to a completion signal. The mutex is held
// only for single map operations; waiters block on the entry's signal, not on the mutex.
class Registry {
 public:
  // Blocks while another holder has the target. Cancellation returns Cancelled() and holds nothing.
  Result<Release> Acquire(std::stop_token stop, const std::string& target);
  bool Busy(const std::string& target);

 private:
  friend class Release;
  void release(const std::string& key, const std::shared_ptr<Release::Signal>& sig);
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Release::Signal>> entries_;
};

// The process's registry, used by the functions below.
Registry& InFlight();
// Cleaned path, lower case: two spellings that differ only in case share one entry.
std::string targetKey(const std::string& target);

Result<Release> Acquire(std::stop_token stop, const std::string& target);
bool Busy(const std::string& target);

// ---- Building blocks ----

// The path exists, is not a folder and is longer than 0 bytes.
bool AlreadyComplete(const std::string& target);

// A new file "<target name>.<random>.tmp" in the target's folder. The caller closes and removes it.
Result<platform::TempFile> TempFile(const std::string& target);

// The digest the host announces: "X-Linked-Etag" of the final response, else of the hops
// before it, newest first; quotes, "W" and "/" stripped from both ends, lower-cased, and
// accepted only as 64 hexadecimal digits. "" when no hop has one (length-only check).
std::string ExpectedSHA256(const Response& resp);

// Byte sink that counts and hashes what it is given.
class Verifier {
 public:
  Verifier(std::string want, int64_t length);
  ~Verifier();
  Verifier(Verifier&& o) noexcept;
  Verifier& operator=(Verifier&& o) noexcept;
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  size_t Write(const char* data, size_t n);  // never fails
  // Length first ("Download unvollstaendig: N von M Bytes"), then the digest
  // ("Download beschaedigt: SHA-256 <12 hex> statt <12 hex>"). Call once.
  Status Check();

  // Sets what Check compares against, keeping the bytes already counted (a resumed download
  // first hashes the part that is there, then learns the expectation from the response).
  void Expect(std::string want, int64_t length);

  // SHA-256 of the bytes so far, as 64 lower-case hex digits ("" when it cannot be computed).
  std::string Sum() const;

  const std::string& want() const { return want_; }
  int64_t length() const { return length_; }
  int64_t n() const { return n_; }

 private:
  std::string want_;  // 64 lower-case hex digits, or "" for length only
  int64_t length_;    // negative: not declared
  int64_t n_ = 0;
  EVP_MD_CTX* h_ = nullptr;
};

// Verifier for a response: want from ExpectedSHA256, length from the declared length.
Verifier NewVerifier(const Response& resp);

// chmod 0644 (failure ignored), then rename over the target. When the target is in the way (a
// folder, say), retries up to 6 attempts in all with waits of 200, 400, ... 1000 ms; any other
// failure ends at once. `sleep` is a seam for tests.
Status Finalize(const std::string& tmpPath, const std::string& target);
Status Finalize(const std::string& tmpPath, const std::string& target,
                const std::function<void(std::chrono::milliseconds)>& sleep);

// Space an unprivileged user may fill on the file system of `folder`, or of its nearest
// existing ancestor when it does not exist yet.
Result<uint64_t> FreeBytes(const std::string& folder);

// ---- Partial files ----

std::string PartPath(const std::string& target);     // "<target>.part"
std::string SidecarPath(const std::string& target);  // "<target>.part.json"

// Bytes [start, end) of a part and the SHA-256 of exactly those bytes.
struct Span {
  int64_t start = 0;
  int64_t end = 0;
  std::string sha256;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("start", &Span::start), field("end", &Span::end), field("sha256", &Span::sha256));
  }
};

// What the sidecar of a part records about the file the part belongs to.
struct PartInfo {
  std::string url;
  std::string etag;          // the host's strong ETag, sent back as If-Range
  std::string lastModified;  // If-Range when there is no ETag
  int64_t total = -1;        // announced length; -1: none
  std::string sha256;        // announced digest; "" when none
  // The complete stretches of the part, in order, none overlapping. A sidecar without them (an
  // earlier version's) vouches for its part through the announced digest alone.
  std::optional<std::vector<Span>> ranges;
  // Written in ranges at their offsets: bytes beyond the listed stretches may be holes.
  bool ranged = false;

  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("url", &PartInfo::url), field("etag", &PartInfo::etag, json::OmitEmpty),
                           field("last_modified", &PartInfo::lastModified, json::OmitEmpty),
                           field("total", &PartInfo::total), field("sha256", &PartInfo::sha256, json::OmitEmpty),
                           field("ranges", &PartInfo::ranges, json::OmitEmpty),
                           field("ranged", &PartInfo::ranged, json::OmitEmpty));
  }
};

Result<PartInfo> ReadSidecar(const std::string& target);
Status WriteSidecar(const std::string& target, const PartInfo& info);

// The bytes of the target's part that a download of `url` would keep (the stretches its sidecar
// vouches for), 0 when there is no part or it would start again (another URL, no usable sidecar,
// longer than the total).
int64_t ResumableBytes(const std::string& target, const std::string& url);

// Removes the target's part and sidecar. Fails when another download holds the part.
Status RemovePart(const std::string& target);

// Removes "<target name>.*.tmp" files left by interrupted downloads of earlier versions that have
// not been written for `quiet` (a running download writes all the time). Returns how many went.
int RemoveStaleTemps(const std::string& target, std::chrono::seconds quiet = std::chrono::minutes(5));

// ---- The complete routine ----

// Files at most this long always come in one stream.
inline constexpr int64_t kRangedMin = 64 << 20;
inline constexpr int kDefaultConnections = 8;

// Connections that several downloads share (the files of one model fetched side by side): each
// range takes one for as long as it is fetched. Thread-safe.
class ConnectionBudget {
 public:
  explicit ConnectionBudget(int n) : free_(n < 1 ? 1 : n), size_(free_) {}
  // Waits for a free connection; false when `stop` ends the wait.
  bool Acquire(std::stop_token stop);
  void Release();
  int size() const { return size_; }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
  const int size_;
};

// ---- The model host's token ----

// Where the model host's token may go. A catalogue also names files on other hosts (an upscaler
// on a code host), which must not see it.
struct TokenHosts {
  // "scheme://host": that host and every subdomain of it, over that scheme only.
  std::vector<std::string> modelHosts{"https://huggingface.co", "https://hf.co"};
  // Any loopback address (127.0.0.0/8, ::1, localhost) over either scheme: the token does not
  // leave the machine (a stand-in for the model host in tests runs there).
  bool loopback = true;
};

// `token` when a request to `url` may carry it, else "". Every request that carries the token
// (downloads, their ranges, size queries) takes it from here. The URL is read by the parser the
// client connects with, so the host judged is the host reached; a URL it cannot read gets none.
std::string TokenFor(const std::string& url, const std::string& token, const TokenHosts& hosts = {});

// What a caller may change about one download.
struct Hooks {
  // The message for a refused answer (any status the download cannot use); nullptr: the
  // command-line texts (the two 401 messages, "unerwarteter HTTP-Status %d für %s").
  std::function<Error(int status, const std::string& url)> refused;
  // Called once when another download (of this process or of another program) holds the target
  // and this one waits for it.
  std::function<void()> waiting;
  // Transport and write failures with their context ("HTTP GET %s: %w", "writing download: %w");
  // false hands them on as they are.
  bool wrapErrors = true;
  // Receive buffer of the transfer.
  long bufferSize = 256 * 1024;
  // Ranges fetched at once for a large file; 1 (or less) fetches every file in one stream.
  int connections = kDefaultConnections;
  // Shared with other downloads running at the same time (a stream takes one connection, a
  // ranged download as many as it gets, up to the budget's size); nullptr: `connections` of its
  // own.
  std::shared_ptr<ConnectionBudget> budget;
  // The digest the catalogue pins for the file (64 hex digits), used where the host announces
  // none; "" for none.
  std::string pinnedSHA256;
  // The hosts that get the token; the other hosts of the catalogue get none.
  TokenHosts tokenHosts;
};

// Fetches `target` from url unless it is already complete, resuming a part that another attempt
// left. The reporter is told Checking/Start/Update/Done from the calling thread. A failure leaves
// the target as it was; a part whose bytes are still good stays for the next attempt (a failed
// verification removes it). `stop` ends the download with Cancelled().
Status DownloadFile(const std::string& target, const std::string& url, const std::string& token,
                    progress::Reporter& reporter, std::stop_token stop = {}, const Hooks& hooks = {});

// ---- Files of one model side by side ----

inline constexpr int kFilesAtOnce = 3;

// Runs fetch(i, stop) for every i in [0, n), up to `atOnce` at a time, started in order of i, each
// on a task of its own. A failure starts no further one; those already running go on to their
// end, so that the files before a failure are complete, as when they come one after another. Of
// several failures the one of the lowest i is returned. A stop through `stop` ends all (through
// the stop token they are given; what they fetched stays as their parts) with Cancelled().
Status SideBySide(size_t n, int atOnce, std::stop_token stop,
                  const std::function<Status(size_t i, std::stop_token stop)>& fetch);

// Fetches modelsDir/fileName from url unless it is already complete (DownloadFile with the
// command-line texts). `stop` ends a running download with Cancelled(); the default never stops.
Status EnsureModelWithProgress(const std::string& modelsDir, const std::string& fileName, const std::string& url,
                               const std::string& token, progress::Reporter& reporter,
                               std::stop_token stop = {});

}  // namespace kelvra::downloader
