#pragma once
// The panel's structured logger: one line per record, "2026/03/01 14:05:09 INFO message k=v k=v",
// written through the standard logger. Values that hold blanks, quotes or "=" are quoted.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvra::platform {

using LogAttrs = std::vector<std::pair<std::string, std::string>>;

void SlogInfo(std::string_view msg, const LogAttrs& attrs = {});
void SlogWarn(std::string_view msg, const LogAttrs& attrs = {});
// The line without the time prefix ("INFO msg k=v"), for tests.
std::string SlogFormat(std::string_view level, std::string_view msg, const LogAttrs& attrs);

}  // namespace kelvra::platform
