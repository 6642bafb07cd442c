/*
 * Runs the work loop of one agent as a coroutine: it starts a backend, reports how that went, then
 * takes work one piece at a time and sends back a result before taking the next, until receiving
 * or sending fails. Screenshot work is answered here without the backend, and other work becomes a
 * prompt turn on it. A failed or timed-out turn drops the backend, and the next turn starts a new
 * one and carries the shared context again. Turns with a deadline run as a separate task raced
 * against a clock that stands still while a confirmation is pending.
 */
#include "client/worker.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/backend/http_provider.h"
#include "client/backend/launch_gate.h"
#include "client/chat_work.h"
#include "client/output.h"
#include "common/unicode.h"

namespace client {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;
// Completions hand over their error code as a value, so a cancelled timer or receive does not
// throw out of the wait.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

using TurnResult = std::expected<TurnReply, std::string>;
using TurnChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, TurnResult)>;
using StartResult = std::expected<std::unique_ptr<AgentBackend>, std::string>;

constexpr std::string_view kSpendStopped = "The agent stopped before checking its monthly limit.";
constexpr std::string_view kSpendSilent =
    "This agent has a monthly limit, but the desktop app did not say whether it is reached, so it did not ask "
    "its provider.";
constexpr std::string_view kTurnTimedOut = "Generation timed out. Review the assignment and retry.";

// Runs the turn and hands its result to `channel`; an exception becomes a failed turn.
awaitable<void> deliver_turn(awaitable<TurnResult> turn, std::shared_ptr<TurnChannel> channel) {
  TurnResult result = std::unexpected(std::string("The agent turn ended unexpectedly."));
  try {
    result = co_await std::move(turn);
  } catch (const boost::system::system_error& e) {
    // Cancellation arrives as operation_aborted and has to keep unwinding the task; it is not
    // turned into a failed turn.
    if (e.code() == asio::error::operation_aborted) throw;
    result = std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  // try_send does not wait for a receiver. The channel from `within` has room for one result and
  // this is the sole send, so the result is kept even if it comes between two rounds of the race.
  channel->try_send(boost::system::error_code{}, std::move(result));
}

// Waits until an aborted task has unwound, so that nothing it touches is freed under it.
awaitable<void> join(async::Task& task) {
  // The abort only asks the task to stop; its frame may still be alive afterwards, hence the
  // polling below.
  task.abort();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!task.finished()) {
    timer.expires_after(1ms);
    co_await timer.async_wait(kUseTuple);
  }
}

// One turn whose frame holds the backend, so that an abandoned turn never outlives it.
awaitable<TurnResult> turn_on(std::shared_ptr<AgentBackend> backend, std::string prompt,
                              std::optional<std::string> photo, Progress progress) {
  co_return co_await backend->run_turn(std::move(prompt), std::move(photo), std::move(progress));
}

// State that lasts from one piece of work to the next. One run() uses it sequentially; a turn in
// its own task holds its own share of the backend.
class Worker {
 public:
  // An explicit limit wins over the configuration: with none set and timeout_seconds at 90,
  // timeout_ is 90000 ms. The same value bounds a backend start and a turn.
  explicit Worker(WorkerInputs inputs)
      : in_(std::move(inputs)),
        timeout_(in_.limits.timeout.value_or(std::chrono::seconds(in_.config.timeout_seconds))) {}

  awaitable<void> run() {
    auto started = co_await start("Backend startup timed out.");
    WorkerResult report = Started{started ? std::nullopt : std::optional<std::string>(started.error())};
    // The report goes out before `started` is tested, so a failed first start reaches the receiver
    // too and then ends the loop.
    if (!co_await in_.results.send(std::move(report)) || !started) co_return;
    for (;;) {
      std::optional<Work> next = co_await in_.work.receive();
      if (!next) co_return;
      WorkerResult result;
      if (const auto* shot = std::get_if<ScreenshotWork>(&next->kind)) {
        auto outcome = co_await capture(shot->target);
        // `shot` points into *next, so the work may be moved only once the capture is done.
        result = Captured{std::move(*next), std::move(outcome)};
      } else {
        result = co_await answer(std::move(*next));
      }
      if (!co_await in_.results.send(std::move(result))) co_return;
    }
  }

