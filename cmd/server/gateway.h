#pragma once
// The HTTP gateway of kelvra-server: route table, access-key guard, request logger, the
// OpenAI image endpoint and the reverse proxy to the engine.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

#include "cmd/server/engine.h"
#include "cmd/server/metrics.h"
#include "cmd/server/registry.h"
#include "internal/config/config.h"

namespace kelvra::server {

// What the gateway is built from. WithSupervisor fills the engine parts from the real
// supervisor; tests put fakes behind eng, status and unload.
struct GatewayOptions {
  engineLike* eng = nullptr;                     // proxy and image endpoint
  std::function<engineStatus()> status;          // the status route and the metrics page
  std::function<Result<engineStatus>()> unload;  // the status right after the unload began
  std::function<void(int64_t)> waiting;          // queue length changes; null: not reported
  // Which model a request's `model` names, every listed model, status and unload by model.
  // null: the one engine above serves modelID alone.
  std::shared_ptr<modelRouter> router;
  std::string modelID;                           // the default model
  config::Model model;                           // its catalogue entry (defaults, quality steps, layout)
  bool qualityStepsSet = false;                  // the entry has a quality_steps map, even an empty one
  std::string apiKey;                            // KELVRA_API_KEY; empty: no key required
  std::string outputDir;                         // where "url" answers write their images
  std::function<std::string()> engineStep;       // the engine's last progress step; null: not known
  std::chrono::milliseconds streamKeepAlive{5000};  // comment lines of image event streams, at least this often
  std::string requestLogPath;                    // requests.log; empty: no request log
  std::shared_ptr<metrics> stats;                // null: the gateway keeps its own
  // How long listen() waits, once stopped, for connections still being served.
  std::chrono::milliseconds shutdownGrace{10000};
  // Requests in flight to the engine at once; more wait in the gateway's queue.
  size_t inFlight = 2;
};

// The engine parts of the options, bound to the supervisor eng.
void WithSupervisor(GatewayOptions& o, engine* eng);

// Builds the configured HTTP server (routes, guard, logger, unbounded connection tasks).
// The caller listens on it and stops it.
std::unique_ptr<httplib::Server> NewGatewayServer(GatewayOptions opts);

}  // namespace kelvra::server
