#pragma once
// The panel's bridge as its page uses it: the address `kelvra-gui --serve` prints, operation
// calls and the event stream.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/testing.h"

namespace kelvra::testsupport {

struct PanelBridge {
  int port = 0;
  std::string token;

  // The "open: http://127.0.0.1:PORT/#token=HEX" line in a panel's output.
  static std::optional<PanelBridge> FromOutput(const std::string& out);
  // Waits up to limit for that line in the process's output.
  static std::optional<PanelBridge> Await(const Process& p, std::chrono::milliseconds limit);

  // POST /api/call with the token; the answer object ({"result": …} or {"error": …}), or
  // nothing when no answer came or it was not JSON.
  std::optional<nlohmann::json> Call(const std::string& method, const nlohmann::json& args,
                                     std::chrono::milliseconds limit) const;

  // Reads the event stream (the backlog first) and hands each event's text as sent
  // ({"name": …, "data": …}) to onEvent until it returns false or the limit passes.
  void ReadEvents(const std::function<bool(const std::string&)>& onEvent, std::chrono::milliseconds limit) const;
};

}  // namespace kelvra::testsupport
