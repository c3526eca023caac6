/*
 * Turns PNG files into small previews and hands out the paths of the stored results. Get derives a
 * file name from the source's stat data, returns at once when that file exists, and otherwise
 * queues a job and blocks on its shared future. A worker runs the job through Make, which decodes,
 * averages pixels down, encodes in memory and replaces the target in one step. The mutex covers
 * the queue, the running jobs and the counter, but is not held while an image is decoded.
 */
#include "internal/thumbnail/thumbnail.h"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "internal/platform/encoding/encoding.h"
#include "internal/platform/files/files.h"

namespace kelvra::thumbnail {

namespace pf = kelvra::platform;

namespace {

// Far beyond any generated image; keeps a hostile file from asking for gigabytes.
constexpr uint64_t kMaxPixels = uint64_t{100} << 20;

struct ImageGuard {
  png_image img{};
  ImageGuard() { img.version = PNG_IMAGE_VERSION; }
  ~ImageGuard() { png_image_free(&img); }
};

Error pngError(std::string_view what, const std::string& path, const png_image& img) {
  return Errorf("{} {}: {}", what, path, img.message[0] != '\0' ? img.message : "not a PNG image");
}

// Averages every source pixel that falls into each target pixel.
std::vector<uint8_t> shrink(const std::vector<uint8_t>& src, int w, int h, int ch, int tw, int th) {
  std::vector<uint8_t> out(static_cast<size_t>(tw) * th * ch);
  std::vector<uint32_t> sum(static_cast<size_t>(ch));
  for (int y = 0; y < th; ++y) {
    // Neighbouring boxes meet without gap or overlap: 900 rows into 256 give rows 0 to 2 for y = 0
    // and 3 to 6 for y = 1. The max keeps at least one row in a box, so n below is not zero.
    int y0 = static_cast<int>(int64_t{y} * h / th);
    int y1 = std::max(y0 + 1, static_cast<int>(int64_t{y + 1} * h / th));
    for (int x = 0; x < tw; ++x) {
      int x0 = static_cast<int>(int64_t{x} * w / tw);
      int x1 = std::max(x0 + 1, static_cast<int>(int64_t{x + 1} * w / tw));
      std::fill(sum.begin(), sum.end(), 0);
      for (int sy = y0; sy < y1; ++sy) {
        const uint8_t* row = src.data() + (static_cast<size_t>(sy) * w + x0) * ch;
        for (int sx = x0; sx < x1; ++sx, row += ch) {
          for (int c = 0; c < ch; ++c) sum[c] += row[c];
        }
      }
      const uint32_t n = static_cast<uint32_t>((y1 - y0) * (x1 - x0));
      uint8_t* dst = out.data() + (static_cast<size_t>(y) * tw + x) * ch;
      for (int c = 0; c < ch; ++c) dst[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

}  // namespace

Result<std::pair<int, int>> PNGSize(const std::string& path) {
  ImageGuard g;
  if (!png_image_begin_read_from_file(&g.img, path.c_str())) return Fail(pngError("reading", path, g.img));
  return std::pair{static_cast<int>(g.img.width), static_cast<int>(g.img.height)};
}

Status Make(const std::string& src, const std::string& dst, int maxSide) {
  ImageGuard in;
  if (!png_image_begin_read_from_file(&in.img, src.c_str())) return Fail(pngError("reading", src, in.img));
  const int w = static_cast<int>(in.img.width), h = static_cast<int>(in.img.height);
  // Checked before the pixel buffer is allocated, and in 64 bits because the product can exceed an
  // int. 10240×10240 is exactly the limit and passes.
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxPixels) {
    return Fail(Errorf("reading {}: image too large ({}×{})", src, w, h));
  }
  const bool alpha = (in.img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Makes libpng convert palette, grey or 16-bit images to 8-bit RGB or RGBA, the layout shrink
  // expects for ch. It must be set before PNG_IMAGE_SIZE, which computes from it.
  in.img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  const int ch = alpha ? 4 : 3;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(in.img));
  if (!png_image_finish_read(&in.img, nullptr, px.data(), 0, nullptr)) return Fail(pngError("decoding", src, in.img));

  int tw = w, th = h;
  if (std::max(w, h) > maxSide) {
    const double scale = static_cast<double>(maxSide) / std::max(w, h);
    // For 300x900 and maxSide 256 the width 85.33 becomes 85. The lower bound matters for thin
    // images: 4000x5 would otherwise round to a height of 0.
    tw = std::clamp(static_cast<int>(std::lround(w * scale)), 1, maxSide);
    th = std::clamp(static_cast<int>(std::lround(h * scale)), 1, maxSide);
    px = shrink(px, w, h, ch, tw, th);
  }

  ImageGuard out;
  out.img.width = static_cast<png_uint_32>(tw);
  out.img.height = static_cast<png_uint_32>(th);
  out.img.format = in.img.format;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&out.img, nullptr, &size, 0, px.data(), 0, nullptr)) {
    return Fail(pngError("encoding thumbnail of", src, out.img));
  }
  std::string data(size, '\0');
  if (!png_image_write_to_memory(&out.img, data.data(), &size, 0, px.data(), 0, nullptr)) {
    return Fail(pngError("encoding thumbnail of", src, out.img));
  }
  data.resize(size);
  if (auto st = pf::MkdirAll(pf::DirName(dst), 0755); !st) return st;
  return pf::WriteFileAtomic(dst, data, 0644);
}

Cache::Cache(std::string dir, int maxSide, int workers) : dir_(std::move(dir)), maxSide_(maxSide) {
  for (int i = 0; i < std::max(1, workers); ++i) {
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

// All workers are told to stop before the first join, so they wind down together. Once they are
// joined, the last loop can read jobs_ without mu_, which each job locks itself.
Cache::~Cache() {
  for (auto& w : workers_) w.request_stop();
  cv_.notify_all();
  workers_.clear();  // joins
  // Whoever still waits gets an answer: the queued thumbnails are made here.
  for (auto& job : jobs_) job();
}

void Cache::work(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      // After a stop request this wait returns the predicate's value, so a worker goes on while
      // jobs are queued and leaves once the queue is empty.
      if (!cv_.wait(lock, stop, [&] { return !jobs_.empty(); })) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

std::string Cache::PathFor(const std::string& src) const {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return "";
  const int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  // maxSide_ is part of the key, so caches with different sizes can share a folder without mixing
  // their files.
  std::string key = fmt::format("{}\n{}\n{}\n{}", src, st.st_size, mtime, maxSide_);
  return pf::JoinPath(dir_, pf::SHA256Hex(key) + ".png");
}

size_t Cache::Prune(const std::set<std::string>& keep, std::chrono::seconds minAge) {
  const auto cutoff = std::chrono::system_clock::now() - minAge;
  size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only names this cache gives: 64 hex digits and ".png".
    if (name.size() != 68 || !name.ends_with(".png") ||
        !std::all_of(name.begin(), name.end() - 4, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
      continue;
    const std::string path = it->path().string();
    if (keep.contains(path)) continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) > cutoff) continue;
    {
      // Locked per file, so Get is not held up for the whole walk. A path in flight is being
      // written by a worker and is left alone.
      std::lock_guard lock(mu_);
      if (inFlight_.contains(path)) continue;
    }
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

uint64_t Cache::Made() const {
  std::lock_guard lock(mu_);
  return made_;
}

Result<std::string> Cache::Get(const std::string& src) {
  const std::string path = PathFor(src);
  // errno still comes from the stat in PathFor, so no other call may be put in between.
  if (path.empty()) return Fail(PathError("stat", src, errno));
  if (pf::IsRegularFile(path)) return path;

  std::shared_future<Status> done;
  {
    std::lock_guard lock(mu_);
    if (auto it = inFlight_.find(path); it != inFlight_.end()) {
      done = it->second;
    } else {
      // Held by shared_ptr because std::function needs a copyable callable and a promise can only
      // be moved.
      auto promise = std::make_shared<std::promise<Status>>();
      done = promise->get_future().share();
      inFlight_.emplace(path, done);
      jobs_.emplace_back([this, src, path, promise] {
        Status st = Make(src, path, maxSide_);
        {
          // The entry goes after the file is in place and before the waiters wake, so a caller
          // back from Get sees the count updated. A failure is not remembered: the next Get queues
          // a new try.
          std::lock_guard lock(mu_);
          inFlight_.erase(path);
          if (st) ++made_;
        }
        promise->set_value(std::move(st));
      });
    }
  }
  cv_.notify_one();
  if (Status st = done.get(); !st) return Fail(st.error());
  return path;
}

}  // namespace kelvra::thumbnail
