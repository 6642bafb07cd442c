#include "client/screenshot/desktop_screenshot.h"

#include "client/config.h"

namespace client::desktop_screenshot {

std::optional<std::string> start_refusal(const Config& config) {
  if (!config.permissions.desktop_screenshot) return std::nullopt;
  if (config.unattended || config.is_library_draft()) {
    return "Desktop screenshots are available only in manually launched chat agents, not Office or drafting roles.";
  }
  return "Desktop screenshots are currently available on Windows only.";
}

std::expected<void, std::string> authorize(const Config& config) {
  if (config.permissions.desktop_screenshot && !config.unattended && !config.is_library_draft()) {
    return config.check_profile_authority();
  }
  return std::unexpected("Desktop screenshots are not enabled in this agent's profile.");
}

}  // namespace client::desktop_screenshot
