#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/host_protocol.h"
#include "common/schedule.h"
#include "common/usage.h"

// The questions the session forwards to the desktop application and the answers that come back
// on its input lines. Whoever asks (the team tools' approval gate, a schedule or saved-agent
// request, the worker's spending check) keeps an `AnswerWait` and waits on it with its own time
// limit; the session files the matching `AnswerSlot` under a request id and hands the host's
// answer to exactly that asker. A request never expires in the session: an asker that gave up
// is noticed and its entry dropped.
namespace client {

template <class Answer>
class AnswerSlot;
template <class Answer>
class AnswerWait;

namespace detail {
template <class Answer>
struct AnswerState {
  explicit AnswerState(const boost::asio::any_io_executor& executor) : channel(executor, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Answer)> channel;
  std::atomic<bool> asker_gone{false};
};
}  // namespace detail

/// The session's end of one request: takes at most one answer.
template <class Answer>
class AnswerSlot {
 public:
  AnswerSlot(AnswerSlot&&) noexcept = default;
  AnswerSlot& operator=(AnswerSlot&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  /// Dropping an unanswered slot tells the asker that no answer will come.
  ~AnswerSlot() { drop(); }

  /// Hands `answer` to the asker; false when the asker has gone (the answer is dropped) or the
  /// slot was already used.
  bool send(Answer answer) {
    if (!state_ || state_->asker_gone) return false;
    const bool sent = state_->channel.try_send(boost::system::error_code{}, std::move(answer));
    state_.reset();
    return sent;
  }

  /// The asker gave up (its time limit passed, or it ended) or the slot was used.
  bool asker_gone() const { return !state_ || state_->asker_gone; }

 private:
  template <class A>
  friend std::pair<AnswerSlot<A>, AnswerWait<A>> make_request(const boost::asio::any_io_executor&);
  explicit AnswerSlot(std::shared_ptr<detail::AnswerState<Answer>> state) : state_(std::move(state)) {}
  void drop() {
    if (state_) state_->channel.close();
    state_.reset();
  }
  std::shared_ptr<detail::AnswerState<Answer>> state_;
};

/// The asker's end of one request.
template <class Answer>
class AnswerWait {
 public:
  AnswerWait(AnswerWait&&) noexcept = default;
  AnswerWait& operator=(AnswerWait&& other) noexcept {
    if (this != &other) {
      give_up();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~AnswerWait() { give_up(); }

  /// Why no answer came: the limit passed, or the session dropped the request.
  enum class Missed { TimedOut, Dropped };

  /// Waits for the answer for at most `limit`. When the limit passes the asker gives up: a
  /// later answer is dropped.
  boost::asio::awaitable<std::expected<Answer, Missed>> receive(std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    constexpr auto kUseTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    if (!state_) co_return std::unexpected(Missed::Dropped);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto result = co_await (state_->channel.async_receive(kUseTuple) || timer.async_wait(kUseTuple));
    std::expected<Answer, Missed> answer = std::unexpected(Missed::TimedOut);
    if (result.index() == 0) {
      auto [ec, value] = std::get<0>(std::move(result));
      if (ec) {
        answer = std::unexpected(Missed::Dropped);
      } else {
        answer = std::move(value);
      }
    }
    give_up();
    co_return answer;
  }

  /// Waits for the answer for at most `limit`. None when the limit passed (the asker then gives
  /// up: a later answer is dropped) or when the session dropped the request.
  boost::asio::awaitable<std::optional<Answer>> wait(std::chrono::milliseconds limit) {
    auto answer = co_await receive(limit);
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
  }

 private:
  template <class A>
  friend std::pair<AnswerSlot<A>, AnswerWait<A>> make_request(const boost::asio::any_io_executor&);
  explicit AnswerWait(std::shared_ptr<detail::AnswerState<Answer>> state) : state_(std::move(state)) {}
  void give_up() {
    if (state_) state_->asker_gone = true;
    state_.reset();
  }
  std::shared_ptr<detail::AnswerState<Answer>> state_;
};

/// A new request's two ends.
template <class Answer>
std::pair<AnswerSlot<Answer>, AnswerWait<Answer>> make_request(const boost::asio::any_io_executor& executor) {
  auto state = std::make_shared<detail::AnswerState<Answer>>(executor);
  return {AnswerSlot<Answer>(state), AnswerWait<Answer>(state)};
}

/// The open requests of one kind, keyed by request id.
template <class Answer>
class PendingRequests {
 public:
  /// `prefix` is the kind word of the ids, with its dash ("confirm-").
  explicit PendingRequests(std::string prefix) : prefix_(std::move(prefix)) {}

  /// Drops the entries whose asker has gone, then files `slot` under the next id of this kind
  /// ("{prefix}{n}", n counting from 1) and returns the id.
  std::string add(AnswerSlot<Answer> slot) {
    prune();
    std::string id = prefix_ + std::to_string(++counter_);
    slots_.emplace(id, std::move(slot));
    return id;
  }

  /// Hands `answer` to the asker that raised `id` and forgets the request. False for an unknown
  /// or already answered id, and when the asker has gone (the answer is then dropped).
  bool answer(const std::string& id, Answer answer) {
    auto found = slots_.find(id);
    if (found == slots_.end()) return false;
    AnswerSlot<Answer> slot = std::move(found->second);
    slots_.erase(found);
    return slot.send(std::move(answer));
  }

  /// Drops the entries whose asker has gone.
  void prune() { std::erase_if(slots_, [](const auto& entry) { return entry.second.asker_gone(); }); }

  bool empty() const { return slots_.empty(); }
  std::size_t size() const { return slots_.size(); }

 private:
  std::string prefix_;
  std::uint64_t counter_ = 0;
  std::map<std::string, AnswerSlot<Answer>> slots_;
};

/// The four kinds of question the desktop application answers, each counting its ids from 1.
struct HostRequests {
  PendingRequests<common::message::ConfirmationOutcome> confirm{"confirm-"};
  PendingRequests<common::schedule::ScheduleOutcome> schedule{"schedule-"};
  PendingRequests<std::vector<common::message::SavedAgent>> agents{"agents-"};
  PendingRequests<common::usage::SpendOutcome> spend{"spend-"};

  /// Routes the answer an input line carries to its request. An input line is handled by its
  /// first present field, in the order confirmation, schedule, agents, task block, spend: true
  /// when that field is one of these answers (the line is then done with, whether or not an
  /// asker took the answer), false when the line carries none of them. A task block is not an
  /// answer; it counts here so that the fields after it are skipped, as the order requires.
  bool take_answer(const common::message::ClientInput& input);

  /// Whether an owner-approval question is waiting for its answer.
  bool confirmation_pending() const { return !confirm.empty(); }
};

}  // namespace client
