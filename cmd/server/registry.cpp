/*
 * Turns the model name of a request into an engine and a queue, and shares a limited number of
 * places among the engines. Resolve finds or creates the model's slot and hands out its front; a
 * job that calls Acquire on the front first passes admit, then the engine's own Acquire, and
 * Release gives both back. Inside admit the model at the head of the line picks models to give
 * way, which drain, are stopped and are then settled as free. The slots and the line are shared by
 * all jobs under mu_, and methods ending in Locked expect it to be held. A router for a single
 * engine offers the same interface without places.
 */
#include "cmd/server/registry.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/text.h"

namespace kelvra::server {

using platform::Logf;
using platform::Quote;

// The prefixes include their last dash: gpt-image-1 matches, plain gpt-image does not and is
// looked up like any other ID.
bool isOpenAIModelName(std::string_view name) {
  return name == "dall-e-2" || name == "dall-e-3" || name.starts_with("gpt-image-") ||
         name.starts_with("chatgpt-image-");
}

// The ordered JSON type keeps the keys in the order they were added, so the default's keys stay in
// front and "engines" comes last; the plain type would sort them.
std::string encodeStatus(const serverStatus& s) {
  auto doc = nlohmann::ordered_json::parse(json::Encode(s.def));
  auto engines = nlohmann::ordered_json::array();
  for (const auto& e : s.engines) engines.push_back(nlohmann::ordered_json::parse(json::Encode(e)));
  doc["engines"] = std::move(engines);
  return json::WriteValue(doc);
}

namespace {

engineEntry entryOf(const std::string& model, bool isDefault, const engineStatus& st, int port) {
  return engineEntry{model, st.State, st.KeepAlive, st.UnloadIn, st.Active, st.LastError, port, isDefault};
}

// The status of a model whose engine was never set up.
engineStatus neverStarted(Duration keepAlive) {
  engineStatus st;
  st.State = String(engineStopped);
  st.KeepAlive = formatKeep(keepAlive);
  return st;
}

Error unknownModel(std::string_view id) {
  return Error(fmt::format("Modell {} gibt es nicht (GET /v1/models listet die Modelle dieses Servers)", Quote(id)),
               ErrorKind::NotFound);
}

// The single-engine router: the default model and OpenAI's names, nothing else.
class singleRouter final : public modelRouter {
 public:
  // The engine is held as a bare pointer and must outlive the router. The two functions may be
  // empty; the methods test them before calling.
  singleRouter(routedModel m, engineLike* eng, std::shared_ptr<jobQueue> q, std::function<engineStatus()> status,
               std::function<Result<engineStatus>()> unload)
      : m_(std::move(m)), eng_(eng), q_(std::move(q)), status_(std::move(status)), unload_(std::move(unload)) {
    m_.isDefault = true;
  }
  Result<modelTarget> Resolve(std::string_view requested) override {
    if (!requested.empty() && !isOpenAIModelName(requested) && requested != m_.model.ID) {
      return Fail(unknownModel(requested));
    }
    return modelTarget{m_, eng_, q_};
  }
  std::vector<listedModel> Listed() override {
    return {listedModel{m_, status_ && status_().State == String(engineReady)}};
  }
  serverStatus Status() override {
    serverStatus s;
    if (status_) s.def = status_();
    s.engines.push_back(entryOf(m_.model.ID, true, s.def, 0));
    return s;
  }
  Result<engineStatus> Unload(std::string_view model) override {
    if (!model.empty() && model != m_.model.ID) return Fail(unknownModel(model));
    // Without an unload function nothing is ended and the answer is just the present status.
    if (!unload_) return status_ ? status_() : engineStatus{};
    return unload_();
  }
  metrics::gauges Gauges() override {
    metrics::gauges g;
    g.waiting = static_cast<int64_t>(q_->Waiting());
    g.inFlight = static_cast<int64_t>(q_->Running());
    if (status_) g.engines.emplace_back(m_.model.ID, status_().State);
    return g;
  }

