/*
 * Runs functions on threads and keeps hold of those threads until they can be joined. A task
 * started by Spawn has its thread in a map under an id; when it ends, it puts the id on the
 * finished list and wakes WaitIdle. The next Spawn takes the listed threads out and joins them,
 * while Close takes the whole map. Both join with the mutex released. Watchdog is separate: one
 * thread that sleeps until its limit passes or a stop is requested.
 */
#include "internal/platform/tasks/tasks.h"

#include <system_error>

namespace kelvra::platform {

// The caller holds mu_. Threads are moved to out rather than joined, so that joining can wait
// until the lock is released.
void TaskGroup::reapLocked(std::vector<std::thread>& out) {
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

bool TaskGroup::Spawn(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    // Close sets closed_ under the same lock, so no thread can enter the map after Close has
    // emptied it.
    if (closed_) return false;
    reapLocked(done);
    const uint64_t id = next_++;
    try {
      // mu_ stays held until the thread is in the map. A task that ends at once has to wait for it
      // below, so its id cannot be listed as finished before its thread is stored.
      threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
        try {
          fn();
        } catch (...) {
          // The task's own failure; the group and the other tasks go on.
        }
        std::lock_guard lock(mu_);
        finished_.push_back(id);
        cv_.notify_all();
      }));
    } catch (const std::system_error&) {
      return false;  // no thread to be had
    }
  }
  // Outside the lock: a finished thread is still leaving its last lock_guard.
  for (auto& t : done) t.join();
  return true;
}

bool TaskGroup::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Ended threads stay in the map until they are reaped, so idle in an open group means equal
  // sizes, say 3 threads and 3 finished ids, not an empty map.
  auto idle = [&] { return finished_.size() == threads_.size(); };
  // A deadline of now + max() would overflow and pass at once.
  if (limit == NoLimit) {
    cv_.wait(lock, idle);
    return true;
  }
  return cv_.wait_for(lock, limit, idle);
}

void TaskGroup::Close() {
  std::map<uint64_t, std::thread> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // The threads are swapped out so that they can be joined without mu_, which a task needs to
    // record its end; joining under the lock would deadlock. A later Close, such as the
    // destructor's, finds an empty map.
    all.swap(threads_);
    finished_.clear();
  }
  for (auto& [id, t] : all) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

size_t TaskGroup::Running() {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

Watchdog::Watchdog(std::chrono::milliseconds limit, std::function<void()> fire)
    : thread_([this, limit, fire = std::move(fire)](std::stop_token stop) {
        {
          std::unique_lock lock(mu_);
          // The predicate is constantly false, so a spurious wake-up does not end the wait; the
          // limit or a stop request does.
          cv_.wait_for(lock, stop, limit, [] { return false; });
        }
        // A stop that arrives just as the limit passes still wins here, and fire is not called.
        if (stop.stop_requested()) return;
        // Set before the call, so Fired() is already true while fire runs.
        fired_ = true;
        fire();
      }) {}

void Watchdog::Disarm() {
  // After the first Disarm the thread is no longer joinable, so the destructor's call returns at
  // once. If fire has begun, the join waits for it to return; fire must therefore not call Disarm
  // itself.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace kelvra::platform
