/*
 * Runs the real `client::worker` on a local io_context against a scripted backend, with each test
 * playing the session at the other end of the queues. A test fills in the rig's configuration,
 * limits and script, calls `start` to spawn the worker, and then does its talking inside `run`,
 * which drives both coroutines on one thread. The worker's first result is its `Started`, so a
 * body takes that off the queue before it expects answers to work. Dropping the work sender at the
 * end closes the queue and lets the worker finish. The script is shared with the fake backends, so
 * prompts and start counts can be checked after the run.
 */
#include "client/worker.h"

#include <chrono>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/host_protocol.h"
#include "common/model_provider.h"

namespace {

namespace asio = boost::asio;
namespace msg = common::message;
using namespace std::chrono_literals;
using client::Work;
using client::WorkerResult;

// What the fake backend does: its start, then each turn in order.
struct Turn {
  // How long the turn waits on a timer before it answers; a value above the worker's deadline
  // makes the turn time out.
  std::chrono::milliseconds takes{0};
  std::expected<client::TurnReply, std::string> result;
};
// Held by shared pointer by the test, the start function and each fake backend, so the remaining
// turns and the recorded prompts carry over when the worker drops one backend and starts another.
struct Script {
  std::vector<std::optional<std::string>> start_errors;  // one per start; none left: starts
  std::deque<Turn> turns;
  int starts = 0;
  std::vector<std::string> prompts;
};

class FakeBackend final : public client::AgentBackend {
 public:
  explicit FakeBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  asio::awaitable<std::expected<client::TurnReply, std::string>> run_turn(std::string prompt,
                                                                          std::optional<std::string>,
                                                                          client::Progress) override {
    // The prompt is recorded and the turn taken off the script before the wait, so a turn
    // abandoned at its deadline still counts as asked and is not played again. The script must
    // hold a turn for each call, because `front` on an empty deque is undefined.
    script_->prompts.push_back(prompt);
    Turn turn = script_->turns.front();
    script_->turns.pop_front();
    // Waiting on the io_context instead of blocking the thread lets the worker's deadline and the
    // test body go on while the turn is running.
    asio::steady_timer timer(co_await asio::this_coro::executor, turn.takes);
    co_await timer.async_wait(asio::use_awaitable);
    co_return turn.result;
  }

