#pragma once
// What the single-stream and the ranged fetch of a part share. Not part of the package's surface.
#include <cstdint>
#include <stop_token>
#include <string>

#include "internal/downloader/downloader.h"

namespace kelvra::downloader::detail {

// "bytes 100-199/200" → start, end, total; total -1 for "*".
bool parseContentRange(const std::string& v, int64_t& start, int64_t& end, int64_t& total);

// The command-line texts for a refused answer (the two 401 messages, "unerwarteter HTTP-Status").
Error defaultRefusal(int status, const std::string& url, bool haveToken);

// The error for a status the download cannot use, as the hooks want it.
Error refusal(const Hooks& hooks, int status, const std::string& url, bool haveToken);

// The validator a range request sends back as If-Range; "" when the host gave none.
std::string validatorOf(const PartInfo& side);

bool sleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds d);

// One ranged download of a part whose sidecar names the file (total, validator, digest) and the
// stretches already verified. The whole-file verifier has hashed [0, hashed) of the part.
struct RangedJob {
  int fd = -1;
  std::string part, target, name, url, token;
  PartInfo side;  // side.ranges: the verified stretches, in order
  int64_t hashed = 0;
  Verifier* verifier = nullptr;
  const Hooks* hooks = nullptr;
  progress::Reporter* reporter = nullptr;
  std::stop_token stop;
};

struct RangedOutcome {
  Status status;         // the verified part is synced when this holds and `fallback` is empty
  std::string fallback;  // not empty: why the host's ranges cannot be used; start one stream at 0
};

// Fetches the missing stretches over up to hooks->connections connections, writes them at their
// offsets, hashes the complete prefix in order and checks length and digest at the end. A failed
// check removes part and sidecar; anything else keeps what is verified for the next attempt.
RangedOutcome FetchRanged(RangedJob& job);

}  // namespace kelvra::downloader::detail
