/*
 * Drives the team tools without a server or session by holding the far ends of their queues. Rig
 * keeps the receivers for questions, schedules, saved agents and link asks, so a test decides
 * whether a request is answered or cut off by closing its queue. Rig::call then runs one tool on
 * the test's io_context until it returns. Queue ends are closed or served before the call that
 * depends on them. The last test exercises the bounded queue on its own.
 */
#include "client/team_tools.h"

#include "client/team_schedules.h"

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
namespace msg = common::message;
namespace json = common::json;
namespace tt = client::team_tools;
using namespace std::chrono_literals;

// Setting companion is what makes authorize() succeed; the plain defaults are refused.
client::Config companion_config() {
  client::Config config = client::Config::defaults();
  config.companion = client::Companion{"team", {}, "", ""};
  return config;
}

// The tools with their session side; the link end is handed to the test.
struct Rig {
  // Stays with the rig so that a test can change the origin after the gate has subscribed to it.
  client::async::Watch<msg::MessageOrigin>::Sender origin{msg::MessageOrigin::Desktop};
  // Shared with the tools, so a test can read what they set.
  std::shared_ptr<std::atomic<bool>> delegated = std::make_shared<std::atomic<bool>>(false);
  client::owner_approval::QuestionQueue::Receiver questions;
  tt::ScheduleQueue::Receiver schedules;
  tt::AgentsQueue::Receiver agents;
  tt::AskQueue::Receiver link;
  // Optional because the tools can only be built once the constructor body has made the queues.
  std::optional<tt::TeamTools> tools;

  explicit Rig(client::Config config = companion_config()) {
    auto [question_sender, question_receiver] = client::owner_approval::QuestionQueue::make();
    auto [schedule_sender, schedule_receiver] = tt::ScheduleQueue::make();
    auto [agents_sender, agents_receiver] = tt::AgentsQueue::make();
    auto [link_sender, link_receiver] = tt::AskQueue::make(tt::kAskCapacity);
    questions = std::move(question_receiver);
    schedules = std::move(schedule_receiver);
    agents = std::move(agents_receiver);
    link = std::move(link_receiver);
    tools.emplace(std::move(config), "team",
                  tt::SessionSide{client::owner_approval::Gate(origin.subscribe(), std::move(question_sender), 1s),
                                  delegated, std::move(schedule_sender), std::move(agents_sender)},
                  std::move(link_sender));
  }

  // Arguments must be valid JSON, since the parse result is dereferenced unchecked. A tool that
  // gives no result within 30 seconds yields the error "no result" instead of hanging the test.
  std::expected<json::Value, std::string> call(asio::io_context& io, std::string name, std::string_view arguments) {
    std::optional<std::expected<json::Value, std::string>> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await tools->call(name, *json::parse(arguments)); },
        asio::detached);
    // Runs in 5 ms slices and looks at the result between them, because other coroutines on the
    // same context may still be waiting after the tool has finished.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!result && std::chrono::steady_clock::now() < deadline) io.run_for(5ms);
    // A context that ran out of work stays stopped and would run nothing in the next call.
    io.restart();
    if (!result) return std::unexpected(std::string("no result"));
    return *result;
  }
};

// Expects a tool result whose first content entry holds text; an error result has to be ruled out
// before.
std::string text_of(const json::Value& result) {
  return result.find("content")->as_array()[0].find("text")->as_string();
}

// Schedules travel through the session and everything else here through the link, so a dead link
// must fail only the latter.
TEST(TeamTools, ScheduleToolsAnswerWhileTheLinkIsDead) {
  asio::io_context io;
  Rig rig;
  rig.link.close();  // the team link has ended
  // The session side answers every schedule request with one kept schedule.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Ends when receive yields nothing, so one coroutine serves all the schedule calls of the
        // loop below.
        while (auto ask = co_await rig.schedules.receive()) {
          (void)(*ask)->reply.send(common::schedule::ScheduleDone{{common::schedule::Schedule{
              "s1", "water", common::schedule::EveryHours{3}, false, std::nullopt, std::nullopt, std::nullopt}}});
        }
      },
      asio::detached);
  const std::string lost = "The connection to the team thread was lost.";
  struct Case {
    const char* tool;
    const char* arguments;
    bool answers;
  } cases[] = {
      {"team_list_schedules", "{}", true},
      {"team_schedule_task", R"({"instruction":"water","every":"hours","hours":3})", true},
      {"team_delete_schedule", R"({"id":" s1 "})", true},
      {"team_roster", "{}", false},
      {"team_list_tasks", "{}", false},
      {"team_create_task", R"({"role":"tester","title":"t","description":"d"})", false},
      {"team_read_thread", "{}", false},
  };
  // The roster asks the session for saved agents first; nobody answers them here.
  rig.agents.close();
  for (const auto& c : cases) {
    auto result = rig.call(io, c.tool, c.arguments);
    if (c.answers) {
      ASSERT_TRUE(result) << c.tool << ": " << result.error();
      // The tool's text is itself JSON, so it is parsed a second time.
      const auto view = json::parse(text_of(*result));
      // The stub gives the same single schedule whatever was asked, so even the delete call lists
      // one.
      EXPECT_EQ(view->find("schedules")->as_array().size(), 1u) << c.tool;
      EXPECT_EQ(view->find("note")->as_string(), tt::kScheduleNote);
    } else {
      ASSERT_FALSE(result) << c.tool;
      EXPECT_EQ(result.error(), lost) << c.tool;
    }
  }
  // The failed team_create_task must not count as delegated work.
  EXPECT_FALSE(rig.delegated->load());
}

