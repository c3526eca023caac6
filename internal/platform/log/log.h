#pragma once
// The standard logger: "2026/03/01 14:05:09 message\n" (local time) to standard error.
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kelvra::platform {

// Writes one line with the date/time prefix; adds "\n" only if msg does not end with one.
// Thread-safe; each line is one write.
void LogLine(std::string_view msg);
// Redirect the logger (tests); nullptr restores standard error.
void SetLogOutput(std::FILE* f);
// Render the prefix for a given time (tests).
std::string LogPrefix(std::time_t t);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Logs and exits with status 1.
[[noreturn]] void FatalLine(std::string_view msg);
template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  FatalLine(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace kelvra::platform
