#include "server/chat_commands.h"

#include <memory>
#include <utility>
#include <vector>

#include "common/json.h"
#include "server/app_state.h"
#include "server/chat.h"
#include "server/delivery.h"
#include "server/media.h"

namespace server {

namespace msg = common::message;
namespace json = common::json;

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

// The text of entry `index`, in one piece: the kept text itself, or its pieces joined into
// `scratch`.
std::string_view entry_text(const RecordedTexts& texts, std::size_t index, std::string& scratch) {
  const std::size_t first = index == 0 ? 0 : texts.ends[index - 1];
  if (texts.ends[index] - first == 1) return *texts.pieces[first];
  scratch.clear();
  for (std::size_t piece = first; piece < texts.ends[index]; ++piece) scratch += *texts.pieces[piece];
  return scratch;
}

// The channel's recorded frames, taken under the store lock and read back outside it.
std::vector<msg::ServerMessage> channel_history(AppState& state, const std::string& channel_id) {
  RecordedTexts texts;
  {
    auto store = state.lock_store();
    texts = recorded_texts(*store, channel_id);
  }
  std::vector<msg::ServerMessage> history;
  history.reserve(texts.ends.size());
  std::string scratch;
  for (std::size_t i = 0; i < texts.ends.size(); ++i) {
    if (auto message = msg::read_server_message(entry_text(texts, i, scratch))) history.push_back(std::move(*message));
  }
  return history;
}

// Whether the recorded frame `text` is shown to `user_id` (see `chat::visible_history`), or
// nothing when `text` ends before that can be told (it is the first piece of a longer entry, or
// no frame). Only the members a frame begins with are read: its kind and, for a message, its
// sender and its recipient, which come before its content.
std::optional<bool> shown_to(std::string_view text, std::string_view user_id) {
  json::Cursor cursor(text);
  if (cursor.peek() != '{') return std::nullopt;
  cursor.step();
  std::string key;
  std::optional<std::string> sender, recipient;
  bool recipient_read = false;
  while (cursor.key(key)) {
    if (cursor.peek() != ':') return std::nullopt;
    cursor.step();
    if (key == "type" || key == "user_id" || key == "recipient_id") {
      auto value = cursor.value();
      if (!value) return std::nullopt;
      if (key == "type" && (!value->is_string() || value->as_string() != "Message")) return value->is_string();
      if (key == "user_id" && value->is_string()) sender = value->as_string();
      if (key == "recipient_id") {
        recipient_read = true;
        if (value->is_string()) recipient = value->as_string();
      }
      if (recipient_read && !recipient) return true;  // to the whole channel
      if (recipient && sender) return *recipient == user_id || *sender == user_id;
    } else if (!cursor.skip()) {
      return std::nullopt;
    }
    if (cursor.peek() != ',') break;
    cursor.step();
  }
  return std::nullopt;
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

RecordedTexts recorded_texts(const Store& store, const std::string& channel_id) {
  RecordedTexts texts;
  if (const auto found = store.history.find(channel_id); found != store.history.end()) {
    texts.ends.reserve(found->second.size());
    texts.pieces.reserve(found->second.size());
    for (const auto& entry : found->second) {
      texts.pieces.insert(texts.pieces.end(), entry.pieces().begin(), entry.pieces().end());
      texts.ends.push_back(texts.pieces.size());
    }
  }
  return texts;
}

std::string history_frame(const std::string& channel_id, const RecordedTexts& texts, std::string_view user_id,
                          std::size_t limit) {
  // The empty answer ends with "[]}": the entries go between its brackets, a comma between two.
  const std::string empty = msg::write(msg::ServerMessage(msg::History{channel_id, {}}));
  const std::size_t opened = empty.size() - 2;
  std::size_t total = empty.size();
  std::vector<std::size_t> kept;  // newest first
  std::string scratch;
  for (std::size_t i = texts.ends.size(); i-- > 0;) {
    const std::size_t first = i == 0 ? 0 : texts.ends[i - 1];
    // The kind and the addressees are in an entry's first piece; the whole text is read only
    // when it is not.
    auto shown = shown_to(*texts.pieces[first], user_id);
    if (!shown && texts.ends[i] - first > 1) shown = shown_to(entry_text(texts, i, scratch), user_id);
    if (!shown.value_or(false)) continue;
    std::size_t size = kept.empty() ? 0 : 1;
    for (std::size_t piece = first; piece < texts.ends[i]; ++piece) size += texts.pieces[piece]->size();
    if (total + size > limit) break;
    total += size;
    kept.push_back(i);
  }
  std::string frame;
  frame.reserve(total);
  frame.append(empty, 0, opened);
  for (auto entry = kept.rbegin(); entry != kept.rend(); ++entry) {
    if (entry != kept.rbegin()) frame += ',';
    const std::size_t first = *entry == 0 ? 0 : texts.ends[*entry - 1];
    for (std::size_t piece = first; piece < texts.ends[*entry]; ++piece) frame += *texts.pieces[piece];
  }
  frame.append(empty, opened);
  return frame;
}

std::expected<void, std::string> list_history(AppState& state, Session& session, const msg::ListHistory& command) {
  // Taken behind the connection's earlier messages and delivered once they are durable: the
  // answer holds what they recorded, and when a rewrite before it fails it is taken again from
  // what the disk holds, so nothing undone is shown. What is taken is the store's own texts; the
  // frame keeps its place in the connection's queue, is made off the workspace writer, and the
  // answer follows it once it is made.
  auto texts = std::make_shared<RecordedTexts>();
  auto answer = std::exchange(session.answer_later, nullptr);
  const bool wait = !answer;
  state.look_in_order(
      [texts, channel_id = command.channel_id](Store& store, const Outcome&) {
        *texts = recorded_texts(store, channel_id);
      },
      [&state, texts, channel_id = command.channel_id, user_id = session.user_id, sender = session.sender,
       answer = std::move(answer)](const Outcome&) {
        auto frame = std::make_shared<LaterFrame>();
        frame->queue_in(sender);
        state.build_view([frame, texts, channel_id, user_id, answer] {
          if (frame->wanted()) frame->give(keep_text(history_frame(channel_id, *texts, user_id)));
          if (answer) answer({});
        });
      },
      wait);
  return {};
}

}  // namespace server
