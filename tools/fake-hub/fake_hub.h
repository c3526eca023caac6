// Stand-in for the public model host, for tests and benchmarks.
//
// Two HTTP servers on loopback: the "hub" on 127.0.0.1 and the "CDN" on
// 127.0.0.2 (a different host name, so a client must drop Authorization when
// it follows the hub's redirect). The hub answers
// GET/HEAD /<org>/<repo>/resolve/main/<file> with 302 to the CDN and the
// headers X-Linked-Etag ("<sha256>") and X-Linked-Size; the CDN answers 200
// with Content-Length and an ETag of its own and streams the body through a
// fixed buffer, so generated files of any size never sit in memory.
// Per-file faults reproduce what a download client must survive. Both hosts
// answer a single "Range: bytes=N-" (or N-M) with 206 and Content-Range, 416
// when N is at or past the end, and honour If-Range against their ETag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::fakehub {

enum class Fault {
  OK,
  Gated401,          // hub answers 401
  Gated403,          // hub answers 403
  NotFound,          // hub answers 404
  ShortBody,         // CDN announces the full length, sends 90% (or cutAfter), closes
  WrongDigest,       // X-Linked-Etag names another sha256
  NoLength,          // CDN sends chunked, without Content-Length
  Slow,              // CDN sends at bytesPerSecond
  NoDigest,          // no X-Linked-Etag on any hop
  DigestOnCDN,       // hub's 302 has no digest; the CDN's ETag is the quoted sha256
  Etag40Hex,         // X-Linked-Etag is 40 hex digits (git-sha1-like), not a digest
  NoRedirect,        // hub answers 200 itself, ETag is the quoted sha256
  RedirectLoop,      // hub redirects to the same URL forever
  TooManyRedirects,  // max(extraHops, 11) hub hops before the CDN one: 12+ redirects
  DropMidway,        // CDN closes the connection after half the body (or cutAfter)
  LinkedDigestOnCDN, // hub's 302 has no digest; the CDN's 200 carries X-Linked-Etag
  WeakUpperDigest,   // X-Linked-Etag is W/"<SHA256 IN UPPER CASE>"
};

// What a request for a bounded range ("bytes=N-M") gets when a range fault hits it.
enum class RangeFault {
  None,
  Overlap,       // Content-Range and body start one byte before N
  Gap,           // Content-Range and body start one byte after N
  TooLong,       // one byte more than asked: N-(M+1)
  TotalChanged,  // the right bytes, but Content-Range names a total one byte longer
  Whole,         // 200 with the whole file, as a host that drops range support does
  Drop,          // the connection closes after half the range
  Error500,      // 500
};
std::expected<RangeFault, std::string> ParseRangeFault(std::string_view name);

// "ok", "short_body", "ShortBody", "short-body" all name Fault::ShortBody.
std::expected<Fault, std::string> ParseFault(std::string_view name);
std::string_view FaultName(Fault f);

struct FileSpec {
  std::string repo{};  // "org/repo"
  std::string file{};  // may contain slashes: "split_files/vae/ae.safetensors"
  // The body is `content`, unless generatedSize >= 0: then it is
  // generatedSize bytes of GeneratedBytes(seed, ...), produced while sending.
  std::string content{};
  int64_t generatedSize = -1;
  uint64_t seed = 0;
  Fault fault = Fault::OK;
  // When set, hub requests for this file without "Authorization: Bearer <token>" get 401.
  std::string requireToken{};
  int64_t bytesPerSecond = 256 * 1024;  // Slow
  int64_t cutAfter = -1;                // ShortBody / DropMidway: bytes sent before closing
  int extraHops = 0;                    // hub self-redirects before the one to the CDN
  bool ignoreRanges = false;  // always the whole file with 200, as hosts without range support do
  // Every GET of the file on the hub after the first serves another file (next seed, or one more
  // byte of content), with its own digest, CDN path and ETag: the file changed between requests.
  bool changeEveryRequest = false;
  // GETs of the file on the hub after this many serve the next version (seed + 1 or one more
  // byte of content) from then on; 0: never.
  int changeAfterGets = 0;
  // Every answer's body is sent at most this fast, so each connection has this limit; 0: none.
  int64_t connectionBytesPerSecond = 0;
  // Applied to bounded range requests for the file, counted from 1 per file: the
  // rangeFaultAt-th and the rangeFaultTimes - 1 after it (-1: all from there on).
  RangeFault rangeFault = RangeFault::None;
  int rangeFaultAt = 2;
  int rangeFaultTimes = 1;
};

struct AddedFile {
  std::string sha256{};  // 64 lower-case hex digits
  int64_t size = 0;
  std::string hubPath{};  // "/org/repo/resolve/main/<file>" (not percent-encoded)
  std::string cdnPath{};
};

// One request as a server saw it. `path` is decoded, with the raw query appended.
struct LoggedRequest {
  std::string host{};  // "hub" or "cdn"
  std::string method{};
  std::string path{};
  std::string authorization{};  // header value, empty when absent
  int status = 0;
  std::string range{};  // the Range header, empty when absent
};

struct Options {
  std::string hubHost = "127.0.0.1";
  std::string cdnHost = "127.0.0.2";
  int hubPort = 0;  // 0: any free port
  int cdnPort = 0;
  std::string requireToken{};  // hub-wide; a file's own requireToken wins
  // TCP congestion control of both servers' connections ("cubic", "reno", ...; setting one the
  // system does not allow everyone needs CAP_NET_ADMIN); "" keeps the system's default.
  std::string congestion{};
};

// Thread-safe: AddFile, Requests, CountRequests and ClearRequests may be
// called from any thread, also while serving. Start and Stop belong to the owner.
class FakeHub {
 public:
  explicit FakeHub(Options opts = {});
  ~FakeHub();  // stops
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // Binds both servers and serves in background threads. When the CDN host
  // cannot be bound (127.0.0.2 is not routed on every system), the CDN binds
  // 127.0.0.1 and is addressed as "localhost", still another host name.
  std::expected<void, std::string> Start();
  // Closes the listeners, ends running transfers (also slow ones) and joins.
  void Stop();

  std::string HubURL() const;  // "http://127.0.0.1:PORT"
  std::string CDNURL() const;
  int HubPort() const;
  int CDNPort() const;

  // Registers (or replaces) a file. A generated body is hashed here, once per
  // (size, seed) in the process.
  std::expected<AddedFile, std::string> AddFile(const FileSpec& spec);
  // Download URL of a file on the hub, percent-encoded.
  std::string URLFor(std::string_view repo, std::string_view file) const;

  std::vector<LoggedRequest> Requests() const;
  // Body bytes sent by both hosts since the start or the last ClearRequests.
  int64_t BytesSent() const;
  // The most answers whose bodies were being sent at the same time, since the start or the last
  // ClearRequests.
  int MaxParallelBodies() const;
  // Requests whose path contains `pathPart`.
  int CountRequests(std::string_view pathPart) const;
  void ClearRequests();
  // Called for every logged request, from the serving thread, without a lock held.
  void SetObserver(std::function<void(const LoggedRequest&)> observer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The deterministic generated body: bytes [offset, offset+n) of the stream for `seed`.
void GeneratedBytes(uint64_t seed, uint64_t offset, char* out, size_t n);
// SHA-256 (lower-case hex) of the first `size` bytes of that stream; cached.
std::string GeneratedSHA256(uint64_t seed, int64_t size);
std::string SHA256Hex(std::string_view data);

}  // namespace kelvra::fakehub
