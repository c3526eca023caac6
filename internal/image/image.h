#pragma once
// Width and height inside engine argument lists. Only the short forms "-W" and "-H" are read;
// where a flag repeats, the last value counts, as it does for the engine.
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kelvra::image {

// v rounded down to a multiple of `multiple`; v unchanged when multiple < 2 or v <= 0.
// A value below the multiple becomes 0 (50 with 64).
int64_t AlignToMultiple(int64_t v, int64_t multiple);

// Width and height from the last "-W <int>" and "-H <int>" pairs; 0 when absent.
std::pair<int64_t, int64_t> ResolutionFromArgs(const std::vector<std::string>& args);

// Aligns every "-W"/"-H" value in place and returns the same list. Each changed value is
// announced on `out` as "[resolution] -W 1000 → 960 (aligned to multiple of 64)".
std::vector<std::string>& AlignResolutionInArgs(std::vector<std::string>& args, int64_t multiple,
                                                std::FILE* out = stdout);

// Base-10 integer with an optional sign and nothing else; false on anything else or overflow.
bool ParseInt(const std::string& s, int64_t& out);

}  // namespace kelvra::image
