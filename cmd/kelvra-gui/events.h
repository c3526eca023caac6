#pragma once
// Events from the back end to the page. Emit never blocks on a reader: it appends to queues
// under a short lock. While no page listens, events wait in a backlog that the next listener
// receives first, so an event sent right after start-up still reaches the page.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/json/json.h"

namespace kelvra::gui {

// One output line of a child or a log file, as the log events carry it.
struct LogLine {
  std::string Channel, Line;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("channel", &LogLine::Channel), json::field("line", &LogLine::Line));
  }
};

struct Event {
  std::string name;
  std::string data;  // JSON text of the payload, "null" for none
};

class EventHub;

// One listener's queue. Next() blocks; Close() (or the hub's Close) ends it.
class Subscription {
 public:
  // The next event, or nullopt after the limit passed or the subscription was closed.
  std::optional<Event> Next(std::chrono::milliseconds limit);
  bool Closed() const;
  void Close();

 private:
  friend class EventHub;
  explicit Subscription(EventHub* hub) : hub_(hub) {}
  EventHub* hub_;
  std::deque<Event> queue_;  // guarded by the hub's mutex
  bool closed_ = false;      // guarded by the hub's mutex
};

class EventHub {
 public:
  // Queues beyond this many events drop their oldest.
  static constexpr size_t kMaxQueued = 4096;

  void Emit(std::string name, std::string data = "null");
  // A new listener; it receives the backlog first.
  std::shared_ptr<Subscription> Subscribe();
  // Ends every subscription (shutdown); later emits are kept in the backlog.
  void Close();
  size_t Backlog() const;

 private:
  friend class Subscription;
  void detach(Subscription* s);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> backlog_;                       // guarded by mu_
  std::vector<std::shared_ptr<Subscription>> subs_;  // guarded by mu_
};

}  // namespace kelvra::gui
