#pragma once
// The text chunks of a PNG file as tests/support/pngtext.py reads them: an independent
// reader (Python's struct and zlib) to check what the programs write.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kelvra::testsupport {

struct PngTexts {
  bool ok = false;
  std::string error;                                     // the reader's complaint when not ok
  std::vector<std::string> chunks;                       // chunk types in file order
  std::map<std::string, std::vector<std::string>> texts;  // key -> texts, in order
};

PngTexts readPngTexts(const std::string& path);

// A grey RGB PNG of w by h pixels (libpng's simple writer); empty when it cannot be made.
std::string makePng(int w, int h);

// The decoded pixels of a PNG as RGBA (libpng's simple reader); empty when it is none.
std::vector<uint8_t> pngPixels(const std::string& png);

}  // namespace kelvra::testsupport
