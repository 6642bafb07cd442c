#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/async.h"
#include "client/config.h"
#include "client/host_requests.h"
#include "client/work.h"
#include "client/screenshot/screenshot.h"
#include "common/message.h"
#include "common/usage.h"

// The agent's worker: the one task of an agent session that owns the agent backend. The session
// hands it one `Work` at a time and gets one `WorkerResult` back for it; in between the worker
// starts (and restarts) the backend, puts the shared conversation context in front of the
// prompt when the backend has not seen it, asks the host for the monthly spending check and races
// the turn against its deadline, whose clock stops while the owner is being asked to confirm.
namespace client {

namespace msg = common::message;

/// Sent once, after the first backend start: no error means the backend is ready; an error
/// means it could not start and the worker has ended.
struct Started {
  std::optional<std::string> error;
};
/// The end of one piece of chat or task work: the reply, or why there is none.
struct Finished {
  bool failed = false;
  std::string text;
  Work work;
};
/// The end of one screenshot request: the capture, or the text to post in its place.
struct Captured {
  Work work;
  std::variant<screenshot::CapturedScreenshot, std::string> outcome;
};
using WorkerResult = std::variant<Started, Finished, Captured>;

/// What one backend turn answered.
struct TurnReply {
  std::string text;
  std::optional<common::usage::TokenUsage> usage;  ///< the provider's token counts, when it gave them
};

/// Called with (phase, detail) for each progress report of a running turn.
using Progress = std::function<void(std::string, std::string)>;

/// The agent backend as the worker drives it: one started backend serves many turns.
class AgentBackend {
 public:
  virtual ~AgentBackend() = default;
  /// One turn: the prompt and the optional photo path; the reply or the failure sentence.
  virtual boost::asio::awaitable<std::expected<TurnReply, std::string>> run_turn(std::string prompt,
                                                                               std::optional<std::string> photo,
                                                                               Progress progress) = 0;
};

/// How a worker starts its backend.
using BackendStart =
    std::function<boost::asio::awaitable<std::expected<std::unique_ptr<AgentBackend>, std::string>>(const Config&)>;

/// The shipped start: the launch gate, which in this build refuses every agent with its sentence.
boost::asio::awaitable<std::expected<std::unique_ptr<AgentBackend>, std::string>> gated_start(const Config& config);

using WorkQueue = async::Queue<Work>;
using ResultQueue = async::Queue<WorkerResult>;
/// A spending check with its one-shot answer slot, on its way to the session.
using SpendQueue = async::Queue<std::shared_ptr<AnswerSlot<common::usage::SpendOutcome>>>;
using ContextWatch = async::Watch<std::optional<std::string>>;
using PendingWatch = async::Watch<bool>;

/// The time limits of a worker; tests shorten them.
struct WorkerLimits {
  /// Start, restart and turn deadline; none: the configuration's `timeout_seconds`.
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds spend_answer{30'000};
};

/// How the worker takes website captures.
struct WorkerCaptures {
  std::function<std::vector<std::filesystem::path>()> browsers = screenshot::browsers;
  std::function<boost::asio::awaitable<std::expected<screenshot::CapturedScreenshot, std::string>>(
      std::filesystem::path workspace, std::string url, std::filesystem::path browser)>
      capture;  ///< none: `screenshot::capture_with_browser` on the blocking pool
};

/// Everything the worker task is started with.
struct WorkerInputs {
  Config config;
  WorkQueue::Receiver work;
  ResultQueue::Sender results;
  ContextWatch::Receiver context;
  PendingWatch::Receiver confirmation_pending;
  std::optional<SpendQueue::Sender> spend;  ///< only for agents under the monthly spending check
  BackendStart start = gated_start;
  WorkerLimits limits;
  WorkerCaptures captures;
};

/// The worker task's body. Ends after a failed first start, when the work queue closes, or when
/// a result cannot be delivered; cancelling it drops the backend and any turn in progress.
boost::asio::awaitable<void> worker(WorkerInputs inputs);

/// Whether the turn of this configuration runs against a deadline: command-line and HTTP
/// provider agents, unattended runs and library drafts do; an exec agent otherwise does not.
bool turn_has_deadline(const Config& config);

/// Runs `turn` against `deadline`, counting only the time during which no owner confirmation is
/// pending; none when the deadline passed (the turn is then abandoned). The turn is never
/// restarted.
boost::asio::awaitable<std::optional<std::expected<TurnReply, std::string>>> within(
    boost::asio::awaitable<std::expected<TurnReply, std::string>> turn, std::chrono::milliseconds deadline,
    PendingWatch::Receiver& confirmation_pending);

inline constexpr std::string_view kContextProgress = "Using shared conversation context for this response.";

}  // namespace client
