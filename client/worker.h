#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/config.h"

// The seam between the channel session and the agent's worker: the pieces of work the session
// hands over one at a time, and what the worker reports back. The worker owns the agent backend;
// the session reaches it only through these records.
namespace client {

/// One piece of chat work for the agent: a prompt to answer in one conversation.
struct Work {
  std::string conversation_id;
  std::optional<std::string> recipient_id;  ///< set when the answer is a direct message
  bool counted = false;                     ///< counts against the configured number of turns
  std::string prompt;
  bool operator==(const Work&) const = default;
};

/// The worker's report that its backend started, or why it could not (the worker has then
/// ended).
struct WorkerStarted {
  std::optional<std::string> error;
};

/// Starts the agent's backend for `config` and reports the outcome. Every backend start passes
/// the launch gate first; this build's gate refuses every one, so the report always carries the
/// gate's sentence.
boost::asio::awaitable<WorkerStarted> start_worker(Config config);

}  // namespace client
