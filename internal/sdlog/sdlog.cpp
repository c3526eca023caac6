/*
 * Recognises progress bars in engine log lines and names the phase they belong to. Parse judges
 * one line alone, by its rate unit. Reader tries Parse first, and only a line that is no bar can
 * switch the flag that relabels later sampling bars.
 */
#include "internal/sdlog/sdlog.h"

#include <charconv>

#include <re2/re2.h>

namespace kelvra::sdlog {

namespace {

std::optional<int> toInt(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both checks count: 99999999999 overflows and sets ec, while "3x" stops early and leaves p
  // short of the end.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Progress> Parse(std::string_view line) {
  static const RE2 pattern(R"(\|\s+(\d+)/(\d+)\s+-\s+([0-9.]+(?:it/s|s/it|[KMG]B/s))\s*$)");
  std::string step, steps, speed;
  if (!RE2::PartialMatch(line, pattern, &step, &steps, &speed)) return std::nullopt;
  auto st = toInt(step);
  auto n = toInt(steps);
  if (!st || !n || *n < 1) return std::nullopt;
  bool sampling = speed.ends_with("it/s") || speed.ends_with("s/it");
  return Progress{sampling ? "sampling" : "loading", *st, *n, speed};
}

std::optional<Progress> Reader::Line(std::string_view line) {
  auto p = Parse(line);
  if (p) {
    // A bar with a byte rate stays "loading" even during decoding.
    if (decoding_ && p->Kind == "sampling") p->Kind = "decoding";
    return p;
  }
  static const RE2 decodeStart(R"( - decoding \d+(?:/\d+)? latents)");
  static const RE2 decodeEnd(R"( - (?:sampling using |generate_image |decode_first_stage completed))");
  if (RE2::PartialMatch(line, decodeStart)) {
    decoding_ = true;
  } else if (RE2::PartialMatch(line, decodeEnd)) {
    decoding_ = false;
  }
  return std::nullopt;
}

}  // namespace kelvra::sdlog
