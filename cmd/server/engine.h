#pragma once
// The engine supervisor: owns the one sd-server process of a running kelvra-server.
//
//   engineStopped --Acquire--> engineStarting --ready (+warm-up)--> engineReady
//        ^                          |  failLocked (lastErr)              |
//        +--------------------------+                                    | stopLocked (idle, keep 0,
//        +-------------- onExit of the current process ----------- engineStopping   Unload, Stop)
//
// One mutex (mu) guards every field; cond is broadcast on each change waiters care about.
// Only startLocked gives mu up, while the engine loads and warms up.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "internal/config/config.h"
#include "internal/platform/error.h"
#include "internal/platform/json.h"
#include "internal/platform/process.h"
#include "internal/platform/text.h"

namespace kelvra::server {

using platform::Duration;

enum engineState : int { engineStopped = 0, engineStarting = 1, engineReady = 2, engineStopping = 3 };
// "unloaded", "loading", "loaded", "unloading"; any other value "unloaded".
std::string String(engineState s);

// The status document of /kelvra/status.
struct engineStatus {
  std::string State;
  std::string KeepAlive;
  int64_t UnloadIn = -1;
  int64_t Active = 0;
  std::string LastErr;
  static constexpr auto jsonFields() {
    using json::field;
    return std::make_tuple(field("state", &engineStatus::State), field("keep_alive", &engineStatus::KeepAlive),
                           field("unload_in", &engineStatus::UnloadIn), field("active", &engineStatus::Active),
                           field("last_error", &engineStatus::LastErr, json::OmitEmpty));
  }
};

struct Acquired {
  std::string url;     // base URL of the ready engine
  Duration load{0};    // time this call spent starting the engine; 0 if it found it ready
};

// What the image endpoint and the engine proxy see of the supervisor.
class engineLike {
 public:
  virtual ~engineLike() = default;
  // Blocks until the engine is ready and counts the caller as an active job.
  // Every success must be paired with exactly one Release.
  virtual Result<Acquired> Acquire(std::stop_token ctx) = 0;
  // Ends a job; keepSet false applies the server's default keep-alive.
  virtual void Release(Duration keep, bool keepSet) = 0;
};

// A keep-alive value. Any negative value is stored as Duration(-1): never unload.
struct KeepAliveValue {
  Duration d{0};
  bool set = false;
};
// Accepts "5m", "\"5m\"", 300, 0, -1, -5m, null, "" (not set); else
// `keep_alive "abc": erwartet z. B. "5m", 300, 0 oder -1`.
Result<KeepAliveValue> parseKeepAlive(std::string_view text);
// below 0 "-1", 0 "0", else the duration text form.
std::string formatKeep(Duration d);

// Engine arguments for a model: model file, components, profile args, model default args,
// repeated switches removed, "--listen-port" and the port last.
std::vector<std::string> buildServerStartArgs(const config::Model& model, const config::Settings& settings,
                                              const config::Profile& profile, const std::string& port);

}  // namespace kelvra::server