 private:
  std::shared_ptr<Script> script_;
};

client::BackendStart fake_start(std::shared_ptr<Script> script) {
  // The capture lives in the function object, not in the coroutine's frame, so that object has to
  // outlive a start in progress.
  return [script](const client::Config&) -> asio::awaitable<std::expected<std::unique_ptr<client::AgentBackend>, std::string>> {
    // Counted before the outcome is known, so `starts` includes failed starts. With one scripted
    // error, attempt 0 fails with it and attempt 1 is past the end of the list and succeeds.
    const std::size_t attempt = static_cast<std::size_t>(script->starts++);
    if (attempt < script->start_errors.size() && script->start_errors[attempt]) {
      co_return std::unexpected(*script->start_errors[attempt]);
    }
    co_return std::make_unique<FakeBackend>(script);
  };
}

Work chat(std::string prompt) { return Work{client::ChatWork{"c1", std::nullopt, true, msg::MessageOrigin::Desktop}, std::move(prompt), std::nullopt}; }

// One worker on a test runtime, with the session's ends of its queues and cells.
struct Rig {
  asio::io_context io;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  client::Config config = client::Config::defaults();
  // The 30 s spending answer limit is longer than the 20 s that `run` allows, so a test that waits
  // for a silent host has to shorten it.
  client::WorkerLimits limits{std::chrono::milliseconds(1000), 30'000ms};
  client::WorkerCaptures captures;
  client::ContextWatch::Sender context{std::nullopt};
  client::PendingWatch::Sender pending{false};
  std::optional<client::SpendQueue::Receiver> spend;  // set by `with_spend_check`
  bool spend_check = false;
  std::optional<client::WorkQueue::Sender> work;
  std::optional<client::ResultQueue::Receiver> results;

  // Command-line agents run their turns against a deadline, which makes the timeout in `limits`
  // count for turns as well as for starts. A test of an exec agent overrides this.
  Rig() { config.backend = client::BackendKind::Cli; }

  // Configuration, limits and captures are copied into the worker here, so changes made to them
  // afterwards do not reach it. The script, the context and the pending flag stay connected. An
  // empty `backend_start` selects the scripted fake.
  void start(client::BackendStart backend_start = {}) {
    auto [work_sender, work_receiver] = client::WorkQueue::make(1);
    auto [result_sender, result_receiver] = client::ResultQueue::make(2);
    client::WorkerInputs inputs{config,
                                std::move(work_receiver),
                                std::move(result_sender),
                                context.subscribe(),
                                pending.subscribe(),
                                std::nullopt,
                                backend_start ? backend_start : fake_start(script),
                                limits,
                                captures};
    // Without this the worker gets no spend sender and `spend` stays empty, so only tests that set
    // `spend_check` before `start` may use that receiver.
    if (spend_check) {
      auto [spend_sender, spend_receiver] = client::SpendQueue::make();
      inputs.spend = std::move(spend_sender);
      spend = std::move(spend_receiver);
    }
    // Kept in an optional so that a test can destroy the sender with `reset`, which is how it
    // tells the worker that no more work will come.
    work = std::move(work_sender);
    results = std::move(result_receiver);
    asio::co_spawn(io, client::worker(std::move(inputs)), asio::detached);
  }

  // Runs `body` on the rig's runtime to its end.
  void run(std::function<asio::awaitable<void>()> body) {
    // An exception from the body, such as a `std::get` on the wrong kind of result, is rethrown
    // out of `run_for` and fails the test. `body` is a parameter of `run`, so the lambda's
    // captures stay alive while its coroutine is being driven.
    asio::co_spawn(io, body(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // Returns early once both coroutines have ended and no work is left; the 20 s only bound a
    // test that hangs.
    io.run_for(20s);
  }

  asio::awaitable<std::optional<WorkerResult>> next() { co_return co_await results->receive(); }
  // Suits chat work once `Started` has been received: the very next result must be a `Finished`,
  // as `std::get` throws on another kind.
  asio::awaitable<client::Finished> finish(Work work_item) {
    co_await work->send(std::move(work_item));
    auto result = co_await results->receive();
    co_return std::get<client::Finished>(*result);
  }
};

TEST(Worker, AFailedStartIsReportedOnceAndNoWorkIsTaken) {
  // Sleeps for 5 s against the 50 ms limit set below, so the worker's own timeout has to end the
  // start and the text "late" must never be seen.
  client::BackendStart slow = [](const client::Config&)
      -> asio::awaitable<std::expected<std::unique_ptr<client::AgentBackend>, std::string>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::unexpected(std::string("late"));
  };
  for (const bool timed_out : {false, true}) {
    Rig rig;
    rig.limits.timeout = 50ms;
    rig.script->start_errors = {std::string("Local agent launch is not available on this Mac yet.")};
    rig.start(timed_out ? slow : client::BackendStart{});
    std::vector<std::string> seen;
    bool work_left = false;
    rig.run([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(rig.work->send_now(chat("never taken")));
      // Reading until the queue closes, not just once, is what shows that the failure is reported
      // a single time.
      for (;;) {
        auto result = co_await rig.next();
        if (!result) break;  // the worker has ended
        seen.push_back(std::get<client::Started>(*result).error.value_or("ready"));
      }
      // The worker let go of its work queue without reading it.
      work_left = rig.work->send_now(chat("second"));
    });
    const std::string expected =
        timed_out ? "Backend startup timed out." : "Local agent launch is not available on this Mac yet.";
    EXPECT_EQ(seen, std::vector<std::string>{expected});
    EXPECT_TRUE(rig.script->prompts.empty());
    EXPECT_FALSE(work_left);  // the worker's end of the queue is gone
  }
}

TEST(Worker, AFailedTurnRestartsTheBackendAndCarriesTheContextAgain) {
  Rig rig;
  rig.config.events = true;
  // The context is set once and never changes, so its return in the third prompt can only come
  // from the restart, not from a new value.
  rig.context.send(std::string("[\"earlier\"]"));
  rig.script->turns = {{0ms, client::TurnReply{"one", std::nullopt}},
                       {0ms, std::unexpected(std::string("The agent crashed."))},
                       {0ms, client::TurnReply{"three", std::nullopt}},
                       {0ms, client::TurnReply{"four", std::nullopt}}};
  rig.start();
  std::vector<std::string> texts;
  // Events go to standard output, so the capture has to begin before the worker runs and be
  // collected after `run` returns.
  testing::internal::CaptureStdout();
  rig.run([&]() -> asio::awaitable<void> {
    auto started = co_await rig.next();
    EXPECT_FALSE(std::get<client::Started>(*started).error);
    for (const char* prompt : {"first", "second", "third", "fourth"}) {
      Work work = chat(prompt);
      auto finished = co_await rig.finish(std::move(work));
      texts.push_back((finished.failed ? "failed: " : "") + finished.text);
    }
    rig.work.reset();
  });
  const std::string events = testing::internal::GetCapturedStdout();
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "failed: The agent crashed.", "three", "four"}));
  EXPECT_EQ(rig.script->starts, 2);  // the failed turn dropped the backend; the next work restarted it
  const auto carried = [](const std::string& prompt) { return prompt.find("Earlier messages:\n[\"earlier\"]") != std::string::npos; };
  ASSERT_EQ(rig.script->prompts.size(), 4u);
  EXPECT_TRUE(carried(rig.script->prompts[0]));
  EXPECT_EQ(rig.script->prompts[1], "second");  // the backend has seen the context
  EXPECT_TRUE(carried(rig.script->prompts[2]));  // a fresh backend after the failure sees it again
  EXPECT_EQ(rig.script->prompts[3], "fourth");
  std::size_t context_events = 0;
  // Each search begins one character after the previous hit. The two expected hits belong to the
  // first and third prompts, the ones that carry the context.
  for (std::size_t at = events.find("\"stage\":\"context\""); at != std::string::npos;
       at = events.find("\"stage\":\"context\"", at + 1)) {
    ++context_events;
  }
  EXPECT_EQ(context_events, 2u);
}

