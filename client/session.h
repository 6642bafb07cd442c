#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/config.h"
#include "client/session_events.h"
#include "common/message.h"

// The channel session: connects one participant to one channel of the chat server and stays in
// its loop (server frames, standard-input lines, worker results, the join deadline, Ctrl-C and a
// 100 ms tick) until the session ends. The session never reconnects.
namespace client {

/// Runs one session on a strand of the caller's executor, so that its tasks (the loop and the
/// sources that feed it) never run at once on a multi-threaded runtime. Success after an
/// orderly shutdown (Ctrl-C, end of standard input, "/quit"); otherwise the sentence that ended
/// it.
boost::asio::awaitable<std::expected<void, std::string>> run(Config config);

/// What a session may be started with besides its configuration: how it starts its worker, and
/// the origin its first work counts as (the team tools' approval gate reads it).
struct SessionStart {
  WorkerStart start_worker = client::start_worker;
  common::message::MessageOrigin first_origin = common::message::MessageOrigin::Desktop;
};
boost::asio::awaitable<std::expected<void, std::string>> run(Config config, SessionStart start);

}  // namespace client
