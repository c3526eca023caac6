#include "internal/downloader/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include <openssl/evp.h>

#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace kelvra::downloader {

// ---- In-flight registry ----

struct Release::Signal {
  std::mutex m;
  std::condition_variable_any cv;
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
        auto fresh = std::make_shared<Release::Signal>();
        entries_.emplace(key, fresh);
        return Release(this, key, std::move(fresh));
      }
      sig = it->second;
    }
    std::unique_lock lk(sig->m);
    if (!sig->cv.wait(lk, stop, [&] { return sig->raised; })) return Fail(Cancelled());
    // Raised: compete again, another waiter may have been faster.
  }
}

bool Registry::Busy(const std::string& target) {
  std::lock_guard lk(mu_);
  return entries_.contains(targetKey(target));
}

void Registry::release(const std::string& key, const std::shared_ptr<Release::Signal>& sig) {
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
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
  return !S_ISDIR(st.st_mode) && st.st_size > 0;
}

Result<platform::TempFile> TempFile(const std::string& target) {
  return platform::CreateTemp(platform::DirName(target), platform::BaseName(target) + ".*.tmp");
}

namespace {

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
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

}  // namespace

std::string ExpectedSHA256(const Response& resp) {
  for (auto it = resp.hops.rbegin(); it != resp.hops.rend(); ++it) {
    std::string v = it->Get("X-Linked-Etag");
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
  if (h_) EVP_DigestInit_ex(h_, EVP_sha256(), nullptr);
}

Verifier::~Verifier() {
  if (h_) EVP_MD_CTX_free(h_);
}

Verifier::Verifier(Verifier&& o) noexcept
    : want_(std::move(o.want_)), length_(o.length_), n_(o.n_), h_(std::exchange(o.h_, nullptr)) {}

size_t Verifier::Write(const char* data, size_t n) {
  n_ += static_cast<int64_t>(n);
  if (h_) EVP_DigestUpdate(h_, data, n);
  return n;
}

Status Verifier::Check() {
  if (length_ >= 0 && n_ != length_) return Fail(Errorf("Download unvollstaendig: {} von {} Bytes", n_, length_));
  if (want_.empty()) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  if (!c || !h_ || EVP_MD_CTX_copy_ex(c, h_) != 1 || EVP_DigestFinal_ex(c, md, &len) != 1) {
    if (c) EVP_MD_CTX_free(c);
    return Fail(Error("Download beschaedigt: SHA-256 nicht berechenbar"));
  }
  EVP_MD_CTX_free(c);
  std::string got = hexOf(md, len);
  if (got == want_) return {};
  return Fail(Errorf("Download beschaedigt: SHA-256 {} statt {}", got.substr(0, 12), want_.substr(0, 12)));
}

Verifier NewVerifier(const Response& resp) { return Verifier(ExpectedSHA256(resp), resp.ContentLength()); }

namespace {

// rename(2) with the rule that a folder in the way counts as "file exists", also where the
// system would say "is a directory"; a missing source is reported as such first.
int renameOver(const std::string& from, const std::string& to) {
  struct stat st {};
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
    if (parent == p) break;
    p = parent;
  }
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return Fail(PathError("statfs", p, errno));
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

// ---- The complete routine ----

namespace {

constexpr auto kReportEvery = std::chrono::milliseconds(250);

// Receives the final response of one download: checks the status, then streams the body into
// the temporary file and the verifier in one pass.
class DownloadSink final : public Handler {
 public:
  DownloadSink(std::string target, std::string fileName, std::string url, bool haveToken, progress::Reporter& rep)
      : target_(std::move(target)),
        fileName_(std::move(fileName)),
        url_(std::move(url)),
        haveToken_(haveToken),
        reporter_(rep) {}

  ~DownloadSink() override {
    closeFile();
    removeTemp();
  }

  Status OnResponse(const Response& resp) override {
    announced = true;
    int status = resp.Status();
    if (status == 401) {
      if (haveToken_)
        return fail(Error("HTTP 401 (Unauthorized): Der angegebene HF_TOKEN ist ungültig oder hat keine "
                          "Berechtigung für dieses Modell"));
      return fail(Error("HTTP 401 (Unauthorized): Dieses Modell erfordert Zugriffsberechtigungen. Bitte trage "
                        "deinen HuggingFace-Token in der .env-Datei ein (HF_TOKEN=hf_...)"));
    }
    if (status != 200) return fail(Errorf("unerwarteter HTTP-Status {} für {}", status, url_));
    reporter_.Start(fileName_, resp.ContentLength());
    auto tf = TempFile(target_);
    if (!tf) return fail(Wrap(tf.error(), "creating temp file"));
    fd_ = tf->fd;
    tmpPath = tf->path;
    verifier_.emplace(NewVerifier(resp));
    return {};
  }

  Status OnData(const char* data, size_t n) override {
    // The reporter hears of a block when it is read, before it is written.
    written += static_cast<int64_t>(n);
    auto now = std::chrono::steady_clock::now();
    if (!lastReport_ || now - *lastReport_ >= kReportEvery) {
      reporter_.Update(written);
      lastReport_ = now;
    }
    size_t off = 0;
    while (off < n) {
      ssize_t w = ::write(fd_, data + off, n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Wrap(PathError("write", tmpPath, errno), "writing download"));
      }
      off += static_cast<size_t>(w);
    }
    verifier_->Write(data, n);
    return {};
  }

  // A failure to close is not reported: the data was written and is checked next.
  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Flushes the data to the disk before the file is renamed into place, so a power loss can
  // never leave a partial file under the final name (which would then count as complete).
  Status syncFile() {
    if (fd_ >= 0 && ::fsync(fd_) != 0) return Fail(ErrnoError(errno));
    return {};
  }
  void removeTemp() {
    if (!tmpPath.empty()) ::unlink(tmpPath.c_str());
  }
  Verifier& verifier() { return *verifier_; }

  bool announced = false;
  bool failed = false;  // the error came from here, already in its final form
  int64_t written = 0;
  std::string tmpPath;

 private:
  std::unexpected<Error> fail(Error e) {
    failed = true;
    return Fail(std::move(e));
  }

  std::string target_, fileName_, url_;
  bool haveToken_;
  progress::Reporter& reporter_;
  int fd_ = -1;
  std::optional<Verifier> verifier_;
  std::optional<std::chrono::steady_clock::time_point> lastReport_;
};

}  // namespace

Status EnsureModelWithProgress(const std::string& modelsDir, const std::string& fileName, const std::string& url,
                               const std::string& token, progress::Reporter& reporter, std::stop_token stop) {
  const std::string target = platform::JoinPath(modelsDir, fileName);
  auto release = Acquire(stop, target);
  if (!release) return Fail(release.error());

  if (AlreadyComplete(target)) {
    platform::Logf("already present: {}", target);
    return {};
  }
  ::unlink((target + ".tmp").c_str());
  if (url.empty())
    return Fail(Errorf("model file {} not found and no download URL configured", platform::Quote(fileName)));
  if (auto st = platform::MkdirAll(modelsDir, 0755); !st) return Fail(Wrap(st.error(), "creating models dir"));
  if (auto st = CheckURL(url); !st) return Fail(Wrap(st.error(), "building request"));

  DownloadSink sink(target, fileName, url, !token.empty(), reporter);
  Request req;
  req.url = url;
  req.bearerToken = token;
  req.stop = stop;
  auto resp = Fetch(req, &sink);
  if (resp) {
    if (auto st = sink.syncFile(); !st) {
      sink.closeFile();
      return Fail(Wrap(st.error(), "writing download"));
    }
  }
  sink.closeFile();
  if (!resp) {
    if (sink.failed) return Fail(resp.error());
    if (!sink.announced) return Fail(Wrap(resp.error(), "HTTP GET {}", url));
    return Fail(Wrap(resp.error(), "writing download"));
  }
  if (auto st = sink.verifier().Check(); !st) return Fail(Wrap(st.error(), "{}", fileName));
  reporter.Done(sink.written);
  return Finalize(sink.tmpPath, target);
}

}  // namespace kelvra::downloader