TEST(Worker, AnEmptyContextGivesNoContextEventAndThePlainPrompt) {
  Rig rig;
  rig.config.events = true;
  rig.context.send(std::string());
  rig.script->turns = {{0ms, client::TurnReply{"ok", std::nullopt}}};
  rig.start();
  testing::internal::CaptureStdout();
  rig.run([&]() -> asio::awaitable<void> {
    (void)co_await rig.next();
    Work work = chat("just this");
    (void)co_await rig.finish(std::move(work));
    rig.work.reset();
  });
  const std::string events = testing::internal::GetCapturedStdout();
  EXPECT_EQ(events.find("context"), std::string::npos) << events;
  EXPECT_EQ(rig.script->prompts, std::vector<std::string>{"just this"});
}

// The failed chat turn leaves the worker without a backend. Three requests follow: one whose
// target is already a refusal text, one for the desktop and one for a site. If any of them needed
// a backend, the start count would rise to 2.
TEST(Worker, ScreenshotRequestsNeverUseTheBackend) {
  Rig rig;
  rig.config.workdir = "/tmp";
  rig.captures.browsers = [] { return std::vector<std::filesystem::path>{"/opt/a/chrome", "/usr/bin/msedge"}; };
  // The error names the browser it was given, so the expected text shows that both were tried in
  // list order and that their failures were joined with "; ", each behind its browser's name.
  rig.captures.capture = [](std::filesystem::path, std::string url, std::filesystem::path browser)
      -> asio::awaitable<std::expected<client::screenshot::CapturedScreenshot, std::string>> {
    co_return std::unexpected(url + " failed in " + browser.filename().string());
  };
  rig.script->turns = {{0ms, std::unexpected(std::string("The agent crashed."))}};
  rig.start();
  namespace cr = client::capture_request;
  const auto shot = [](client::ScreenshotTarget target) {
    return Work{client::ScreenshotWork{std::move(target), "c2", "u9", false}, "", std::nullopt};
  };
  std::vector<std::string> outcomes;
  rig.run([&]() -> asio::awaitable<void> {
    (void)co_await rig.next();
    Work failing = chat("fails and empties the slot");
    (void)co_await rig.finish(std::move(failing));
    for (auto target : std::vector<client::ScreenshotTarget>{std::string("Please provide the site URL."),
                                                             cr::CaptureTarget{cr::Desktop{}},
                                                             cr::CaptureTarget{cr::Site{"https://example.com/"}}}) {
      Work request = shot(target);
      co_await rig.work->send(std::move(request));
      auto result = co_await rig.next();
      auto& captured = std::get<client::Captured>(*result);
      EXPECT_EQ(std::get<client::ScreenshotWork>(captured.work.kind).conversation_id, "c2");
      outcomes.push_back(std::get<std::string>(captured.outcome));
    }
    rig.work.reset();
  });
  EXPECT_EQ(outcomes, (std::vector<std::string>{
                          "Please provide the site URL.",
                          "Built-in desktop capture is currently available on Windows only. Attach a screenshot from "
                          "your operating system's screenshot tool instead.",
                          "chrome: https://example.com/ failed in chrome; msedge: https://example.com/ failed in msedge"}));
  EXPECT_EQ(rig.script->starts, 1);  // no restart for screenshots, though the slot is empty
}