 private:
  // Starts the backend into the slot; the error, or `timed_out` when the limit passed.
  awaitable<std::expected<void, std::string>> start(std::string_view timed_out) {
    // A new backend has not seen the shared context, so its first turn must carry it.
    fresh_ = true;
    auto starting = in_.start(in_.config);
    auto started = co_await async::with_timeout(std::move(starting), timeout_);
    // The outer level is empty on timeout; the inner one holds the start's own error.
    if (!started) co_return std::unexpected(std::string(timed_out));
    if (!*started) co_return std::unexpected(std::move(started->error()));
    backend_ = std::shared_ptr<AgentBackend>(std::move(**started));
    co_return std::expected<void, std::string>{};
  }

  // The string alternative is text to post in place of a picture, including the reason for a
  // failed capture.
  awaitable<std::variant<screenshot::CapturedScreenshot, std::string>> capture(const ScreenshotTarget& target) {
    if (const auto* text = std::get_if<std::string>(&target)) co_return *text;
    if (!in_.config.workdir) co_return std::string("No workspace is set for this agent. Set a workspace and retry.");
    const auto* site = std::get_if<capture_request::Site>(&std::get<capture_request::CaptureTarget>(target));
    if (!site) {
      co_return std::string(
          "Built-in desktop capture is currently available on Windows only. Attach a screenshot from your "
          "operating system's screenshot tool instead.");
    }
    const auto browsers = in_.captures.browsers();
    if (browsers.empty()) co_return std::string("Chrome or Edge is required to capture website screenshots.");
    std::string notes;
    // Browsers are tried in order and the first success wins, dropping earlier notes. If all fail,
    // the notes are joined, as in "chrome: error one; msedge: error two".
    for (const auto& browser : browsers) {
      const std::filesystem::path workspace(*in_.config.workdir);
      awaitable<std::expected<screenshot::CapturedScreenshot, std::string>> attempt =
          in_.captures.capture ? in_.captures.capture(workspace, site->url, browser)
                               : screenshot::capture_with_browser(async::blocking_executor(), workspace, site->url,
                                                                  browser);
      auto taken = co_await std::move(attempt);
      if (taken) co_return std::move(*taken);
      if (!notes.empty()) notes += "; ";
      notes += common::unicode::to_valid_utf8(browser.filename().string()) + ": " + taken.error();
    }
    co_return notes;
  }

  // The spending refusal, or none when the turn may spend.
  awaitable<std::optional<std::string>> spend_check() {
    // Sends a one-time request and waits a limited time for the answer. A failed send or no answer
    // counts as a refusal, so a turn runs only after an actual answer. Requires in_.spend to be
    // set.
    auto [slot, wait] = make_request<common::usage::SpendOutcome>(co_await asio::this_coro::executor);
    auto asked = std::make_shared<AnswerSlot<common::usage::SpendOutcome>>(std::move(slot));
    if (!in_.spend->send_now(std::move(asked))) co_return std::string(kSpendStopped);
    auto answer = co_await wait.receive(in_.limits.spend_answer);
    if (!answer) co_return std::string(kSpendSilent);
    co_return answer->refusal();
  }

  awaitable<WorkerResult> answer(Work work) {
    if (!backend_) {
      auto restarted = co_await start("Backend restart timed out.");
      // A failed restart fails just this piece of work; backend_ stays empty, so the next one
      // tries again.
      if (!restarted) co_return Finished{true, std::move(restarted.error()), std::move(work)};
    }
    // The shared context goes in front of the prompt until a turn that carried it succeeds,
    // and again whenever the session publishes a new one.
    if (in_.context.has_changed()) fresh_ = true;
    const std::optional<std::string> context = in_.context.get();
    std::optional<std::string> carried;
    if (fresh_ && context && !context->empty()) {
      emit(in_.config, msg::ProgressEvent{"context", std::string(kContextProgress)});
      carried = context;
    }
    std::string prompt = continuation_prompt(work.prompt, carried);

    // Asked before the turn exists; a refusal leaves the backend and fresh_ as they are.
    if (in_.spend) {
      if (auto refusal = co_await spend_check()) co_return Finished{true, std::move(*refusal), std::move(work)};
    }

    const Config& config = in_.config;
    // Refers to the worker's own configuration, so a turn holding this callback must not outlive
    // the Worker.
    Progress progress = [&config](std::string phase, std::string detail) {
      emit(config, msg::ProgressEvent{std::move(phase), std::move(detail)});
    };
    // Nothing runs until the awaitable is awaited or spawned. The photo is copied because `work`
    // goes back whole with the result.
    awaitable<TurnResult> turn = turn_on(backend_, std::move(prompt), work.photo, std::move(progress));
    std::optional<TurnResult> outcome;
    if (turn_has_deadline(config)) {
      outcome = co_await within(std::move(turn), timeout_, in_.confirmation_pending);
    } else {
      outcome = co_await std::move(turn);
    }
    // No outcome means the deadline passed; an outcome without a value is the turn's own error.
    if (!outcome || !*outcome) {
      backend_.reset();
      fresh_ = true;
      std::string why = outcome ? std::move(outcome->error()) : std::string(kTurnTimedOut);
      co_return Finished{true, std::move(why), std::move(work)};
    }
    fresh_ = false;
    TurnReply& reply = **outcome;
    if (reply.usage) {
      if (auto kind = backend::http_provider::kind(config)) {
        emit(config, msg::ReplyUsageEvent{*kind, config.model.value_or(""), reply.usage});
      }
    }
    co_return Finished{false, std::move(reply.text), std::move(work)};
  }

