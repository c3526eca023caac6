// The ranged fetch of a large file: connection threads fetch ranges ("pieces") in order of their
// offset and hand the bytes in fixed blocks to one writer thread, which writes them at their
// offsets of the part; a hasher thread reads the part's complete prefix back (from the page
// cache) and feeds the whole-file digest as that prefix grows. A pool of kPoolBlocks blocks is
// all the memory the bytes ever take, whatever the number of connections: a slow disk stalls the
// sockets instead of filling memory.
//
// The bytes are hashed once, in order. The sidecar vouches for the hashed prefix with the digest
// the hasher had there (written about once a second by the reporting thread, off the hot path);
// a download that ends early without being killed also hashes the finished pieces beyond that
// prefix (from the page cache) and lists each with its own digest, so it keeps every byte it
// got. A killed one keeps its last checkpoint. Pieces are small enough that the prefix follows
// the transfer closely.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "internal/downloader/internal.h"
#include "internal/downloader/netfail.h"
#include <fmt/format.h>

#include "internal/platform/files/files.h"
#include "internal/platform/log/log.h"

namespace kelvra::downloader::detail {

namespace {

constexpr size_t kBlock = 1 << 20;
constexpr int kPoolBlocks = 24;
constexpr size_t kHashRead = 4 << 20;
constexpr int64_t kWritebackEvery = 32 << 20;
constexpr int64_t kPieceMin = 4 << 20, kPieceMax = 32 << 20;
constexpr int kRetries = 3;
constexpr auto kBackoff = std::chrono::milliseconds(250);  // doubled for each further try
constexpr auto kReportEvery = std::chrono::milliseconds(250);
constexpr auto kCheckpointEvery = std::chrono::seconds(1);

// A piece as it travels: asked [start, end), bytes received and written so far.
struct Piece {
  int64_t start = 0, end = 0;
  int tries = 0;
  int64_t received = 0, written = 0;
  bool finished = false, recorded = false;
};

struct Block {
  std::vector<char> data = std::vector<char>(kBlock);
  size_t len = 0;
  int64_t off = 0;
  std::shared_ptr<Piece> piece;
};

// Small enough that the first round of pieces (one per connection) ends soon, so the hasher
// starts early and never falls far behind; large enough that the two requests a piece costs
// (the hub's redirect, then the CDN) are a small share of its time.
int64_t pieceSize(int64_t missing, int connections) {
  int64_t p = missing / (static_cast<int64_t>(connections) * 16);
  p = std::clamp(p, kPieceMin, kPieceMax);
  return (p + kBlock - 1) / kBlock * kBlock;
}

class Ranged {
 public:
  explicit Ranged(RangedJob& job) : job_(job), total_(job.side.total) {
    std::stop_token outer = job.stop;
    onStop_.emplace(outer, [this] { halt(); });
    verified_ = job.side.ranges.value_or(std::vector<Span>{});
    hashed_ = job.hashed;
    writtenPrefix_ = job.hashed;
    for (const auto& s : verified_) {
      if (s.start <= writtenPrefix_ && s.end > writtenPrefix_) writtenPrefix_ = s.end;
      vouched_ += s.end - s.start;
    }
    // Verified stretches beyond the hashed prefix count as written: the hasher reads them too.
    for (const auto& s : verified_)
      if (s.start > writtenPrefix_) writtenAhead_[s.start] = s.end;
    // The caller wrote the sidecar for what is verified now.
    checkpointAt_ = checkpointWritten_ = hashed_;
    if (hashed_ > 0) checkpointSum_ = job.verifier->Sum();
    advancePrefixLocked();
    planPieces();
  }

