/*
 * Reads and adjusts the width and height in an argument list. Both list walks look at neighbouring
 * pairs, let ParseInt decide whether the second entry is a number, and pass over the pair if it is
 * not. The aligning walk rounds with AlignToMultiple and rewrites just the values that change.
 */
#include "internal/image/image.h"

#include <charconv>

#include <fmt/format.h>

namespace kelvra::image {

bool ParseInt(const std::string& s, int64_t& out) {
  std::string_view v(s);
  bool neg = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    neg = v.front() == '-';
    v.remove_prefix(1);
  }
  // A lone "+" or "-" ends here.
  if (v.empty()) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  // Parse with the sign kept so that the most negative value fits.
  std::string_view num = neg ? std::string_view(s).substr(s.size() - v.size() - 1) : v;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), n, 10);
  if (ec != std::errc() || ptr != num.data() + num.size()) return false;
  out = n;
  return true;
}

int64_t AlignToMultiple(int64_t v, int64_t multiple) {
  if (multiple < 2 || v <= 0) return v;
  // Integer division drops the remainder: 1000 / 64 is 15, and 15 * 64 is 960.
  return v / multiple * multiple;
}

std::pair<int64_t, int64_t> ResolutionFromArgs(const std::vector<std::string>& args) {
  int64_t w = 0, h = 0;
  // Written as i + 1 < size so that an empty list does not wrap around.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    int64_t v = 0;
    if (!ParseInt(args[i + 1], v)) continue;
    if (args[i] == "-W") w = v;
    if (args[i] == "-H") h = v;
  }
  return {w, h};
}

std::vector<std::string>& AlignResolutionInArgs(std::vector<std::string>& args, int64_t multiple,
                                                std::FILE* out) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-W" && args[i] != "-H") continue;
    int64_t v = 0;
    if (!ParseInt(args[i + 1], v)) continue;
    int64_t aligned = AlignToMultiple(v, multiple);
    // An unchanged value keeps its spelling, so "+1024" with 64 is not rewritten.
    if (aligned == v) continue;
    fmt::print(out, "[resolution] {} {} \u2192 {} (aligned to multiple of {})\n", args[i], v, aligned,
               multiple);
    std::fflush(out);
    args[i + 1] = std::to_string(aligned);
  }
  return args;
}

}  // namespace kelvra::image