  // Must stay declared before timeout_, whose initializer reads it.
  WorkerInputs in_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<AgentBackend> backend_;  // empty after a failed or timed-out turn
  bool fresh_ = true;                      // the next turn carries the shared context
};

}  // namespace

awaitable<std::expected<std::unique_ptr<AgentBackend>, std::string>> gated_start(const Config& config) {
  // Every agent start passes the launch gate first; this build's gate refuses every one. The
  // backend start proper plugs in behind it.
  auto allowed = backend::require_launch_authority(config);
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  co_return std::unexpected(std::string("Local agent launch is not available on this Mac yet."));
}

// One of the three conditions is enough. A turn with none of them is awaited without a limit.
bool turn_has_deadline(const Config& config) {
  return config.backend == BackendKind::Cli || config.unattended || config.is_library_draft();
}

// Gives the turn's result, or nothing once the deadline is used up. Only time without a pending
// confirmation counts: with 60 s, a confirmation that appears after 20 s and stays for 5 minutes
// still leaves 40 s afterwards.
awaitable<std::optional<TurnResult>> within(awaitable<TurnResult> turn, std::chrono::milliseconds deadline,
                                            PendingWatch::Receiver& confirmation_pending) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<TurnChannel>(executor, 1);
  // The race below cancels its losers in each round. With the turn in its own task, only the
  // receive is cancelled when the confirmation state changes, and the turn goes on.
  async::Task running = async::Task::spawn(executor, deliver_turn(std::move(turn), channel));
  std::optional<TurnResult> result;
  auto remaining = std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline);
  bool watched = true;  // false once the session dropped the confirmation-pending cell
  for (;;) {
    const bool pending = watched && confirmation_pending.get();
    const auto since = std::chrono::steady_clock::now();
    asio::steady_timer timer(executor);
    if (pending) {
      // Never expires, so the race keeps its three entrants while the clock stands still.
      timer.expires_at(asio::steady_timer::time_point::max());
    } else {
      timer.expires_after(remaining);
    }
    auto receive = channel->async_receive(kUseTuple);
    auto expire = timer.async_wait(kUseTuple);
    // With no more changes to wait for, this round runs the rest of the time and is the last.
    if (!watched) {
      auto raced = co_await (std::move(receive) || std::move(expire));
      if (raced.index() == 0) result = std::get<1>(std::get<0>(std::move(raced)));
      break;
    }
    auto change = confirmation_pending.changed();
    auto raced = co_await (std::move(receive) || std::move(expire) || std::move(change));
    if (raced.index() == 0) {
      result = std::get<1>(std::get<0>(std::move(raced)));
      break;
    }
    if (raced.index() == 1) break;  // the time outside confirmations ran out
    // The min keeps the remainder from going negative: 30 ms left and 50 ms elapsed gives 0, and
    // the next timer fires at once.
    if (!pending) remaining -= std::min(remaining, std::chrono::steady_clock::now() - since);
    if (!std::get<2>(raced)) watched = false;
  }
  // Needed on each way out, even after a result, since the task may not have finished its last
  // steps. The caller can then drop the backend knowing the turn's frame no longer uses it.
  co_await join(running);
  co_return result;
}

awaitable<void> worker(WorkerInputs inputs) {
  // Lives in this coroutine's frame, which keeps the inputs alive for as long as run() is
  // suspended.
  Worker body(std::move(inputs));
  co_await body.run();
}

}  // namespace client
