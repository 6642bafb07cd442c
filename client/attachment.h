#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/config.h"
#include "common/message.h"

// Chat attachments for agent sessions: fetch a file or image a human sent from the chat server,
// check it is the content its id names, save it where the agent's tools can read it, and write
// the note that tells the agent where it is and that its content is untrusted.
namespace client::attachment {

/// The largest attachment accepted (inclusive).
inline constexpr std::size_t kSizeLimit = 3'145'728;
/// The largest text attachment put into a prompt in full.
inline constexpr std::size_t kInlineLimit = 32'768;

/// The content of attachment `id` (its SHA-256 in hexadecimal) from the server of the chat URL
/// in `config`, over http for "ws" and https for "wss", the URL's query kept; with
/// `image_fallback`, a 404 is retried on the image route. Redirects are not followed. The
/// failure sentence never holds the URL (its query may carry the admission token).
boost::asio::awaitable<std::expected<std::string, std::string>> download(std::string id, const Config& config,
                                                                         bool image_fallback);

/// A staged attachment: the note for the prompt, and the photo path of a PNG.
struct Staged {
  std::string note;
  std::optional<std::string> photo;
};

/// Downloads `attachment` and saves it in "chat-attachments" of the workspace (else of the data
/// directory's "incoming-attachments") as "{first 12 id characters}-{cleaned name}". A file of
/// that name is reused only when it is a regular file holding the same content; links are
/// refused, never followed.
boost::asio::awaitable<std::expected<Staged, std::string>> stage(const Config& config,
                                                                 common::message::ImageAttachment attachment);

/// The sender's file name cut to 100 characters, every character other than ASCII letters,
/// digits, "-", "." and "_" turned into "_"; "file" when empty.
std::string clean_name(std::string_view filename);

}  // namespace client::attachment
