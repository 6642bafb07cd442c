// Reading and writing chat frames as the server does it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/message.h"

namespace server {

/// Reads one client frame; the error is the reader's one-line description.
std::expected<common::message::ClientMessage, std::string> read_client_frame(std::string_view text);

/// A server message as compact JSON.
std::string write_server_frame(const common::message::ServerMessage& message);

/// The message's variant, for dispatch by kind.
inline common::message::ClientMessageVariant& client_variant(common::message::ClientMessage& message) {
  return message;
}

/// The wrapped request when the message is a `Request`, else nullptr.
inline common::message::Request* as_request(common::message::ClientMessage& message) {
  return std::get_if<common::message::Request>(&static_cast<common::message::ClientMessageVariant&>(message));
}

/// Moves the inner message out of a request.
inline common::message::ClientMessage take_inner(common::message::Request& request) {
  return std::move(*request.message);
}

/// The sender of a chat `Message`, or nothing for other kinds.
std::optional<std::string> message_sender(const common::message::ServerMessage& message);

}  // namespace server
