/*
 * Runs two local HTTP servers, a hub that answers a file's resolve path with a redirect and a CDN
 * that sends the bytes, both bent by the fault the file was added with. Add turns a spec into an
 * Entry indexed by hub path and CDN path; handlers look it up under one mutex and hold it by
 * shared_ptr, so a file can be replaced during a transfer. The CDN hop picks a byte span and
 * leaves the sending to content providers, which poll the stopping flag. Start binds both servers
 * and waits until they run; Stop raises the flag before joining them.
 */
#include "tools/fake-hub/fake_hub.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/httpconn/connections.h"

namespace kelvra::fakehub {

namespace {

// The most one provider call writes, and the size of the buffer that a transfer of generated bytes
// allocates.
constexpr size_t kSendBuffer = 512 * 1024;
// A slow file sends one piece per tick, so 20 pieces a second at most.
constexpr auto kSlowTick = std::chrono::milliseconds(50);

struct FaultNameEntry {
  Fault fault;
  std::string_view name;
};

// With fewer than 17 initialisers the remaining entries would have an empty name, which ParseFault
// would then match for an empty string. Keep the size in step with the list.
constexpr std::array<FaultNameEntry, 17> kFaultNames{{
    {Fault::OK, "ok"},
    {Fault::Gated401, "gated401"},
    {Fault::Gated403, "gated403"},
    {Fault::NotFound, "not_found"},
    {Fault::ShortBody, "short_body"},
    {Fault::WrongDigest, "wrong_digest"},
    {Fault::NoLength, "no_length"},
    {Fault::Slow, "slow"},
    {Fault::NoDigest, "no_digest"},
    {Fault::DigestOnCDN, "digest_on_cdn"},
    {Fault::Etag40Hex, "etag40hex"},
    {Fault::NoRedirect, "no_redirect"},
    {Fault::RedirectLoop, "redirect_loop"},
    {Fault::TooManyRedirects, "too_many_redirects"},
    {Fault::DropMidway, "drop_midway"},
    {Fault::LinkedDigestOnCDN, "linked_digest_on_cdn"},
    {Fault::WeakUpperDigest, "weak_upper_digest"},
}};

// Makes name matching ignore case, underscores and hyphens: "Short-Body" and "short_body" both
// become "shortbody". The cast to unsigned char is needed because tolower is undefined for
// negative values.
std::string Squash(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '_' || c == '-') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// A pure function of its argument, with no running state. That is what lets GeneratedBytes compute
// a word in the middle of a file without the words before it.
uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

// Two lowercase digits per byte, high half first, so the byte 0x0f becomes "0f".
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// Owns an OpenSSL digest context for one hash. Copying is deleted because two owners would free
// the same context twice.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Ends the hash, so call it once and after the last Update; the context is not set up again for
  // further input.
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    return Hex(md, len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

bool Unreserved(unsigned char c) {
  // The slash is let through so that EncodePath can take a whole path and keep its segments.
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
}

std::string EncodePath(std::string_view path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Iterates as unsigned char so that bytes above 127 index the digit table correctly. A space
  // becomes %20, and a two-byte UTF-8 character becomes two such groups.
  for (unsigned char c : path) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

// Accepts a relative path of one or more non-empty segments. HTTP clients may resolve "." and ".."
// before sending, and the path would then no longer match its entry.
bool ValidPathPart(std::string_view s) {
  if (s.empty() || s.front() == '/' || s.back() == '/') return false;
  size_t start = 0;
  // The last segment has no slash after it: end is then the size, and start moves one past it,
  // which ends the loop. In "a//b" the middle segment is empty and is refused.
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string_view::npos) end = s.size();
    auto seg = s.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return s.find('\0') == std::string_view::npos && s.find('?') == std::string_view::npos;
}

// A registered file with its digest and its two paths. It is published as a pointer to const and
// not changed afterwards, so handlers and providers read it without the lock.
struct Entry {
  FileSpec spec;
  std::string sha;
  int64_t size = 0;
  std::string hubPath;
  std::string cdnPath;

  // A negative size means literal content. Zero is a generated file that happens to be empty.
  bool Generated() const { return spec.generatedSize >= 0; }
};

}  // namespace

std::expected<Fault, std::string> ParseFault(std::string_view name) {
  auto want = Squash(name);
  for (const auto& f : kFaultNames) {
    if (Squash(f.name) == want) return f.fault;
  }
  return std::unexpected("unknown fault mode \"" + std::string(name) + "\"");
}

std::expected<RangeFault, std::string> ParseRangeFault(std::string_view name) {
  static constexpr std::pair<RangeFault, std::string_view> kNames[] = {
      {RangeFault::None, "none"},          {RangeFault::Overlap, "overlap"}, {RangeFault::Gap, "gap"},
      {RangeFault::TooLong, "too_long"},   {RangeFault::TotalChanged, "total_changed"},
      {RangeFault::Whole, "whole"},        {RangeFault::Drop, "drop"},       {RangeFault::Error500, "error500"}};
  auto want = Squash(name);
  for (const auto& [f, n] : kNames)
    if (Squash(n) == want) return f;
  return std::unexpected("unknown range fault \"" + std::string(name) + "\"");
}

std::string_view FaultName(Fault f) {
  for (const auto& e : kFaultNames) {
    if (e.fault == f) return e.name;
  }
  // Reached only for a value that has no entry in the table.
  return "?";
}

// The file is a row of 8-byte words, each computed from the seed and its own index. A range can
// thus be produced alone and matches the whole file byte for byte, however the transfer is cut
// into pieces.
void GeneratedBytes(uint64_t seed, uint64_t offset, char* out, size_t n) {
  // The multiplier is odd, so different seeds give different keys. With the bare seed, small seeds
  // would differ from the word index only in low bits and would yield the same words in another
  // order.
  const uint64_t key = seed * 0xD1B54A32D192ED03ULL;
  uint64_t word = offset / 8;
  size_t skip = offset % 8;
  // Start inside a word: offset 13 is word 1 with 5 bytes to skip, so at most 3 bytes come from it
  // and the loop below goes on at word 2. The min covers a request that ends within the same word.
  if (skip != 0 && n > 0) {
    uint64_t v = SplitMix(key ^ word++);
    size_t take = std::min(n, 8 - skip);
    std::memcpy(out, reinterpret_cast<const char*>(&v) + skip, take);
    out += take;
    n -= take;
  }
  while (n >= 8) {
    uint64_t v = SplitMix(key ^ word++);
    std::memcpy(out, &v, 8);
    out += 8;
    n -= 8;
  }
  // Fewer than 8 bytes are left, so only the front of the next word is copied.
  if (n > 0) {
    uint64_t v = SplitMix(key ^ word);
    std::memcpy(out, &v, n);
  }
}

std::string GeneratedSHA256(uint64_t seed, int64_t size) {
  static std::mutex mu;
  // Shared by the whole process, so several hubs or repeated tests with the same seed and size
  // hash the content once.
  static std::map<std::pair<uint64_t, int64_t>, std::string> cache;
  {
    // Not held while hashing, which can take long for a big file. Two threads may then compute the
    // same digest; emplace keeps the first, and both are equal.
    std::lock_guard lock(mu);
    auto it = cache.find({seed, size});
    if (it != cache.end()) return it->second;
  }
  Sha256 h;
  std::vector<char> buf(1 << 20);
  // Works through the content 1 MiB at a time, so memory does not grow with the file size. Size 0
  // skips the loop and gives the digest of empty input.
  for (int64_t off = 0; off < size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - off));
    GeneratedBytes(seed, static_cast<uint64_t>(off), buf.data(), n);
    h.Update(buf.data(), n);
    off += static_cast<int64_t>(n);
  }
  auto hex = h.HexDigest();
  std::lock_guard lock(mu);
  cache.emplace(std::make_pair(seed, size), hex);
  return hex;
}

