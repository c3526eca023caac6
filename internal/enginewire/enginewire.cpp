/*
 * Turns an engine's base URL into a host and port and back. Parsing strips the brackets of an IPv6
 * literal and String() restores them, so a parsed URL prints in one form, with its port written
 * out and no trailing slash.
 */
#include "internal/enginewire/enginewire.h"

#include <charconv>

#include <fmt/format.h>

#include "internal/platform/text.h"

namespace kelvra::enginewire {

std::string EngineURL::String() const {
  if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

Result<EngineURL> ParseEngineURL(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  const auto unsupported = [&] { return Fail(Errorf("unsupported engine URL {}", platform::Quote(url))); };
  if (!url.starts_with(scheme)) return unsupported();
  std::string_view rest = url.substr(scheme.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return unsupported();
  EngineURL out;
  size_t colon = rest.rfind(':');
  // An IPv6 literal without a port ends in "]": its colons are not the port's.
  if (colon == std::string_view::npos || rest.back() == ']') {
    // Placing the colon at the end makes the substr below take all of rest as the host.
    colon = rest.size();
    out.port = 80;
  } else {
    std::string_view digits = rest.substr(colon + 1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.port);
    // from_chars stops at the first non-digit and accepts a minus sign, so "80x" fails on ptr and
    // "-1" on the range; 99999 fits an int and needs the upper bound.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || out.port < 0 ||
        out.port > 65535)
      return Fail(Errorf("invalid port in engine URL {}", platform::Quote(url)));
  }
  std::string_view host = rest.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return unsupported();
  out.host = std::string(host);
  return out;
}

}  // namespace kelvra::enginewire
