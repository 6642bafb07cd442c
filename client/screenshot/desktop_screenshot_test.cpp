#include "client/screenshot/desktop_screenshot.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "client/config.h"
#include "client/screenshot/attachment_image.h"
#include "common/base64.h"
#include "tests/support/png_fixture.h"
#include "tests/support/served_host.h"

namespace client::desktop_screenshot {
namespace {

// Each result has its own capture store, because it starts from a fresh `defaults` call. The work
// mode "supervised_draft" is what makes the configuration count as a draft.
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

TEST(DesktopScreenshot, ServedPastTheGateConfiguresTheAgentCommand) {
  // Declared before the host so that it is destroyed after it; the host's server was started on
  // this context's executor.
  boost::asio::io_context runtime;
  // `serve` is called directly because `start` never yields a host. The capture function is a
  // placeholder that no call reaches.
  auto host = DesktopScreenshotHost::serve(runtime.get_executor(), config_with(true, false, false),
                                           [] { return std::expected<std::string, std::string>(); });
  ASSERT_TRUE(host.has_value()) << host.error();
  qm_testing::expect_configures_agent_command(*host, "tools-", "QUILLMARSH_SCREENSHOT_ADDRESS", "QUILLMARSH_SCREENSHOT_TOKEN");
}

TEST(DesktopScreenshot, StartGateAndAuthorization) {
  const std::string office =
      "Desktop screenshots are available only in manually launched chat agents, not Office or drafting roles.";
  const std::string platform = "Desktop screenshots are currently available on Windows only.";
  const std::string not_enabled = "Desktop screenshots are not enabled in this agent's profile.";
  struct Case {
    const char* what;
    Config config;
    // Empty means that `start` succeeds without a server.
    std::optional<std::string> refusal;
    // Empty means that `authorize` succeeds. The two columns are independent: the "granted" row is
    // authorized but still refused at the start.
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
    // The host's own start answers the same and never comes back with a running server.
    const auto started = DesktopScreenshotHost::start(c.config);
    if (c.refusal) {
      ASSERT_FALSE(started.has_value()) << c.what;
      EXPECT_EQ(started.error(), *c.refusal) << c.what;
    } else {
      // Success here still means no server: the outer value is present and the inner optional is
      // empty.
      ASSERT_TRUE(started.has_value()) << c.what;
      EXPECT_FALSE(started->has_value()) << c.what;
    }
    const auto authorized = authorize(c.config);
    if (c.unauthorized) {
      ASSERT_FALSE(authorized.has_value()) << c.what;
      EXPECT_EQ(authorized.error(), *c.unauthorized) << c.what;
    } else {
      // The streamed message is evaluated just when the check fails, so `error()` is not read from
      // a successful result.
      EXPECT_TRUE(authorized.has_value()) << c.what << ": " << authorized.error();
    }
  }
}

namespace fs = std::filesystem;
namespace json = common::json;


// Binary mode keeps PNG bytes intact. A missing file reads as an empty string, which then fails
// the comparison with the expected image.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class CaptureDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-desktop-shot-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // Copied before the variable is overwritten below, and put back in `TearDown`.
    if (const char* old = std::getenv("TARNWELL_DATA_DIR")) old_data_ = old;
    ::setenv("TARNWELL_DATA_DIR", (root_ / "data").c_str(), 1);
    // Granted, attended and not a draft: the one combination of these three settings that
    // `authorize` passes on to the profile check.
    config_ = config_with(true, false, false);
    // Only the path is set. The folder does not exist until a save creates it, so its absence can
    // prove that nothing was saved.
    config_.workdir = (root_ / "ws").string();
  }
  void TearDown() override {
    if (old_data_) {
      ::setenv("TARNWELL_DATA_DIR", old_data_->c_str(), 1);
    } else {
      ::unsetenv("TARNWELL_DATA_DIR");
    }
    fs::remove_all(root_);
  }