std::string SHA256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data.data(), data.size());
  return h.HexDigest();
}

struct FakeHub::Impl {
  Options opts;
  // Atomic and outside mu, because the providers poll it between pieces and during their waits.
  std::atomic<bool> stopping{false};

  mutable std::mutex mu;  // guards everything below
  std::map<std::string, std::shared_ptr<const Entry>> byHub;
  std::map<std::string, std::shared_ptr<const Entry>> byCDN;
  std::vector<LoggedRequest> log;
  // Keyed by path and not by entry, so the count goes on when a file is replaced by its successor
  // or added again.
  std::map<std::string, int> gets;  // GETs per hub path, for changeEveryRequest and changeAfterGets
  std::map<std::string, int> boundedRanges;  // bounded range requests per file, for range faults
  // Mutable because SendPiece is const. It counts body bytes on both servers.
  mutable std::atomic<int64_t> bytesSent{0};
  std::atomic<int> bodies{0}, maxBodies{0};
  // Counts a body as being sent for as long as its provider lives.
  struct Sending {
    Impl* m;
    explicit Sending(Impl* impl) : m(impl) {
      int now = ++m->bodies;
      int seen = m->maxBodies.load();
      // Raises the maximum without a lock. A failed exchange reloads seen with the current value,
      // so the loop ends as soon as another thread has stored a number at least as high.
      while (now > seen && !m->maxBodies.compare_exchange_weak(seen, now)) {
      }
    }
    ~Sending() { --m->bodies; }
  };
  std::function<void(const LoggedRequest&)> observer;
  std::string hubURL;
  std::string cdnURL;
  int hubPort = 0;
  int cdnPort = 0;

  // Owned by Start/Stop.
  std::unique_ptr<httplib::Server> hub;
  std::unique_ptr<httplib::Server> cdn;
  std::thread hubThread;
  std::thread cdnThread;

  // Hands out shared ownership, so the entry stays valid after the lock is released even if Add
  // replaces the file in the meantime. Null means no such path.
  std::shared_ptr<const Entry> Find(bool onHub, const std::string& path) const {
    std::lock_guard lock(mu);
    const auto& m = onHub ? byHub : byCDN;
    auto it = m.find(path);
    return it == m.end() ? nullptr : it->second;
  }