  RangedOutcome Run() {
    job_.reporter->Start(job_.name, total_, vouched_);
    const int connections = std::max(1, job_.hooks->budget ? job_.hooks->budget->size() : job_.hooks->connections);
    const int workers = std::min<int>(connections, static_cast<int>(todo_.size()));
    budget_ = job_.hooks->budget ? job_.hooks->budget : std::make_shared<ConnectionBudget>(connections);
    workersLeft_ = workers;
    std::vector<std::jthread> threads;
    std::jthread writer([this] { writeLoop(); });
    std::jthread hasher([this] { hashLoop(); });
    for (int i = 0; i < workers; ++i) threads.emplace_back([this] { fetchLoop(); });
    {
      auto lastCheckpoint = std::chrono::steady_clock::now();
      std::unique_lock lk(mu_);
      while (!hasherDone_) {
        doneCv_.wait_for(lk, kReportEvery, [&] { return hasherDone_; });
        int64_t n = vouched_ + received_;
        lk.unlock();
        job_.reporter->Update(n);
        if (auto now = std::chrono::steady_clock::now(); now - lastCheckpoint >= kCheckpointEvery) {
          lastCheckpoint = now;
          checkpoint({});
        }
        lk.lock();
      }
    }
    for (auto& t : threads) t.join();
    writer.join();
    hasher.join();
    onStop_.reset();
    if (!fallback_.empty()) return {{}, fallback_};
    if (hashed_ != total_) checkpoint(hashBeyondPrefix());
    if (job_.stop.stop_requested()) return {Fail(Cancelled()), ""};
    if (err_) return {Fail(*err_), ""};
    if (hashed_ != total_) return {Fail(Errorf("{}: the part was not complete after all ranges", job_.name)), ""};
    return {{}, ""};
  }

 private:
  // The missing stretches of [0, total), cut into pieces, in order.
  void planPieces() {
    int64_t missing = total_ - vouched_;
    const int n = std::max(1, job_.hooks->budget ? job_.hooks->budget->size() : job_.hooks->connections);
    const int64_t size = pieceSize(missing, n);
    int64_t at = 0;
    auto addGap = [&](int64_t from, int64_t to) {
      for (int64_t s = from; s < to; s += size) todo_.push_back({s, std::min(to, s + size)});
    };
    for (const auto& s : verified_) {
      if (s.start > at) addGap(at, s.start);
      at = std::max(at, s.end);
    }
    if (at < total_) addGap(at, total_);
  }

  struct Todo {
    int64_t start, end;
    int tries = 0;
  };

  void halt() {
    halt_.request_stop();
    freeCv_.notify_all();
    writeCv_.notify_all();
    hashCv_.notify_all();
    doneCv_.notify_all();
  }
  bool haltedLocked() const { return halt_.stop_requested(); }

  void failLocked(Error e) {
    if (!err_ && fallback_.empty()) err_ = std::move(e);
    halt();
  }
  void fallbackLocked(std::string why) {
    if (fallback_.empty() && !err_) fallback_ = std::move(why);
    halt();
  }

  // ---- connections ----

