#pragma once
// Texts in the forms the programs' output is defined by: quoting, durations, exit states.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error/error.h"

namespace kelvra::platform {

using Duration = std::chrono::nanoseconds;

// Quote: double quotes with backslash escapes; printable Unicode kept, invalid UTF-8 as \xHH.
std::string Quote(std::string_view s);

// FormatDuration: 0s, 1.5ms, 250ms, 45s, 5m0s, 1h30m0s, -1s.
std::string FormatDuration(Duration d);
// ParseDuration accepts "5m", "1h30m", "1.5s", "250ms", "µs"/"us"/"μs", "ns", "-1s", "0".
// Error text: time: invalid duration "x" (or: time: unknown unit "x" in duration "y").
Result<Duration> ParseDuration(std::string_view s);

// FormatList: [a b c]
std::string FormatList(const std::vector<std::string>& items);

// FormatFloat: the shortest text that reads back to the same value; plain between 1e-6 and
// 1e21, with exponent ("1e+21", "1e-07") outside; 1.0 -> "1".
std::string FormatFloat(double v);
// FormatFloatG: the shortest %g form (Go's strconv 'g', -1): exponent from 1e+06 up and below
// 1e-04 ("1e+06", "0.0001", "1e-05"); NaN, +Inf, -Inf. Used for float flag defaults.
std::string FormatFloatG(double v);

// TrimSpace removes ASCII and Unicode white space at both ends.
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII and UTF-8 simple case folding
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// RuneCount: number of UTF-8 code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);

// DecodeRune reads the first UTF-8 code point of s. Invalid or truncated sequences (also
// overlong forms and surrogates) give {U+FFFD, 1}; an empty s gives {U+FFFD, 0}.
struct DecodedRune {
  char32_t rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s);
// AppendRune appends r in UTF-8 (U+FFFD for values that are not code points).
void AppendRune(std::string& out, char32_t r);
// IsPrint: Unicode letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool IsPrint(char32_t r);

// Exit states of a child as wait() reports them: "exit status 1", "signal: killed".
std::string ExitStateText(int waitStatus);
// Signal names: SIGINT "interrupt", SIGTERM "terminated", SIGKILL "killed", others "signal N".
std::string SignalName(int sig);

}  // namespace kelvra::platform