  void Record(const char* host, const httplib::Request& req, int status) {
    LoggedRequest r{host, req.method, req.path, req.get_header_value("Authorization"), status,
                    req.get_header_value("Range")};
    // httplib's path comes without the query, so it is added back from the raw target. Hops such
    // as "?hop=2" can then be told apart in the log.
    if (auto q = req.target.find('?'); q != std::string::npos) r.path += req.target.substr(q);
    std::function<void(const LoggedRequest&)> obs;
    {
      std::lock_guard lock(mu);
      log.push_back(r);
      // Copied under the lock and called after it is released, so an observer may itself call
      // Requests or SetObserver without a deadlock.
      obs = observer;
    }
    if (obs) obs(r);
  }

  // Sleeps one tick of a slow transfer; false when the hub is stopping.
  bool SlowTick() const {
    auto until = std::chrono::steady_clock::now() + kSlowTick;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping.load()) return false;
      // Sleeps in 5 ms slices instead of the full tick, so Stop is noticed quickly.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping.load();
  }

  // Writes up to `max` bytes of the body starting at `offset`; the piece size
  // is bounded by the send buffer and, for slow files, by the rate.
  bool SendPiece(const Entry& e, std::vector<char>& buf, uint64_t offset, uint64_t max,
                 httplib::DataSink& sink) const {
    // A false return reaches httplib through the provider and ends the transfer, which is how
    // stopping cuts short a body under way.
    if (stopping.load()) return false;
    uint64_t n = std::min<uint64_t>(max, kSendBuffer);
    if (e.spec.fault == Fault::Slow) {
      // At 1000000 bytes per second a 50 ms tick carries 1000000 * 50 / 1000 = 50000 bytes. The
      // minimum of 1 keeps very low rates moving where the division gives 0.
      auto perTick = std::max<int64_t>(1, e.spec.bytesPerSecond * kSlowTick.count() / 1000);
      n = std::min<uint64_t>(n, static_cast<uint64_t>(perTick));
      if (!SlowTick()) return false;
    }
    bool ok = false;
    if (!e.Generated()) {
      ok = sink.write(e.spec.content.data() + offset, n);
    } else {
      // Allocated at the first piece and reused for the rest of the transfer. Literal content is
      // written straight from the entry and never needs it.
      if (buf.empty()) buf.resize(kSendBuffer);
      GeneratedBytes(e.spec.seed, offset, buf.data(), n);
      ok = sink.write(buf.data(), n);
    }
    // Only pieces that the sink accepted are counted.
    if (ok) bytesSent.fetch_add(static_cast<int64_t>(n));
    return ok;
  }

  // Holds a body back to its connection's rate: waits until `sent` bytes are due since `start`.
  struct Pace {
    int64_t rate = 0;
    // The clock starts when the answer is built, so the first piece, with sent still 0, is due at
    // once.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    int64_t sent = 0;
  };
  bool Wait(const Pace& p) const {
    // No rate means no waiting, only the check for a stop.
    if (p.rate <= 0) return !stopping.load();
    for (;;) {
      if (stopping.load()) return false;
      // At a rate of 1000000, 500000 bytes already sent make the next piece due 0.5 s after start.
      // Measuring from the start instead of from the last piece keeps small delays from adding up.
      auto due = p.start + std::chrono::microseconds(p.sent * 1000000 / p.rate);
      auto now = std::chrono::steady_clock::now();
      if (now >= due) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(5)));
    }
  }

  // Whether this bounded range request of the file is one the file's range fault hits.
  bool RangeFaultHits(const Entry& e) {
    if (e.spec.rangeFault == RangeFault::None) return false;
    std::lock_guard lock(mu);
    // The first bounded request counts as 1. Requests are counted per repo and file, whichever
    // client sent them.
    int k = ++boundedRanges[e.spec.repo + "/" + e.spec.file];
    // With rangeFaultAt 2 and rangeFaultTimes 1 only the second request is hit: 2 >= 2 and 2 < 3.
    // A negative rangeFaultTimes keeps the fault on for good.
    return k >= e.spec.rangeFaultAt && (e.spec.rangeFaultTimes < 0 || k < e.spec.rangeFaultAt + e.spec.rangeFaultTimes);
  }

  // A single "bytes=N-" or "bytes=N-M"; false for anything else (served as a whole file).
  static bool ParseRange(const std::string& v, int64_t& first, int64_t& last) {
    // A list of several ranges is not supported and falls back to the whole file.
    if (v.rfind("bytes=", 0) != 0 || v.find(',') != std::string::npos) return false;
    std::string spec = v.substr(6);
    size_t dash = spec.find('-');
    // A dash in front, as in "bytes=-500", asks for the last bytes of the file and is not taken as
    // a range here.
    if (dash == std::string::npos || dash == 0) return false;
    char* end = nullptr;
    first = std::strtoll(spec.c_str(), &end, 10);
    // The number has to end exactly at the dash, so "bytes=5x-9" is refused.
    if (end != spec.c_str() + dash || first < 0) return false;
    // Marks an open end until a second number is found; AnswerRange later replaces it with the
    // last byte.
    last = -1;
    if (dash + 1 < spec.size()) {
      last = std::strtoll(spec.c_str() + dash + 1, &end, 10);
      // Refuses trailing characters and a backward range such as 5-3.
      if (*end != '\0' || last < first) return false;
    }
    return true;
  }

  // The bytes one answer sends: the whole body, or a range of it; `cut` (>= 0) drops the
  // connection at that offset; `total` is what Content-Range announces.
  struct BodySpan {
    bool ranged = false;
    // Both first and last are inclusive offsets in the file, and last = -1 stands for an open end.
    int64_t first = 0, last = -1, total = 0, cut = -1;
  };

  BodySpan SpanAsked(const Entry& e, const httplib::Request& req, const std::string& etag) const {
    BodySpan s;
    s.total = e.size;
    // If-Range has to equal this hop's ETag. A client that resumes after the file has changed gets
    // a full 200 and not a piece of other content. The bounds may be filled in even when ranged
    // ends up false, so test ranged before using them.
    s.ranged = !e.spec.ignoreRanges && e.spec.fault != Fault::NoLength && req.has_header("Range") &&
               ParseRange(req.get_header_value("Range"), s.first, s.last) &&
               (!req.has_header("If-Range") || req.get_header_value("If-Range") == etag);
    return s;
  }

  // Applies the entry's range fault to a closed range; false when it answered on its own (500).
  bool ApplyRangeFault(const Entry& e, BodySpan& s, httplib::Response& res) {
    // RangeFaultHits must come last, since calling it counts the request. Open-ended ranges and
    // those past the end of the file therefore do not use up a fault.
    if (!s.ranged || s.last < 0 || s.first >= e.size || !RangeFaultHits(e)) return true;
    switch (e.spec.rangeFault) {
      case RangeFault::Overlap:
        // A request for 100-199 is answered with 99-199. One that starts at 0 has nothing before
        // it and stays as it is.
        s.first = std::max<int64_t>(0, s.first - 1);
        break;
      case RangeFault::Gap:
        // Leaves out the first byte asked for. A range of a single byte is left alone, as it would
        // become empty.
        if (s.first < s.last) ++s.first;
        break;
      case RangeFault::TooLong:
        // One byte more than asked for, but never past the end of the file.
        s.last = std::min(e.size - 1, s.last + 1);
        break;
      case RangeFault::TotalChanged:
        // Changes only the total announced in Content-Range; the bytes sent stay right.
        s.total = e.size + 1;
        break;
      case RangeFault::Whole:
        // Answers 200 with the whole file, as a server without range support does.
        s.ranged = false;
        break;
      case RangeFault::Drop:
        // Stops halfway through the range: for 100-199 the cut is 100 + 100 / 2 = 150, so 50 of
        // the 100 announced bytes arrive.
        s.cut = s.first + (std::min(s.last, e.size - 1) - s.first + 1) / 2;
        break;
      case RangeFault::Error500:
        Refuse(res, 500, "InternalError", "range fault");
        return false;
      case RangeFault::None:
        break;
    }
    return true;
  }

  // 206 with its Content-Range, or 416 past the end (false: answered).
  static bool AnswerRange(const Entry& e, BodySpan& s, httplib::Response& res) {
    if (!s.ranged) return true;
    // An empty file has no valid start, so any range on it ends here.
    if (s.first >= e.size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(e.size));
      res.set_content("", "text/plain");
      return false;
    }
    // Closes an open end and shortens one that reaches past the file. From here on last is a real
    // offset, which the byte count in ServeBody relies on.
    if (s.last < 0 || s.last >= e.size) s.last = e.size - 1;
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(s.first) + "-" + std::to_string(s.last) + "/" + std::to_string(s.total));
    return true;
  }

  // Serves the body of `e` as a 200 answer, with the body faults applied, or the part a range
  // request asks for as 206 (416 past the end). `etag` is the hop's ETag, for If-Range.
  void ServeBody(const std::shared_ptr<const Entry>& e, const httplib::Request& req, httplib::Response& res,
                 bool cdnHop, const std::string& etag) {
    // Ranges are answered here, with the faults applied, not by the HTTP library.
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = 200;
    const char* type = "application/octet-stream";
    BodySpan s = SpanAsked(*e, req, etag);
    if (!e->spec.ignoreRanges && e->spec.fault != Fault::NoLength) res.set_header("Accept-Ranges", "bytes");
    // The fault is applied first because AnswerRange writes Content-Range from the bounds it
    // finds, so the header and the body agree on the faulty range.
    if (!ApplyRangeFault(*e, s, res) || !AnswerRange(*e, s, res)) return;
    if (e->size == 0) {
      res.set_content("", type);
      return;
    }
    auto buf = std::make_shared<std::vector<char>>();
    Fault f = e->spec.fault;
    // Chunked transfer carries no Content-Length, so the client learns the size only when the body
    // ends.
    if (cdnHop && f == Fault::NoLength) {
      res.set_chunked_content_provider(type, [this, e, buf](size_t offset, httplib::DataSink& sink) {
        auto off = static_cast<uint64_t>(offset);
        auto size = static_cast<uint64_t>(e->size);
        // httplib calls the provider again with the offset reached so far; done() at the end
        // writes the closing chunk.
        if (off >= size) {
          sink.done();
          return true;
        }
        return SendPiece(*e, *buf, off, size - off, sink);
      });
      return;
    }
    if (cdnHop && (f == Fault::ShortBody || f == Fault::DropMidway)) {
      s.cut = e->spec.cutAfter;
      // Without cutAfter a 1000 byte file stops at 900 for ShortBody, a tenth short, and at 500
      // for DropMidway.
      if (s.cut < 0) s.cut = f == Fault::ShortBody ? e->size - std::max<int64_t>(1, e->size / 10) : e->size / 2;
      // The upper limit of size - 1 makes sure that at least one byte is missing, even when
      // cutAfter lies past the end.
      s.cut = std::clamp<int64_t>(s.cut, 0, e->size - 1);
    }
    // Both bounds are inclusive, hence the + 1: 100-199 is 100 bytes. The cut stays an offset in
    // the file, not in the range.
    ServeSized(e, res, type, s.ranged ? s.first : 0, s.ranged ? s.last - s.first + 1 : e->size, s.cut);
  }

  // `count` bytes of e's body from `from`, paced as the entry says, dropped at `cut` (>= 0).
  void ServeSized(const std::shared_ptr<const Entry>& e, httplib::Response& res, const char* type, int64_t from,
                  int64_t count, int64_t cut) {
    auto buf = std::make_shared<std::vector<char>>();
    auto pace = std::make_shared<Pace>();
    // The provider runs after the handler has returned, so its state lives in shared pointers that
    // the lambda holds. When httplib drops the lambda, Sending is destroyed and the body stops
    // being counted.
    auto sending = std::make_shared<Sending>(this);
    pace->rate = e->spec.connectionBytesPerSecond;
    res.set_content_provider(static_cast<size_t>(count), type,
                             [this, e, buf, cut, from, pace, sending](size_t offset, size_t length, httplib::DataSink& sink) {
                               // httplib counts from the start of the answer. Adding from gives
                               // the offset in the file, which is what cut and GeneratedBytes use.
                               auto off = static_cast<uint64_t>(offset) + static_cast<uint64_t>(from);
                               uint64_t max = length;
                               if (cut >= 0) {
                                 // Returning false makes the server drop the connection
                                 // with the announced length unmet.
                                 if (off >= static_cast<uint64_t>(cut)) return false;
                                 // Makes the last piece end exactly at the cut, so the next call
                                 // is the one that drops the connection.
                                 max = std::min<uint64_t>(max, static_cast<uint64_t>(cut) - off);
                               }
                               if (pace->rate > 0) {
                                 // A piece holds at most a fiftieth of a second's worth: 20000
                                 // bytes at 1000000 per second. Small pieces keep the rate even,
                                 // and the minimum of 1 serves rates below 50.
                                 max = std::min<uint64_t>(max, static_cast<uint64_t>(std::max<int64_t>(1, pace->rate / 50)));
                                 if (!Wait(*pace)) return false;
                                 pace->sent += static_cast<int64_t>(max);
                               }
                               return SendPiece(*e, *buf, off, max, sink);
                             });
  }

  // Returns a copy made under the lock, because Start writes the URL while other threads may ask
  // for it.
  std::string HubURLCopy() const {
    std::lock_guard lock(mu);
    return hubURL;
  }
  std::string CDNURLCopy() const {
    std::lock_guard lock(mu);
    return cdnURL;
  }

  static void Refuse(httplib::Response& res, int status, const char* code, const std::string& msg) {
    res.status = status;
    res.set_header("X-Error-Code", code);
    res.set_content(msg + "\n", "text/plain; charset=utf-8");
  }

  // The hub's 302: to itself for the extra hops (or forever), then to the CDN, with the size
  // and the digest header as the entry's fault shapes it.
  void Redirect(const Entry& e, const httplib::Request& req, httplib::Response& res, const std::string& self) {
    const Fault f = e.spec.fault;
    int hop = 0;
    // The hop count travels in the URL, so the server keeps no state per client. The first request
    // has no such parameter and counts as 0.
    if (req.has_param("hop")) hop = std::atoi(req.get_param_value("hop").c_str());
    // The fault guarantees at least 11 redirects from the hub to itself; a larger extraHops is
    // kept.
    int hops = f == Fault::TooManyRedirects ? std::max(e.spec.extraHops, 11) : e.spec.extraHops;
    std::string location;
    if (f == Fault::RedirectLoop) {
      // Points to the bare path with no hop number, so the count never moves on and the chain
      // never ends.
      location = self;
    } else if (hop < hops) {
      // With extraHops 2 the client goes from the plain path to hop=1 and hop=2, and then, as 2 <
      // 2 fails, to the CDN.
      location = self + "?hop=" + std::to_string(hop + 1);
    } else {
      location = CDNURLCopy() + EncodePath(e.cdnPath);
    }
    res.status = 302;
    res.set_header("Location", location);
    res.set_header("X-Linked-Size", std::to_string(e.size));
    switch (f) {
      // The hub announces no digest here. For the last two of these HandleCDN puts it in one of
      // its own headers.
      case Fault::NoDigest:
      case Fault::DigestOnCDN:
      case Fault::LinkedDigestOnCDN:
        break;
      case Fault::WrongDigest:
        // A well-formed SHA-256 that does not belong to the content, so a client can notice it
        // only by hashing what it received.
        res.set_header("X-Linked-Etag", "\"" + SHA256Hex("wrong:" + e.sha) + "\"");
        break;
      case Fault::Etag40Hex:
        // Has 40 hex digits instead of 64 and so cannot be taken for a SHA-256 of the file.
        res.set_header("X-Linked-Etag", "\"" + SHA256Hex("git:" + e.sha).substr(0, 40) + "\"");
        break;
      case Fault::WeakUpperDigest: {
        std::string upper = e.sha;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The right digest in an unusual form: a client has to strip the weak prefix and ignore
        // case to compare it.
        res.set_header("X-Linked-Etag", "W/\"" + upper + "\"");
        break;
      }
      default:
        res.set_header("X-Linked-Etag", "\"" + e.sha + "\"");
    }
  }

  void HandleHub(const httplib::Request& req, httplib::Response& res) {
    auto e = Find(true, req.path);
    // httplib sends HEAD requests to the Get handlers as well, so the method is tested to let only
    // a GET move the file to its next version.
    if (e && e->spec.changeEveryRequest && req.method == "GET") e = NextVersion(e);
    if (e && e->spec.changeAfterGets > 0 && req.method == "GET") e = VersionAfter(e);
    if (!e) {
      Refuse(res, 404, "EntryNotFound", "Entry not found");
      Record("hub", req, res.status);
      return;
    }
    const Fault f = e->spec.fault;
    // A token set on the file takes the place of the hub-wide one. If both are empty, no token is
    // asked for.
    const std::string& token = e->spec.requireToken.empty() ? opts.requireToken : e->spec.requireToken;
    const std::string self = HubURLCopy() + EncodePath(e->hubPath);
    // The hub's own validator, never the digest (headers append, so set once).
    const std::string hubETag = "W/\"" + SHA256Hex("hub:" + e->hubPath).substr(0, 40) + "\"";

    // Tested before the faults, so a request without the right token gets this 401 whatever fault
    // the file has.
    if (!token.empty() && req.get_header_value("Authorization") != "Bearer " + token) {
      Refuse(res, 401, "GatedRepo", "Invalid credentials in Authorization header");
    } else if (f == Fault::Gated401) {
      Refuse(res, 401, "GatedRepo", "Access to model " + e->spec.repo + " is restricted. You must be authenticated to access it.");
    } else if (f == Fault::Gated403) {
      Refuse(res, 403, "GatedRepo", "Access to model " + e->spec.repo + " is restricted and you are not in the authorized list.");
    } else if (f == Fault::NotFound) {
      Refuse(res, 404, "EntryNotFound", "Entry not found");
    } else if (f == Fault::NoRedirect) {
      res.set_header("ETag", "\"" + e->sha + "\"");
      // The hub sends the bytes itself, with the digest as its ETag. The same string is passed on
      // so that If-Range is compared with what the client was given.
      ServeBody(e, req, res, false, "\"" + e->sha + "\"");
    } else {
      res.set_header("ETag", hubETag);
      Redirect(*e, req, res, self);
    }
    // Logged once the status is known. A body served by a provider has not been sent yet at this
    // point, so an entry in the log does not mean that the transfer is complete.
    Record("hub", req, res.status);
  }

  void HandleCDN(const httplib::Request& req, httplib::Response& res) {
    // No token is asked for on this hop; the path alone, which contains the digest, finds the
    // file.
    auto e = Find(false, req.path);
    if (!e) {
      Refuse(res, 404, "NoSuchKey", "Not Found");
      Record("cdn", req, res.status);
      return;
    }
    // Unless the fault asks for the digest itself, the ETag is 32 hex digits derived from it. It
    // changes with the content, as If-Range needs, but does not reveal the digest.
    std::string etag = e->spec.fault == Fault::DigestOnCDN ? "\"" + e->sha + "\""
                                                            : "\"" + SHA256Hex("cdn:" + e->sha).substr(0, 32) + "\"";
    res.set_header("ETag", etag);
    if (e->spec.fault == Fault::LinkedDigestOnCDN) res.set_header("X-Linked-Etag", "\"" + e->sha + "\"");
    ServeBody(e, req, res, true, etag);
    Record("cdn", req, res.status);
  }

  std::expected<AddedFile, std::string> Add(const FileSpec& spec) {
    // Exactly one slash, so "org/name" passes while "name" and "a/b/c" do not.
    if (!ValidPathPart(spec.repo) || std::count(spec.repo.begin(), spec.repo.end(), '/') != 1) {
      return std::unexpected("repo must look like org/name: \"" + spec.repo + "\"");
    }
    if (!ValidPathPart(spec.file)) return std::unexpected("bad file name \"" + spec.file + "\"");
    auto e = std::make_shared<Entry>();
    e->spec = spec;
    if (spec.generatedSize >= 0) {
      // Generated bytes are computed when sent, so the copied content is not needed.
      e->spec.content.clear();
      e->size = spec.generatedSize;
      e->sha = GeneratedSHA256(spec.seed, spec.generatedSize);
    } else {
      e->size = static_cast<int64_t>(spec.content.size());
      e->sha = SHA256Hex(spec.content);
    }
    // Kept unencoded, because httplib decodes the request path before the lookup. Encoding happens
    // only when a URL is built.
    e->hubPath = "/" + spec.repo + "/resolve/main/" + spec.file;
    e->cdnPath = "/cdn/" + e->sha + "/" + spec.repo + "/" + spec.file;

    std::lock_guard lock(mu);
    // The old CDN path goes away, so a URL from an earlier redirect now gives 404, while transfers
    // under way keep their entry. Erasing has to come before the insert: unchanged content has the
    // same CDN path, and the new entry would be removed.
    if (auto old = byHub.find(e->hubPath); old != byHub.end()) byCDN.erase(old->second->cdnPath);
    byHub[e->hubPath] = e;
    byCDN[e->cdnPath] = e;
    return AddedFile{e->sha, e->size, e->hubPath, e->cdnPath};
  }

  // The file as this GET finds it when it changes between requests.
  std::shared_ptr<const Entry> NextVersion(const std::shared_ptr<const Entry>& e) {
    {
      std::lock_guard lock(mu);
      // The first GET sees the file as it was added; each later one moves it on by one version.
      if (++gets[e->hubPath] == 1) return e;
    }
    // Called after the lock is released, because Add and Find take mu themselves and it is not
    // recursive.
    return Successor(e, e->spec);
  }

  // The file as this GET finds it when it changes once, after changeAfterGets GETs.
  std::shared_ptr<const Entry> VersionAfter(const std::shared_ptr<const Entry>& e) {
    {
      std::lock_guard lock(mu);
      // With changeAfterGets 2 the first two GETs see the original and the third gets the
      // successor.
      if (++gets[e->hubPath] <= e->spec.changeAfterGets) return e;
    }
    FileSpec next = e->spec;
    // Cleared in the successor so that HandleHub does not come here again and the file changes
    // only once.
    next.changeAfterGets = 0;
    return Successor(e, next);
  }

  // Registers `next` with the body after e's (next seed, or one more byte of content).
  std::shared_ptr<const Entry> Successor(const std::shared_ptr<const Entry>& e, FileSpec next) {
    if (e->Generated()) {
      // A new seed changes the bytes but not the size, so only the digest tells the versions
      // apart. Literal content also grows by one byte.
      next.seed += 1;
    } else {
      next.content += 'x';
    }
    if (!Add(next)) return e;
    return Find(true, e->hubPath);
  }

  static std::unique_ptr<httplib::Server> NewServer() {
    auto s = std::make_unique<httplib::Server>();
    // One thread per connection, so a slow transfer never starves other clients; all are
    // joined when the server stops.
    s->new_task_queue = [c = std::make_shared<httpconn::ConnectionThreads>()] { return c->NewQueue(); };
    // Short, so Stop does not wait long on a client that keeps its connection idle.
    s->set_keep_alive_timeout(1);
    return s;
  }

  static int Bind(httplib::Server& s, const std::string& host, int port) {
    // Returns the bound port, or a number below 1 on failure. A port of 0 or less asks the system
    // for a free one.
    if (port > 0) return s.bind_to_port(host.c_str(), port) ? port : -1;
    return s.bind_to_any_port(host.c_str());
  }

  static bool WaitRunning(const httplib::Server& s) {
    // Gives up after 10 seconds, so a server that never gets going makes Start fail instead of
    // hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!s.is_running()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

FakeHub::FakeHub(Options opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }

// Stops while impl_ is still alive, since the server threads work on it through a plain reference.
FakeHub::~FakeHub() { Stop(); }

std::expected<void, std::string> FakeHub::Start() {
  Impl& m = *impl_;
  // The hub pointer doubles as the mark of a running hub; Stop clears it, after which Start may be
  // called again.
  if (m.hub) return std::unexpected(std::string("fake hub already started"));
  m.stopping = false;
  // Both servers stay local until both ports are bound. An early return then destroys them and
  // leaves the object as if Start had not been called.
  auto hub = Impl::NewServer();
  auto cdn = Impl::NewServer();
  if (!m.opts.congestion.empty()) {
    // Set on the listening sockets, which the accepted connections inherit.
    auto cc = m.opts.congestion;
    auto options = [cc](socket_t sock) {
      httplib::default_socket_options(sock);
      (void)::setsockopt(sock, IPPROTO_TCP, TCP_CONGESTION, cc.c_str(), static_cast<socklen_t>(cc.size()));
    };
    hub->set_socket_options(options);
    cdn->set_socket_options(options);
  }
  hub->Get(".*", [&m](const httplib::Request& req, httplib::Response& res) { m.HandleHub(req, res); });
  cdn->Get(".*", [&m](const httplib::Request& req, httplib::Response& res) { m.HandleCDN(req, res); });

  int hubPort = Impl::Bind(*hub, m.opts.hubHost, m.opts.hubPort);
  if (hubPort <= 0) return std::unexpected("binding hub to " + m.opts.hubHost + ":" + std::to_string(m.opts.hubPort));
  std::string cdnName = m.opts.cdnHost;
  int cdnPort = Impl::Bind(*cdn, m.opts.cdnHost, m.opts.cdnPort);
  // Some systems have no 127.0.0.2. The CDN then shares the loopback address but is called
  // "localhost", so its host name still differs from that of a hub on 127.0.0.1.
  if (cdnPort <= 0 && m.opts.cdnHost == "127.0.0.2") {
    cdnName = "localhost";
    cdnPort = Impl::Bind(*cdn, "127.0.0.1", m.opts.cdnPort);
  }
  if (cdnPort <= 0) return std::unexpected("binding CDN to " + m.opts.cdnHost + ":" + std::to_string(m.opts.cdnPort));

  {
    // The URLs are set before the server threads start, because the first redirect already needs
    // them.
    std::lock_guard lock(m.mu);
    m.hubPort = hubPort;
    m.cdnPort = cdnPort;
    m.hubURL = "http://" + m.opts.hubHost + ":" + std::to_string(hubPort);
    m.cdnURL = "http://" + cdnName + ":" + std::to_string(cdnPort);
  }
  m.hub = std::move(hub);
  m.cdn = std::move(cdn);
  // The threads hold plain pointers, which stay valid because Stop joins them before it resets the
  // servers.
  m.hubThread = std::thread([s = m.hub.get()] { s->listen_after_bind(); });
  m.cdnThread = std::thread([s = m.cdn.get()] { s->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so Stop must not race it.
  if (!Impl::WaitRunning(*m.hub) || !Impl::WaitRunning(*m.cdn)) {
    Stop();
    return std::unexpected(std::string("fake hub servers did not start"));
  }
  return {};
}

void FakeHub::Stop() {
  Impl& m = *impl_;
  if (!m.hub) return;
  // Raised before the servers are stopped: the providers see it and give up their transfers, which
  // the joins below would otherwise have to wait for.
  m.stopping = true;
  m.hub->stop();
  m.cdn->stop();
  if (m.hubThread.joinable()) m.hubThread.join();
  if (m.cdnThread.joinable()) m.cdnThread.join();
  // Only the servers go. The files, the log and the counters stay and are there after another
  // Start.
  m.hub.reset();
  m.cdn.reset();
}

std::string FakeHub::HubURL() const { return impl_->HubURLCopy(); }
std::string FakeHub::CDNURL() const { return impl_->CDNURLCopy(); }

int FakeHub::HubPort() const {
  std::lock_guard lock(impl_->mu);
  return impl_->hubPort;
}

int FakeHub::CDNPort() const {
  std::lock_guard lock(impl_->mu);
  return impl_->cdnPort;
}

std::expected<AddedFile, std::string> FakeHub::AddFile(const FileSpec& spec) { return impl_->Add(spec); }

// Only builds the address, encoded for use in a request, and does not check that the file was
// added. The hub has to be started first, as the port is part of it.
std::string FakeHub::URLFor(std::string_view repo, std::string_view file) const {
  return HubURL() + EncodePath("/" + std::string(repo) + "/resolve/main/" + std::string(file));
}

std::vector<LoggedRequest> FakeHub::Requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy, so the caller can walk through it while new requests are being logged.
  return impl_->log;
}

int FakeHub::CountRequests(std::string_view pathPart) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const LoggedRequest& r) {
    // Matches anywhere in the logged path, query included, and counts both servers, since a CDN
    // path also contains the repo and file name.
    return r.path.find(pathPart) != std::string::npos;
  }));
}

void FakeHub::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
  impl_->bytesSent.store(0);
  // Starts again from the bodies being sent right now rather than from 0, since those still count
  // as parallel. The GET and range counters behind the per-request faults are not reset.
  impl_->maxBodies.store(impl_->bodies.load());
}

int64_t FakeHub::BytesSent() const { return impl_->bytesSent.load(); }

int FakeHub::MaxParallelBodies() const { return impl_->maxBodies.load(); }

void FakeHub::SetObserver(std::function<void(const LoggedRequest&)> observer) {
  std::lock_guard lock(impl_->mu);
  // A request that copied the old observer just before this may still call it once afterwards.
  impl_->observer = std::move(observer);
}

}  // namespace kelvra::fakehub
