#pragma once
// The record's labels, shared by the writer and the reader.
#include <string>
#include <string_view>

namespace kelvra::imagerecord {

// The label for key in English (en) or German; key must be one of the table's.
std::string label(std::string_view key, bool en);

}  // namespace kelvra::imagerecord