// Covers three ways to stop early: an empty message, a refused approval and a draft with a bad
// date.
TEST(TeamTools, DraftErrorsAndRefusalsSendNothing) {
  asio::io_context io;
  Rig rig;
  // A phone origin makes the delegation below go through the approval gate.
  rig.origin.send(msg::MessageOrigin::Phone);
  rig.questions.close();  // the session takes no questions: every approval is refused
  auto empty = rig.call(io, "team_post_message", R"({"content":"   "})");
  EXPECT_EQ(empty.error(), "The message is empty.");
  auto refused = rig.call(io, "team_create_task", R"({"role":"@tester","title":"t","description":"d"})");
  EXPECT_EQ(refused.error(), client::owner_approval::display(client::owner_approval::Refusal::Unavailable));
  auto draft = rig.call(io, "team_schedule_task", R"({"instruction":"x","every":"once","date":"soon","time":"09:00"})");
  EXPECT_EQ(draft.error(), "Give the date as YYYY-MM-DD.");
  // Both queues must still be empty, which shows that the errors came before anything was sent.
  EXPECT_FALSE(rig.link.try_receive());
  EXPECT_FALSE(rig.schedules.try_receive());
}

TEST(TeamTools, OnlyTheCompanionMayUseThem) {
  Rig companion;
  EXPECT_TRUE(companion.tools->authorize());
  Rig other(client::Config::defaults());
  EXPECT_EQ(other.tools->authorize().error(), "Team tools belong to the companion agent.");
  const auto entry = tt::connection();
  EXPECT_EQ(entry.name, "quillmarsh_team");
  EXPECT_EQ(entry.args, std::vector<std::string>{"--team-tools"});
  EXPECT_EQ(entry.allowed_tools, tt::tool_names());
  // A missing command is treated like an empty one, so either fails the check.
  EXPECT_FALSE(entry.command.value_or("").empty());
  // The old token must be replaced while PATH survives; the comparison also fixes the order, with
  // the new entries after the kept ones.
  std::vector<std::string> environment = {"QUILLMARSH_TEAM_TOKEN=old", "PATH=/bin"};
  tt::Endpoint::configure(tt::Endpoint{"127.0.0.1:9", "tools-x"}, environment);
  EXPECT_EQ(environment, (std::vector<std::string>{"PATH=/bin", "QUILLMARSH_TEAM_ADDRESS=127.0.0.1:9",
                                                   "QUILLMARSH_TEAM_TOKEN=tools-x"}));
}

TEST(AsyncQueue, BoundedSendersWaitAndTheReceiverSeesTheLastSenderGo) {
  asio::io_context io;
  auto [sender, receiver] = client::async::Queue<int>::make(2);
  std::vector<int> sent_before_room;
  asio::co_spawn(
      io,
      [&, sender = std::move(sender)]() mutable -> asio::awaitable<void> {
        // The lambda owns the sender, so the end of this coroutine also ends the sending side.
        for (int i = 0; i < 4; ++i) {
          co_await sender.send(i);
          // Reached only once the send has completed, so the vector shows how many items found
          // room.
          sent_before_room.push_back(i);
        }
      },
      asio::detached);
  // Runs what is ready until nothing is: a run of fixed length may end early on a busy machine.
  const auto settle = [&io] {
    // An earlier poll may have left the context stopped, and then poll would do nothing.
    io.restart();
    while (io.poll() > 0) {
    }
  };
  settle();
  // With a capacity of 2, items 0 and 1 fit and the send of 2 stays suspended.
  EXPECT_EQ(sent_before_room, (std::vector<int>{0, 1}));  // the third waits for room
  std::vector<int> received;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await receiver.receive()) received.push_back(*item);
        ended = true;
      },
      asio::detached);
  // Each receive makes room, so the waiting sender resumes and delivers 2 and 3.
  settle();
  EXPECT_EQ(received, (std::vector<int>{0, 1, 2, 3}));
  // The receive loop leaves only on an empty item, which comes after the buffered ones are
  // drained.
  EXPECT_TRUE(ended);
  auto [orphan, gone] = client::async::Queue<int>::make();
  gone.close();
  // With the receiver closed, an immediate send reports failure.
  EXPECT_FALSE(orphan.send_now(1));
}

}  // namespace
