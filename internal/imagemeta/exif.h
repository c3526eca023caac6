#pragma once
// EXIF and XMP of JPEG and WebP files through Exiv2, kept in one file so the rest of the
// package does not see the library's headers.
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::imagemeta {

// The image with the "parameters" text as EXIF UserComment and our record in XMP
// (kelvra:record), replacing what was there under those names; nullopt with why in err.
std::optional<std::string> WriteExifTexts(std::string_view image, const std::string& record,
                                          const std::string& parameters, std::string& err);

}  // namespace kelvra::imagemeta
