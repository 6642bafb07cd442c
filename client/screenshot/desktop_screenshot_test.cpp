#include "client/screenshot/desktop_screenshot.h"

#include <gtest/gtest.h>

#include "client/config.h"

namespace client::desktop_screenshot {
namespace {

Config config_with(bool permission, bool unattended, bool draft) {
  Config config = Config::defaults();
  config.permissions.desktop_screenshot = permission;
  config.unattended = unattended;
  if (draft) {
    config.library.emplace();
    config.library->work_mode = "supervised_draft";
  }
  return config;
}

TEST(DesktopScreenshot, StartGateAndAuthorization) {
  const std::string office =
      "Desktop screenshots are available only in manually launched chat agents, not Office or drafting roles.";
  const std::string platform = "Desktop screenshots are currently available on Windows only.";
  const std::string not_enabled = "Desktop screenshots are not enabled in this agent's profile.";
  struct Case {
    const char* what;
    Config config;
    std::optional<std::string> refusal;
    std::optional<std::string> unauthorized;
  };
  const std::vector<Case> cases = {
      {"no permission", config_with(false, false, false), std::nullopt, not_enabled},
      {"no permission, office run", config_with(false, true, false), std::nullopt, not_enabled},
      {"granted", config_with(true, false, false), platform, std::nullopt},
      {"office run", config_with(true, true, false), office, not_enabled},
      {"supervised draft", config_with(true, false, true), office, not_enabled},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(start_refusal(c.config), c.refusal) << c.what;
    const auto authorized = authorize(c.config);
    if (c.unauthorized) {
      ASSERT_FALSE(authorized.has_value()) << c.what;
      EXPECT_EQ(authorized.error(), *c.unauthorized) << c.what;
    } else {
      EXPECT_TRUE(authorized.has_value()) << c.what << ": " << authorized.error();
    }
  }
}

}  // namespace
}  // namespace client::desktop_screenshot
