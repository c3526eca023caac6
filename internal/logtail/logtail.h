#pragma once
// Follows a growing log file line by line, the way `tail -f` does, for the live log.
//
// The engine's log is truncated when a new server run starts its engine, possibly after the
// follower has opened it: a follower that finds the file shorter than what it has read, or
// the bytes it read last no longer in their place, starts again at the beginning and drops
// its partial line. Progress bars are carriage-return-separated segments of one long line;
// each finished segment can be handed out before the line ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/platform/error/error.h"

namespace kelvra::logtail {

// How long the follower sleeps at the end of the file.
inline std::chrono::milliseconds PollInterval{300};
// How long it tries to open a file that is not there yet (every 50 ms).
inline std::chrono::milliseconds OpenTimeout{5000};

// Identity, size and modification time of a file at one moment.
struct FileMark {
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtimeNs = 0;
  bool operator==(const FileMark&) const = default;
};
std::optional<FileMark> Mark(const std::string& path);

struct Options {
  // When the file is still exactly as marked (taken before the writer started), its content
  // belongs to an earlier run: reading starts at its end.
  std::optional<FileMark> skipIfUnchanged;
  // Called with each cleaned, non-empty segment of the pending text that ended in "\r" or
  // in an erase-line sequence.
  std::function<void(const std::string&)> segment;
};

// Reads path from the start (see Options) and calls line with each cleaned, non-empty line,
// until stop is requested (no error) or the file cannot be opened within OpenTimeout (the
// last open error). Read errors count as the end of the file.
Status Follow(const std::string& path, std::stop_token stop, const std::function<void(const std::string&)>& line,
              const Options& opts = {});

// A terminal line as a person would see it: trailing "\r" and "\n" cut, only the text after
// the last remaining "\r", terminal control sequences removed, trailing blanks and tabs cut.
std::string Clean(std::string_view line);

}  // namespace kelvra::logtail
