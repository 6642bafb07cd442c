#pragma once

// The chat branches of the hub: messages, images, attachments and history.

#include "common/message.h"

#include <expected>
#include <string>

namespace server {

struct AppState;
struct Session;

// The chat branches of `process_message`; the dispatch has already checked the channel. Each
// checks the message, stores its media (images and files are kept when the routing after them
// fails), draws the message id and routes the `Message` to the channel or to one recipient.
std::expected<void, std::string> send_message(AppState& state, Session& session,
                                              const common::message::SendMessage& command);
std::expected<void, std::string> send_image(AppState& state, Session& session, const common::message::SendImage& command);
std::expected<void, std::string> send_attachment(AppState& state, Session& session,
                                                 const common::message::SendAttachment& command);
/// Queues `History` with the channel's recorded frames that the session may see.
std::expected<void, std::string> list_history(AppState& state, Session& session,
                                              const common::message::ListHistory& command);

}  // namespace server
