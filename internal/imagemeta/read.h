#pragma once
// Reading the settings an image carries: PNG text chunks (libpng), EXIF and XMP of JPEG and
// WebP files (Exiv2). Outside files are read here: every size is bounded, every failure
// ends in "nothing found", and nothing here throws.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/imagemeta/record.h"

namespace kelvra::imagemeta {

enum class Format { Unknown, PNG, JPEG, WebP };
Format Sniff(std::string_view bytes);

// The texts of an image under the keys that can hold settings.
struct Texts {
  std::optional<std::string> Record;      // "kelvra"
  std::optional<std::string> Parameters;  // "parameters" (PNG), EXIF UserComment, the engine's XMP and JPEG comment
  std::vector<std::string> Other;         // other texts (a few, bounded), where the engine's JSON may stand alone
};

// Where the settings were found, in the order they are tried.
enum class Source { None, Record, Parameters, Engine };
std::string_view SourceName(Source s);  // "", "kelvra", "parameters", "engine"

struct Found {
  Source From = Source::None;
  Settings S;
};

// The first of: our record, the "parameters" text, the engine's JSON.
Found FromTexts(const Texts& t);

// The texts of any image; empty for anything that is not a readable PNG, JPEG or WebP.
Texts ReadTexts(std::string_view bytes);
// ReadTexts and FromTexts.
Found Read(std::string_view bytes);

// What a listing needs of a PNG file without decoding its pixels: its size and the texts
// that stand before the image data (where this program writes its own).
struct PngHead {
  bool Ok = false;
  int Width = 0;
  int Height = 0;
  Texts T;
};
PngHead ReadPngHead(const std::string& path);

// Texts of JPEG and WebP files (exif.cpp).
Texts ReadExifTexts(std::string_view bytes);

}  // namespace kelvra::imagemeta