  // The call's facts and image bytes.
  static std::pair<json::Value, std::string> parts(const json::Value& result) {
    const json::Array& content = result.find("content")->as_array();
    EXPECT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0].find("type")->as_string(), "text");
    EXPECT_EQ(content[1].find("type")->as_string(), "image");
    EXPECT_EQ(content[1].find("mimeType")->as_string(), "image/png");
    // The first item's text is itself a JSON document and needs its own parse.
    auto facts = json::parse(content[0].find("text")->as_string());
    auto image = common::base64::decode(content[1].find("data")->as_string());
    // An `ASSERT` would not compile here, since it returns without a value. The check records the
    // failure and the fallbacks on the next line let the caller continue.
    EXPECT_TRUE(facts && image);
    return {facts ? *facts : json::Value(), image.value_or("")};
  }

  // The lambda owns a copy of the bytes, so it stays valid after this call and gives the same
  // picture each time.
  CaptureFunction returning(std::string png) {
    return [png] { return std::expected<std::string, std::string>(png); };
  }

  fs::path root_;
  std::optional<std::string> old_data_;
  Config config_;
  // The odd 123 ms at the end shows that the answer keeps milliseconds instead of rounding to
  // seconds.
  const std::chrono::system_clock::time_point at_ = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
};

TEST_F(CaptureDesktop, SmallPictureIsSavedAndReturnedAsTaken) {
  const std::string png = qm_testing::encode_png(64, 48);
  // Setting a key queues the record, which gives the test the saved file's full path; the facts
  // hold just its name.
  config_.captures.working_on("task-1");
  auto result = capture_desktop(config_, returning(png), [&] { return at_; });
  ASSERT_TRUE(result.has_value()) << result.error();
  auto [facts, image] = parts(*result);
  // A picture that is small enough must come back byte for byte, not encoded again.
  EXPECT_EQ(image, png);
  const std::vector<captures::Capture> queued = config_.captures.take("task-1");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(read_file(queued[0].path), png);
  // The name is spliced in from the queue record because its stamp comes from the real clock and
  // local time. The injected clock affects only "captured_at_unix_ms".
  EXPECT_EQ(json::write_compact(facts),
            R"({"captured_at_unix_ms":1700000000123,"not_saved":null,"resized_to":null,"saved_as":")" +
                queued[0].name + R"(","scope":"whole desktop, all monitors; read-only"})");
  EXPECT_EQ(fs::path(queued[0].path).parent_path(), root_ / "ws" / "captures");
}

TEST_F(CaptureDesktop, LargePictureIsFittedBeforeSavingAndReturning) {
  const std::string png = qm_testing::noise_png(1100, 1000);
  // Guards the premise: a fixture at or below the limit would not need fitting, and the test would
  // prove nothing.
  ASSERT_GT(png.size(), attachment_image::chat_image_limit);
  auto result = capture_desktop(config_, returning(png));
  ASSERT_TRUE(result.has_value()) << result.error();
  auto [facts, image] = parts(*result);
  // Both sides shrink by the same factor: 1100 * 0.8 = 880 and 1000 * 0.8 = 800.
  EXPECT_EQ(json::write_canonical(*facts.find("resized_to")), R"({"height":800,"width":880})");
  EXPECT_LE(image.size(), attachment_image::chat_image_limit);
  // The file on disk must equal the fitted image that was returned, not the larger original.
  EXPECT_EQ(read_file(root_ / "ws" / "captures" / facts.find("saved_as")->as_string()), image);
}

TEST_F(CaptureDesktop, PictureIsReturnedEvenWhenNothingCanBeSaved) {
  // Regular files where the workspace and the data directory should be make both save locations
  // fail, so the store has nowhere left to write.
  std::ofstream(root_ / "ws") << "not a folder";
  std::ofstream(root_ / "data") << "not a folder";
  auto result = capture_desktop(config_, returning(qm_testing::encode_png(8, 8)));
  ASSERT_TRUE(result.has_value()) << result.error();
  auto [facts, image] = parts(*result);
  EXPECT_TRUE(facts.find("saved_as")->is_null());
  EXPECT_EQ(facts.find("not_saved")->as_string(), "The screenshot could not be saved: Not a directory");
  EXPECT_FALSE(image.empty());
}

