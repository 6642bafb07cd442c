/*
 * Checks that an answer reaches the asker that raised its id, and only once, and that each end of
 * a request notices when the other has gone. The ask helper moves the waiting end into a coroutine
 * that writes its result into an Asker held by reference, so the Asker must outlive the coroutine.
 * Coroutines advance only while the test polls or runs the io_context, which is why a poll or
 * run_for stands between an action and the check of what the asker saw.
 */
#include "client/host_requests.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;
namespace msg = common::message;
using namespace std::chrono_literals;
using Outcome = msg::ConfirmationOutcome;

// One asker waiting on its end of a request; `answer` is set once the wait has ended.
struct Asker {
  // The outer optional is empty while the wait is still running. Once it is set, an empty inner
  // one means that no answer came, whether by time limit or by a dropped request.
  std::optional<std::optional<Outcome>> answer;
};

// The lambda takes parameters instead of captures because the coroutine frame keeps its
// parameters, while captures would die with the temporary closure at the end of the statement.
void ask(asio::io_context& io, client::AnswerWait<Outcome> wait, std::chrono::milliseconds limit, Asker& asker) {
  asio::co_spawn(
      io,
      [](client::AnswerWait<Outcome> wait, std::chrono::milliseconds limit, Asker& asker) -> asio::awaitable<void> {
        asker.answer = co_await wait.wait(limit);
      }(std::move(wait), limit, asker),
      asio::detached);
}

TEST(HostRequests, IdsCountPerKindFromOne) {
  asio::io_context io;
  client::HostRequests requests;
  // The waiting ends go unused but must stay alive: destroying one marks its asker as gone, and
  // the next add would prune that slot.
  auto [first, first_wait] = client::make_request<Outcome>(io.get_executor());
  auto [second, second_wait] = client::make_request<Outcome>(io.get_executor());
  auto [spend, spend_wait] = client::make_request<common::usage::SpendOutcome>(io.get_executor());
  EXPECT_EQ(requests.confirm.add(std::move(first)), "confirm-1");
  EXPECT_EQ(requests.confirm.add(std::move(second)), "confirm-2");
  EXPECT_EQ(requests.spend.add(std::move(spend)), "spend-1");
  EXPECT_TRUE(requests.confirmation_pending());
}

TEST(HostRequests, AnAnswerReachesExactlyItsAskerOnce) {
  asio::io_context io;
  client::PendingRequests<Outcome> table("confirm-");
  Asker one, two;
  auto [slot_one, wait_one] = client::make_request<Outcome>(io.get_executor());
  auto [slot_two, wait_two] = client::make_request<Outcome>(io.get_executor());
  const auto id_one = table.add(std::move(slot_one));
  const auto id_two = table.add(std::move(slot_two));
  ask(io, std::move(wait_one), 10s, one);
  ask(io, std::move(wait_two), 10s, two);
  // Lets both coroutines start and reach their wait; poll runs what is ready and doesn't sit out
  // the ten seconds.
  io.poll();

  EXPECT_FALSE(table.answer("confirm-9", Outcome::Approved));
  EXPECT_TRUE(table.answer(id_two, Outcome::Denied));
  io.poll();
  EXPECT_FALSE(one.answer.has_value());
  ASSERT_TRUE(two.answer.has_value());
  EXPECT_EQ(*two.answer, Outcome::Denied);

  EXPECT_FALSE(table.answer(id_two, Outcome::Approved));  // already answered
  EXPECT_TRUE(table.answer(id_one, Outcome::Approved));
  io.poll();
  ASSERT_TRUE(one.answer.has_value());
  EXPECT_EQ(*one.answer, Outcome::Approved);
  EXPECT_TRUE(table.empty());
}

