#pragma once
// Threads that belong to one owner, with one rule for their end: Close refuses new tasks and
// joins every running one, so nothing a task uses may go away before Close has returned.
// Close does not cancel anything: the owner signals its tasks to end (stop tokens, closed
// pipes, time limits) before it closes the group. Finished tasks are joined as new ones start.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvra::platform {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own; false (and fn not run) once the group is closed or when
  // the system has no thread to give. An exception leaving fn ends that task only.
  bool Spawn(std::function<void()> fn);
  // Waits up to limit for the running tasks to end, without closing; true when none runs.
  // NoLimit waits for as long as it takes.
  static constexpr std::chrono::milliseconds NoLimit = std::chrono::milliseconds::max();
  bool WaitIdle(std::chrono::milliseconds limit);
  // Refuses new tasks and joins the running ones. Not from a task of this group: it would
  // wait for itself (that one task is let go instead).
  void Close();
  size_t Running();

 private:
  void reapLocked(std::vector<std::thread>& out);

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::thread> threads_;  // guarded by mu_
  std::vector<uint64_t> finished_;           // guarded by mu_: ended, not joined yet
  uint64_t next_ = 0;                        // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

// Calls fire once when the limit passes before the watchdog is disarmed (or destroyed):
// the way to put one time limit on a blocking step that has only per-phase limits.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds limit, std::function<void()> fire);
  ~Watchdog() { Disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Waits until the watchdog has either fired or will never fire.
  void Disarm();
  bool Fired() const { return fired_.load(); }

 private:
  std::atomic<bool> fired_{false};
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace kelvra::platform
