#pragma once

// Chat messages, images, attachments and history: the rules that need no hub state.

#include "common/message.h"

#include <expected>
#include <optional>

#include <string>
#include <string_view>
#include <vector>

namespace server::chat {

/// The largest `History` frame the server sends: 16 MiB, a quarter of both the connection's
/// outgoing bound and the client's frame limit (64 MiB each), so the answer always passes both
/// even behind other queued frames.
inline constexpr std::size_t kMaxHistoryFrameBytes = 16u << 20;

/// Longest chat message text, in bytes.
inline constexpr std::size_t kMaxMessageSize = 524'288;

inline constexpr std::string_view kScreenshotReplacement =
    "Screenshot not attached. This agent did not provide a verified image. Please retry with the site URL and a "
    "configured workspace.";

/// The refusal for a chat message without conversation, without text or too long; nothing when fine.
std::optional<std::string> check_message_text(std::string_view conversation_id, std::string_view content);

/// True when `text` mentions a screenshot (or an attached image), claims it was made or attached,
/// and does not deny it; ASCII letter case is ignored.
bool claims_unattached_screenshot(std::string_view text);

/// What a channel's history says about images in one conversation, for the screenshot rule.
struct ScreenshotFlags {
  /// False only when the newest message of the conversation carries an attachment from the sender.
  bool not_own_image = true;
  /// True when no message of the conversation carries an attachment.
  bool no_image_yet = true;
};

ScreenshotFlags screenshot_flags(const std::vector<common::message::ServerMessage>& history,
                                 std::string_view conversation_id, std::string_view sender_user_id);

/// The `History` answer for `channel_id`: the newest of `messages` whose frame, written compactly,
/// takes at most `limit` bytes, in their order. Older entries that do not fit are left out.
common::message::History fitted_history(const std::string& channel_id,
                                        std::vector<common::message::ServerMessage> messages,
                                        std::size_t limit = kMaxHistoryFrameBytes);

/// The content an agent's chat message is sent with: the fixed replacement sentence when the
/// agent claims a screenshot it did not attach (see `claims_unattached_screenshot`), else the
/// content unchanged. People's and the companion's messages are never changed.
std::string screenshot_rule(bool sender_is_agent, std::string content, const ScreenshotFlags& flags);

/// The entries of a channel's history that `user_id` may see, in order: every event, every
/// message to the whole channel, and the direct messages it sent or received.
std::vector<common::message::ServerMessage> visible_history(const std::vector<common::message::ServerMessage>& history,
                                                            std::string_view user_id);

}  // namespace server::chat