// Both rounds have no browser. The round without a workspace still gets the workspace sentence,
// which fixes the order of the two checks.
TEST(Worker, ScreenshotRefusalsWithoutWorkspaceOrBrowser) {
  for (const bool workspace : {false, true}) {
    Rig rig;
    if (workspace) rig.config.workdir = "/tmp";
    rig.captures.browsers = [] { return std::vector<std::filesystem::path>{}; };
    rig.start();
    std::string outcome;
    rig.run([&]() -> asio::awaitable<void> {
      (void)co_await rig.next();
      namespace cr = client::capture_request;
      Work site{client::ScreenshotWork{cr::CaptureTarget{cr::Site{"https://example.com/"}}, "c", std::nullopt, true},
                "", std::nullopt};
      co_await rig.work->send(std::move(site));
      auto result = co_await rig.next();
      outcome = std::get<std::string>(std::get<client::Captured>(*result).outcome);
      rig.work.reset();
    });
    EXPECT_EQ(outcome, workspace ? "Chrome or Edge is required to capture website screenshots."
                                 : "No workspace is set for this agent. Set a workspace and retry.");
  }
}

// The turn needs 600 ms against a limit of 400 ms. With a confirmation pending from 50 to 350 ms,
// 600 - 300 = 300 ms count and the reply arrives. Without one, the limit passes first. The exec
// agent has the same limit set and still finishes.
TEST(Worker, TheDeadlineCountsOnlyTimeOutsideConfirmations) {
  struct Case {
    const char* what;
    client::BackendKind backend;
    std::chrono::milliseconds confirmation;  // pending from 50 ms on for this long
    std::string expected;
  };
  // Deadline 400 ms, every turn takes 600 ms.
  const std::vector<Case> cases = {
      {"no confirmation: timed out", client::BackendKind::Cli, 0ms,
       "failed: Generation timed out. Review the assignment and retry."},
      {"300 ms of confirmation: only 300 ms counted", client::BackendKind::Cli, 300ms, "done"},
      {"an exec agent has no deadline", client::BackendKind::Codex, 0ms, "done"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.config.backend = c.backend;
    rig.limits.timeout = 400ms;
    rig.script->turns = {{600ms, client::TurnReply{"done", std::nullopt}}};
    rig.start();
    std::string outcome;
    rig.run([&]() -> asio::awaitable<void> {
      (void)co_await rig.next();
      Work slow = chat("slow");
      // Sent without `finish`, which would wait for the result, because the pending flag has to
      // change while the turn is running.
      co_await rig.work->send(std::move(slow));
      if (c.confirmation > 0ms) {
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        co_await timer.async_wait(asio::use_awaitable);
        rig.pending.send(true);
        timer.expires_after(c.confirmation);
        co_await timer.async_wait(asio::use_awaitable);
        rig.pending.send(false);
      }
      auto result = co_await rig.next();
      const auto& finished = std::get<client::Finished>(*result);
      outcome = (finished.failed ? "failed: " : "") + finished.text;
      rig.work.reset();
    });
    EXPECT_EQ(outcome, c.expected) << c.what;
  }
}

TEST(Worker, SpendCheckRefusalsKeepTheBackendUncalled) {
  using Outcome = common::usage::SpendOutcome;
  using Slot = std::shared_ptr<client::AnswerSlot<Outcome>>;
  enum class Host { Closes, Drops, Silent, Allows, Unavailable };
  struct Case {
    Host host;
    std::string expected;
  };
  const std::string silent =
      "This agent has a monthly limit, but the desktop app did not say whether it is reached, so it did not ask its "
      "provider.";
  const std::vector<Case> cases = {
      {Host::Closes, "failed: The agent stopped before checking its monthly limit."},
      {Host::Drops, "failed: " + silent},
      {Host::Silent, "failed: " + silent},
      {Host::Allows, "answered"},
      {Host::Unavailable,
       "failed: This agent has a monthly limit, but this month's usage could not be checked (no ledger), so it did "
       "not ask its provider."},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.spend_check = true;
    // Only the silent host is meant to run into this limit; 10 s leaves the others ample time and
    // stays below the cap of `run`.
    rig.limits.spend_answer = c.host == Host::Silent ? 100ms : 10s;
    // A turn is scripted even for the refusals, so a backend called by mistake would show up as a
    // recorded prompt.
    rig.script->turns = {{0ms, client::TurnReply{"answered", std::nullopt}}};
    rig.start();
    std::string outcome;
    // Declared outside the body so that the silent host keeps the slot alive while the worker
    // waits; letting go of it would turn that case into the dropped one.
    Slot held;
    rig.run([&]() -> asio::awaitable<void> {
      (void)co_await rig.next();
      // Closed before the work is sent, so the worker finds no one to hand its check to.
      if (c.host == Host::Closes) rig.spend->close();
      Work spend = chat("spend");
      co_await rig.work->send(std::move(spend));
      if (c.host != Host::Closes) held = *co_await rig.spend->receive();
      if (c.host == Host::Drops) held.reset();
      if (c.host == Host::Allows) held->send(Outcome{Outcome::Allowed{}});
      if (c.host == Host::Unavailable) held->send(Outcome{Outcome::Unavailable{"no ledger"}});
      auto result = co_await rig.next();
      const auto& finished = std::get<client::Finished>(*result);
      outcome = (finished.failed ? "failed: " : "") + finished.text;
      rig.work.reset();
    });
    EXPECT_EQ(outcome, c.expected) << static_cast<int>(c.host);
    EXPECT_EQ(rig.script->prompts.size(), c.host == Host::Allows ? 1u : 0u) << static_cast<int>(c.host);
  }
}



TEST(Worker, ReplyUsageOnlyForHttpProviderAgents) {
  for (const char* command : {"ollama", "claude"}) {
    Rig rig;
    rig.config.events = true;
    rig.config.command = command;
    rig.config.model = "m1";
    // Both commands get the same reply with token counts, so any difference in the events comes
    // from the command alone.
    rig.script->turns = {{0ms, client::TurnReply{"counted", common::usage::TokenUsage{3, 4}}}};
    rig.start();
    testing::internal::CaptureStdout();
    rig.run([&]() -> asio::awaitable<void> {
      (void)co_await rig.next();
      Work work = chat("count me");
      (void)co_await rig.finish(std::move(work));
      rig.work.reset();
    });
    const std::string events = testing::internal::GetCapturedStdout();
    const std::string line = common::message::write(common::message::ClientEvent(msg::ReplyUsageEvent{
        common::model_provider::ProviderKind::Ollama, "m1", common::usage::TokenUsage{3, 4}}));
    EXPECT_EQ(events.find(line) != std::string::npos, std::string_view(command) == "ollama") << events;
    // The bare event name is searched as well, because the full line names one provider and would
    // miss an event written for the second command with other contents.
    EXPECT_EQ(events.find("ReplyUsage") != std::string::npos, std::string_view(command) == "ollama") << events;
  }
}


}  // namespace