 private:
  routedModel m_;
  engineLike* eng_;
  std::shared_ptr<jobQueue> q_;
  std::function<engineStatus()> status_;
  std::function<Result<engineStatus>()> unload_;
};

}  // namespace

std::shared_ptr<modelRouter> singleModelRouter(routedModel model, engineLike* eng, std::shared_ptr<jobQueue> q,
                                               std::function<engineStatus()> status,
                                               std::function<Result<engineStatus>()> unload) {
  return std::make_shared<singleRouter>(std::move(model), eng, std::move(q), std::move(status), std::move(unload));
}

// ---- the registry ----

// What the gateway's handlers hold of a model: Acquire is admission (a place), then the
// supervisor's own Acquire.
class engineRegistry::front final : public engineLike {
 public:
  // Keeping references is sound because a slot lives on the heap and is not removed from slots_
  // before the registry itself goes.
  front(engineRegistry& r, slot& s) : r_(r), s_(s) {}
  Result<Acquired> Acquire(std::stop_token ctx) override;
  void Release(Duration keep, bool keepSet) override;

 private:
  engineRegistry& r_;
  slot& s_;
};

// All fields are guarded by mu_ except queued, which is atomic because the queue's hook changes it
// without that lock. A place goes through these stages: resident with quota -1, draining with
// quota 0 or more, evicting, and then no longer resident.
struct engineRegistry::slot {
  routedModel info;
  std::unique_ptr<engine> eng;
  std::shared_ptr<jobQueue> q;
  std::unique_ptr<front> fr;
  std::atomic<int64_t> queued{0};  // jobs waiting in q (its waiting hook)
  bool resident = false;           // holds one of the places
  bool evicting = false;           // its engine is being ended to free the place
  int64_t granted = 0;             // admitted jobs not yet done
  int64_t pending = 0;             // jobs inside admit
  int64_t quota = -1;              // while draining: admissions still allowed; -1: not draining
  std::chrono::steady_clock::time_point lastUsed{};
  bool busy() const { return granted > 0 || pending > 0 || queued.load() > 0; }
};

// When the engine refuses after admission, the caller has nothing to release, so the admission is
// returned here. Otherwise granted would stay above zero and the model could not be evicted any
// more.
Result<Acquired> engineRegistry::front::Acquire(std::stop_token ctx) {
  if (auto st = r_.admit(s_, ctx); !st) return Fail(st.error());
  auto acq = s_.eng->Acquire(ctx);
  if (!acq) r_.done(s_);
  return acq;
}

// The engine is released before the count drops, so the model does not look idle to an eviction
// while the engine still holds the job.
void engineRegistry::front::Release(Duration keep, bool keepSet) {
  s_.eng->Release(keep, keepSet);
  r_.done(s_);
}

engineRegistry::engineRegistry(registryOptions opts) : opts_(std::move(opts)) {
  if (opts_.maxLoaded < 1) opts_.maxLoaded = 1;
  std::lock_guard lk(mu_);
  auto def = findLocked(opts_.defaultID);
  routedModel m = def ? *def : routedModel{};
  // A default that is missing from the catalogue still gets a slot with only its ID, so default_
  // is not null for the methods that use it unchecked.
  if (!def) m.model.ID = opts_.defaultID;
  m.isDefault = true;
  default_ = &slotLocked(m);
  default_->resident = true;  // the start-up loads it
}

engineRegistry::~engineRegistry() {
  // Closing first wakes the jobs waiting in admit and ends the engines. Clearing the watchers then
  // stops and joins their threads while the engines and the mutex they use still exist.
  StopAndWait(std::chrono::seconds(5));
  watchers_.clear();
}

engine& engineRegistry::Default() { return *default_->eng; }

engineRegistry::slot& engineRegistry::slotLocked(const routedModel& m) {
  auto it = slots_.find(m.model.ID);
  if (it != slots_.end()) {
    it->second->info = m;  // the catalogue entry as it is now (defaults of the next job)
    // The default slot keeps its mark even when the entry passed in does not carry it.
    it->second->info.isDefault = it->second.get() == default_ || m.isDefault;
    return *it->second;
  }
  auto s = std::make_unique<slot>();
  s->info = m;
  slot* raw = s.get();
  s->eng = opts_.makeEngine(m.model, m.isDefault, [this] { cond_.notify_all(); });
  // The hook captures the raw pointer because s is moved into the map below; the slot itself does
  // not move.
  s->q = std::make_shared<jobQueue>(opts_.inFlight, [raw](int64_t delta) {
    raw->queued += delta;
    raw->eng->AddWaiting(delta);
  });
  s->fr = std::make_unique<front>(*this, *raw);
  // Covers engines created after Watch has run; Watch itself takes care of those that exist by
  // then.
  if (watching_) watchLocked(raw->eng.get());
  slots_.emplace(m.model.ID, std::move(s));
  return *raw;
}

std::optional<routedModel> engineRegistry::findLocked(std::string_view id) {
  for (auto& m : opts_.catalogue()) {
    if (m.model.ID == id) return m;
  }
  return std::nullopt;
}

Result<modelTarget> engineRegistry::Resolve(std::string_view requested) {
  std::string id(requested.empty() || isOpenAIModelName(requested) ? opts_.defaultID : std::string(requested));
  // The lock is held only for the lookup and taken again for the slot, so the file check in
  // between does not hold up other jobs. The slot comes last, so a refused name creates no engine.
  auto m = [&] {
    std::lock_guard lk(mu_);
    return findLocked(id);
  }();
  if (!m) return Fail(unknownModel(id));
  const bool isDefault = id == opts_.defaultID;
  // The default model is served even when its entry is disabled.
  if (!isDefault && !m->model.Enabled) {
    return Fail(Error(fmt::format("Modell {} ist abgeschaltet (kelvra-models enable {})", Quote(id), id),
                      ErrorKind::NotFound));
  }
  if (!opts_.present(m->model)) {
    return Fail(Error(fmt::format("Modell {} ist nicht heruntergeladen -- der Server laedt keine Modelle herunter "
                                  "(kelvra-models download {})",
                                  Quote(id), id),
                      ErrorKind::NotFound));
  }
  m->isDefault = isDefault;
  std::lock_guard lk(mu_);
  slot& s = slotLocked(*m);
  return modelTarget{s.info, s.fr.get(), s.q};
}

std::vector<listedModel> engineRegistry::Listed() {
  std::vector<routedModel> cat;
  {
    std::lock_guard lk(mu_);
    cat = opts_.catalogue();
  }
  std::vector<listedModel> out;
  for (auto& m : cat) {
    const bool isDefault = m.model.ID == opts_.defaultID;
    if ((!isDefault && !m.model.Enabled) || !opts_.present(m.model)) continue;
    m.isDefault = isDefault;
    listedModel l{m, false};
    {
      std::lock_guard lk(mu_);
      if (auto it = slots_.find(m.model.ID); it != slots_.end()) {
        l.loaded = it->second->eng->Status().State == String(engineReady);
      }
    }
    if (isDefault) {
      out.insert(out.begin(), std::move(l));
    } else {
      out.push_back(std::move(l));
    }
  }
  return out;
}

// Listed takes mu_ itself, so it has to run before the lock below; std::mutex cannot be locked
// twice by one thread.
serverStatus engineRegistry::Status() {
  serverStatus s;
  s.def = default_->eng->Status();
  std::vector<std::string> order;
  for (auto& l : Listed()) order.push_back(l.info.model.ID);
  std::lock_guard lk(mu_);
  // Engines of models no longer listed (files removed) stay in the document while they exist.
  for (auto& [id, sl] : slots_) {
    if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
  }
  for (auto& id : order) {
    auto it = slots_.find(id);
    if (it == slots_.end()) {
      s.engines.push_back(entryOf(id, false, neverStarted(default_->eng->KeepAlive()), 0));
      continue;
    }
    s.engines.push_back(entryOf(id, it->second.get() == default_, it->second->eng->Status(), it->second->eng->Port()));
  }
  return s;
}

// Ends only the engine. The slot stays resident, so the model keeps its place and its next job is
// admitted without waiting in line.
Result<engineStatus> engineRegistry::Unload(std::string_view model) {
  std::lock_guard lk(mu_);
  slot* s = default_;
  if (!model.empty()) {
    auto it = slots_.find(std::string(model));
    if (it == slots_.end()) {
      if (!findLocked(model)) return Fail(unknownModel(model));
      return neverStarted(default_->eng->KeepAlive());
    }
    s = it->second.get();
  }
  engineStatus after;
  if (auto st = s->eng->Unload(&after); !st) return Fail(st.error());
  return after;
}

metrics::gauges engineRegistry::Gauges() {
  metrics::gauges g;
  std::lock_guard lk(mu_);
  for (auto& [id, s] : slots_) {
    g.waiting += static_cast<int64_t>(s->q->Waiting());
    g.inFlight += static_cast<int64_t>(s->q->Running());
  }
  // The default first, as in every listing.
  g.engines.emplace_back(default_->info.model.ID, default_->eng->Status().State);
  for (auto& [id, s] : slots_) {
    if (s.get() != default_) g.engines.emplace_back(id, s->eng->Status().State);
  }
  return g;
}

// ---- places ----

Result<void> engineRegistry::admit(slot& s, std::stop_token ctx) {
  std::unique_lock lk(mu_);
  // Counted before the first decision, so that an eviction started meanwhile sees this job as one
  // that had already arrived.
  s.pending++;
  s.eng->AddWaiting(1);
  // Declared after the lock and therefore destroyed before it, so the count is taken back with mu_
  // still held on every way out. On success granted has already gone up by then, and the slot does
  // not look idle in between.
  struct leave {
    slot& s;
    ~leave() {
      s.pending--;
      s.eng->AddWaiting(-1);
    }
  } leaveOnReturn{s};
  for (;;) {
    if (closed_) return Fail(Cancelled());
    // Evictions that have finished must become free places before this round decides.
    settleLocked();
    // A quota of -1 admits without limit, a positive one counts down by one per job, and 0 makes
    // the job wait for the model's next turn.
    if (s.resident && !s.evicting && s.quota != 0) {
      if (s.quota > 0) s.quota--;
      s.granted++;
      s.lastUsed = std::chrono::steady_clock::now();
      return {};
    }
    if (!s.resident) {
      if (std::find(line_.begin(), line_.end(), &s) == line_.end()) line_.push_back(&s);
      // Only the head of the line may ask for room, so a later model cannot overtake it. It stays
      // at the head while its victims drain and asks again on each round.
      if (line_.front() == &s) {
        auto room = makeRoomLocked(s);
        if (!room || *room) line_.pop_front();
        cond_.notify_all();
        if (!room) return Fail(room.error());
        if (*room) {
          s.resident = true;
          s.quota = -1;
          continue;
        }
      }
    }
    if (ctx.stop_requested()) {
      // With two jobs waiting for the model, the first to be cancelled leaves it in line for the
      // other; only the last one takes it out.
      if (s.pending == 1) std::erase(line_, &s);
      cond_.notify_all();
      return Fail(Cancelled());
    }
    // Engine exits notify; the wait is bounded for the changes that do not (a cancelled
    // waiter in a queue).
    cond_.wait_for(lk, std::chrono::milliseconds(20));
  }
}

// Stamps the end of the job too, so a long job counts as recent use. The broadcast lets the head
// of the line look again at a model that was draining.
void engineRegistry::done(slot& s) {
  std::lock_guard lk(mu_);
  if (s.granted > 0) s.granted--;
  s.lastUsed = std::chrono::steady_clock::now();
  cond_.notify_all();
}

// Returns true only when no one has to give way. After choosing victims it returns false, even if
// they were idle, because their places are free only once settleLocked has seen the engines
// stopped.
Result<bool> engineRegistry::makeRoomLocked(slot& s) {
  const double need = s.info.model.SizeGB;
  if (opts_.maxSizeGB > 0 && need > opts_.maxSizeGB) {
    return Fail(Errorf("Modell {} braucht {:.1f} GB, das Profil erlaubt {:.1f} GB (max_model_size_gb) -- es wird nicht "
                       "geladen",
                       Quote(s.info.model.ID), need, opts_.maxSizeGB));
  }
  std::vector<slot*> residents;
  for (auto& [id, o] : slots_) {
    // Models being ended are included, since they hold their place until then.
    if (o.get() != &s && o->resident) residents.push_back(o.get());
  }
  // Who gives way: idle before busy, then least recently used.
  std::sort(residents.begin(), residents.end(), [](slot* a, slot* b) {
    if (a->busy() != b->busy()) return !a->busy();
    return a->lastUsed < b->lastUsed;
  });
  double staying = 0;
  for (slot* o : residents) staying += o->info.model.SizeGB;
  size_t count = residents.size();
  std::vector<slot*> victims;
  for (slot* o : residents) {
    // With maxLoaded 2 and two residents, 2+1 is too many; after one victim 1+1 fits and the loop
    // ends. With a budget of 12 GB, residents of 5 and 6 and a need of 4, 15 is too big; dropping
    // the 5 leaves 10.
    const bool tooMany = count + 1 > static_cast<size_t>(opts_.maxLoaded);
    const bool tooBig = opts_.maxSizeGB > 0 && staying + need > opts_.maxSizeGB;
    if (!tooMany && !tooBig) break;
    victims.push_back(o);
    --count;
    staying -= o->info.model.SizeGB;
  }
  // A model that was asked to drain for an earlier choice and is not needed now serves on.
  for (slot* o : residents) {
    if (!o->evicting && o->quota >= 0 && std::find(victims.begin(), victims.end(), o) == victims.end()) o->quota = -1;
  }
  if (victims.empty()) return true;
  for (slot* v : victims) beginEvictLocked(*v);
  return false;
}

// Called again on each round until the engine is told to stop. The quota is fixed at the first
// call: with 3 jobs queued and 1 pending it is 4, and jobs arriving later do not raise it.
void engineRegistry::beginEvictLocked(slot& v) {
  if (v.evicting) return;
  if (v.quota < 0) v.quota = v.queued.load() + v.pending;  // those that arrived before the swap
  if (v.granted > 0) return;
  // Keeps draining only while someone is there to use the quota. If the remaining jobs were
  // cancelled, the rest of it is void and the engine is ended.
  if (v.quota > 0 && (v.queued.load() > 0 || v.pending > 0)) return;
  v.quota = 0;
  v.evicting = true;
  const auto st = v.eng->Status().State;
  if (st != String(engineStopped)) {
    Logf("engines: {} wird entladen, um Platz zu machen", v.info.model.ID);
    v.eng->Stop();
  }
}

// Completes evictions: the place counts as free only when the engine reports that it has stopped,
// so two engines do not share one place during a swap.
void engineRegistry::settleLocked() {
  for (auto& [id, s] : slots_) {
    if (s->evicting && s->eng->Status().State == String(engineStopped)) {
      s->evicting = false;
      s->resident = false;
      s->quota = -1;
      // Its jobs that came too late for this turn keep their place: the line's end, now.
      if (s->busy() && std::find(line_.begin(), line_.end(), s.get()) == line_.end()) line_.push_back(s.get());
    }
  }
}

void engineRegistry::dropVanishedLocked() {
  for (auto& [id, s] : slots_) {
    // A busy model is left alone and looked at again on the next round. Marking the slot as
    // evicting keeps new jobs out until settleLocked has freed the place.
    if (!s->resident || s->evicting || s->busy() || opts_.present(s->info.model)) continue;
    if (s->eng->Status().State == String(engineStopped)) continue;
    Logf("engines: die Dateien von {} fehlen -- seine Engine wird beendet", id);
    s->evicting = true;
    s->quota = 0;
    s->eng->Stop();
  }
  settleLocked();
  cond_.notify_all();
}

void engineRegistry::watchLocked(engine* e) {
  watchers_.emplace_back([e, every = opts_.idleEvery, ctx = watchCtx_](std::stop_token st) {
    // Joins two reasons to stop: the thread's own token, set when watchers_ is cleared, and the
    // one given to Watch. The callbacks are declared after the source they refer to, so they are
    // removed before it goes.
    std::stop_source both;
    std::stop_callback c1(st, [&] { both.request_stop(); });
    std::stop_callback c2(ctx, [&] { both.request_stop(); });
    e->watchIdle(both.get_token(), every);
  });
}

void engineRegistry::Watch(std::stop_token ctx) {
  {
    std::lock_guard lk(mu_);
    // Both are set under the same lock that guards slot creation, so each engine gets its watcher
    // either here or in slotLocked, not twice. The token must be stored first because watchLocked
    // copies it.
    watchCtx_ = ctx;
    watching_ = true;
    for (auto& [id, s] : slots_) watchLocked(s->eng.get());
    // The files of a model can be removed while the server runs.
    watchers_.emplace_back([this, ctx](std::stop_token st) {
    auto clock = SystemClock();
    std::stop_source both;
    std::stop_callback c1(st, [&] { both.request_stop(); });
    std::stop_callback c2(ctx, [&] { both.request_stop(); });
    while (clock->WaitFor(both.get_token(), opts_.idleEvery)) {
      std::lock_guard lk(mu_);
      dropVanishedLocked();
    }
    });
  }
}

// Leaves closed_ as it is, so unlike after StopAndWait jobs can still be admitted.
void engineRegistry::StopAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, s] : slots_) s->eng->Stop();
}

void engineRegistry::StopAndWait(Duration limit) {
  // The pointers are collected under the lock but waited for without it, since jobs that end
  // meanwhile need mu_ in done.
  std::vector<engine*> engines;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    cond_.notify_all();
    for (auto& [id, s] : slots_) {
      s->eng->Stop();
      engines.push_back(s->eng.get());
    }
  }
  // Each is ended already; the waits overlap.
  for (engine* e : engines) e->StopAndWait(limit);
}

}  // namespace kelvra::server
