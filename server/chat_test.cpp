/*
 * Checks the chat rules as plain functions: values go in, the result is compared, and no hub,
 * store or session takes part. The screenshot cases run in two steps: screenshot_flags reduces a
 * history to two booleans, and screenshot_rule decides from them whether the agent's text is
 * replaced. The history-answer cases take their byte limits from frames written by
 * common::message::write, so they follow the frame format without fixed numbers.
 */
#include "server/chat.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

namespace {

using namespace server::chat;
using common::message::ImageAttachment;
using common::message::Message;
using common::message::ServerMessage;
using common::message::TaskUpdated;
using common::message::UserJoined;

// Messages from one sender share an id here, so the tests tell entries apart by user_id.
Message message(std::string from, std::optional<std::string> to, std::string conversation = "c",
                bool with_image = false) {
  Message m;
  m.message_id = "msg-" + from;
  // The id above must be built before `from` is moved away; the name is then copied from
  // m.user_id, since `from` no longer holds the text.
  m.user_id = std::move(from);
  m.sender_name = m.user_id;
  m.recipient_id = std::move(to);
  m.conversation_id = std::move(conversation);
  m.channel_id = "general";
  m.content = "hi";
  if (with_image) m.attachment = ImageAttachment{"id", "a.png", "image/png"};
  return m;
}

TEST(ChatRules, MessageTextLimits) {
  const std::string refusal = "Message must contain text and be smaller than 512 KB.";
  EXPECT_EQ(check_message_text("c", "hello"), std::nullopt);
  EXPECT_EQ(check_message_text("", "hello"), refusal);
  EXPECT_EQ(check_message_text("c", " \r\n\t"), refusal);
  // The limit is inclusive: 524,288 bytes pass and 524,289 are refused.
  EXPECT_EQ(check_message_text("c", std::string(kMaxMessageSize, 'x')), std::nullopt);
  EXPECT_EQ(check_message_text("c", std::string(kMaxMessageSize + 1, 'x')), refusal);
}

TEST(ChatRules, HistoryHidesOtherPeoplesDirectMessages) {
  // Two events and one channel message are visible to everyone, which gives the 3 entries that "d"
  // sees. Each direct message adds one for its sender and one for its recipient: b takes part in
  // all three and sees 6.
  const std::vector<ServerMessage> history = {
      UserJoined{"general", "a", "A", false},
      message("a", std::nullopt),
      message("a", "b"),
      message("b", "a"),
      message("c", "b"),
      TaskUpdated{"general", {}, "Created"},
  };
  const auto count = [&](std::string_view user) { return visible_history(history, user).size(); };
  EXPECT_EQ(count("a"), 5u);  // all but c -> b
  EXPECT_EQ(count("b"), 6u);
  EXPECT_EQ(count("c"), 4u);  // events, the channel message and its own message
  EXPECT_EQ(count("d"), 3u);
  const auto seen_by_c = visible_history(history, "c");
  // For "c" the two messages between a and b drop out, so its own message moves from index 4 to
  // index 2.
  EXPECT_EQ(std::get<Message>(seen_by_c[2]).user_id, "c");
}

TEST(ChatRules, ScreenshotReplacement) {
  const std::string claim = "I saved the screenshot for you.";
  const std::vector<ServerMessage> no_images = {message("agent", std::nullopt)};
  const std::vector<ServerMessage> own_image = {message("agent", std::nullopt, "c", true)};
  const std::vector<ServerMessage> other_image = {message("human", std::nullopt, "c", true)};
  const std::vector<ServerMessage> image_elsewhere = {message("agent", std::nullopt, "other", true)};
  // The agent's image is no longer the newest entry of the conversation, so it stops counting as
  // its own current image.
  const std::vector<ServerMessage> own_image_then_text = {message("agent", std::nullopt, "c", true),
                                                          message("human", std::nullopt)};

  EXPECT_EQ(screenshot_rule(true, claim, screenshot_flags(no_images, "c", "agent")), kScreenshotReplacement);
  EXPECT_EQ(screenshot_rule(true, claim, screenshot_flags({}, "c", "agent")), kScreenshotReplacement);
  EXPECT_EQ(screenshot_rule(true, claim, screenshot_flags(own_image, "c", "agent")), claim);
  // An image in conversation "other" does not support a claim made in "c".
  EXPECT_EQ(screenshot_rule(true, claim, screenshot_flags(image_elsewhere, "c", "agent")), kScreenshotReplacement);
  // These flags got the agent's claim replaced in the first case; a sender who is no agent keeps
  // the text.
  EXPECT_EQ(screenshot_rule(false, claim, screenshot_flags(no_images, "c", "agent")), claim);

  // An image exists in the conversation but is not the agent's newest: only a past-tense claim
  // is replaced.
  const auto flags = screenshot_flags(other_image, "c", "agent");
  EXPECT_TRUE(flags.not_own_image);
  EXPECT_FALSE(flags.no_image_yet);
  EXPECT_EQ(screenshot_rule(true, claim, flags), kScreenshotReplacement);
  EXPECT_EQ(screenshot_rule(true, "The screenshot is attached.", flags), "The screenshot is attached.");
  // Gives the same pair of flags as another person's image: the newest message has no attachment,
  // but an older one in the conversation does.
  const auto later = screenshot_flags(own_image_then_text, "c", "agent");
  EXPECT_TRUE(later.not_own_image);
  EXPECT_FALSE(later.no_image_yet);
}

TEST(Chat, ScreenshotClaims) {
  const std::pair<const char*, bool> cases[] = {
      {"I saved a screenshot of the page", true},
      {"SCREENSHOT TAKEN", true},
      {"The screenshot was taken but failed to upload", false},
      {"screen shot: took it", true},
      {"I attached the image you asked for", true},
      {"The screenshot could not be taken", false},
      {"Here is an image I can offer", false},
      {"Screenshot not attached, saved locally", false},
      {"I captured the page", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(claims_unattached_screenshot(text), expected) << text;
}

}  // namespace

namespace {

TEST(ChatRules, HistoryAnswerKeepsTheNewestThatFit) {
  std::vector<ServerMessage> history;
  // One-digit names keep all five entries equally long, so the limits below do not depend on which
  // entries are kept.
  for (int i = 0; i < 5; ++i) history.push_back(message("u" + std::to_string(i), std::nullopt));
  const auto written = [](const common::message::History& h) { return common::message::write(ServerMessage(h)).size(); };
  const std::size_t whole = written(common::message::History{"general", history});
  const std::size_t empty = written(common::message::History{"general", {}});
  // Includes the comma between the two entries, so this is the exact size of a frame with u3 and
  // u4.
  const std::size_t last_two =
      written(common::message::History{"general", {history.begin() + 3, history.end()}});
  struct Case {
    std::size_t limit;
    std::size_t kept;
  };
  // A frame exactly as long as the limit fits; one byte less costs the oldest entry kept so far,
  // as whole - 1 drops u0 and last_two - 1 leaves only u4.
  for (const auto& c : {Case{whole + 100, 5}, Case{whole, 5}, Case{whole - 1, 4}, Case{last_two, 2},
                        Case{last_two - 1, 1}, Case{empty, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.limit);
    const auto fitted = fitted_history("general", history, c.limit);
    ASSERT_EQ(fitted.messages.size(), c.kept);
    EXPECT_EQ(fitted.channel_id, "general");
    // With limit 0 even the frame without entries is longer than the limit, so the size is checked
    // only when something was kept.
    if (c.kept > 0) {
      EXPECT_LE(written(fitted), c.limit);
    }
    // The newest entries, in their order.
    for (std::size_t i = 0; i < c.kept; ++i) {
      // With 2 kept, the expected senders are u3 (5 - 2 + 0) and u4 (5 - 2 + 1).
      EXPECT_EQ(std::get<Message>(fitted.messages[i]).user_id, fmt::format("u{}", 5 - c.kept + i));
    }
  }
}

}  // namespace
