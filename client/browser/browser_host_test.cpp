/*
 * Tests the browser server's start conditions, its MCP entry and the tool calls that end without a
 * working browser. `BrowserEnvironment` swaps PATH and HOME so that the lookup sees an empty
 * folder or a fake browser, which keeps the results independent of the machine. `call` runs a
 * single `action` on its own event loop with an empty slot, so those checks bypass the server, its
 * `dispatch` and the time limit.
 */
#include "client/browser/browser_host.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client/browser/tool_table.h"

namespace client::browser {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// PATH and HOME pointed at a folder holding (or not) a file named like a browser.
class BrowserEnvironment {
 public:
  explicit BrowserEnvironment(bool with_browser) {
    // `mkdtemp` replaces the six X characters in place, so it needs a writable string and not a
    // literal.
    std::string pattern = (fs::temp_directory_path() / "browser-host-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    if (with_browser) {
      // The stream is a temporary, closed at the end of this statement, so the script is
      // completely written before it is made executable or run.
      std::ofstream(folder_ / "chromium") << "#!/bin/sh\nexit 3\n";
      fs::permissions(folder_ / "chromium", fs::perms::owner_all);
    }
    // Copied into strings because the `setenv` calls below may invalidate the pointers that
    // `getenv` returned.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("PATH", folder_.c_str(), 1);
    ::setenv("HOME", folder_.c_str(), 1);
  }
  ~BrowserEnvironment() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::setenv("HOME", saved_home_.c_str(), 1);
    // The error code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test program.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

 private:
  fs::path folder_;
  std::string saved_path_;
  std::string saved_home_;
};

// The profile that passes the permission and role checks; each test case changes one thing in it
// to reach one outcome.
Config browser_config() {
  Config config = Config::defaults();
  config.name = "Ada";
  config.permissions.visible_browser = true;
  return config;
}

TEST(BrowserHost, StartConditionsInOrder) {
  asio::io_context context;
  const std::string unattended_text =
      "Visible browser control is available in manually launched chat agents, not unattended Office or drafting roles.";
  {
    // The inner block restores PATH and HOME before the second environment is built, so that one
    // saves the real values and not the removed folder.
    BrowserEnvironment env(false);
    Config off = browser_config();
    off.permissions.visible_browser = false;
    auto none = BrowserHost::start(context.get_executor(), off);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());

    // Office and drafting runs are refused before the browser is looked for.
    Config office = browser_config();
    office.unattended = true;
    EXPECT_EQ(BrowserHost::start(context.get_executor(), office).error(), unattended_text);
    Config draft = browser_config();
    draft.library.emplace();
    draft.library->work_mode = "supervised_draft";
    EXPECT_EQ(BrowserHost::start(context.get_executor(), draft).error(), unattended_text);

    // With the same empty folder an ordinary profile gets the missing-browser error, which shows
    // that the two refusals above came from the earlier check.
    EXPECT_EQ(BrowserHost::start(context.get_executor(), browser_config()).error(), no_browser_text);
  }
  BrowserEnvironment env(true);
  // The context is never run in this test, so the address and token must be ready as soon as
  // `start` returns.
  auto host = BrowserHost::start(context.get_executor(), browser_config());
  ASSERT_TRUE(host && host->has_value()) << (host ? "" : host.error());
  const BrowserHost& running = **host;
  EXPECT_TRUE(running.address().starts_with("127.0.0.1:"));
  // The prefix has 8 characters, so the whole token has 40.
  EXPECT_EQ(running.token().size(), std::string("browser-").size() + 32);
  EXPECT_TRUE(running.token().starts_with("browser-"));
  common::process::Command command("agent");
  running.configure(command);
  EXPECT_EQ(command.env_changes().at("QUILLMARSH_BROWSER_ADDRESS"), running.address());
  EXPECT_EQ(command.env_changes().at("QUILLMARSH_BROWSER_TOKEN"), running.token());
}

TEST(BrowserHost, ConnectionEntry) {
  const auto entry = connection();
  EXPECT_EQ(entry.name, "quillmarsh_browser");
  EXPECT_EQ(entry.kind, common::permissions::ConnectionKind::Browser);
  EXPECT_TRUE(entry.enabled);
  EXPECT_EQ(entry.transport, common::permissions::Transport::Stdio);
  ASSERT_TRUE(entry.command);
  // On Linux this link names the running executable, here the test program itself, so the entry
  // must point at the program that built it.
  EXPECT_EQ(fs::path(*entry.command), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(entry.args, std::vector<std::string>{"--browser-tools"});
  EXPECT_EQ(entry.env_vars, (std::vector<std::string>{"QUILLMARSH_BROWSER_ADDRESS", "QUILLMARSH_BROWSER_TOKEN"}));
  EXPECT_FALSE(entry.url);
  EXPECT_FALSE(entry.bearer_token_env_var);
  ASSERT_EQ(entry.allowed_tools.size(), 15u);
  // Index 7 is the eighth of 15 names; together with the last one it pins the order of the list as
  // well as its length.
  EXPECT_EQ(entry.allowed_tools[7], "browser_close");
  EXPECT_EQ(entry.allowed_tools.back(), "browser_extract_structured_data");
}

// `arguments` must be valid JSON, since the parse result is dereferenced unchecked. `run` returns
// once the coroutine has finished, so `slot` outlives the reference held by `action` and `get`
// does not block.
std::expected<std::string, std::string> call(std::string tool, const char* arguments) {
  asio::io_context context;
  std::unique_ptr<Browser> slot;
  auto parsed = common::json::parse(arguments);
  auto future = asio::co_spawn(context, action(std::move(tool), *parsed, "Ada", slot), asio::use_future);
  context.run();
  EXPECT_FALSE(slot) << "no browser may start for these calls";
  return future.get();
}

TEST(BrowserHost, CallsThatNeedNoBrowser) {
  // A browser named on PATH that would fail loudly if it were started.
  BrowserEnvironment env(true);
  // These have valid arguments, so they get past the argument check and stop at the empty slot.
  const std::pair<const char*, const char*> refused[] = {
      {"browser_snapshot", "{}"},
      {"browser_list_tabs", "{}"},
      {"browser_click", R"({"ref":"r"})"},
  };
  for (const auto& [tool, arguments] : refused)
    EXPECT_EQ(call(tool, arguments).error(), "Open a site with browser_navigate first.") << tool;
  EXPECT_EQ(*call("browser_close", "{}"), "Closed the agent's browser. A later navigation request can open a new session.");
  // Both tools may launch a browser, so getting the address error instead of the startup error
  // shows that the address is checked first.
  EXPECT_EQ(call("browser_navigate", R"({"url":"ftp://127.0.0.1/"})").error(), bad_site_url_text);
  EXPECT_EQ(call("browser_new_tab", R"({"url":"https://u:p@example.com/"})").error(), bad_site_url_text);
  // Null is what `dispatch` passes on when a request has no arguments.
  EXPECT_EQ(call("browser_snapshot", "null").error(), "Tool arguments must be an object.");
  // The slot is empty here too, yet the argument error is the one reported, because `validate`
  // runs before the slot is looked at. The unknown name below is caught the same way.
  EXPECT_EQ(call("browser_scroll", R"({"pixels":2001})").error(), "Invalid value for tool argument 'pixels'.");
  EXPECT_EQ(call("browser_hover", "{}").error(), "Unknown browser action.");
  // The fake browser exits at once: a launch is tried and fails, and the slot stays empty.
  EXPECT_EQ(call("browser_navigate", R"({"url":"http://127.0.0.1:9/"})").error(), "The browser closed during startup.");
}

}  // namespace
}  // namespace client::browser
