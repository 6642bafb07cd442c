#include "server/chat_commands.h"

#include <memory>
#include <utility>
#include <vector>

#include "server/app_state.h"
#include "server/chat.h"
#include "server/delivery.h"
#include "server/media.h"

namespace server {

namespace msg = common::message;

namespace {

msg::Message new_message(AppState& state, const Session& session, const std::string& channel_id,
                         const std::optional<std::string>& recipient_id, const std::string& conversation_id,
                         std::string content) {
  msg::Message message;
  message.message_id = state.next_message_id();
  message.timestamp = timestamp();
  message.user_id = session.user_id;
  message.sender_name = session.name;
  message.recipient_id = recipient_id;
  message.conversation_id = conversation_id;
  message.channel_id = channel_id;
  message.content = std::move(content);
  return message;
}

// The channel's recorded texts, oldest first, as the store holds them now.
std::vector<HistoryText> recorded_texts(const Store& store, const std::string& channel_id) {
  std::vector<HistoryText> texts;
  if (const auto found = store.history.find(channel_id); found != store.history.end()) {
    texts.assign(found->second.begin(), found->second.end());
  }
  return texts;
}

// The recorded texts read back as messages.
std::vector<msg::ServerMessage> read_texts(const std::vector<HistoryText>& texts) {
  std::vector<msg::ServerMessage> history;
  history.reserve(texts.size());
  std::string scratch;
  for (const auto& text : texts) {
    if (auto message = msg::read_server_message(text.text(scratch))) history.push_back(std::move(*message));
  }
  return history;
}

// The channel's recorded frames, taken under the store lock and read back outside it.
std::vector<msg::ServerMessage> channel_history(AppState& state, const std::string& channel_id) {
  std::vector<HistoryText> texts;
  {
    auto store = state.lock_store();
    texts = recorded_texts(*store, channel_id);
  }
  return read_texts(texts);
}

}  // namespace

std::expected<void, std::string> send_message(AppState& state, Session& session, const msg::SendMessage& command) {
  const auto origin = session.kind == ParticipantKind::human ? command.origin : msg::MessageOrigin::Desktop;
  if (auto refused = chat::check_message_text(command.conversation_id, command.content)) {
    return std::unexpected(std::move(*refused));
  }
  std::string content = command.content;
  // Only an agent's claim of a screenshot can change the text, so the history is read only then.
  if (session.kind == ParticipantKind::agent && chat::claims_unattached_screenshot(content)) {
    const auto flags =
        chat::screenshot_flags(channel_history(state, command.channel_id), command.conversation_id,
                               session.user_id);
    content = chat::screenshot_rule(true, std::move(content), flags);
  }
  auto message = new_message(state, session, command.channel_id, command.recipient_id, command.conversation_id,
                             std::move(content));
  message.origin = origin;
  if (session.answer_later) {
    // The connection goes on; the answer follows once the message is durable.
    return route_message(state, command.channel_id, command.recipient_id, message, std::exchange(session.answer_later, nullptr));
  }
  return route_message(state, command.channel_id, command.recipient_id, message);
}

std::expected<void, std::string> send_image(AppState& state, Session& session, const msg::SendImage& command) {
  auto image = media::check_image(command.conversation_id, command.content, command.filename, command.image_base64);
  if (!image) return std::unexpected(std::move(image.error()));
  // An image no message names would only take up space (on a full disk, the space others need):
  // unless the message is recorded, the upload takes it away again.
  auto stored = state.media().upload(media::Kind::image, image->id, std::move(image->bytes));
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto message = new_message(state, session, command.channel_id, command.recipient_id, command.conversation_id,
                             command.content);
  message.attachment = msg::ImageAttachment{image->id, image->filename, "image/png"};
  auto routed = route_message(state, command.channel_id, command.recipient_id, message);
  if (routed) stored->keep();
  return routed;
}

std::expected<void, std::string> send_attachment(AppState& state, Session& session,
                                                 const msg::SendAttachment& command) {
  auto file = media::check_attachment(session.kind == ParticipantKind::human, command.conversation_id, command.content,
                                      command.filename, command.mime_type, command.content_base64);
  if (!file) return std::unexpected(std::move(file.error()));
  auto stored = state.media().upload(media::Kind::attachment, file->id, std::move(file->bytes));
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto message = new_message(state, session, command.channel_id, command.recipient_id, command.conversation_id,
                             command.content);
  message.attachment = msg::ImageAttachment{file->id, file->filename, file->mime_type};
  message.origin = command.origin;
  auto routed = route_message(state, command.channel_id, command.recipient_id, message);
  if (routed) stored->keep();
  return routed;
}

std::expected<void, std::string> list_history(AppState& state, Session& session, const msg::ListHistory& command) {
  // Taken behind the connection's earlier messages and delivered once they are durable: the
  // answer holds what they recorded, and when a rewrite before it fails it is taken again from
  // what the disk holds, so nothing undone is shown.
  auto texts = std::make_shared<std::vector<HistoryText>>();
  auto answer = std::exchange(session.answer_later, nullptr);
  const bool wait = !answer;
  state.look_in_order(
      [texts, channel_id = command.channel_id](Store& store, const Outcome&) {
        *texts = recorded_texts(store, channel_id);
      },
      [texts, channel_id = command.channel_id, user_id = session.user_id, sender = session.sender,
       answer = std::move(answer)](const Outcome&) {
        auto visible = chat::visible_history(read_texts(*texts), user_id);
        texts->clear();
        sender->push(make_frame(chat::fitted_history(channel_id, std::move(visible))));
        if (answer) answer({});
      },
      wait);
  return {};
}

}  // namespace server
