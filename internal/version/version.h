#pragma once

namespace kelvra::version {
// Version is printed by every program's version query as "<name> v<Version>".
inline constexpr const char* Version = "0.4.0";
}  // namespace kelvra::version
