#pragma once
// Small previews of PNG images, decoded and written with libpng and scaled by area averaging,
// kept in a cache folder so each is made once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/error/error.h"

namespace kelvra::thumbnail {

// Width and height from the PNG's header, without decoding its pixels.
Result<std::pair<int, int>> PNGSize(const std::string& path);

// Decodes the PNG at src, scales it so its long side is at most maxSide (smaller images keep
// their size) and writes it as a PNG to dst, replacing dst in one step.
Status Make(const std::string& src, const std::string& dst, int maxSide);

// Thumbnails in dir, named by a digest of the source's path, size and modification time, so a
// changed or replaced image gets a new one. Thumbnails are made on the cache's own worker
// threads (at most `workers` decodes at once); a caller waits for its own. Two requests for
// the same thumbnail while it is being made share the one making.
class Cache {
 public:
  explicit Cache(std::string dir, int maxSide = 256, int workers = 2);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The thumbnail's path for the image at src, made first when missing.
  Result<std::string> Get(const std::string& src);
  // Where the thumbnail of src would lie ("" when src cannot be read).
  std::string PathFor(const std::string& src) const;
  // How many thumbnails this cache has made (not found).
  uint64_t Made() const;
  // Removes the thumbnails in the folder that are not in keep (paths as PathFor gives them)
  // and were written more than minAge ago: those of images deleted or changed meanwhile. The
  // age spares a thumbnail made for an image that appeared after keep was drawn up.
  // Returns how many were removed.
  size_t Prune(const std::set<std::string>& keep, std::chrono::seconds minAge);

 private:
  void work(std::stop_token stop);

  const std::string dir_;
  const int maxSide_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;                          // guarded by mu_
  std::map<std::string, std::shared_future<Status>> inFlight_;     // guarded by mu_, by thumbnail path
  uint64_t made_ = 0;                                              // guarded by mu_
  std::vector<std::jthread> workers_;
};

}  // namespace kelvra::thumbnail
