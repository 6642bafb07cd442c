#pragma once

// Test-only stand-ins for the provider turn of an office run: a turn that answers at once with a
// reply or an error (after scripted progress reports, when given), and one whose provider process
// never answers. The job runtime takes the turn as a parameter, so tests and the office harness
// pass these where the coordinator passes the real one.

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/owned_process.h"
#include "server/office/execute.h"

namespace qm_testing {

using TurnResult = std::expected<std::string, std::string>;

inline boost::asio::awaitable<TurnResult> answer_turn(TurnResult answer) { co_return answer; }

/// A turn that gives `answer` at once.
inline server::office::runs::ProviderTurn answering(TurnResult answer) {
  return [answer](client::Config, std::string, server::office::runs::Progress) { return answer_turn(answer); };
}

/// One report of a scripted turn: (phase, detail), as a backend hands it to the run's callback.
using Report = std::pair<std::string, std::string>;

inline boost::asio::awaitable<TurnResult> report_turn(std::vector<Report> reports,
                                                      server::office::runs::Progress progress, TurnResult answer) {
  for (const auto& [phase, detail] : reports) progress(phase, detail);
  co_return answer;
}

/// A turn that reports each of `reports` in order (progress texts, a "session" id, a "usage"
/// object), then gives `answer`.
inline server::office::runs::ProviderTurn reporting(std::vector<Report> reports, TurnResult answer) {
  return [reports, answer](client::Config, std::string, server::office::runs::Progress progress) {
    return report_turn(reports, std::move(progress), answer);
  };
}

/// Starts "sleep 600" as the leader of a process group of its own, stores its group id in
/// `group`, and waits for it: it never ends unless dropped, which kills the group.
inline boost::asio::awaitable<TurnResult> hanging_turn(std::shared_ptr<std::atomic<int>> group) {
  auto executor = co_await boost::asio::this_coro::executor;
  common::process::Command command("/bin/sleep");
  command.arg("600")
      .new_process_group()
      .standard_input(common::process::Stdio::null)
      .standard_output(common::process::Stdio::null)
      .standard_error(common::process::Stdio::null);
  auto spawned = common::owned_process::spawn_plain(executor, command);
  if (!spawned) co_return std::unexpected("could not start the hanging provider: " + spawned.error().message);
  auto& child = spawned->first;  // the guard beside it takes the group down when this frame goes
  group->store(child.id().value_or(-1));
  auto waiting = child.wait();
  co_await std::move(waiting);
  co_return std::unexpected(std::string("the hanging provider ended"));
}

/// A turn whose provider never answers; its process group id lands in `group`.
inline server::office::runs::ProviderTurn hanging(std::shared_ptr<std::atomic<int>> group) {
  return [group](client::Config, std::string, server::office::runs::Progress) { return hanging_turn(group); };
}

}  // namespace qm_testing
