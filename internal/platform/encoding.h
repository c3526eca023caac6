#pragma once
// Base64 with the standard alphabet and padding.
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace kelvra::platform {

std::string Base64Encode(std::string_view data);
// Strict decoding; line breaks are skipped anywhere. Error: "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kelvra::platform
