#pragma once
// Puts the settings that made an image into the image itself, so they travel with the file:
// for PNG two text chunks, "parameters" in the form image tools exchange and "kelvra" with
// our whole record as JSON; for JPEG and WebP the same texts as EXIF UserComment and XMP.
// Texts already there under those names (the engine writes "parameters") are replaced, and
// every other chunk and the pixels stay as they were.
//
// Reading is in read.h; the record and its text forms in record.h.
#include <string>
#include <string_view>

#include "internal/imagemeta/read.h"
#include "internal/imagemeta/record.h"
#include "internal/platform/error/error.h"

namespace kelvra::imagemeta {

// The image with the settings inside, by the image's own format (PNG, JPEG or WebP). A
// missing EngineVersion is taken from the texts the engine wrote into the image.
Result<std::string> Embed(std::string_view image, const Settings& s);
Result<std::string> EmbedPng(std::string_view png, const Settings& s);
// The same for an image as base64 text (standard alphabet, padded), as inline answers carry it.
Result<std::string> EmbedBase64(std::string_view b64, const Settings& s);

// The current local time in the record's form ("2025-01-31T14:25:01+01:00").
std::string LocalTimestamp();
// "2025-01-31 14:25:01" of such a time stamp ("" when it is none).
std::string DisplayTime(std::string_view stamp);

}  // namespace kelvra::imagemeta
