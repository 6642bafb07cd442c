/*
 * Runs coroutines on a local io_context and checks how the task, time-out, blocking and watch
 * helpers behave when work ends, fails or is dropped. Results come back through flags and values
 * captured by reference, which are read after the context has stopped running. Hour-long timers
 * stand for work that must be cancelled: if cancellation failed, io.run() would keep waiting and
 * the five-second checks would fail.
 */
#include "client/async.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client::async::Task;

// Sets its flag when the frame that holds it is destroyed.
struct Unwound {
  std::atomic<bool>& flag;
  ~Unwound() { flag = true; }
};

// Parks on a one-hour timer. The guard sits in the coroutine frame, so its flag is set however the
// frame ends, while `woke` needs the wait to complete normally: with use_awaitable a cancelled
// wait throws and skips that line.
asio::awaitable<void> wait_long(std::atomic<bool>& unwound, std::atomic<bool>& woke) {
  Unwound guard{unwound};
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  woke = true;
}

TEST(Task, DroppingTheHandleCancelsTheTaskWhereItWaits) {
  asio::io_context io;
  std::atomic<bool> unwound = false, woke = false;
  {
    Task task = Task::spawn(io.get_executor(), wait_long(unwound, woke));
    // Lets the coroutine start and reach its timer; without this step the drop below would hit a
    // task that had not begun waiting.
    io.run_for(20ms);
    EXPECT_FALSE(task.finished());
    EXPECT_FALSE(unwound);
  }
  // The timer was the only work left: once it is cancelled, run() returns at once.
  const auto started = std::chrono::steady_clock::now();
  io.restart();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(unwound);
  EXPECT_FALSE(woke);
}

TEST(Task, FinishesAndAbortAfterwardsDoesNothing) {
  asio::io_context io;
  std::atomic<int> runs = 0;
  // Coroutine lambdas are kept in variables: their captures must outlive the coroutine.
  auto body = [&]() -> asio::awaitable<void> {
    ++runs;
    co_return;
  };
  Task task = Task::spawn(io.get_executor(), body());
  io.run();
  EXPECT_TRUE(task.finished());
  task.abort();
  // The first run() ended for lack of work and left the context stopped. Without restart() the
  // second run() would return at once and the count would prove nothing about abort().
  io.restart();
  io.run();
  EXPECT_EQ(runs, 1);
}

TEST(WithTimeout, GivesTheValueOrNothingAndCancelsTheLoser) {
  asio::io_context io;
  // Two layers: the outer optional tells whether the co_await delivered at all, the inner one is
  // the helper's own answer, where nullopt means the time ran out.
  std::optional<std::optional<int>> fast, slow;
  std::atomic<bool> slow_unwound = false;
  auto value_after = [](std::chrono::milliseconds pause, int value,
                        std::atomic<bool>* unwound) -> asio::awaitable<int> {
    // Declared before the guard so that it is destroyed after it; the guard's destructor writes to
    // this flag when no pointer was given.
    std::atomic<bool> ignored = false;
    Unwound guard{unwound != nullptr ? *unwound : ignored};
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::use_awaitable);
    co_return value;
  };
  auto body = [&]() -> asio::awaitable<void> {
    fast = co_await client::async::with_timeout(value_after(1ms, 7, nullptr), 2s);
    // The limit of 20 ms passes long before the one-hour timer, so 8 is never delivered. The call
    // above is the reverse: 1 ms against a 2 s limit gives 7.
    slow = co_await client::async::with_timeout(value_after(1h, 8, &slow_unwound), 20ms);
    // By the time the time-out is reported the losing operation has finished.
    EXPECT_TRUE(slow_unwound);
  };
  asio::co_spawn(io, body(), asio::detached);
  const auto started = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_TRUE(fast && slow);
  EXPECT_EQ(*fast, 7);
  EXPECT_EQ(*slow, std::nullopt);
}

TEST(WithTimeout, AFailureReachesTheCallerWithoutWaitingForTheLimit) {
  asio::io_context io;
  bool rethrown = false;
  auto failing = []() -> asio::awaitable<int> {
    // Suspends once, so the exception is thrown after the operation has gone through the executor
    // and not during its first step.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("socket gone");
  };
  auto body = [&]() -> asio::awaitable<void> {
    try {
      co_await client::async::with_timeout(failing(), 1h);
    } catch (const std::runtime_error& failure) {
      rethrown = std::string(failure.what()) == "socket gone";
    }
  };
  asio::co_spawn(io, body(), asio::detached);
  const auto started = std::chrono::steady_clock::now();
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(rethrown);
}

TEST(Blocking, RunsOffTheCallerAndResumesOnItsStrand) {
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  std::thread::id caller, worker;
  bool resumed_on_strand = false;
  int value = 0;
  auto body = [&]() -> asio::awaitable<void> {
    // The body runs on the thread that calls io.run(); its id is kept to compare with the one the
    // blocking function sees.
    caller = std::this_thread::get_id();
    value = co_await client::async::blocking([&] {
      worker = std::this_thread::get_id();
      return 41 + 1;
    });
    // True only while a handler of this strand is running, so it shows that the coroutine came
    // back to the strand and not just to the context.
    resumed_on_strand = strand.running_in_this_thread();
  };
  asio::co_spawn(strand, body(), asio::detached);
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(caller, worker);
  EXPECT_TRUE(resumed_on_strand);

  bool rethrown = false;
  auto failing = [&]() -> asio::awaitable<void> {
    try {
      // The exception starts inside the blocking function and must arrive at this co_await with
      // its type and text intact.
      co_await client::async::blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& failure) {
      rethrown = std::string(failure.what()) == "disk gone";
    }
  };
  asio::co_spawn(io, failing(), asio::detached);
  io.restart();
  io.run();
  EXPECT_TRUE(rethrown);
}

TEST(Watch, WakesOnlyOnAChangedValueAndEndsWithTheSender) {
  asio::io_context io;
  // Held in an optional so that reset() can destroy the sender while the receiver is still
  // waiting.
  std::optional<client::async::Watch<int>::Sender> sender;
  sender.emplace(1);
  auto receiver = sender->subscribe();
  std::vector<int> seen;
  bool closed_seen = false;
  auto body = [&]() -> asio::awaitable<void> {
    while (co_await receiver.changed()) seen.push_back(receiver.get());
    closed_seen = true;
  };
  asio::co_spawn(io, body(), asio::detached);
  // Brings the coroutine to its first changed(). The starting value 1 is not reported as a change,
  // as the empty `seen` below confirms.
  io.run_for(10ms);
  EXPECT_FALSE(sender->send(1));  // the same value wakes nobody
  io.run_for(10ms);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(sender->send(2));
  // Runs between the two sends so that the receiver takes 2 before 3 replaces it.
  io.run_for(10ms);
  EXPECT_TRUE(sender->send(3));
  io.run_for(10ms);
  // Destroying the sender makes changed() give false, which ends the loop and sets `closed_seen`.
  sender.reset();
  io.run_for(50ms);
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
  EXPECT_TRUE(closed_seen);
}

}  // namespace
