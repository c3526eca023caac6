/*
 * Counts events as they are reported and renders them on request as one text page. The recording
 * calls and the page writer share one mutex, so a page shows the counters at a single moment.
 * Figures per model and per route live in maps that gain an entry at the first event. Durations go
 * into histograms, which have no lock of their own and rely on the caller holding that mutex. Live
 * values such as queue length come in with the write call and are not stored.
 */
#include "cmd/server/metrics.h"

#include <algorithm>

#include <fmt/format.h>

namespace kelvra::server {

namespace {

// Engine loads take seconds to minutes; requests range from a status poll to a long image job.
const std::vector<double> loadBounds{1, 2, 5, 10, 20, 30, 60, 120, 180, 300};
const std::vector<double> requestBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};

// A float as the text format reads it: shortest form, +Inf for infinity.
std::string num(double v) { return fmt::format("{}", v); }

// Keeps the comma out when there are no other labels: model="a" and le="5" give model="a",le="5",
// while an empty first part gives just le="5".
std::string withLabel(const std::string& labels, const std::string& more) {
  return labels.empty() ? more : labels + "," + more;
}

// Label values escape backslash, double quote and line feed.
std::string labelValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    // A line feed is replaced, not prefixed: a backslash before the raw character would still
    // break the sample line in two.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

void header(std::string& out, const char* name, const char* type, const char* help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

// Bounds are inclusive and must ascend, since the search stops at the first one not exceeded. With
// loadBounds, 2 seconds lands in the bucket for 2. 400 seconds passes 300 and raises only count_
// and sum_.
void histogram::observe(double seconds) {
  size_t i = 0;
  while (i < bounds_.size() && seconds > bounds_[i]) ++i;
  if (i < bounds_.size()) ++counts_[i];
  ++count_;
  sum_ += seconds;
}

std::string histogram::write(const std::string& name, const std::string& labels) const {
  std::string out;
  uint64_t cumulative = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    // The stored counts are per bucket, the format wants running totals. Loads of 2, 4 and 400
    // seconds give 0 for le="1", 1 for le="2", 2 from le="5" up to le="300", and 3 for +Inf.
    cumulative += counts_[i];
    out += fmt::format("{}_bucket{{{}}} {}\n", name, withLabel(labels, "le=\"" + num(bounds_[i]) + "\""), cumulative);
  }
  // count_ also holds the values above the last bound, which no entry of counts_ has.
  out += fmt::format("{}_bucket{{{}}} {}\n", name, withLabel(labels, "le=\"+Inf\""), count_);
  const std::string braces = labels.empty() ? "" : "{" + labels + "}";
  out += fmt::format("{}_sum{} {}\n{}_count{} {}\n", name, braces, num(sum_), name, braces, count_);
  return out;
}

metrics::metrics() = default;

void metrics::jobDone(jobResult r) {
  std::lock_guard lk(mu_);
  // The enum value is the index, so a new jobResult needs a larger jobs_ and a further name in
  // write's results, in the same order.
  ++jobs_[static_cast<size_t>(r)];
}

void metrics::engineStarted(const std::string& model, bool loaded, std::chrono::nanoseconds took) {
  std::lock_guard lk(mu_);
  auto it = engines_.find(model);
  if (it == engines_.end()) it = engines_.emplace(model, engineFigures{0, 0, histogram(loadBounds)}).first;
  ++it->second.starts;
  if (!loaded) {
    ++it->second.failedStarts;
    return;
  }
  // Only successful starts are timed, so the histogram's count equals starts minus failedStarts.
  it->second.load.observe(std::chrono::duration<double>(took).count());
}

void metrics::requestDone(const std::string& route, std::chrono::nanoseconds took) {
  std::lock_guard lk(mu_);
  auto it = requests_.find(route);
  if (it == requests_.end()) it = requests_.emplace(route, histogram(requestBounds)).first;
  it->second.observe(std::chrono::duration<double>(took).count());
}

std::string metrics::write(const gauges& g) const {
  // Held until the page is finished, so recording calls wait meanwhile.
  std::lock_guard lk(mu_);
  std::string out;
  header(out, "kelvra_image_jobs_total", "counter", "Image jobs sent to the engine, by result.");
  static const char* results[] = {"ok", "error", "cancelled"};
  for (size_t i = 0; i < jobs_.size(); ++i)
    out += fmt::format("kelvra_image_jobs_total{{result=\"{}\"}} {}\n", results[i], jobs_[i]);
  header(out, "kelvra_jobs_waiting", "gauge", "Jobs waiting for their turn at the engine.");
  out += fmt::format("kelvra_jobs_waiting {}\n", g.waiting);
  header(out, "kelvra_jobs_in_flight", "gauge", "Jobs at the engine now.");
  out += fmt::format("kelvra_jobs_in_flight {}\n", g.inFlight);
  // Engine figures carry the model; an engine not started yet counts 0.
  std::vector<std::string> models;
  // Models in g.engines keep their order; those known only from recorded starts follow, so their
  // counters stay on the page.
  for (const auto& [model, state] : g.engines) models.push_back(model);
  for (const auto& [model, f] : engines_) {
    if (std::find(models.begin(), models.end(), model) == models.end()) models.push_back(model);
  }
  auto modelLabel = [](const std::string& m) { return "model=\"" + labelValue(m) + "\""; };
  header(out, "kelvra_engine_state", "gauge", "Each model's engine state: 1 for the current one.");
  for (const auto& [model, state] : g.engines) {
    // Exactly one of the four lines is 1 if the state matches one of these words; any other text
    // gives four zeros.
    for (const char* s : {"unloaded", "loading", "loaded", "unloading"})
      out += fmt::format("kelvra_engine_state{{{},state=\"{}\"}} {}\n", modelLabel(model), s, state == s ? 1 : 0);
  }
  const engineFigures none{0, 0, histogram(loadBounds)};
  // Returns a reference to avoid copying the histogram; it stays valid because the lock is held
  // and none lives until the end of write.
  auto figures = [&](const std::string& m) -> const engineFigures& {
    auto it = engines_.find(m);
    return it == engines_.end() ? none : it->second;
  };
  header(out, "kelvra_engine_starts_total", "counter", "Engine processes started, by model.");
  for (const auto& m : models)
    out += fmt::format("kelvra_engine_starts_total{{{}}} {}\n", modelLabel(m), figures(m).starts);
  header(out, "kelvra_engine_start_failures_total", "counter", "Engine starts that did not become ready, by model.");
  for (const auto& m : models)
    out += fmt::format("kelvra_engine_start_failures_total{{{}}} {}\n", modelLabel(m), figures(m).failedStarts);
  header(out, "kelvra_engine_load_seconds", "histogram", "Time from an engine start until it was ready, by model.");
  for (const auto& m : models) out += figures(m).load.write("kelvra_engine_load_seconds", modelLabel(m));
  header(out, "kelvra_http_request_duration_seconds", "histogram", "HTTP request durations by route.");
  for (const auto& [route, h] : requests_)
    out += h.write("kelvra_http_request_duration_seconds", "route=\"" + labelValue(route) + "\"");
  return out;
}

}  // namespace kelvra::server
