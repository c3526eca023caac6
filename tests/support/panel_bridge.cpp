/*
 * Finds a panel's port and token in the text a process printed, then talks to that panel over
 * loopback HTTP. Await polls the process output through FromOutput until the address line shows
 * up. Call and ReadEvents each open their own client from the stored port and token, so they share
 * no connection.
 */
#include "tests/support/panel_bridge.h"

#include <regex>

#include <httplib.h>

namespace kelvra::testsupport {

std::optional<PanelBridge> PanelBridge::FromOutput(const std::string& out) {
  static const std::regex re(R"(open: http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+))");
  std::smatch m;
  if (!std::regex_search(out, m, re)) return std::nullopt;
  return PanelBridge{std::stoi(m[1]), m[2]};
}

std::optional<PanelBridge> PanelBridge::Await(const Process& p, std::chrono::milliseconds limit) {
  std::optional<PanelBridge> found;
  waitFor([&] { return (found = FromOutput(p.out())).has_value(); }, limit);
  return found;
}

std::optional<nlohmann::json> PanelBridge::Call(const std::string& method, const nlohmann::json& args,
                                                std::chrono::milliseconds limit) const {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(limit);
  auto r = c.Post("/api/call", {{"X-Kelvra-Token", token}},
                  nlohmann::json{{"method", method}, {"args", args}}.dump(), "application/json");
  if (!r) return std::nullopt;
  // With exceptions off, a malformed body gives a discarded value. The HTTP status is not looked
  // at, so an error answer with a JSON body is returned too.
  nlohmann::json a = nlohmann::json::parse(r->body, nullptr, false);
  if (a.is_discarded()) return std::nullopt;
  return a;
}

void PanelBridge::ReadEvents(const std::function<bool(const std::string&)>& onEvent,
                             std::chrono::milliseconds limit) const {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(limit);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string buf;
  bool more = true;
  c.Get("/api/events?token=" + token, [&](const char* data, size_t n) {
    buf.append(data, n);
    // A chunk may hold several events or part of one; an unfinished tail waits in buf.
    for (size_t end; more && (end = buf.find("\n\n")) != std::string::npos;) {
      std::string msg = buf.substr(0, end);
      buf.erase(0, end + 2);
      if (msg.starts_with("data: ")) more = onEvent(msg.substr(6));
    }
    // Returning false cancels the transfer. This runs only when data arrives, so a silent stream
    // ends through the read timeout.
    return more && std::chrono::steady_clock::now() < deadline;
  });
}

}  // namespace kelvra::testsupport
