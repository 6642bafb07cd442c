#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/config.h"
#include "common/host_protocol.h"
#include "common/message.h"

// Everything the channel session says to the outside goes through these three operations: chat
// records to the server, state announcements, and client events for whoever watches the client
// (JSON lines for a desktop application with "--events", transcript lines for a person).
namespace client {

class WsConnection;

/// Writes `message` as one text frame, wrapped in a `Request` when `request_id` is present.
/// Completes when the stream has taken the frame; its error is returned unchanged.
boost::asio::awaitable<std::expected<void, std::string>> send(
    WsConnection& stream, const common::message::ClientMessage& message,
    const std::optional<std::string>& request_id = std::nullopt);

/// Emits a State event for `state`, then sends SetState {state, used, max_turns}. The host
/// learns of the state even when the send then fails.
boost::asio::awaitable<std::expected<void, std::string>> set_state(
    WsConnection& stream, const Config& config, common::message::AgentState state,
    std::uint64_t used);

/// Writes one event: a JSON line on standard output with "--events", else the console
/// transcript line (errors on standard error). Lines from concurrent callers never interleave.
void emit(const Config& config, common::message::ClientEvent event);

/// Written before every continuation line of a transcript record. No record's first line starts
/// with it (names are shown trimmed), so a chat text or a name with line feeds cannot pass for
/// a line of its own.
inline constexpr std::string_view kContinuationPrefix = "  | ";

/// The console transcript of one event: the text to write (empty: nothing) and whether it goes
/// to standard error. Chat text from others is shown with terminal control characters made
/// harmless; line breaks and tabs are kept, each continuation line after `kContinuationPrefix`.
/// A Delivery that carries a non-empty error is written like an Error event.
struct ConsoleLine {
  std::string text;
  bool to_stderr = false;
};
ConsoleLine console_line(const common::message::ClientEvent& event);

/// The console name of a participant state ("Ready", "Thinking", ...).
std::string_view console_name(common::message::AgentState state);

/// The console text of a task status ("open", "in progress", "blocked", "done").
std::string_view console_text(common::message::TaskStatus status);

}  // namespace client
