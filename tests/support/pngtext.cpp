/*
 * Gives tests two independent looks at a PNG: its text chunks, read by a Python script run through
 * the shell, and its pixels, encoded and decoded in memory by libpng. The script prints JSON,
 * which comes back over a pipe and fills a PngTexts. Each path that leaves ok false also fills
 * error.
 */
#include "tests/support/pngtext.h"

#include <png.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace kelvra::testsupport {

namespace {

std::string sourceDir() {
  const char* s = std::getenv("KELVRA_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

// A quote inside the text closes the quoted string, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

PngTexts readPngTexts(const std::string& path) {
  PngTexts r;
  const std::string cmd =
      "python3 " + shellQuote(sourceDir() + "/tests/support/pngtext.py") + " " + shellQuote(path) + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    r.error = "python3 could not be started";
    return r;
  }
  std::string out;
  char buf[4096];
  // The pipe is read to its end before pclose, so a long answer cannot block the script.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) {
    r.error = out.empty() ? "pngtext.py failed" : out;
    return r;
  }
  try {
    auto doc = nlohmann::json::parse(out);
    r.chunks = doc.at("chunks").get<std::vector<std::string>>();
    r.texts = doc.at("texts").get<std::map<std::string, std::vector<std::string>>>();
    // Set last, so a missing key or wrong type leaves ok false.
    r.ok = true;
  } catch (const std::exception& e) {
    r.error = std::string("unreadable answer of pngtext.py: ") + e.what();
  }
  return r;
}

std::string makePng(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3, 0x80);
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // Without a buffer this call only computes the size; the second one writes.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr)) return "";
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr)) return "";
  out.resize(size);
  return out;
}

std::vector<uint8_t> pngPixels(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return {};
  // Must precede PNG_IMAGE_SIZE, which counts four bytes a pixel for RGBA.
  img.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return {};
  return px;
}

}  // namespace kelvra::testsupport
