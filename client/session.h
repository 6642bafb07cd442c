#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/config.h"
#include "client/session_events.h"
#include "client/worker.h"
#include "common/message.h"

// The channel session: connects one participant to one channel of the chat server and stays in
// its loop (server frames, standard-input lines, worker results and spending checks, the
// companion's feeds, the join deadline, Ctrl-C and a 100 ms tick) until the session ends. Agent
// sessions turn channel messages and claimed tasks into work for their worker and post its
// results back. The session never reconnects.
namespace client {

/// Runs one session on a strand of the caller's executor, so that its tasks (the loop and the
/// sources that feed it) never run at once on a multi-threaded runtime. Success after an
/// orderly shutdown (Ctrl-C, end of standard input, "/quit"); otherwise the sentence that ended
/// it.
boost::asio::awaitable<std::expected<void, std::string>> run(Config config);

/// What a session may be started with besides its configuration: how its worker starts the
/// agent backend (the launch gate in the shipped client), the worker's time limits, and the
/// origin its first work counts as (the team tools' approval gate reads it).
struct SessionStart {
  BackendStart start_backend = gated_start;
  WorkerLimits limits{};
  common::message::MessageOrigin first_origin = common::message::MessageOrigin::Desktop;
};
boost::asio::awaitable<std::expected<void, std::string>> run(Config config, SessionStart start);

}  // namespace client
