#include "internal/httpclient/multipart.h"

#include <random>

#include <fmt/format.h>

namespace kelvra::httpclient {

namespace {

// Field and file names go into a quoted header parameter: quotes and line breaks are escaped
// the way browsers do, so a name cannot end the parameter or the header.
std::string quoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out += c;
  }
  return out;
}

}  // namespace

Multipart::Multipart() {
  std::random_device rd;
  boundary_ = fmt::format("kelvra-{:016x}{:016x}", (uint64_t{rd()} << 32) | rd(), (uint64_t{rd()} << 32) | rd());
}

void Multipart::part(std::string_view disposition, std::string_view contentType, std::string_view bytes) {
  parts_ += fmt::format("--{}\r\nContent-Disposition: form-data; {}\r\n", boundary_, disposition);
  if (!contentType.empty()) parts_ += fmt::format("Content-Type: {}\r\n", contentType);
  parts_ += "\r\n";
  parts_.append(bytes);
  parts_ += "\r\n";
}

void Multipart::Text(std::string_view name, std::string_view value) {
  part(fmt::format("name=\"{}\"", quoted(name)), "", value);
}

void Multipart::File(std::string_view name, std::string_view fileName, std::string_view bytes,
                     std::string_view contentType) {
  part(fmt::format("name=\"{}\"; filename=\"{}\"", quoted(name), quoted(fileName)), contentType, bytes);
}

std::string Multipart::HeaderLine() const { return "Content-Type: multipart/form-data; boundary=" + boundary_; }

std::string Multipart::Body() const { return parts_ + "--" + boundary_ + "--\r\n"; }

}  // namespace kelvra::httpclient
