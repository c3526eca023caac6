#pragma once
// Base64 with the standard alphabet and padding.
#include <string>
#include <string_view>

#include "internal/platform/error/error.h"

namespace kelvra::platform {

std::string Base64Encode(std::string_view data);
// Strict decoding; line breaks are skipped anywhere. Error: "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kelvra::platform

namespace kelvra::platform {

// The SHA-256 of data as lower-case hex (64 characters).
std::string SHA256Hex(std::string_view data);
// n random bytes from the system's cryptographic source, as lower-case hex (2n characters).
std::string RandomHex(size_t n);
// Compares in time that depends only on the lengths, not on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace kelvra::platform