TEST_F(CaptureDesktop, FailuresOfThePictureAreTheCallsText) {
  // The capture function's own text must come through unchanged.
  auto failed = capture_desktop(config_, [] { return std::expected<std::string, std::string>(std::unexpected("Screen is locked.")); });
  EXPECT_EQ(failed, std::unexpected(std::string("Screen is locked.")));
  // Four bytes that are not a PNG get past the capture step and are stopped by fitting.
  auto unfit = capture_desktop(config_, returning("tiny"));
  EXPECT_EQ(unfit, std::unexpected(std::string("Capture produced an invalid PNG.")));
  // Five seconds before 1970. The picture itself is valid, so the clock is the sole cause of this
  // error.
  auto early = capture_desktop(config_, returning(qm_testing::encode_png(8, 8)),
                               [] { return std::chrono::system_clock::time_point(std::chrono::seconds(-5)); });
  EXPECT_EQ(early, std::unexpected(std::string("The system clock is set before 1970.")));
  // The first two calls end before the save, and the third can save into the workspace, so the
  // fallback folder is never needed.
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

TEST_F(CaptureDesktop, ProfileChangedDuringThePictureSavesAndReturnsNothing) {
  const fs::path profile = root_ / "agent.toml";
  // Works on a copy, because the test edits the profile and must leave the fixture in the source
  // tree alone.
  fs::copy_file(fs::path(QM_SOURCE_DIR) / "tests/fixtures/client_profiles/library.toml", profile);
  // Loaded from a file so that the configuration has a profile source to check; the later edit has
  // to be noticed there.
  auto loaded = Config::from_values({"--profile", profile.string()});
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  Config config = *loaded;
  config.permissions.desktop_screenshot = true;
  config.library->work_mode = "interactive";  // a library profile that is not a draft
  config.workdir = (root_ / "ws").string();
  // Establishes that the configuration is authorized beforehand, so the refusal below can come
  // only from the edit.
  ASSERT_TRUE(authorize(config).has_value());
  config.captures.working_on("task-1");

  const std::string png = qm_testing::encode_png(16, 16);
  auto result = capture_desktop(config, [&]() -> std::expected<std::string, std::string> {
    // Appending a comment changes the file but none of its settings, and that alone must be enough
    // for a refusal. The temporary stream closes at the end of this statement, so the edit is on
    // disk before the second authority check.
    std::ofstream(profile, std::ios::app) << "\n# edited while the picture was taken\n";
    return png;
  });
  EXPECT_EQ(result, std::unexpected(std::string("Profile source changed during execution; stop and restart after review")));
  EXPECT_FALSE(fs::exists(root_ / "ws"));
  EXPECT_FALSE(fs::exists(root_ / "data"));
  // The record would be queued under "task-1" if the save had run, so an empty queue confirms that
  // the refusal came first.
  EXPECT_TRUE(config.captures.take("task-1").empty());
}

TEST(DesktopScreenshot, ConnectionStartsThisProgramAsTheRelay) {
  const auto entry = connection();
  EXPECT_EQ(entry.name, "quillmarsh_screenshot");
  EXPECT_EQ(entry.kind, common::permissions::ConnectionKind::Screenshot);
  EXPECT_TRUE(entry.enabled);
  // On Linux this link names the running executable, which here is the test program itself.
  EXPECT_EQ(entry.command, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(entry.args, std::vector<std::string>{"--screenshot-tools"});
  EXPECT_EQ(entry.env_vars, (std::vector<std::string>{"QUILLMARSH_SCREENSHOT_ADDRESS", "QUILLMARSH_SCREENSHOT_TOKEN"}));
  EXPECT_EQ(entry.allowed_tools, std::vector<std::string>{"capture_desktop"});
}

TEST(DesktopScreenshot, DefinitionAcceptsOnlyAnEmptyObject) {
  const json::Value tool = definition();
  EXPECT_EQ(tool.find("name")->as_string(), "capture_desktop");
  // Canonical output sorts the keys, so the expected text does not follow the order in which
  // `definition` lists them.
  EXPECT_EQ(json::write_canonical(*tool.find("inputSchema")),
            R"({"additionalProperties":false,"properties":{},"type":"object"})");
  EXPECT_EQ(json::write_canonical(*tool.find("annotations")), R"({"openWorldHint":false,"readOnlyHint":true})");
}

}  // namespace
}  // namespace client::desktop_screenshot
