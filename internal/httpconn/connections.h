#pragma once
// How the servers here run httplib's connections: each on a thread of its own, with no cap,
// since an image request holds its connection for minutes and a status call must never wait
// for a free worker. One rule ends them (ConnectionRule).
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "internal/httpconn/guard.h"
#include "internal/platform/tasks/tasks.h"

namespace kelvra::httpconn {

// How the connections of one server end.
struct ConnectionRule {
  // Run first at every end: what breaks the calls that would keep connections open.
  std::function<void()> beforeWait = nullptr;
  // How long each end waits for open connections; they are never cut.
  std::chrono::milliseconds grace = platform::TaskGroup::NoLimit;
  // Told how many are still open once the grace of the server's end has passed.
  std::function<void(size_t open)> stragglers = nullptr;
  // What the owner's end does with the connections still open: false joins them, for
  // handlers that use the owner; true waits one more grace and lets the rest end on their
  // own, with the threads' state kept alive until the last one ends.
  bool letGo = false;
};

// The connection threads of one server. A connection is served where it was accepted when no
// thread is to be had; an exception leaving one ends that connection only.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(ConnectionRule rule = {});
  // The owner's end: beforeWait, then the rule's letGo.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // A queue for httplib::Server::new_task_queue; httplib deletes it once listen has ended,
  // after its shutdown (the server's end: beforeWait, a wait of one grace, the stragglers told).
  httplib::TaskQueue* NewQueue() const;
  // Connections being served on threads now.
  size_t Open() const;

  struct State;  // shared by the owner, its queues and its threads

 private:
  std::shared_ptr<State> state_;
};

// An httplib server whose connections run on ConnectionThreads and whose listen backlog is as
// long as the system allows: httplib listens with five, which drops a burst of clients. Each
// connection is read under the limits: its request heads, its idle time, and the number of
// connections from other machines (the library itself bounds none of them).
class ThreadedServer : public httplib::Server {
 public:
  explicit ThreadedServer(ConnectionRule rule = {}, RequestLimits limits = {});

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionThreads connections_;
  const RequestLimits limits_;
  std::atomic<size_t> remoteOpen_{0};
};

}  // namespace kelvra::httpconn
