#pragma once
// Child output as lines, with one rule for over-long lines: a line longer than kMaxLine is
// handed on in pieces of kMaxLine bytes, so nothing is lost and memory stays bounded.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kelvra::platform {

class LineSplitter {
 public:
  static constexpr size_t kMaxLine = 1 << 20;

  explicit LineSplitter(std::function<void(std::string)> onLine) : onLine_(std::move(onLine)) {}
  // Hands on every line the chunk completes, without its "\n" or "\r\n".
  void Feed(std::string_view chunk);
  // Hands on the text after the last line feed, if any, as the last line.
  void Finish();

 private:
  void deliver(std::string line);

  std::function<void(std::string)> onLine_;
  std::string pending_;
};

// Reads fd to its end and hands on each line (see LineSplitter); closes fd. When stopped()
// answers true (asked at least every 200 ms) reading ends early, with what was read handed on.
void ReadLines(int fd, const std::function<void(std::string)>& onLine,
               const std::function<bool()>& stopped = nullptr);

}  // namespace kelvra::platform
