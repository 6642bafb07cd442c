#include "client/desktop_apps/desktop_apps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "client/config.h"

namespace client::desktop_apps {
namespace {

namespace fs = std::filesystem;
using common::permissions::Permissions;

Permissions grants(bool launch, bool inspect, bool control) {
  Permissions p;
  p.desktop_app_launch = launch;
  p.desktop_app_inspect = inspect;
  p.desktop_app_control = control;
  return p;
}

TEST(DesktopApps, AllowedToolsFollowTheGrants) {
  struct Case {
    Permissions permissions;
    std::vector<std::string> tools;
  };
  const std::vector<Case> cases = {
      {grants(false, false, false), {"desktop_list_apps"}},
      {grants(false, false, true), {"desktop_list_apps"}},
      {grants(true, false, false), {"desktop_list_apps", "desktop_launch_app"}},
      {grants(false, true, false), {"desktop_list_apps", "desktop_snapshot_app"}},
      {grants(true, true, true), {"desktop_list_apps", "desktop_launch_app", "desktop_snapshot_app"}},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed_tools(c.permissions), c.tools);
}

TEST(DesktopApps, StartIsRefusedForEveryDesktopGrant) {
  const std::string office =
      "Desktop application access is available only in manually launched chat agents, not Office or drafting roles.";
  const std::string platform = "Desktop application launch is currently available on Windows only.";
  struct Case {
    const char* what;
    Permissions permissions;
    bool unattended;
    bool draft;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"no desktop grant", grants(false, false, false), false, false, std::nullopt},
      {"no desktop grant in an office run", grants(false, false, false), true, true, std::nullopt},
      {"control only", grants(false, false, true), false, false, platform},
      {"launch", grants(true, false, false), false, false, platform},
      {"inspect", grants(false, true, false), false, false, platform},
      {"office run", grants(true, true, false), true, false, office},
      {"supervised draft", grants(false, true, false), false, true, office},
  };
  for (const Case& c : cases) {
    Config config = Config::defaults();
    config.permissions = c.permissions;
    config.unattended = c.unattended;
    if (c.draft) {
      config.library.emplace();
      config.library->work_mode = "supervised_draft";
    }
    EXPECT_EQ(start_refusal(config), c.refusal) << c.what;
  }
}

TEST(DesktopApps, ApprovedAppsHaveStableDistinctIds) {
  Permissions p;
  p.desktop_apps = {"/Apps/Trading Desk.exe", "/Apps/Other/Trading Desk.EXE", "/apps/notes.exe", "/x/\u00e9\u00e9.exe"};
  const std::vector<ApprovedApp> apps = approved_apps(p);
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(apps[0].name, "Trading Desk");
  EXPECT_EQ(apps[0].path, "/Apps/Trading Desk.exe");
  EXPECT_TRUE(apps[0].id.starts_with("trading-desk-")) << apps[0].id;
  EXPECT_EQ(apps[0].id.size(), std::string("trading-desk-").size() + 8);
  EXPECT_EQ(apps[1].name, "Trading Desk");
  EXPECT_TRUE(apps[2].id.starts_with("notes-"));
  EXPECT_TRUE(apps[3].id.starts_with("app-"));
  std::set<std::string> ids;
  for (const ApprovedApp& app : apps) {
    ids.insert(app.id);
    EXPECT_EQ(app.id.find('/'), std::string::npos);
  }
  EXPECT_EQ(ids.size(), apps.size());
  EXPECT_EQ(approved_apps(p), apps);  // the same every time
}

class ApprovedAppFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-apps-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(ApprovedAppFolders, OnlyAnExistingFolderThatIsItsOwnCanonicalFormIsValid) {
  const std::string changed =
      "Approved application changed or is no longer available; review the profile before launching.";
  fs::create_directories(root_ / "Good.exe");
  fs::create_directories(root_ / "sub");
  fs::create_directory_symlink(root_ / "Good.exe", root_ / "Linked.exe");
  std::ofstream(root_ / "File.exe") << "x";
  struct Case {
    fs::path path;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {root_ / "Good.exe", std::nullopt},
      {root_ / "sub" / ".." / "Good.exe", changed},
      {root_ / "Linked.exe", changed},
      {root_ / "File.exe", changed},
      {root_ / "Missing.exe", "No such file or directory"},
  };
  for (const Case& c : cases) {
    const ApprovedApp app{"id", "name", c.path.string()};
    const auto result = app.validate();
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.path;
      EXPECT_EQ(result.error(), *c.error) << c.path;
    } else {
      EXPECT_TRUE(result.has_value()) << c.path << ": " << result.error();
    }
  }
}

}  // namespace
}  // namespace client::desktop_apps
