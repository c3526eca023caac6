#pragma once
// Pictures in memory and the three file formats the gateway hands out and takes in: PNG
// (libpng), JPEG (libjpeg-turbo) and WebP (libwebp).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/error/error.h"

namespace kelvra::image {

// 8-bit RGBA, rows top to bottom, no padding.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes
};

// "png", "jpeg" or "webp" by the file's first bytes; "" for anything else.
std::string_view SniffFormat(std::string_view bytes);

// Width and height from a PNG's header, without decoding it; {0, 0} when it is no PNG header.
std::pair<int, int> PNGSize(std::string_view png);

// Any of the three formats. Errors name the format's own complaint; pictures with a side above
// maxSide are refused before their pixels are allocated.
Result<Picture> Decode(std::string_view bytes, int maxSide = 8192);

// An 8-bit PNG: RGB when every pixel is opaque, else RGBA.
Result<std::string> EncodePNG(const Picture& p);
// Baseline JPEG at quality 0..100 (alpha dropped).
Result<std::string> EncodeJPEG(const Picture& p, int quality);
// Lossy WebP at quality 0..100, or lossless when quality is 100 (alpha kept).
Result<std::string> EncodeWebP(const Picture& p, int quality);
// One of the three by name ("png", "jpeg", "webp"); quality is ignored for PNG.
Result<std::string> Encode(const Picture& p, std::string_view format, int quality);

// A one-channel PNG of the same size: 255 where alpha is 0 (fully transparent), 0 elsewhere.
Result<std::string> TransparencyMaskPNG(const Picture& mask);

}  // namespace kelvra::image
