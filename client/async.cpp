#include "client/async.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/asio/thread_pool.hpp>

namespace client::async {

struct Task::State {
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  // Used only on the strand: emitted there, and the task's own operations run there.
  asio::cancellation_signal signal;
  std::atomic<bool> finished = false;
  std::atomic<bool> aborted = false;
};

Task Task::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  Task task;
  task.state_ = std::make_shared<State>(asio::make_strand(executor));
  auto state = task.state_;
  // The body is started from the strand so that the cancellation slot is bound before any abort
  // can be posted behind it.
  asio::co_spawn(
      state->strand, std::move(body),
      asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) { state->finished = true; }));
  return task;
}

void Task::abort() {
  if (!state_ || state_->aborted.exchange(true)) return;
  auto state = state_;
  asio::dispatch(state->strand, [state] {
    if (!state->finished) state->signal.emit(asio::cancellation_type::all);
  });
}

bool Task::finished() const { return state_ && state_->finished; }

asio::any_io_executor blocking_executor() {
  static asio::thread_pool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return pool.get_executor();
}

}  // namespace client::async
