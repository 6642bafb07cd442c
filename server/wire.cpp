/*
 * Passes frames to the shared message reader and writer, turning a read error into plain text.
 */
#include "server/wire.h"

namespace server {

namespace msg = common::message;

std::expected<msg::ClientMessage, std::string> read_client_frame(std::string_view text) {
  auto message = msg::read_client_message(text);
  if (!message) return std::unexpected(message.error().to_string());
  return std::move(*message);
}

std::string write_server_frame(const msg::ServerMessage& message) { return msg::write(message); }

std::optional<std::string> message_sender(const msg::ServerMessage& message) {
  // `get_if` gives null for any other kind, so no exception arises and the result is empty.
  if (const auto* chat = std::get_if<msg::Message>(&message.base())) return chat->user_id;
  return std::nullopt;
}

}  // namespace server