  class PieceSink final : public Handler {
   public:
    PieceSink(Ranged& r, std::shared_ptr<Piece> p) : r_(r), p_(std::move(p)) {}
    Status OnResponse(const Response& resp) override {
      const int status = resp.Status();
      const PartInfo& side = r_.job_.side;
      if (status == 200) return fallback("the host answered a range request with the whole file");
      if (status != 206) {
        refused = true;
        return Fail(refusal(*r_.job_.hooks, status, r_.job_.url, !r_.job_.token.empty()));
      }
      int64_t start = 0, end = 0, total = 0;
      const std::string cr = resp.Final().Get("Content-Range");
      if (!parseContentRange(cr, start, end, total))
        return fallback("the host answered a range request with Content-Range \"" + cr + "\"");
      if (total != side.total)
        return fallback("the file's length changed between ranges (Content-Range \"" + cr + "\")");
      if (start != p_->start + p_->received || end != p_->end - 1)
        return fallback(fmt::format("the host answered the range bytes={}-{} with Content-Range \"{}\"",
                                    p_->start + p_->received, p_->end - 1, cr));
      if (int64_t len = resp.ContentLength(); len >= 0 && len != p_->end - p_->start - p_->received)
        return fallback(fmt::format("the host sends {} bytes for a range of {}", len,
                                    p_->end - p_->start - p_->received));
      std::string etag = resp.Final().Get("ETag");
      if (!side.etag.empty() && !etag.empty() && etag != side.etag)
        return fallback("the file changed between ranges (ETag " + etag + ")");
      std::string digest = ExpectedSHA256(resp);
      if (!digest.empty() && !side.sha256.empty() && digest != side.sha256)
        return fallback("the file changed between ranges (another digest)");
      return {};
    }
    Status OnData(const char* data, size_t n) override {
      if (p_->start + p_->received + static_cast<int64_t>(n) > p_->end)
        return fallback("the host sent more bytes than the range asked for");
      while (n > 0) {
        if (!block_) {
          block_ = r_.takeBlock();
          if (!block_) return Fail(Cancelled());
          block_->off = p_->start + p_->received;
          block_->len = 0;
          block_->piece = p_;
        }
        size_t take = std::min(n, kBlock - block_->len);
        std::memcpy(block_->data.data() + block_->len, data, take);
        block_->len += take;
        data += take;
        n -= take;
        p_->received += static_cast<int64_t>(take);  // this thread only, until finished
        r_.received_.fetch_add(static_cast<int64_t>(take));
        if (block_->len == kBlock) r_.pushBlock(std::move(block_));
      }
      return {};
    }
    void flush() {
      if (block_ && block_->len > 0) r_.pushBlock(std::move(block_));
      block_.reset();
    }
    bool isFallback = false;
    bool refused = false;
    std::string why;

   private:
    std::unexpected<Error> fallback(std::string w) {
      isFallback = true;
      why = std::move(w);
      return Fail(Error(why));
    }
    Ranged& r_;
    std::shared_ptr<Piece> p_;
    std::unique_ptr<Block> block_;
  };

  void fetchLoop() {
    Session session;
    std::stop_token halted = halt_.get_token();
    for (;;) {
      Todo t;
      {
        std::lock_guard lk(mu_);
        if (haltedLocked() || todo_.empty()) break;
        t = todo_.front();
        todo_.pop_front();
      }
      if (!budget_->Acquire(halted)) break;
      auto p = std::make_shared<Piece>();
      p->start = t.start;
      p->end = t.end;
      p->tries = t.tries;
      Request req;
      req.url = job_.url;
      req.bearerToken = job_.token;
      req.stop = halted;
      req.bufferSize = job_.hooks->bufferSize;
      req.headers.push_back(fmt::format("Range: bytes={}-{}", t.start, t.end - 1));
      if (std::string v = validatorOf(job_.side); !v.empty()) req.headers.push_back("If-Range: " + v);
      PieceSink sink(*this, p);
      auto resp = FetchClassified(req, &sink, session);
      budget_->Release();
      sink.flush();
      bool complete = resp && p->received == t.end - t.start;
      {
        std::lock_guard lk(mu_);
        p->finished = true;
        recordIfDoneLocked(*p);
      }
      if (complete) continue;
      std::unique_lock lk(mu_);
      if (sink.isFallback) {
        fallbackLocked(sink.why);
        break;
      }
      if (haltedLocked()) break;
      // The rest of the piece goes back to the front, to be tried again after a pause.
      Error e = resp ? Errorf("{}: the host ended a range after {} of {} bytes", job_.name, p->received,
                              t.end - t.start)
                     : resp.error();
      if (!resp && !sink.refused && job_.hooks->wrapErrors) e = Wrap(resp.error(), "HTTP GET {}", job_.url);
      Todo rest{t.start + p->received, t.end, t.tries + 1};
      if (rest.tries > kRetries) {
        failLocked(std::move(e));
        break;
      }
      platform::Logf("{}: range bytes={}-{} failed ({}); trying again", job_.name, rest.start, rest.end - 1,
                     e.message());
      lk.unlock();
      if (!sleepUnlessStopped(halted, kBackoff * (1 << (rest.tries - 1)))) break;
      lk.lock();
      todo_.push_front(rest);
    }
    std::lock_guard lk(mu_);
    if (--workersLeft_ == 0) writeCv_.notify_one();
  }

  // ---- blocks ----

