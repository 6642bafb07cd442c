#pragma once

// One turn of an agent backend: the contract every kind keeps (the reply, the progress reports,
// the supervised-draft limits), the bounded reading of a provider's output streams, and the exec
// agent's turn. A turn changes its agent only when it succeeds; dropping a turn (the worker's
// deadline, the session's shutdown) ends the outside process with it.

#include <cstddef>
#include <expected>
#include <functional>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/owned_process.h"
#include "common/permissions.h"
#include "common/usage.h"

namespace client::backend {
struct CodexAgent;
}

namespace client::backend::turn {

/// The result of one successful turn.
struct Reply {
  std::string text;
  /// Only for an agent on an HTTP model provider: what its worker reported, if anything.
  std::optional<common::usage::TokenUsage> usage;
};

/// Called with (stage, detail), synchronously and in order, on the turn's task.
using Progress = std::function<void(const std::string& stage, const std::string& detail)>;

/// The bytes one output stream of a provider may give.
inline constexpr std::size_t kOutputBytes = 2'097'152;
inline constexpr std::string_view kOutputLimit = "Provider output limit exceeded";

// Supervised drafts: their request, the whole text handed to the agent and the reply.
inline constexpr std::size_t kDraftRequestBytes = 16'384;
inline constexpr std::size_t kDraftContextBytes = 65'536;
inline constexpr std::size_t kDraftReplyBytes = 16'384;
inline constexpr std::string_view kDraftRequestTooLong = "Draft request exceeds 16 KiB; provide a shorter scoped brief";
inline constexpr std::string_view kDraftContextTooLong =
    "Draft conversation context exceeds 64 KiB; start a new scoped session or provide a summary with citations";
inline constexpr std::string_view kDraftReplyTooLong =
    "Draft response exceeds 16 KiB; it was not published or retained as a completed reply";

/// Reads a stream to its end: all its bytes, or "Provider output limit exceeded" once more than
/// 2 MiB came (the rest is not read), or the read error's text.
boost::asio::awaitable<std::expected<std::string, std::string>> bounded_stream(
    common::owned_process::Child::Stream& stream);

/// The text a supervised exec agent is sent: the prompt, after its last three exchanges when it
/// has any.
std::string draft_text(const CodexAgent& agent, std::string_view prompt);

// Pieces the turns of both agent kinds share.

/// A failure of one of a turn's concurrent waits (the exit, the output readers, the input
/// writer); thrown so that it ends the others at once.
struct TurnFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// The sentence of the failure that ended a group of concurrent waits: the first `TurnFailure`,
/// also when the waits cancelled with it failed as well. Anything else is thrown again.
std::string failure_of(std::exception_ptr failure);

/// Keeps the failure of whichever of a turn's concurrent waits fails first. The waits awaited
/// together end the others when one fails, and those then fail as cancelled; the group reports
/// its failures by the waits' places, not by their time, so without this a reader cancelled
/// because the other stream went over its bound would name the cancellation.
class FirstFailure {
 public:
  /// `wait` as it is, its `TurnFailure` kept when no other failed before.
  template <class T>
  boost::asio::awaitable<T> watch(boost::asio::awaitable<T> wait) {
    try {
      co_return co_await std::move(wait);
    } catch (const TurnFailure& failure) {
      keep(failure.what());
      throw;
    }
  }
  boost::asio::awaitable<void> watch(boost::asio::awaitable<void> wait);

  /// The sentence of the failure that ended the group: the first kept, else `failure_of`'s.
  std::string of(std::exception_ptr failure) const;

 private:
  void keep(std::string text);

  mutable std::mutex mutex_;  // the waits may run on several threads of one runtime
  std::optional<std::string> first_;
};

/// Writes all of `bytes` to the child's standard input, closes it (so the child sees the end of
/// its input at once) and calls `started`. Throws `TurnFailure`.
boost::asio::awaitable<void> feed_input(common::owned_process::Child& child, std::string_view bytes,
                                        const std::function<void()>& started);

/// The child's exit status. Throws `TurnFailure`.
boost::asio::awaitable<common::process::ExitStatus> exit_of(common::owned_process::Child& child);

/// The credential variable names of an agent's permissions, for `connections::redact`.
std::vector<std::string> credential_names(const common::permissions::Permissions& permissions);

/// The exec agent's turn.
boost::asio::awaitable<std::expected<Reply, std::string>> run_exec_turn(CodexAgent& agent, std::string prompt,
                                                                        std::optional<std::string> photo,
                                                                        Progress progress);

}  // namespace client::backend::turn
