#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/config.h"
#include "client/team_view.h"
#include "client/ws_connection.h"
#include "common/message.h"

// Screenshots into the channel: the captures an agent's tools saved while it worked on a task,
// the images other agents attached to tasks the companion reports on, and the images that go
// with an answer to the owner's phone or to a scheduled request.
namespace client::channel_images {

namespace msg = common::message;

/// One image of a team update.
struct ReportImage {
  std::string title;  ///< the task's title, cut to 200 characters
  std::string filename;
  std::string mime_type;
  std::string sha256;  ///< the content digest, also the image's id on the chat server
  std::uint64_t byte_size = 0;
  bool operator==(const ReportImage&) const = default;
};

/// Posts the captures saved for `task` (they leave the capture store either way) as chat images
/// in the task's thread; unreadable or changed files are skipped. The attachments posted, or the
/// first send error (later captures are then not posted).
boost::asio::awaitable<std::expected<std::vector<msg::TaskAttachment>, std::string>> post_captures(
    WsConnection& connection, const Config& config, const msg::Task& task);

/// The images attached to the tasks of a batch of updates, in order, one per digest.
std::vector<ReportImage> report_images(const std::vector<team_tools::TeamUpdate>& updates);

/// Shows each image in conversation `conversation_id`: downloaded and posted, or a message that
/// it could not be shown and why. The first send error ends it.
boost::asio::awaitable<std::expected<void, std::string>> share_images(WsConnection& connection, const Config& config,
                                                                      std::vector<ReportImage> images,
                                                                      std::string conversation_id);

/// An answer as it goes to the phone or a scheduled request.
struct PhoneAnswer {
  std::string content;
  std::vector<msg::TaskAttachment> images;
  bool operator==(const PhoneAnswer&) const = default;
};
/// Phone: the answer and the images as attachments. Scheduled: the answer and where the images
/// can be seen. No images: the answer alone.
PhoneAnswer for_phone(std::string answer, msg::MessageOrigin origin, const std::vector<ReportImage>& images);

}  // namespace client::channel_images
