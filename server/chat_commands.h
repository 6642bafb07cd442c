#pragma once

// The chat branches of the hub: messages, images, attachments and history.

#include "common/message.h"
#include "server/chat.h"
#include "server/store.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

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
/// One channel's recorded texts as they stood at a view's place in the delivery order: the
/// store's own pieces, shared with it (nothing is copied), entry after entry.
struct RecordedTexts {
  std::vector<StoredText> pieces;
  std::vector<std::size_t> ends;  // where each entry's pieces end, oldest entry first
};

/// The channel's recorded texts; the caller holds the store lock.
RecordedTexts recorded_texts(const Store& store, const std::string& channel_id);

/// The compact `History` frame for `user_id`: the entries of `texts` it may see (see
/// `chat::visible_history`), the newest that fit in `limit` bytes, oldest first. The same bytes as
/// the frame of `chat::fitted_history` over those entries read back, made from the kept texts,
/// of which only a direct message's sender and recipient are read.
std::string history_frame(const std::string& channel_id, const RecordedTexts& texts, std::string_view user_id,
                          std::size_t limit = chat::kMaxHistoryFrameBytes);

/// Queues `History` with the channel's recorded frames that the session may see.
std::expected<void, std::string> list_history(AppState& state, Session& session,
                                              const common::message::ListHistory& command);

}  // namespace server
