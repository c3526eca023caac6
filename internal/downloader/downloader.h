#pragma once
// Verified downloads of model files. Data goes to a temporary file beside the target, is
// counted and hashed on the way, checked against the length and SHA-256 the host announces,
// and moved into place with one rename, so a partial or corrupted file never appears under the
// final name. Downloads of one target inside this process are serialised by the in-flight
// registry; separate processes are not kept apart (the later rename wins).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "internal/downloader/http.h"
#include "internal/platform/error.h"
#include "internal/platform/files.h"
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
  Verifier& operator=(Verifier&&) = delete;
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  size_t Write(const char* data, size_t n);  // never fails
  // Length first ("Download unvollstaendig: N von M Bytes"), then the digest
  // ("Download beschaedigt: SHA-256 <12 hex> statt <12 hex>"). Call once.
  Status Check();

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

// ---- The complete routine ----

// Fetches modelsDir/fileName from url unless it is already complete. The reporter is told
// Start/Update/Done from the calling thread. A failure leaves the target as it was and no
// temporary file behind. `stop` ends a running download with Cancelled(); the default never
// stops.
Status EnsureModelWithProgress(const std::string& modelsDir, const std::string& fileName, const std::string& url,
                               const std::string& token, progress::Reporter& reporter,
                               std::stop_token stop = {});

}  // namespace kelvra::downloader
