/*
 * Checks message text, replaces agents' claims of screenshots that the history does not bear out,
 * and cuts a history down to what one user may see and one frame can hold. The functions keep no
 * state. The flags that `screenshot_flags` reads from a conversation feed `screenshot_rule`, so
 * they must be taken before the judged message joins the history.
 */
#include "server/chat.h"


#include "common/unicode.h"

namespace server::chat {

using common::message::History;
using common::message::Message;
using common::message::ServerMessage;

std::optional<std::string> check_message_text(std::string_view conversation_id, std::string_view content) {
  // The size counts bytes, not characters, and an empty conversation id gets the same error text.
  if (conversation_id.empty() || common::unicode::is_blank(content) || content.size() > kMaxMessageSize) {
    return "Message must contain text and be smaller than 512 KB.";
  }
  return std::nullopt;
}

ScreenshotFlags screenshot_flags(const std::vector<ServerMessage>& history, std::string_view conversation_id,
                                 std::string_view sender_user_id) {
  ScreenshotFlags flags;
  bool newest_seen = false;
  for (auto entry = history.rbegin(); entry != history.rend(); ++entry) {
    const auto* message = std::get_if<Message>(&*entry);
    if (!message || message->conversation_id != conversation_id) continue;
    if (!newest_seen) {
      newest_seen = true;
      flags.not_own_image = !(message->attachment && message->user_id == sender_user_id);
    }
    // An image from any sender counts here. Older entries cannot change either flag, so the walk
    // ends.
    if (message->attachment) {
      flags.no_image_yet = false;
      break;
    }
  }
  return flags;
}

bool claims_unattached_screenshot(std::string_view text) {
  const std::string lowered = common::unicode::ascii_lower(text);
  const auto has = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
  const bool mention = has("screenshot") || has("screen shot") || (has("image") && has("attach"));
  const bool claim = has("captured") || has("taken") || has("took") || has("saved") || has("attached") ||
                     has("included");
  // "Screenshot not attached" also contains "attached" and so counts as a claim; the denial
  // cancels it.
  const bool denial = has("not attached") || has("no screenshot") || has("couldn't") || has("could not") ||
                      has("cannot") || has("unable") || has("failed");
  return mention && claim && !denial;
}

std::string screenshot_rule(bool sender_is_agent, std::string content, const ScreenshotFlags& flags) {
  if (!sender_is_agent) return content;
  const std::string lowered = common::unicode::ascii_lower(content);
  const bool past_tense = lowered.find("captured") != std::string::npos || lowered.find("took") != std::string::npos ||
                          lowered.find("taken") != std::string::npos || lowered.find("saved") != std::string::npos;
  if (claims_unattached_screenshot(content) && flags.not_own_image && (flags.no_image_yet || past_tense)) {
    return std::string(kScreenshotReplacement);
  }
  return content;
}

std::vector<ServerMessage> visible_history(const std::vector<ServerMessage>& history, std::string_view user_id) {
  std::vector<ServerMessage> kept;
  kept.reserve(history.size());
  for (const auto& entry : history) {
    const auto* message = std::get_if<Message>(&entry);
    // Entries of other kinds and messages without a recipient stay for everyone; a direct message
    // stays only for its two ends.
    if (!message || !message->recipient_id || *message->recipient_id == user_id || message->user_id == user_id) {
      kept.push_back(entry);
    }
  }
  return kept;
}

History fitted_history(const std::string& channel_id, std::vector<ServerMessage> messages, std::size_t limit) {
  // The frame is the empty answer plus each entry and the comma before every entry but the first.
  const std::size_t empty = common::message::write(ServerMessage(History{channel_id, {}})).size();
  std::size_t total = empty;
  std::size_t first = messages.size();
  while (first > 0) {
    const std::size_t entry = common::message::write(messages[first - 1]).size() + (first < messages.size() ? 1 : 0);
    // Stopping at the first entry that does not fit leaves an unbroken run of the newest ones.
    // With a limit of 100, an empty answer of 40 and entries of 30, 29 and 10 from the newest
    // back, two fit: 40 + 30 + 29 + 1 = 100.
    if (total + entry > limit) break;
    total += entry;
    --first;
  }
  messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(first));
  return History{channel_id, std::move(messages)};
}

}  // namespace server::chat
