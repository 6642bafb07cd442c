#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

// The small pieces of asynchronous plumbing that every tool server shares: a task handle that
// cancels its task when dropped, a time limit around one awaited operation, the pool for blocking
// work, and a watch that wakes its readers only when the watched value changes.
namespace client::async {

namespace asio = boost::asio;

/// The handle of one spawned task. Dropping it (or calling `abort`) cancels the task wherever it
/// waits: the operation it awaits completes with "operation aborted" and the task unwinds, which
/// closes the sockets and timers its frame owns. The task runs on a strand of its own, so the
/// cancellation is delivered in its own order of events even on a multi-threaded runtime. A
/// handle is dropped while its runtime still exists.
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      abort();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Task() { abort(); }

  /// Spawns `body` on a new strand of `executor`.
  static Task spawn(const asio::any_io_executor& executor, asio::awaitable<void> body);

  /// Asks the task to stop; does nothing once it has finished or was aborted.
  void abort();

  /// True once the task's body has returned (or thrown).
  bool finished() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

namespace detail {
// The outcome of an operation as a value: what it gave, or what it threw.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr failure;
};
template <class T>
asio::awaitable<Outcome<T>> outcome_of(asio::awaitable<T> operation) {
  Outcome<T> outcome;
  try {
    outcome.value.emplace(co_await std::move(operation));
  } catch (...) {
    outcome.failure = std::current_exception();
  }
  co_return outcome;
}
}  // namespace detail

/// Runs `operation` with a time limit: its value, or nothing when `limit` passed first (the
/// operation is then cancelled and has finished by the time this returns). An exception the
/// operation throws before the limit reaches the caller at once. When both are ready at once
/// either may win.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> operation,
                                               std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  boost::system::error_code timer_error;
  auto raced = co_await (detail::outcome_of(std::move(operation)) ||
                         timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error)));
  if (raced.index() != 0) co_return std::nullopt;
  auto& outcome = std::get<0>(raced);
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  co_return std::move(outcome.value);
}

/// The process's pool for blocking work (file work, blocking reads of standard input).
asio::any_io_executor blocking_executor();

namespace detail {
template <class R>
struct BlockingResult {
  std::exception_ptr failure;
  std::optional<R> value;
};
}  // namespace detail

/// Runs `work` on the blocking pool and resumes the caller on its own executor with the result
/// (an exception thrown by `work` is rethrown to the caller). The work itself cannot be
/// cancelled: a cancelled caller still waits for it.
template <class F, class R = std::invoke_result_t<F&>>
requires(!std::is_void_v<R>) asio::awaitable<R> blocking(F work) {
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(detail::BlockingResult<R>)>(
      [](auto handler, F work) {
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(blocking_executor(),
                   [handler = std::move(handler), guard = std::move(guard), work = std::move(work)]() mutable {
                     detail::BlockingResult<R> result;
                     try {
                       result.value.emplace(work());
                     } catch (...) {
                       result.failure = std::current_exception();
                     }
                     auto executor = guard.get_executor();
                     asio::dispatch(executor, [handler = std::move(handler), result = std::move(result)]() mutable {
                       std::move(handler)(std::move(result));
                     });
                   });
      },
      asio::use_awaitable, std::move(work));
  if (result.failure) std::rethrow_exception(result.failure);
  co_return std::move(*result.value);
}

/// A watched value shared by one sender and any number of receivers. `send` publishes a value
/// only when it differs from the current one, so receivers wake only on a change.
template <class T>
class Watch {
  struct State {
    std::mutex mutex;  // guards every member below
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::vector<std::function<void()>> wakers;
  };

 public:
  class Receiver;

  /// The sending side; dropping it closes the watch (receivers waiting on `changed` get false).
  class Sender {
   public:
    explicit Sender(T initial) : state_(std::make_shared<State>()) { state_->value = std::move(initial); }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() { close(); }

    /// Publishes `value` when it differs from the current one; true when it did.
    bool send(T value) {
      std::vector<std::function<void()>> wake;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->value == value) return false;
        state_->value = std::move(value);
        ++state_->version;
        wake.swap(state_->wakers);
      }
      for (auto& waker : wake) waker();
      return true;
    }

    Receiver subscribe() const { return Receiver(state_); }

   private:
    void close() {
      if (!state_) return;
      std::vector<std::function<void()>> wake;
      {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        wake.swap(state_->wakers);
      }
      for (auto& waker : wake) waker();
    }
    std::shared_ptr<State> state_;
  };

  /// A reading side. It remembers the last version it saw.
  class Receiver {
   public:
    /// The current value (and marks it seen).
    T get() {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
      return state_->value;
    }

    /// Whether a value newer than the last one seen was published (nothing is marked seen).
    bool has_changed() const {
      std::lock_guard lock(state_->mutex);
      return state_->version != seen_;
    }

    /// Waits until a value newer than the last one seen is published: true then (the new value
    /// is read with `get`), false when the sender is gone and nothing new came.
    asio::awaitable<bool> changed() {
      for (;;) {
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
        {
          std::lock_guard lock(state_->mutex);
          if (state_->version != seen_) co_return true;
          if (state_->closed) co_return false;
          std::weak_ptr<asio::steady_timer> weak = timer;
          state_->wakers.push_back([weak] {
            if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
          });
        }
        boost::system::error_code ignored;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // A cancelled caller stops here rather than waiting again.
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
          throw boost::system::system_error(asio::error::operation_aborted);
        }
      }
    }

   private:
    friend class Sender;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      seen_ = state_->version;
    }
    std::shared_ptr<State> state_;
    std::uint64_t seen_ = 0;
  };
};

