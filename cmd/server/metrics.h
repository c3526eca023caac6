#pragma once
// Figures for people who run the server as a service, in the Prometheus text format: image
// jobs by result, the queue in front of the engine, the engine's state, its starts and load
// times, and request durations by route. Thread-safe; recording never blocks on I/O.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kelvra::server {

// Cumulative buckets with upper bounds in seconds, as the text format writes them.
class histogram {
 public:
  explicit histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size(), 0) {}
  void observe(double seconds);
  // The _bucket, _sum and _count lines of one series; labels are "" or `key="value"`.
  std::string write(const std::string& name, const std::string& labels) const;

 private:
  std::vector<double> bounds_;
  std::vector<uint64_t> counts_;  // per bucket, not cumulative
  uint64_t count_ = 0;
  double sum_ = 0;
};

enum class jobResult { ok, error, cancelled };

class metrics {
 public:
  metrics();
  void jobDone(jobResult r);
  // One start of the model's engine ended: loaded (ready after took) or failed.
  void engineStarted(const std::string& model, bool loaded, std::chrono::nanoseconds took);
  // route: the route table's pattern, "other" for paths no route takes.
  void requestDone(const std::string& route, std::chrono::nanoseconds took);

  // The live figures that are read, not counted, when the page is written.
  struct gauges {
    int64_t waiting = 0;
    int64_t inFlight = 0;
    // Per model, the default first: the status document's state (unloaded, loading, loaded,
    // unloading).
    std::vector<std::pair<std::string, std::string>> engines;
  };
  std::string write(const gauges& g) const;

 private:
  mutable std::mutex mu_;
  std::array<uint64_t, 3> jobs_{};
  struct engineFigures {
    uint64_t starts = 0;
    uint64_t failedStarts = 0;
    histogram load;
  };
  std::map<std::string, engineFigures> engines_;  // by model
  std::map<std::string, histogram> requests_;
};

}  // namespace kelvra::server
