/*
 * Runs the approval gate against a simulated session and checks what it returns, how many
 * questions it asked and what became of the summary. The `permit` helper starts two coroutines on
 * one single-threaded `io_context`: one calls the gate, the other plays the session and answers,
 * drops or delays its reply. Each call builds its own context, queue and gate, so cases share
 * nothing. The last test compares the refusal texts in full.
 */
#include "client/owner_approval.h"

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace oa = client::owner_approval;
using namespace std::chrono_literals;
using common::message::ConfirmationOutcome;
using common::message::Delegation;
using common::message::MessageOrigin;

// What the session side does with a question in one case.
enum class Answer { With, Drop, Never, CloseQueue };

// `result` stays empty when the gate's call did not finish within the helper's run, which is
// different from a refusal.
struct Permitted {
  std::optional<std::expected<MessageOrigin, oa::Refusal>> result;
  int questions = 0;
  std::string summary;
};

Permitted permit(MessageOrigin origin, std::vector<std::string> targets, Answer how,
                 ConfirmationOutcome outcome = ConfirmationOutcome::Approved, std::string summary = "do it") {
  asio::io_context io;
  client::async::Watch<MessageOrigin>::Sender watch(origin);
  auto [sender, receiver] = oa::QuestionQueue::make();
  // Closed before the gate is used, so that its send fails and no question is counted.
  if (how == Answer::CloseQueue) receiver.close();
  // The 50 ms limit sits between the session's delays: an answer after about 5 ms is in time,
  // while `Never` replies at about 105 ms.
  oa::Gate gate(watch.subscribe(), std::move(sender), 50ms);
  Permitted run;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        run.result = co_await gate.permit(std::move(targets), summary, Delegation::Task);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        if (how == Answer::CloseQueue) co_return;
        // `try_receive` does not wait, and an empty queue ends the loop below, so the gate gets 5
        // ms to queue its question first.
        asio::steady_timer idle(co_await asio::this_coro::executor, 5ms);
        co_await idle.async_wait(asio::use_awaitable);
        while (auto question = receiver.try_receive()) {
          ++run.questions;
          run.summary = (*question)->summary;
          // Later origin changes do not matter to a call already made.
          watch.send(MessageOrigin::Desktop);
          if (how == Answer::With) (void)(*question)->reply.send(outcome);
          // Releasing the question destroys its reply slot unanswered, which the gate must report
          // as Unavailable, not as TimedOut.
          if (how == Answer::Drop) question->reset();
          if (how == Answer::Never) {
            asio::steady_timer wait(co_await asio::this_coro::executor, 100ms);
            co_await wait.async_wait(asio::use_awaitable);
            EXPECT_FALSE((*question)->reply.send(ConfirmationOutcome::Approved));  // too late: lost
          }
        }
      },
      asio::detached);
  // Returns as soon as both coroutines are done; the two seconds merely bound a call that hangs.
  io.run_for(2s);
  return run;
}

TEST(Gate, Outcomes) {
  using oa::Refusal;
  // The rows that must ask nobody carry Denied as the session's outcome, so a question asked by
  // mistake would change the result as well as the count.
  struct Case {
    const char* what;
    MessageOrigin origin;
    std::vector<std::string> targets;
    Answer how;
    ConfirmationOutcome outcome;
    int questions;
    std::expected<MessageOrigin, Refusal> result;
  } cases[] = {
      {"desktop work asks nobody",
       MessageOrigin::Desktop,
       {"tester"},
       Answer::With,
       ConfirmationOutcome::Denied,
       0,
       MessageOrigin::Desktop},
      {"no target asks nobody",
       MessageOrigin::Phone,
       {},
       Answer::With,
       ConfirmationOutcome::Denied,
       0,
       MessageOrigin::Phone},
      {"approved",
       MessageOrigin::Phone,
       {"tester"},
       Answer::With,
       ConfirmationOutcome::Approved,
       1,
       MessageOrigin::Phone},
      {"not needed counts as approval",
       MessageOrigin::Scheduled,
       {"tester"},
       Answer::With,
       ConfirmationOutcome::NotNeeded,
       1,
       MessageOrigin::Scheduled},
      {"denied",
       MessageOrigin::Phone,
       {"tester"},
       Answer::With,
       ConfirmationOutcome::Denied,
       1,
       std::unexpected(Refusal::Denied)},
      {"expired",
       MessageOrigin::Phone,
       {"tester"},
       Answer::With,
       ConfirmationOutcome::Expired,
       1,
       std::unexpected(Refusal::Expired)},
      {"unavailable",
       MessageOrigin::Scheduled,
       {"tester"},
       Answer::With,
       ConfirmationOutcome::Unavailable,
       1,
       std::unexpected(Refusal::Unavailable)},
      {"answer dropped",
       MessageOrigin::Phone,
       {"tester"},
       Answer::Drop,
       ConfirmationOutcome::Approved,
       1,
       std::unexpected(Refusal::Unavailable)},
      {"no answer in time",
       MessageOrigin::Phone,
       {"tester"},
       Answer::Never,
       ConfirmationOutcome::Approved,
       1,
       std::unexpected(Refusal::TimedOut)},
      {"session gone",
       MessageOrigin::Phone,
       {"tester"},
       Answer::CloseQueue,
       ConfirmationOutcome::Approved,
       0,
       std::unexpected(Refusal::Unavailable)},
  };
  for (const auto& c : cases) {
    const Permitted run = permit(c.origin, c.targets, c.how, c.outcome);
    // A fatal check, because the next line dereferences the optional.
    ASSERT_TRUE(run.result) << c.what;
    EXPECT_EQ(*run.result, c.result) << c.what;
    EXPECT_EQ(run.questions, c.questions) << c.what;
  }
}

TEST(Gate, SummaryIsCutTo300Characters) {
  std::string long_summary;
  // Each é takes two bytes in UTF-8, so 300 characters are the first 600 bytes of the text; a cut
  // counted in bytes would leave 150 of them.
  for (int i = 0; i < 1000; ++i) long_summary += "é";
  const Permitted run =
      permit(MessageOrigin::Phone, {"tester"}, Answer::With, ConfirmationOutcome::Approved, long_summary);
  EXPECT_EQ(run.summary, long_summary.substr(0, 600));
}

TEST(Refusal, DisplayTexts) {
  // The wording is spelled out here instead of being taken from the code, so that any change to
  // what the agent is told fails this test.
  const std::string rest =
      ". This request came from the owner's phone, and the agent it is for can act on this computer in ways that "
      "need the owner's approval there. Nothing was sent to the team. Tell the owner exactly this; do not try again "
      "or use another tool to get around it unless the owner asks.";
  EXPECT_EQ(oa::display(oa::Refusal::Denied), "Not delegated: the owner declined it on their phone" + rest);
  EXPECT_EQ(oa::display(oa::Refusal::Expired),
            "Not delegated: the owner did not approve it on their phone in time" + rest);
  EXPECT_EQ(oa::display(oa::Refusal::Unavailable),
            "Not delegated: the owner's phone could not be asked for approval" + rest);
  EXPECT_EQ(oa::display(oa::Refusal::TimedOut),
            "Not delegated: no answer to the approval request arrived in time" + rest);
  EXPECT_EQ(oa::debug_name(oa::Refusal::TimedOut), "TimedOut");
}

}  // namespace
