// Delivery of the hub's messages: to the sender's own connection, to a channel or one of its
// members after recording, and the frames they travel in.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "common/message.h"
#include "server/app_state.h"

namespace server {

/// Success, or one refusal sentence for the sender.
using Outcome = std::expected<void, std::string>;

/// A message's frame: its compact JSON, shared by every queue it goes to.
Frame make_frame(const common::message::ServerMessage& message);

/// Queues one message on the session's own connection, behind the frames of its earlier messages
/// that still wait for the disk.
void send_to_session(const Session& session, const common::message::ServerMessage& message);

/// Delivers a chat message to a channel, or with `recipient_id` to that member (and a copy to
/// the sender when the sender is another member). Records it first; when recording fails nobody
/// receives it and the error is returned.
/// With `on_outcome`, it returns once the message is in the history, and the outcome of
/// recording goes to `on_outcome` (after the recipients got the frame), unless a refusal is
/// returned at once.
Outcome route_message(AppState& state, const std::string& channel_id, const std::optional<std::string>& recipient_id,
                      const common::message::ServerMessage& message,
                      std::function<void(const Outcome&)> on_outcome = nullptr);

/// The connection queues of a channel's members (taken under the participants lock).
std::vector<std::shared_ptr<Outbox>> channel_members(AppState& state, const std::string& channel_id);

/// What `broadcast` does once the outcome of recording is known: a failure is written to standard
/// error and sent to the channel's members as an `Error`; then `frame` goes to them either way.
AppState::Finish broadcast_finish(AppState& state, std::string channel_id, Frame frame);

/// Delivers an event to every member of a channel. Records it first; a recording failure is
/// written to standard error and sent to the members as an `Error`, and the event still goes out.
/// With `wait` false it returns at once and all of that follows once the outcome is known.
void broadcast(AppState& state, const std::string& channel_id, const common::message::ServerMessage& message,
               bool wait = true);

}  // namespace server
