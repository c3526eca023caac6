#pragma once
// Every downloaded model behind one server. A request's `model` is resolved to a target: the
// catalogue entry, the engine it runs on and the queue it waits in. The registry owns one
// engine supervisor per model (created on first use) and decides which of them may be loaded.
//
// Places: at most maxLoaded models are resident (their engine loading, loaded, or being
// ended). A job of a resident model is admitted at once. A job of another model puts its
// model into the line of turns (first come, each model once). The model at the head of the
// line gets a place when one is free; otherwise the resident models to give way are chosen,
// idle ones first, then least recently used, until the count and the profile's memory
// budget allow the new one:
//   idle      -> its engine is ended at once
//   busy      -> draining: the jobs of it that had already arrived (waiting in its queue or
//                being admitted) are still admitted, later ones wait for its next turn;
//                once those are done its engine is ended
//   ended     -> the place is free when the engine reports "unloaded"
// So a job waits behind at most the swap in front of it, and the jobs already waiting for a
// loaded model are served before the swap away from it.
//
// One mutex (mu) guards the slots and the line; cond is broadcast on every change that an
// admission waits for (and an engine exit notifies it through the supervisor's exited hook).
// Lock order: a model queue's lock, then mu, then an engine's lock. With mu held engines are
// only asked for Status, Port, Stop and Unload, none of which waits.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "cmd/server/engine.h"
#include "cmd/server/metrics.h"
#include "cmd/server/routes.h"
#include "internal/config/config.h"

namespace kelvra::server {

// A catalogue model a request may name.
struct routedModel {
  config::Model model;
  bool qualityStepsSet = false;  // its entry has a quality_steps map, even an empty one
  bool isDefault = false;        // the model the server was started with (-m)
};

// Where a request goes: its model, the engine that serves it and the queue its jobs wait in.
struct modelTarget {
  routedModel info;
  engineLike* eng = nullptr;
  std::shared_ptr<jobQueue> q;
};

// A listed model and whether its engine is loaded now.
struct listedModel {
  routedModel info;
  bool loaded = false;
};

// One entry of the status document's `engines`.
using engineEntry = enginewire::EngineEntry;

// The default model's status document with every engine added.
struct serverStatus {
  engineStatus def;
  std::vector<engineEntry> engines;
};
// The JSON of /kelvra/status: the default's keys, then "engines".
std::string encodeStatus(const serverStatus& s);

// What the gateway asks about models. Thread-safe.
class modelRouter {
 public:
  virtual ~modelRouter() = default;
  // The target for a request's model: empty or one of OpenAI's own names is the default
  // model. An unknown, disabled or not downloaded ID fails with the NotFound kind and a
  // message saying which.
  virtual Result<modelTarget> Resolve(std::string_view requested) = 0;
  // Every model a request may name, the default first.
  virtual std::vector<listedModel> Listed() = 0;
  virtual serverStatus Status() = 0;
  // Unloads the model's engine (empty: the default's); the status right after. NotFound for a
  // model without an engine, "es laeuft gerade ein Auftrag" while a job runs.
  virtual Result<engineStatus> Unload(std::string_view model) = 0;
  // The live figures of /metrics: queue lengths summed over the models, each engine's state.
  virtual metrics::gauges Gauges() = 0;
};

// dall-e-2, dall-e-3, gpt-image-*, chatgpt-image-*: names OpenAI clients send by default.
bool isOpenAIModelName(std::string_view name);

// One engine for one model, as a server without a registry has it (and the gateway tests).
// Any model but the default and OpenAI's names is unknown.
std::shared_ptr<modelRouter> singleModelRouter(routedModel model, engineLike* eng, std::shared_ptr<jobQueue> q,
                                               std::function<engineStatus()> status,
                                               std::function<Result<engineStatus>()> unload);

struct registryOptions {
  std::string defaultID;
  int maxLoaded = 1;
  double maxSizeGB = 0;  // the profile's max_model_size_gb; 0: no budget
  size_t inFlight = 2;   // jobs at one engine at once; more wait in its queue
  // The catalogue as it is now (re-read when the file changed); the default model first.
  std::function<std::vector<routedModel>()> catalogue;
  // Whether every file of the model is present in the models folder.
  std::function<bool(const config::Model&)> present;
  // A stopped supervisor for the model; exited must be passed on as engineOptions::exited.
  std::function<std::unique_ptr<engine>(const config::Model& model, bool isDefault, std::function<void()> exited)>
      makeEngine;
  Duration idleEvery = std::chrono::seconds(5);  // each engine's idle watcher, and the check for vanished files
};

class engineRegistry : public modelRouter {
 public:
  explicit engineRegistry(registryOptions opts);
  ~engineRegistry() override;
  engineRegistry(const engineRegistry&) = delete;
  engineRegistry& operator=(const engineRegistry&) = delete;

  // The default model's supervisor (created with the registry, holding its place), for the
  // first load at start-up and the port check.
  engine& Default();
  // Starts the idle watchers; until ctx stops.
  void Watch(std::stop_token ctx);
  // Ends every engine and waits until each has been reaped (see engine::StopAndWait); no
  // engine is started afterwards.
  void StopAndWait(Duration limit);
  // Ends every engine process at once, whatever the state.
  void StopAll();

  Result<modelTarget> Resolve(std::string_view requested) override;
  std::vector<listedModel> Listed() override;
  serverStatus Status() override;
  Result<engineStatus> Unload(std::string_view model) override;
  metrics::gauges Gauges() override;

 private:
  struct slot;
  class front;
  friend class front;
  Result<void> admit(slot& s, std::stop_token ctx);
  void done(slot& s);
  slot& slotLocked(const routedModel& m);
  // Frees places for s; true when s may become resident now. Error: s cannot fit at all.
  Result<bool> makeRoomLocked(slot& s);
  void beginEvictLocked(slot& v);
  void settleLocked();
  void dropVanishedLocked();
  void watchLocked(engine* e);  // the engine's idle watcher, until Watch's ctx stops
  std::optional<routedModel> findLocked(std::string_view id);

  registryOptions opts_;
  std::mutex mu_;
  std::condition_variable cond_;
  std::map<std::string, std::unique_ptr<slot>> slots_;
  std::deque<slot*> line_;  // models waiting for a place, in arrival order
  slot* default_ = nullptr;
  bool closed_ = false;
  std::vector<std::jthread> watchers_;
  std::stop_token watchCtx_;
  bool watching_ = false;
};

}  // namespace kelvra::server
