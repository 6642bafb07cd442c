#pragma once

// Does a chat message ask the agent for a screenshot, and of what? Two pure text functions:
// `request_target` classifies a message (a website, the whole desktop, the application window the
// person is looking at), and `site_url_in_text` finds the first website address written in a
// text. Matching is by fixed English keywords.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace client::capture_request {

/// A website, its address normalised by the URL parser.
struct Site {
  std::string url;
  friend bool operator==(const Site&, const Site&) = default;
};
/// The whole desktop.
struct Desktop {
  friend bool operator==(const Desktop&, const Desktop&) = default;
};
/// The application window the person refers to.
struct AppWindow {
  friend bool operator==(const AppWindow&, const AppWindow&) = default;
};

using CaptureTarget = std::variant<Site, Desktop, AppWindow>;

/// What a message asks for: nothing (no capture requested); a target; or, as the error, the
/// sentence asking for the address of a site that the message wants captured but does not name.
using Request = std::optional<std::expected<CaptureTarget, std::string>>;

/// The sentence that asks for a site's address.
std::string ask_for_site();

/// Classifies `text`. `recent_sites` are addresses seen in the channel, oldest first; they stand
/// in for a site request that names no address (by the site's name in the text, or when all of
/// them are of one host).
Request request_target(std::string_view text, const std::vector<std::string>& recent_sites);

/// The first word of `text` (split at Unicode white space, trimmed of punctuation) that is a
/// website address: written with "http://" or "https://", or a bare host with a dot whose last
/// label is not a file ending such as "md" or "png"; without user name or password and at most
/// 2048 bytes. Returned as the parser's normalised text.
std::optional<std::string> site_url_in_text(std::string_view text);

}  // namespace client::capture_request