  std::unique_ptr<Block> takeBlock() {
    std::unique_lock lk(mu_);
    freeCv_.wait(lk, [&] { return haltedLocked() || !free_.empty() || allocated_ < kPoolBlocks; });
    if (haltedLocked()) return nullptr;
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
    ++allocated_;
    lk.unlock();
    return std::make_unique<Block>();
  }

  void pushBlock(std::unique_ptr<Block> b) {
    {
      std::lock_guard lk(mu_);
      writeQ_.push_back(std::move(b));
    }
    writeCv_.notify_one();
  }

  // ---- the writer ----

  void writeLoop() {
    int64_t sinceHint = 0;
    for (;;) {
      std::unique_ptr<Block> b;
      {
        std::unique_lock lk(mu_);
        writeCv_.wait(lk, [&] { return !writeQ_.empty() || workersLeft_ == 0; });
        if (writeQ_.empty()) break;
        b = std::move(writeQ_.front());
        writeQ_.pop_front();
      }
      Status st = writeBlock(*b);
      sinceHint += static_cast<int64_t>(b->len);
      if (st && sinceHint >= kWritebackEvery) {
        platform::StartWriteback(job_.fd, 0, 0);
        sinceHint = 0;
      }
      {
        std::lock_guard lk(mu_);
        if (!st) {
          failLocked(Wrap(st.error(), "writing download"));
        } else {
          markWrittenLocked(b->off, b->off + static_cast<int64_t>(b->len));
          b->piece->written += static_cast<int64_t>(b->len);
          recordIfDoneLocked(*b->piece);
        }
        b->piece.reset();
        free_.push_back(std::move(b));
      }
      freeCv_.notify_one();
      hashCv_.notify_one();
    }
    std::lock_guard lk(mu_);
    writerDone_ = true;
    hashCv_.notify_one();
  }

  Status writeBlock(const Block& b) {
    size_t off = 0;
    while (off < b.len) {
      ssize_t w = ::pwrite(job_.fd, b.data.data() + off, b.len - off, b.off + static_cast<int64_t>(off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", job_.part, errno));
      }
      off += static_cast<size_t>(w);
    }
    return {};
  }

  void markWrittenLocked(int64_t from, int64_t to) {
    if (from <= writtenPrefix_) {
      writtenPrefix_ = std::max(writtenPrefix_, to);
    } else {
      auto [it, fresh] = writtenAhead_.emplace(from, to);
      if (!fresh) it->second = std::max(it->second, to);
    }
    advancePrefixLocked();
  }

  void advancePrefixLocked() {
    while (!writtenAhead_.empty() && writtenAhead_.begin()->first <= writtenPrefix_) {
      writtenPrefix_ = std::max(writtenPrefix_, writtenAhead_.begin()->second);
      writtenAhead_.erase(writtenAhead_.begin());
    }
  }

  // A piece that has ended and whose bytes are all on the part is complete, as far as it got.
  void recordIfDoneLocked(Piece& p) {
    if (!p.finished || p.recorded || p.written != p.received || p.received == 0) return;
    p.recorded = true;
    completed_.push_back(Span{p.start, p.start + p.received, ""});
  }

  // ---- the sidecar ----

  // What the sidecar lists: the hashed prefix with the hasher's digest there, the stretches
  // verified before this run beyond it, and `more`.
  void checkpoint(std::vector<Span> more) {
    PartInfo info = job_.side;
    std::vector<Span> spans;
    {
      std::lock_guard lk(mu_);
      if (!fallback_.empty() || (checkpointAt_ == checkpointWritten_ && more.empty())) return;
      checkpointWritten_ = checkpointAt_;
      if (checkpointAt_ > 0) spans.push_back(Span{0, checkpointAt_, checkpointSum_});
      for (const auto& s : verified_)
        if (s.start >= checkpointAt_) spans.push_back(s);
    }
    spans.insert(spans.end(), more.begin(), more.end());
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    info.ranges = std::move(spans);
    if (auto st = WriteSidecar(job_.target, info); !st)
      platform::Logf("{}: {}", job_.name, st.error().message());  // the next attempt starts again at 0
  }

  // After an early end: the pieces finished beyond the hashed prefix, each hashed on its own
  // from the part. Called when every thread has ended.
  std::vector<Span> hashBeyondPrefix() {
    std::vector<Span> out;
    if (!fallback_.empty()) return out;
    std::vector<char> buf(kHashRead);
    for (const auto& c : completed_) {
      int64_t from = std::max(c.start, checkpointAt_);
      if (from >= c.end) continue;
      Verifier v("", -1);
      for (int64_t off = from; off < c.end;) {
        size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), c.end - off));
        ssize_t n = ::pread(job_.fd, buf.data(), want, off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;  // what is listed so far stays good
        v.Write(buf.data(), static_cast<size_t>(n));
        off += n;
      }
      out.push_back(Span{from, c.end, v.Sum()});
    }
    return out;
  }

