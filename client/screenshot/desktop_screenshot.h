#pragma once

// The gate and the authority check of the desktop screenshot tool server, which would give an
// agent one tool, "capture_desktop". This build has no desktop capture facility: the server's
// start is refused for every configuration that grants `desktop_screenshot`.

#include <expected>
#include <optional>
#include <string>

namespace client {
struct Config;
}

namespace client::desktop_screenshot {

/// The start gate: nothing when the configuration does not grant `desktop_screenshot` (no
/// server); otherwise the refusal, which in this build every such configuration gets.
std::optional<std::string> start_refusal(const Config& config);

/// The check the tool server runs before listing and before every call, and once more inside a
/// call after the picture was taken: the profile authority check for a configuration that grants
/// `desktop_screenshot` outside office runs and drafts, else the refusal.
std::expected<void, std::string> authorize(const Config& config);

}  // namespace client::desktop_screenshot