TEST(HostRequests, AnAskerThatGaveUpIsDroppedAndItsLateAnswerIgnored) {
  asio::io_context io;
  client::PendingRequests<Outcome> table("confirm-");
  Asker asker;
  auto [slot, wait] = client::make_request<Outcome>(io.get_executor());
  const auto id = table.add(std::move(slot));
  ask(io, std::move(wait), 20ms, asker);
  // Returns as soon as no work is left, so this takes about 20 ms and not two seconds.
  io.run_for(2s);
  ASSERT_TRUE(asker.answer.has_value());
  EXPECT_EQ(*asker.answer, std::nullopt);  // the limit passed

  // Giving up only sets a flag in the shared state; the entry stays in the table until a prune or
  // the next add.
  EXPECT_EQ(table.size(), 1u);
  table.prune();
  EXPECT_TRUE(table.empty());
  EXPECT_FALSE(table.answer(id, Outcome::Approved));

  // A new request drops gone askers on its own, and its id goes on counting.
  auto [gone, gone_wait] = client::make_request<Outcome>(io.get_executor());
  // Takes the id "confirm-2". Its asker goes away on the next line, so the add after that removes
  // it, leaving one entry under "confirm-3".
  table.add(std::move(gone));
  { auto dropped = std::move(gone_wait); }
  auto [next, next_wait] = client::make_request<Outcome>(io.get_executor());
  EXPECT_EQ(table.add(std::move(next)), "confirm-3");
  EXPECT_EQ(table.size(), 1u);
}

TEST(HostRequests, AskersLearnAtOnceWhenTheSessionDropsTheirRequests) {
  asio::io_context io;
  Asker asker;
  {
    // Leaving this scope destroys the table and with it the slot, which closes the channel and
    // wakes the waiting asker with an error.
    client::PendingRequests<Outcome> table("confirm-");
    auto [slot, wait] = client::make_request<Outcome>(io.get_executor());
    table.add(std::move(slot));
    // With a 60 second limit, an empty answer within the 5 second run can't come from the timer.
    ask(io, std::move(wait), 60s, asker);
    io.poll();
    EXPECT_FALSE(asker.answer.has_value());
  }
  const auto started = std::chrono::steady_clock::now();
  io.run_for(5s);
  ASSERT_TRUE(asker.answer.has_value());
  EXPECT_EQ(*asker.answer, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(HostRequests, AnInputLineIsHandledByItsFirstAnswerField) {
  asio::io_context io;
  client::HostRequests requests;
  // Nobody waits on these ends; each channel buffers one answer, so a send succeeds without a
  // receiver.
  auto [confirm_slot, confirm_wait] = client::make_request<Outcome>(io.get_executor());
  auto [schedule_slot, schedule_wait] = client::make_request<common::schedule::ScheduleOutcome>(io.get_executor());
  auto [spend_slot, spend_wait] = client::make_request<common::usage::SpendOutcome>(io.get_executor());
  requests.confirm.add(std::move(confirm_slot));
  requests.schedule.add(std::move(schedule_slot));
  requests.spend.add(std::move(spend_slot));

  msg::ClientInput both;
  both.confirmation = msg::ConfirmationAnswer{"confirm-1", Outcome::Approved};
  both.schedule = common::schedule::ScheduleAnswer{"schedule-1", common::schedule::ScheduleRefused{"no"}};
  EXPECT_TRUE(requests.take_answer(both));
  EXPECT_TRUE(requests.confirm.empty());
  EXPECT_EQ(requests.schedule.size(), 1u);  // only the first field counts

  msg::ClientInput block_first;
  block_first.task_block = msg::TaskBlock{"general", "t-1", "waiting"};
  block_first.spend = common::usage::SpendAnswer{"spend-1", {}};
  EXPECT_TRUE(requests.take_answer(block_first));
  EXPECT_EQ(requests.spend.size(), 1u);

  // The return value says that the line carried an answer field, not that anyone took it, so an id
  // that was never issued still gives true.
  msg::ClientInput unknown;
  unknown.spend = common::usage::SpendAnswer{"spend-7", {}};
  EXPECT_TRUE(requests.take_answer(unknown));
  EXPECT_EQ(requests.spend.size(), 1u);

  msg::ClientInput text;
  text.text = "hello";
  text.spend = common::usage::SpendAnswer{"spend-1", {}};
  EXPECT_TRUE(requests.take_answer(text));  // the answer field comes before the text
  EXPECT_TRUE(requests.spend.empty());

  msg::ClientInput plain;
  plain.text = "hello";
  EXPECT_FALSE(requests.take_answer(plain));
}

}  // namespace
