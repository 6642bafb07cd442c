/*
 * Moves screenshots between the local capture store, the chat server and the answers given to the
 * owner. Captures of a task are read back, verified against their digest and sent into the task's
 * thread. In the other direction, images attached to reported tasks are gathered once per digest,
 * and that list feeds either share_images(), which posts them in a conversation, or for_phone(),
 * which attaches them or says where to look. The digest ties the steps together, as it serves for
 * verification, for removing duplicates and as the download key. Sends are awaited one at a time,
 * so images arrive in list order.
 */
#include "client/channel_images.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "client/async.h"
#include "client/attachment.h"
#include "client/output.h"
#include "common/base64.h"
#include "common/digest.h"
#include "common/unicode.h"

namespace client::channel_images {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
constexpr std::size_t kTitleLimit = 200;

std::string short_title(std::string_view title) { return std::string(common::unicode::cut(title, kTitleLimit)); }

// The file's bytes, or none when it cannot be read (or grew past any capture's size).
std::optional<std::string> read_file(const std::string& path) {
  // Binary mode matters because the digest is taken over the exact bytes, and text mode would
  // translate line endings on Windows.
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) return std::nullopt;
  return std::move(bytes).str();
}

}  // namespace

awaitable<std::expected<std::vector<msg::TaskAttachment>, std::string>> post_captures(WsConnection& connection,
                                                                                   const Config& config,
                                                                                   const msg::Task& task) {
  std::vector<msg::TaskAttachment> posted;
  const auto captured = config.captures.take(task.task_id);
  for (const auto& capture : captured) {
    // The lambda owns a copy of the path, and the file is read through async::blocking so that the
    // coroutine does not do the disk work itself.
    auto read = [path = capture.path] { return read_file(path); };
    auto content = co_await async::blocking(std::move(read));
    // The digest recorded with the capture is also the one reported in the result, so bytes that
    // no longer match must not be sent under it. Such a capture is skipped and the loop goes on.
    if (!content || common::digest::sha256_hex(*content) != capture.sha256) continue;
    msg::SendImage image;
    image.channel_id = config.channel;
    image.conversation_id = task.task_id;
    image.content = "Screenshot for the task \"" + short_title(task.title) + "\"";
    image.filename = capture.name;
    image.image_base64 = common::base64::encode(*content);
    const msg::ClientMessage message(std::move(image));
    auto sent = co_await client::send(connection, message);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // Recorded only after the send succeeded, so the returned list names no skipped image. When a
    // send fails the error replaces the list, and images already posted are not reported.
    posted.push_back(msg::TaskAttachment{capture.name, capture.mime, capture.bytes, capture.sha256});
  }
  co_return posted;
}

// Updates that are not outcomes contribute nothing. If two tasks carry the same digest, the image
// is kept once, with the title and filename from its first appearance.
std::vector<ReportImage> report_images(const std::vector<team_tools::TeamUpdate>& updates) {
  std::vector<ReportImage> images;
  for (const auto& update : updates) {
    const auto* outcome = std::get_if<team_tools::TeamUpdate::Outcome>(&update.item);
    if (!outcome) continue;
    for (const auto& attached : outcome->task.attachments) {
      bool known = false;
      // A linear search over the images kept so far, which preserves their order without a second
      // container.
      for (const auto& image : images) known = known || image.sha256 == attached.sha256;
      if (known) continue;
      images.push_back(ReportImage{short_title(outcome->task.title), attached.filename, attached.mime_type,
                                   attached.sha256, attached.byte_size});
    }
  }
  return images;
}

// The images and the conversation id are taken by value and so live in the coroutine across its
// suspensions. The connection and the config are references and must outlive it.
awaitable<std::expected<void, std::string>> share_images(WsConnection& connection, const Config& config,
                                                         std::vector<ReportImage> images,
                                                         std::string conversation_id) {
  for (const auto& image : images) {
    const std::string caption = "Screenshot from the task \"" + image.title + "\"";
    auto content = co_await attachment::download(image.sha256, config, true);
    // Filled by exactly one of the two branches below. A failed download becomes a text message
    // and the loop continues; only a failed send ends it.
    std::optional<msg::ClientMessage> message;
    if (content) {
      message.emplace(msg::SendImage{config.channel, std::nullopt, conversation_id, caption, image.filename,
                                     common::base64::encode(*content)});
    } else {
      message.emplace(msg::SendMessage{config.channel, std::nullopt, conversation_id,
                                       caption + " could not be shown: " + content.error(),
                                       msg::MessageOrigin::Desktop});
    }
    auto sent = co_await client::send(connection, *message);
    if (!sent) co_return sent;
  }
  co_return std::expected<void, std::string>{};
}

// With two images, a phone answer keeps its text and gains two attachments. For any other origin
// the attachment list stays empty and the plural sentence is appended after a blank line.
PhoneAnswer for_phone(std::string answer, msg::MessageOrigin origin, const std::vector<ReportImage>& images) {
  PhoneAnswer phone{std::move(answer), {}};
  if (images.empty()) return phone;
  if (origin == msg::MessageOrigin::Phone) {
    for (const auto& image : images) {
      phone.images.push_back(msg::TaskAttachment{image.filename, image.mime_type, image.byte_size, image.sha256});
    }
    return phone;
  }
  phone.content += images.size() == 1 ? "\n\nThe screenshot is in the Companion view on your computer."
                                      : "\n\nThe screenshots are in the Companion view on your computer.";
  return phone;
}

}  // namespace client::channel_images
