#pragma once

// Website screenshots for chat: a locally installed Chrome, Edge or Chromium, run headless with a
// fresh temporary profile, writes the page as a PNG; the full-size file is kept in the agent's
// workspace under "screenshots", and a chat-sized preview is made beside it when the capture is
// over the chat image limit. The result is the image to post in the channel.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/process.h"

namespace client::screenshot {

/// The result of a successful capture.
struct CapturedScreenshot {
  std::string url;               ///< the address as the URL parser normalised it
  std::filesystem::path path;    ///< the full-size PNG in the workspace
  std::string name;              ///< the attached image's file name (the preview's when there is one)
  std::string data;              ///< the attached PNG, standard base64 with padding
  std::optional<std::string> note;  ///< set when a preview stands in for the full-size capture
};

/// Limits of one capture.
struct Limits {
  std::chrono::milliseconds deadline{45'000};       ///< browser run and waiting for the file together
  std::chrono::milliseconds poll{100};              ///< between reads of an incomplete file
  std::chrono::milliseconds cleanup_retry{2'000};   ///< removing the temporary folder
};

/// Largest screenshot file read back from the browser.
inline constexpr std::uint64_t largest_original = 83'886'080;

/// The browsers found on PATH, in the order google-chrome, chromium, chromium-browser,
/// microsoft-edge: for each name the first PATH folder where it is a file (links followed); a path
/// is listed once.
std::vector<std::filesystem::path> browsers();

/// Captures `url` (an address with a host) into `workspace` with the first browser of
/// `browsers()` that succeeds. `blocking` runs the file work and the preview fitting. Every
/// browser's failure is "<file name>: <error>", joined with "; " when all fail.
boost::asio::awaitable<std::expected<CapturedScreenshot, std::string>> capture(
    boost::asio::any_io_executor blocking, std::filesystem::path workspace, std::string url, Limits limits = {});

/// One attempt with one browser. Only http and https addresses are accepted, before any browser
/// starts: the address is the browser's last argument. The temporary capture folder
/// ("quillmarsh-capture-<pid>-<ns>", owner-only) is removed again whatever happens; the
/// browser's process group is killed when the attempt ends.
boost::asio::awaitable<std::expected<CapturedScreenshot, std::string>> capture_with_browser(
    boost::asio::any_io_executor blocking, std::filesystem::path workspace, std::string url,
    std::filesystem::path browser, Limits limits = {});

/// The browser's command line: headless, the screenshot path, a 1280 × 900 window, the browser's
/// own 15-second time-out, no first-run pages, the temporary profile, then `url` unchanged; run in
/// the capture folder with empty input, captured output, as the leader of a new process group.
common::process::Command browser_command(const std::filesystem::path& browser, const std::filesystem::path& folder,
                                         std::string_view url);

/// "<switch>=<path>".
std::string path_switch(std::string_view name, const std::filesystem::path& path);

/// "<label> (exit: <status>)." followed by one telling line of the browser's error output: the
/// last naming "Failed to write file", else the last with "ERROR:", else the last non-blank one;
/// without control characters, cut to 600 characters and trimmed.
std::string browser_failure(std::string_view label, const common::process::ExitStatus& status,
                            std::string_view standard_error);

/// The host with every character but ASCII letters and digits turned into "-", at most 70 long.
std::string slug(std::string_view host);

}  // namespace client::screenshot
