#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/config.h"

// The channel session: connects one participant to one channel of the chat server and stays in
// its loop (server frames, standard-input lines, worker results, the join deadline, Ctrl-C and a
// 100 ms tick) until the session ends. The session never reconnects.
namespace client {

/// Runs one session on a strand of the caller's executor, so that its tasks (the loop and the
/// sources that feed it) never run at once on a multi-threaded runtime. Success after an
/// orderly shutdown (Ctrl-C, end of standard input, "/quit"); otherwise the sentence that ended
/// it.
boost::asio::awaitable<std::expected<void, std::string>> run(Config config);

}  // namespace client
