#pragma once
// The HTTP gateway of kelvra-server: route table, access-key guard, request logger, the
// OpenAI image endpoint and the reverse proxy to the engine.
#include <memory>
#include <string>

#include <httplib.h>

#include "internal/config/config.h"

namespace kelvra::server {

class engine;

struct GatewayOptions {
  engine* eng = nullptr;        // the supervisor (status/unload routes, proxy, image endpoint)
  std::string modelID;          // the model this server serves
  config::Model model;          // its catalogue entry (defaults, quality steps, layout support)
  bool qualityStepsSet = false; // the entry has a quality_steps map, even an empty one
  std::string apiKey;           // KELVRA_API_KEY; empty: no key required
  std::string outputDir;        // where "url" answers write their PNGs
  std::string requestLogPath;   // requests.log; empty: no request log
};

// Builds the configured HTTP server (routes, guard, logger, unbounded connection tasks).
// The caller listens on it and stops it.
std::unique_ptr<httplib::Server> NewGatewayServer(const GatewayOptions& opts);

}  // namespace kelvra::server
