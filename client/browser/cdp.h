#pragma once

// The DevTools driver of the agent's visible browser: finds Chrome, Edge or Chromium, starts it in
// a private throw-away profile folder with a debugging port on 127.0.0.1, picks the page to drive
// and talks to it over that page's websocket, with the page script installed in an isolated world.
// Releasing a `Browser` kills its whole process group and removes its profile folder.
//
// Every operation of one `Browser` runs on the executor of the coroutine that launched it (a
// strand on a multi-threaded runtime), one after another; nothing here locks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/json.h"
#include "common/owned_process.h"

namespace client::browser {

inline constexpr std::string_view no_browser_text =
    "Visible browser control needs Chrome or Microsoft Edge installed on this device.";
inline constexpr std::string_view closed_browser_text =
    "The agent browser was closed. Stop browsing and report this to the human.";
inline constexpr std::string_view bad_site_url_text = "Use an HTTP(S) website URL without embedded credentials.";
/// Profile folders are this prefix and 32 lowercase hexadecimal digits, in the temporary folder.
inline constexpr std::string_view profile_prefix = "quillmarsh-browser-";

/// The browser to start: a Chrome or Edge application bundle under /Applications or
/// $HOME/Applications (checked and canonical), else the first of google-chrome, chromium,
/// chromium-browser and microsoft-edge that is a regular file in a PATH folder (as joined).
std::expected<std::filesystem::path, std::string> browser_executable();
/// The same search over given application folders and a PATH value.
std::expected<std::filesystem::path, std::string> browser_executable(
    const std::vector<std::filesystem::path>& application_folders, std::string_view path_value);

/// A site address the agent may open: an http or https URL of at most 4096 bytes with a host and
/// without user name or password. An unparsable text gives the parser's own error.
std::expected<void, std::string> validate_url(std::string_view text);

/// The debugging port from the text of "DevToolsActivePort": its first line (ended by "\n" or
/// "\r\n") as a decimal 16-bit number with an optional leading "+"; nothing when it is not one.
std::optional<std::uint16_t> port_from_file(std::string_view text);

/// Removes a released browser's profile folder, only when its canonical form lies directly in the
/// canonical temporary folder, keeps the stored last name (a link of another name is never
/// followed) and that name starts with the profile prefix. True when it removed something.
bool remove_profile_folder(const std::filesystem::path& stored);

/// A key pressed but not yet released.
struct HeldKey {
  std::string key;
  std::uint32_t code = 0;
};

class PageSocket;

class Browser {
 public:
  /// Starts the browser for `agent_name` and connects to its first page within 15 seconds. Any
  /// failure after the process started kills it and removes its folder before returning.
  static boost::asio::awaitable<std::expected<std::unique_ptr<Browser>, std::string>> launch(std::string agent_name);

  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;
  /// Release: SIGKILL to the process group, a kill to the process, the profile folder removed.
  ~Browser();

  /// Sends one DevTools command to the current page and waits at most 12 seconds for its reply;
  /// returns the reply's "result" (null when it has none).
  boost::asio::awaitable<std::expected<common::json::Value, std::string>> command(std::string_view method,
                                                                                  common::json::Value params);
  /// Evaluates `expression` in the isolated world of the current page's main frame, returning the
  /// value by JSON (null when the value has none).
  boost::asio::awaitable<std::expected<common::json::Value, std::string>> evaluate(std::string_view expression);
  /// The page entries of "/json/list" in the browser's order.
  boost::asio::awaitable<std::expected<common::json::Array, std::string>> targets();
  /// Picks the page to drive (a newly opened page first, else the current one, else the first)
  /// and makes sure it is connected with the page script present.
  boost::asio::awaitable<std::expected<void, std::string>> refresh_target();
  /// Moves to a listed page chosen by the agent and forgets the old page's element references.
  boost::asio::awaitable<std::expected<void, std::string>> select_target(std::string id);
  /// True once the browser process has ended.
  std::expected<bool, std::string> is_closed();

  /// One browser tool call other than browser_close (client/browser/browser_actions.cpp).
  boost::asio::awaitable<std::expected<std::string, std::string>> action(std::string_view tool,
                                                                         const common::json::Value& arguments);
  /// Glides the visible cursor to an observed element and clicks it.
  boost::asio::awaitable<std::expected<void, std::string>> point(const std::string& ref, bool typing);
  /// A fresh snapshot text of the current page, trimmed to the response bound.
  boost::asio::awaitable<std::expected<std::string, std::string>> observe();

  std::optional<common::process::ProcessTreeGuard> process_guard;
  std::optional<common::owned_process::Child> child;
  std::filesystem::path profile_dir;
  std::unique_ptr<PageSocket> page_socket;
  std::string target_id;
  std::vector<std::string> known_targets;
  std::map<std::string, std::string> tab_refs;
  std::string agent_name;
  std::optional<HeldKey> held_key;
  std::uint64_t next_id = 0;
  double cursor_x = 24.0;
  double cursor_y = 90.0;
  std::uint16_t debug_port = 0;
  bool mouse_held = false;
  bool window_restore_pending = true;

 private:
  explicit Browser(boost::asio::any_io_executor executor);
  boost::asio::awaitable<std::expected<void, std::string>> connect_page(const std::string& websocket_url);
  boost::asio::awaitable<std::expected<void, std::string>> pause(std::chrono::milliseconds duration);

  boost::asio::any_io_executor executor_;
};

}  // namespace client::browser