/// A first-in first-out queue between tasks, with any number of senders and one receiver. With
/// a capacity, `send` waits while that many items are queued; without one it never waits. The
/// queue reports itself closed to the receiver once every sender is gone and the items are
/// taken, and to the senders once the receiver is gone. Receiving and waiting for room may be
/// cancelled at any point without losing an item.
template <class T>
class Queue {
  struct State {
    std::mutex mutex;  // guards every member below
    std::deque<T> items;
    std::size_t capacity = 0;  // 0: unbounded
    std::size_t senders = 0;
    bool receiver_gone = false;
    std::vector<std::function<void()>> receiver_wakers;
    std::vector<std::function<void()>> sender_wakers;
  };
  static void wake(std::vector<std::function<void()>>& wakers) {
    for (auto& waker : wakers) waker();
  }
  // Waits until `waker_list` is woken or the caller is cancelled (which throws).
  static asio::awaitable<void> sleep(std::shared_ptr<State> state, std::vector<std::function<void()>> State::*list,
                                     std::unique_lock<std::mutex>& lock) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    std::weak_ptr<asio::steady_timer> weak = timer;
    ((*state).*list).push_back([weak] {
      if (auto t = weak.lock()) asio::post(t->get_executor(), [t] { t->cancel(); });
    });
    lock.unlock();
    boost::system::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { detach(); }

    /// Queues `item` without waiting (room is not checked); false when the receiver is gone.
    bool send_now(T item) {
      if (!state_) return false;
      std::vector<std::function<void()>> to_wake;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return false;
        state_->items.push_back(std::move(item));
        to_wake.swap(state_->receiver_wakers);
      }
      wake(to_wake);
      return true;
    }

    /// Queues `item`, waiting for room when the queue has a capacity; false when the receiver
    /// is gone (the item is dropped).
    asio::awaitable<bool> send(T item) {
      if (!state_) co_return false;
      for (;;) {
        std::unique_lock lock(state_->mutex);
        if (state_->receiver_gone) co_return false;
        if (state_->capacity == 0 || state_->items.size() < state_->capacity) {
          state_->items.push_back(std::move(item));
          std::vector<std::function<void()>> to_wake;
          to_wake.swap(state_->receiver_wakers);
          lock.unlock();
          wake(to_wake);
          co_return true;
        }
        co_await sleep(state_, &State::sender_wakers, lock);
      }
    }

    /// Whether the receiver is gone.
    bool closed() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->receiver_gone;
    }

   private:
    friend class Queue;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      std::vector<std::function<void()>> to_wake;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) to_wake.swap(state_->receiver_wakers);
      }
      wake(to_wake);
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    /// The next item, or none once every sender is gone and nothing is left.
    asio::awaitable<std::optional<T>> receive() {
      if (!state_) co_return std::nullopt;
      for (;;) {
        std::unique_lock lock(state_->mutex);
        if (auto item = take(lock)) co_return item;
        if (state_->senders == 0) co_return std::nullopt;
        co_await sleep(state_, &State::receiver_wakers, lock);
      }
    }

    /// The next item if one is queued now.
    std::optional<T> try_receive() {
      if (!state_) return std::nullopt;
      std::unique_lock lock(state_->mutex);
      return take(lock);
    }

    /// Whether every sender is gone and nothing is left.
    bool finished() const {
      if (!state_) return true;
      std::lock_guard lock(state_->mutex);
      return state_->senders == 0 && state_->items.empty();
    }

    /// Drops the queued items and tells the senders that nobody receives any more.
    void close() {
      if (!state_) return;
      std::vector<std::function<void()>> to_wake;
      std::deque<T> dropped;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->items);
        to_wake.swap(state_->sender_wakers);
      }
      wake(to_wake);
      state_.reset();
    }

   private:
    friend class Queue;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
      if (state_->items.empty()) return std::nullopt;
      std::optional<T> item(std::move(state_->items.front()));
      state_->items.pop_front();
      std::vector<std::function<void()>> to_wake;
      to_wake.swap(state_->sender_wakers);
      lock.unlock();
      wake(to_wake);
      return item;
    }
    std::shared_ptr<State> state_;
  };

  /// A new queue's two ends; `capacity` 0 makes it unbounded.
  static std::pair<Sender, Receiver> make(std::size_t capacity = 0) {
    auto state = std::make_shared<State>();
    state->capacity = capacity;
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace client::async
