#include "internal/httpconn/connections.h"

#include <sys/socket.h>

#include <utility>

namespace kelvra::httpconn {

struct ConnectionThreads::State {
  explicit State(ConnectionRule r) : rule(std::move(r)) {}

  // beforeWait, then a wait of one grace; the number still open.
  size_t end() {
    if (rule.beforeWait) rule.beforeWait();
    (void)group.WaitIdle(rule.grace);
    return group.Running();
  }

  const ConnectionRule rule;
  // Declared last, so gone first: when a let-go thread drops the last reference, the group
  // lets that thread go and joins the rest (all past their connection) before the rule goes.
  platform::TaskGroup group;
};

namespace {

class queue : public httplib::TaskQueue {
 public:
  explicit queue(std::shared_ptr<ConnectionThreads::State> state) : state_(std::move(state)) {}

  void enqueue(std::function<void()> fn) override {
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    auto serve = [task] {
      try {
        (*task)();
      } catch (...) {
        // A connection's failure ends that connection only.
      }
      *task = nullptr;  // what the connection held goes before it counts as ended
    };
    // Each thread holds the state: a connection let go at the owner's end still has its group.
    if (!state_->group.Spawn([state = state_, serve] { serve(); })) serve();
  }

  void shutdown() override {
    const size_t open = state_->end();
    if (open > 0 && state_->rule.stragglers) state_->rule.stragglers(open);
  }

 private:
  std::shared_ptr<ConnectionThreads::State> state_;
};

}  // namespace

ConnectionThreads::ConnectionThreads(ConnectionRule rule) : state_(std::make_shared<State>(std::move(rule))) {}

ConnectionThreads::~ConnectionThreads() {
  if (state_->rule.letGo) {
    (void)state_->end();
    return;  // whatever is still open keeps the state alive
  }
  if (state_->rule.beforeWait) state_->rule.beforeWait();
  state_->group.Close();
}

httplib::TaskQueue* ConnectionThreads::NewQueue() const { return new queue(state_); }

size_t ConnectionThreads::Open() const { return state_->group.Running(); }

ThreadedServer::ThreadedServer(ConnectionRule rule, RequestLimits limits)
    : connections_(std::move(rule)), limits_(limits) {
  // httplib asks for the queue when listening starts, after its own listen() on the socket.
  new_task_queue = [this] {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
    return connections_.NewQueue();
  };
}

bool ThreadedServer::process_and_close_socket(socket_t sock) {
  const auto writeTime = std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_);
  return detail::serveConnection(
      sock, limits_, remoteOpen_,
      [this](httplib::Stream& strm, bool closeConnection, bool& closed) {
        return process_request(strm, closeConnection, closed, nullptr);
      },
      [this] { return svr_sock_ != INVALID_SOCKET; }, keep_alive_max_count_,
      std::chrono::duration_cast<std::chrono::milliseconds>(writeTime));
}

}  // namespace kelvra::httpconn
