/*
 * Removes repeated switches in one pass, looking one argument ahead to tell a switch from an
 * option that carries a value.
 */
#include "internal/runner/dedupe.h"

#include <set>
#include <string_view>

namespace kelvra::runner {

namespace {

// "-1", "20", "-0.5": an optional minus, digits, optionally a dot and digits.
bool isNumber(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  // Consumes leading digits and reports whether there were any, so "-1." and "-.5" are not
  // numbers.
  auto digits = [&s]() {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    s.remove_prefix(n);
    return n > 0;
  };
  if (!digits()) return false;
  if (s.empty()) return true;
  if (s.front() != '.') return false;
  s.remove_prefix(1);
  return digits() && s.empty();
}

bool isSwitchLike(const std::string& a) { return !a.empty() && a.front() == '-'; }

}  // namespace

bool isBoolFlag(const std::vector<std::string>& args, std::size_t i) {
  if (i >= args.size() || !isSwitchLike(args[i])) return false;
  if (i + 1 == args.size()) return true;
  const std::string& next = args[i + 1];
  return isSwitchLike(next) && !isNumber(next);
}

std::vector<std::string> DedupeBoolFlags(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  // The views point into args, which is not changed during the loop.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!isSwitchLike(a)) {
      out.push_back(a);
    } else if (isBoolFlag(args, i)) {
      // insert reports whether the switch is new, so the first occurrence keeps its place.
      if (seen.insert(a).second) out.push_back(a);
    } else {
      // An option with its value: copied together, so the value is never taken for a switch.
      out.push_back(a);
      // Exists for certain: a last argument beginning with "-" counts as a switch and took the
      // branch above.
      out.push_back(args[i + 1]);
      ++i;
    }
  }
  return out;
}

}  // namespace kelvra::runner
