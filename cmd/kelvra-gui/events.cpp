/*
 * Passes events from any thread to the listening pages through one mutex and one condition
 * variable, both owned by the hub. An event is copied into each listener's queue, or into the
 * backlog while nobody listens. A listener takes its events out with Next, and closing the last
 * one puts its unread events back into the backlog.
 */
#include "cmd/kelvra-gui/events.h"

#include <algorithm>

namespace kelvra::gui {

namespace {

void pushCapped(std::deque<Event>& q, Event e) {
  if (q.size() >= EventHub::kMaxQueued) q.pop_front();
  q.push_back(std::move(e));
}

}  // namespace

void EventHub::Emit(std::string name, std::string data) {
  {
    std::lock_guard lock(mu_);
    Event e{std::move(name), std::move(data)};
    if (subs_.empty()) {
      pushCapped(backlog_, std::move(e));
      return;
    }
    for (auto& s : subs_) pushCapped(s->queue_, e);
  }
  cv_.notify_all();
}

std::shared_ptr<Subscription> EventHub::Subscribe() {
  std::shared_ptr<Subscription> s(new Subscription(this));
  std::lock_guard lock(mu_);
  // The first listener takes the whole backlog; one that joins beside it starts empty.
  s->queue_.swap(backlog_);
  subs_.push_back(s);
  return s;
}

void EventHub::Close() {
  {
    std::lock_guard lock(mu_);
    for (auto& s : subs_) s->closed_ = true;
    subs_.clear();
  }
  cv_.notify_all();
}

size_t EventHub::Backlog() const {
  std::lock_guard lock(mu_);
  return backlog_.size();
}

void EventHub::detach(Subscription* s) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(subs_.begin(), subs_.end(), [&](const auto& p) { return p.get() == s; });
  if (it == subs_.end()) return;
  subs_.erase(it);
  // What the last listener never took goes back to the backlog for the next one (a reload).
  if (subs_.empty() && !s->queue_.empty()) {
    // Older events stay in front: a queue of 1, 2 and a backlog of 3 become 1, 2, 3.
    for (auto& e : backlog_) pushCapped(s->queue_, std::move(e));
    backlog_.swap(s->queue_);
    s->queue_.clear();
  }
}

std::optional<Event> Subscription::Next(std::chrono::milliseconds limit) {
  std::unique_lock lock(hub_->mu_);
  hub_->cv_.wait_for(lock, limit, [&] { return closed_ || !queue_.empty(); });
  // Closing wins over queued events, which stay in the queue for detach to hand back.
  if (closed_ || queue_.empty()) return std::nullopt;
  Event e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

bool Subscription::Closed() const {
  std::lock_guard lock(hub_->mu_);
  return closed_;
}

void Subscription::Close() {
  {
    std::lock_guard lock(hub_->mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Called after the lock is released, because detach locks the same non-recursive mutex.
  hub_->detach(this);
  hub_->cv_.notify_all();
}

}  // namespace kelvra::gui
