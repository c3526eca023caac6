/*
 * Builds "LEVEL message k=v" lines from attributes in the order given and hands them to LogLine,
 * which adds the time prefix and line end.
 */
#include "internal/platform/log/slog.h"

#include "internal/platform/log/log.h"
#include "internal/platform/text/text.h"

namespace kelvra::platform {

namespace {

bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  // Unsigned matters: as negative chars, UTF-8 bytes from 0x80 up would pass the <= ' ' test and
  // force quotes.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string SlogFormat(std::string_view level, std::string_view msg, const LogAttrs& attrs) {
  std::string line(level);
  line += ' ';
  line += msg;
  for (const auto& [k, v] : attrs) {
    line += ' ';
    line += k;
    line += '=';
    line += needsQuote(v) ? Quote(v) : v;
  }
  return line;
}

void SlogInfo(std::string_view msg, const LogAttrs& attrs) { LogLine(SlogFormat("INFO", msg, attrs)); }
void SlogWarn(std::string_view msg, const LogAttrs& attrs) { LogLine(SlogFormat("WARN", msg, attrs)); }

}  // namespace kelvra::platform