  // ---- the hasher ----

  void hashLoop() {
    std::vector<char> buf(kHashRead);
    for (;;) {
      size_t want = 0;
      int64_t at = 0;
      {
        std::unique_lock lk(mu_);
        hashCv_.wait(lk, [&] { return writtenPrefix_ > hashed_ || haltedLocked() || writerDone_; });
        if (haltedLocked() || writtenPrefix_ == hashed_) break;
        at = hashed_;
        want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kHashRead), writtenPrefix_ - hashed_));
      }
      ssize_t n = ::pread(job_.fd, buf.data(), want, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::lock_guard lk(mu_);
        failLocked(n < 0 ? Wrap(ErrnoError(errno), "reading the download back")
                         : Error("reading the download back: the part became shorter"));
        break;
      }
      job_.verifier->Write(buf.data(), static_cast<size_t>(n));
      std::string sum = job_.verifier->Sum();
      std::lock_guard lk(mu_);
      hashed_ += n;
      checkpointAt_ = hashed_;
      checkpointSum_ = std::move(sum);
      if (hashed_ == total_) break;
    }
    std::lock_guard lk(mu_);
    hasherDone_ = true;
    // Whatever ended the hashing ends the connections too.
    if (hashed_ != total_) halt();
    doneCv_.notify_all();
  }

  RangedJob& job_;
  const int64_t total_;
  std::shared_ptr<ConnectionBudget> budget_;
  std::stop_source halt_;
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
  std::atomic<int64_t> received_{0};
  int64_t vouched_ = 0;  // bytes of the part verified before this run

  std::mutex mu_;         // guards everything below
  // Each waits for one thing: a free block (connections), a block to write (the writer), a longer
  // prefix (the hasher), the end of the hashing (the reporting thread).
  std::condition_variable freeCv_, writeCv_, hashCv_, doneCv_;
  std::deque<Todo> todo_;
  std::vector<Span> verified_;   // stretches verified before this run, by start
  std::vector<Span> completed_;  // pieces received and written in this run, as far as they got
  int64_t checkpointAt_ = 0;     // the hashed prefix
  std::string checkpointSum_;    // and its digest
  int64_t checkpointWritten_ = 0;
  std::map<int64_t, int64_t> writtenAhead_;  // written stretches beyond the prefix
  int64_t writtenPrefix_ = 0;                // [0, writtenPrefix_) is on the part
  int64_t hashed_ = 0;                       // [0, hashed_) went into the whole-file digest
  std::vector<std::unique_ptr<Block>> free_;
  int allocated_ = 0;
  std::deque<std::unique_ptr<Block>> writeQ_;
  int workersLeft_ = 0;
  bool writerDone_ = false, hasherDone_ = false;
  std::optional<Error> err_;
  std::string fallback_;
};

}  // namespace

RangedOutcome FetchRanged(RangedJob& job) {
  Ranged r(job);
  RangedOutcome out = r.Run();
  if (!out.fallback.empty() || !out.status) return out;
  if (::fsync(job.fd) != 0) return {Fail(Wrap(PathError("sync", job.part, errno), "writing download")), ""};
  return out;
}

}  // namespace kelvra::downloader::detail
