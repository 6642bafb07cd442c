/*
 * Takes a picture of a web page by running an installed browser headless and waiting for the PNG
 * it writes. capture() tries the browsers found on PATH one after another; each try gets a private
 * temporary folder, runs the browser under a deadline, polls for a complete file, copies it to the
 * workspace and then removes the folder. File and image work goes through on_blocking, so the
 * coroutine's own executor is never held up by it. Failures travel as text in std::expected, and
 * browser_failure adds the exit status and one line of the browser's error output where these are
 * known.
 */
#include "client/screenshot/screenshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/screenshot/attachment_image.h"
#include "common/base64.h"
#include "common/owned_process.h"
#include "common/png.h"
#include "common/unicode.h"
#include "common/unique_fd.h"
#include "common/url.h"

namespace client::screenshot {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Result = std::expected<CapturedScreenshot, std::string>;

// The order is the order of preference: browsers() looks up one name in every folder before it
// turns to the next name.
constexpr std::array<std::string_view, 4> browser_names = {"google-chrome", "chromium", "chromium-browser",
                                                           "microsoft-edge"};
// Counts bytes of the host, before the time stamp and file extension are added to the name.
constexpr std::size_t slug_length = 70;
constexpr std::size_t detail_length = 600;

// Takes an errno value, so callers must pass errno before another system call can overwrite it.
std::string system_error_text(int err) { return std::generic_category().message(err); }

// Wall-clock time, used only to make file and folder names distinct. Deadlines use steady_clock
// instead, which does not jump when the system time is changed.
std::uint64_t nanoseconds_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Runs `work` on the blocking executor and resumes on this coroutine's executor; a task that does
// not complete (it threw) is reported as "background task failed". `work` is called while this
// coroutine waits, so it may refer to the caller's locals. (No coroutine lambda and no temporary
// with a destructor in the co_await expression: g++ 12 destroys such temporaries twice.)
template <class Work>
asio::awaitable<std::expected<std::invoke_result_t<Work&>, std::string>> on_blocking(asio::any_io_executor blocking,
                                                                                     Work& work) {
  using Value = std::invoke_result_t<Work&>;
  // Remembered before the work moves to the other executor, so that the completion can be posted
  // back to where this coroutine runs.
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  std::optional<Value> value;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        asio::post(blocking, [&, handler = std::move(handler)]() mutable {
          try {
            // An exception is swallowed here and leaves `value` empty; that emptiness is what is
            // turned into the error text after the wait.
            value.emplace(work());
          } catch (...) {
          }
          // Posted only after `value` has been filled, so the resumed coroutine reads a finished
          // result. It is outside the try block so that a throwing task still wakes the waiting
          // coroutine.
          asio::post(home, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (!value) co_return std::unexpected(std::string("background task failed"));
  co_return std::move(*value);
}

// Flattens a blocking step whose own result is already an expected text error.
template <class T>
std::expected<T, std::string> flatten(std::expected<std::expected<T, std::string>, std::string> result) {
  // The outer error means the task threw, the inner one that the step itself reported a failure;
  // callers see both as the same kind of text.
  if (!result) return std::unexpected(std::move(result.error()));
  return std::move(*result);
}

// When the wait is cancelled this throws, as the error is not redirected. Inside exit_then_grace
// that is harmless to the result, because the `||` in run_browser already has a branch that
// completed.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Appends everything `stream` yields to `text` until it ends or the read is cancelled.
asio::awaitable<void> read_into(common::owned_process::Child::Stream& stream, std::string& text) {
  std::array<char, 8192> buffer;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = co_await stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    // Appended before the error is looked at, because a read can end with an error and still
    // report bytes. End of stream and cancellation both arrive as `ec`, so neither throws and the
    // text collected so far is kept.
    text.append(buffer.data(), n);
    if (ec) co_return;
  }
}

asio::awaitable<void> read_both(common::owned_process::Child& child, std::string& output, std::string& errors) {
  using namespace asio::experimental::awaitable_operators;
  // Both pipes are drained at the same time. Reading them one after the other could leave the
  // browser blocked on a full pipe that nobody is reading yet.
  co_await (read_into(*child.standard_output, output) && read_into(*child.standard_error, errors));
}

// How long output is still collected after the browser itself has ended: a helper process that
// inherited the pipes may keep them open, and must not hold the capture up.
constexpr std::chrono::milliseconds output_grace{250};

using WaitResult = std::expected<common::process::ExitStatus, common::process::IoError>;

// Keeps only a collected status: a wait interrupted because the output ended first is repeated by
// the caller.
asio::awaitable<void> exit_then_grace(common::owned_process::Child& child, std::optional<WaitResult>& status) {
  WaitResult result = co_await child.wait();
  // Leaving without a status also ends the `||` in run_browser, which then waits for the child
  // again and reports that second result.
  if (!result) co_return;
  // Stored before the sleep, so the status survives if both streams end during the grace period
  // and the sleep is cancelled.
  status = std::move(result);
  co_await sleep_for(output_grace);
}

// What later failure messages need from a finished browser. Its standard output is read only to
// keep the pipe empty and is then dropped.
struct BrowserRun {
  common::process::ExitStatus status{0};
  std::string standard_error;
};

// Waits for the browser to end while collecting its output (until both streams end, or shortly
// after the browser's own end). Helpers it left running keep running until the attempt ends and
// the guard takes the group down: one of them may still be finishing the screenshot file.
asio::awaitable<std::expected<BrowserRun, std::string>> run_browser(common::owned_process::Child& child) {
  using namespace asio::experimental::awaitable_operators;
  std::string output, errors;
  std::optional<WaitResult> status;
  // Two endings are possible: both streams close, or the browser exits and 250 ms pass. Whichever
  // comes first cancels the other, and the text read up to then stays in the two strings.
  co_await (read_both(child, output, errors) || exit_then_grace(child, status));
  // Still empty when the streams closed before the exit was collected, or when the first wait
  // failed. Only this second wait can put an error into `status`.
  if (!status) status = co_await child.wait();
  if (!*status) co_return std::unexpected("Could not wait for browser capture: " + status->error().message);
  co_return BrowserRun{**status, std::move(errors)};
}

// Both `missing` and `incomplete` make attempt() poll again; real read errors are not a state but
// travel as the error of the expected.
enum class ReadState { missing, incomplete, done };

// `bytes` is filled only together with `done`.
struct ReadOutcome {
  ReadState state = ReadState::missing;
  std::string bytes;
};

// One read of the screenshot file; an error text for anything but "not there yet".
std::expected<ReadOutcome, std::string> read_once(const fs::path& path) {
  // With O_NOFOLLOW a link at this path makes the open fail with something other than ENOENT, so
  // it ends the attempt as an error instead of being polled for.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return ReadOutcome{};
    return std::unexpected(system_error_text(errno));
  }
  struct stat info{};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(system_error_text(errno));
  // Refuses an oversized file before any of it is read. The same limit is tested again in the loop
  // because the file may grow after fstat; memory use can then pass the limit by at most one
  // 65,536-byte buffer.
  if (static_cast<std::uint64_t>(info.st_size) > largest_original) {
    return std::unexpected(std::string("Capture exceeds the 80 MB original-image limit."));
  }
  std::string bytes;
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
    if (bytes.size() > largest_original) return std::unexpected(std::string("Capture exceeds the 80 MB original-image limit."));
  }
  // The browser may still be writing, so a file that is not yet a valid PNG is no error. The
  // partial bytes are dropped and the next poll reads the file from its start.
  if (!common::png::valid_png(bytes)) return ReadOutcome{ReadState::incomplete, {}};
  return ReadOutcome{ReadState::done, std::move(bytes)};
}

// Writes `bytes` as `name` inside `folder` (created or truncated), never through a link.
std::expected<void, std::string> write_file(const fs::path& folder, const std::string& name, std::string_view bytes) {
  common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(system_error_text(errno));
  // Opened relative to the folder's descriptor, so the file lands in the very folder that was just
  // opened, even if its path is replaced in between.
  common::UniqueFd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(system_error_text(errno));
  // One write may take only part of the data: if 60,000 of 100,000 bytes are accepted, the view
  // shrinks to the remaining 40,000 and the loop goes on. Empty input leaves an empty file.
  while (!bytes.empty()) {
    const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not return that. release() gives up ownership first, so the descriptor is not closed
  // twice.
  if (::close(file.release()) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

// Checks host and picture before touching the workspace, then saves the original before any
// preview is made. A preview failure therefore still fails the capture, but leaves the full-size
// file in place.
asio::awaitable<Result> save_capture(asio::any_io_executor blocking, const fs::path& workspace,
                                     const common::url::Url& url, std::string bytes) {
  if (url.hostname().empty()) co_return std::unexpected(std::string("Site URL needs a host."));
  const std::string host_slug = slug(url.hostname());
  if (bytes.size() > largest_original || !common::png::valid_png(bytes)) {
    co_return std::unexpected(std::string("Capture produced an invalid PNG."));
  }
  // For the host "example.com" and a clock value of 123 the stem is "example-com-123", giving
  // "example-com-123.png" and, when needed, "example-com-123-preview.png" beside it.
  const std::string stem = host_slug + "-" + std::to_string(nanoseconds_now());
  const std::string name = stem + ".png";
  const fs::path folder = workspace / "screenshots";
  const fs::path path = folder / name;

  // The blocking steps are named lambdas because on_blocking takes its work by non-const
  // reference. They refer to this coroutine's locals, which stay alive while it waits.
  auto create_folder = [&]() -> std::expected<void, std::string> {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  };
  auto created = flatten(co_await on_blocking(blocking, create_folder));
  if (!created) co_return std::unexpected("Could not create screenshots folder: " + created.error());

  auto write_original = [&] { return write_file(folder, name, bytes); };
  auto written = flatten(co_await on_blocking(blocking, write_original));
  if (!written) co_return std::unexpected("Could not save screenshot to workspace: " + written.error());

  // From here on the original is on disk, so each later error starts with its path to let the user
  // find it.
  const std::string saved_to = "Original saved to " + path.string() + ".";
  auto make_preview = [&] { return attachment_image::fit(bytes); };
  auto fitted = flatten(co_await on_blocking(blocking, make_preview));
  if (!fitted) co_return std::unexpected(saved_to + " Could not prepare chat preview: " + fitted.error());

  CapturedScreenshot result;
  result.url = url.href();
  result.path = path;
  result.name = name;
  // Without `resized_to` no second file is written, and the attachment keeps the original's name.
  // With it, name and note switch to the preview, while `path` goes on pointing to the full-size
  // file.
  if (fitted->resized_to) {
    const std::string preview = stem + "-preview.png";
    auto write_preview = [&] { return write_file(folder, preview, fitted->png); };
    auto preview_written = flatten(co_await on_blocking(blocking, write_preview));
    if (!preview_written) co_return std::unexpected(saved_to + " Could not save chat preview: " + preview_written.error());
    result.name = preview;
    result.note = "Attached a " + std::to_string(fitted->resized_to->width) + " \u00d7 " +
                  std::to_string(fitted->resized_to->height) +
                  " PNG preview to fit the chat limit; the original is preserved.";
  }
  // Taken from the fitted image in both cases, so the data belongs to the file given in `name`.
  result.data = common::base64::encode(fitted->png);
  co_return result;
}

// Everything after the capture folder exists; the caller removes the folder afterwards.
asio::awaitable<Result> attempt(asio::any_io_executor blocking, const fs::path& workspace, const common::url::Url& url,
                                const std::string& url_text, const fs::path& browser, const fs::path& folder,
                                const Limits& limits) {
  using namespace asio::experimental::awaitable_operators;
  // One fixed point in time covers both the browser run and the polling: time spent in the first
  // is no longer available to the second.
  const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
  const fs::path screenshot_path = folder / "screenshot.png";

  auto executor = co_await asio::this_coro::executor;
  auto started = common::owned_process::spawn(executor, browser_command(browser, folder, url_text), false);
  if (!started) co_return std::unexpected("Could not launch browser: " + started.error().message);
  // These names refer into `started`, so the child and its guard live until this coroutine ends,
  // including the polling and the save.
  auto& [child, guard] = *started;  // the guard kills the browser's group when this attempt ends

  asio::steady_timer timer(executor, deadline);
  // Index 0 means run_browser finished, index 1 that the deadline passed first. The loser is
  // cancelled, and on a time-out the return destroys the guard, which ends the browser.
  auto finished = co_await (run_browser(child) || timer.async_wait(asio::use_awaitable));
  if (finished.index() == 1) co_return std::unexpected(std::string("Browser capture timed out after 45 seconds."));
  auto& run = std::get<0>(finished);
  if (!run) co_return std::unexpected(std::move(run.error()));
  if (!run->status.success()) {
    co_return std::unexpected(browser_failure("Browser capture failed", run->status, run->standard_error));
  }

  std::string bytes;
  auto read_screenshot = [&] { return read_once(screenshot_path); };
  // A successful exit does not prove that the file is there, since a helper may still be writing
  // it. The file is read at least once before the deadline is considered.
  for (;;) {
    auto read = flatten(co_await on_blocking(blocking, read_screenshot));
    if (!read) {
      co_return std::unexpected(
          browser_failure("Could not read browser screenshot: " + read.error(), run->status, run->standard_error));
    }
    if (read->state == ReadState::done) {
      bytes = std::move(read->bytes);
      break;
    }
    // Gives up when the next poll would fall after the deadline. With 45,000 ms and a 100 ms poll,
    // a check at 44,900 ms still sleeps once more, while one at 44,950 ms stops.
    if (std::chrono::steady_clock::now() + limits.poll > deadline) {
      co_return std::unexpected(browser_failure("Browser did not produce a complete screenshot within 45 seconds",
                                                run->status, run->standard_error));
    }
    co_await sleep_for(limits.poll);
  }
  co_return co_await save_capture(blocking, workspace, url, std::move(bytes));
}

// Removes the capture folder, retrying for a while when the browser's last helpers still hold
// files in it; a folder that is already gone counts as removed.
asio::awaitable<void> cleanup_capture_directory(asio::any_io_executor blocking, fs::path folder, Limits limits) {
  // The first removal is tried whatever this limit is; it only bounds the retries.
  const auto give_up = std::chrono::steady_clock::now() + limits.cleanup_retry;
  auto remove = [&]() -> bool {
    std::error_code ec;
    fs::remove_all(folder, ec);
    return !ec || ec == std::errc::no_such_file_or_directory;
  };
  for (;;) {
    auto removed = co_await on_blocking(blocking, remove);
    // The outer test catches a task that threw, the inner one a removal that failed; both lead to
    // another try.
    if (removed && *removed) co_return;
    // Gives up silently, so a leftover folder does not turn a good capture into a failure.
    if (std::chrono::steady_clock::now() >= give_up) co_return;
    co_await sleep_for(limits.poll);
  }
}

}  // namespace

std::vector<fs::path> browsers() {
  std::vector<fs::path> found;
  const char* path_variable = std::getenv("PATH");
  // An unset PATH gives an empty list, which capture() reports as no browser installed.
  if (!path_variable) return found;
  std::vector<std::string_view> folders;
  std::string_view rest = path_variable;
  // Splits at each colon and keeps empty parts: "/a::/b" gives "/a", "" and "/b". An empty part
  // stands for the current folder, as in a shell's PATH lookup.
  for (;;) {
    const auto colon = rest.find(':');
    folders.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  for (std::string_view name : browser_names) {
    for (std::string_view folder : folders) {
      const fs::path candidate = fs::path(folder.empty() ? "." : folder) / name;
      std::error_code ec;
      // Links are followed, so a link to a file counts. A folder, a dangling link or a lookup
      // error just moves the search on to the next PATH entry.
      if (!fs::is_regular_file(candidate, ec)) continue;
      if (std::find(found.begin(), found.end(), candidate) == found.end()) found.push_back(candidate);
      // Ends the search for this name only: with chromium in both /a and /b and PATH "/a:/b", just
      // /a/chromium is listed.
      break;
    }
  }
  return found;
}

std::string path_switch(std::string_view name, const fs::path& path) { return std::string(name) + "=" + path.string(); }

common::process::Command browser_command(const fs::path& browser, const fs::path& folder, std::string_view url) {
  common::process::Command command(browser.string());
  // Screenshot and profile both lie in the capture folder, so removing that folder clears them
  // together. Both outputs must be pipes because read_both dereferences the two streams, and the
  // new group lets the guard reach the browser's helpers as well.
  command.arg("--headless")
      .arg(path_switch("--screenshot", folder / "screenshot.png"))
      .arg("--window-size=1280,900")
      .arg("--timeout=15000")
      .arg("--no-first-run")
      .arg(path_switch("--user-data-dir", folder / "profile"))
      .arg(std::string(url))
      .current_dir(folder.string())
      .standard_input(common::process::Stdio::null)
      .standard_output(common::process::Stdio::pipe)
      .standard_error(common::process::Stdio::pipe)
      .new_process_group(true);
  return command;
}

std::string browser_failure(std::string_view label, const common::process::ExitStatus& status,
                            std::string_view standard_error) {
  // Must outlive `lines` and `picked`, which are views into this string.
  const std::string text = common::unicode::to_valid_utf8(standard_error);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // Splits at line feeds and drops one carriage return per line: "a\r\nb\n" gives "a", "b" and a
  // final empty line, which the non-blank test later passes over.
  for (;;) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const auto last_with = [&](auto&& test) -> std::optional<std::string_view> {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
      if (test(*line)) return *line;
    }
    return std::nullopt;
  };
  // Each weaker test runs only when the stronger one matched no line at all, so an earlier write
  // failure beats a later "ERROR:" line.
  auto picked = last_with([](std::string_view l) { return l.find("Failed to write file") != std::string_view::npos; });
  if (!picked) picked = last_with([](std::string_view l) { return l.find("ERROR:") != std::string_view::npos; });
  if (!picked) picked = last_with([](std::string_view l) { return !common::unicode::is_blank(l); });

  std::string message = std::string(label) + " (exit: " + status.to_string() + ").";
  if (picked) {
    // Control characters go first so they do not use up the 600; trimming comes last, so the
    // result may be shorter than the cut.
    const std::string clean = common::unicode::without_controls(*picked);
    message += " ";
    message += common::unicode::trim(common::unicode::cut(clean, detail_length));
  }
  return message;
}

// Works byte by byte with ASCII ranges, so the locale has no influence and a two-byte UTF-8
// character becomes two dashes. Neighbouring dashes are not merged: "a..b" gives "a--b".
std::string slug(std::string_view host) {
  std::string out;
  for (char c : host.substr(0, std::min(host.size(), slug_length))) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? c : '-';
  }
  return out;
}

asio::awaitable<Result> capture_with_browser(asio::any_io_executor blocking, fs::path workspace, std::string url,
                                             fs::path browser, Limits limits) {
  auto parsed = common::url::parse(url);
  if (!parsed) co_return std::unexpected("Invalid site URL: " + parsed.error());
  // Checked before the folder is made, so a refused address leaves nothing to clean up.
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    co_return std::unexpected(std::string("Invalid site URL: only http and https addresses can be captured"));
  }

  const std::uint64_t t0 = nanoseconds_now();
  std::error_code ec;
  const fs::path temporary = fs::absolute(fs::temp_directory_path(ec), ec);
  if (ec) co_return std::unexpected("Could not locate screenshot capture folder: " + ec.message());
  // Process id and clock value together keep simultaneous captures apart; if the name exists all
  // the same, mkdir fails and the attempt ends with an error.
  const fs::path folder =
      temporary / ("quillmarsh-capture-" + std::to_string(::getpid()) + "-" + std::to_string(t0));

  // One level, owner-only, failing when anything of that name exists: the browser profile and
  // the picture stay private, and a planted folder or link is never used.
  auto make_folder = [&]() -> std::expected<void, std::string> {
    if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(system_error_text(errno));
    return {};
  };
  auto made = flatten(co_await on_blocking(blocking, make_folder));
  if (!made) co_return std::unexpected("Could not prepare screenshot capture: " + made.error());

  // Cleanup must follow the finished attempt: by then the guard has gone out of scope, so the
  // browser's group is no longer filling the folder. The result is held back until the removal is
  // over.
  Result result = co_await attempt(blocking, workspace, *parsed, url, browser, folder, limits);
  co_await cleanup_capture_directory(blocking, folder, limits);
  co_return result;
}

// Browsers are tried one at a time, and each attempt starts its own deadline, so with two browsers
// that both hang the call can take about twice the limit.
asio::awaitable<Result> capture(asio::any_io_executor blocking, fs::path workspace, std::string url, Limits limits) {
  const std::vector<fs::path> found = browsers();
  if (found.empty()) co_return std::unexpected(std::string("Chrome or Edge is required to capture website screenshots."));
  std::string failures;
  for (const fs::path& browser : found) {
    Result result = co_await capture_with_browser(blocking, workspace, url, browser, limits);
    // The first success ends the search, and the failures gathered before it are dropped.
    if (result) co_return result;
    if (!failures.empty()) failures += "; ";
    // File names may hold any bytes, so the name is made valid UTF-8 before it joins the message.
    // Two failures read like "google-chrome: <error>; chromium: <error>".
    failures += common::unicode::to_valid_utf8(browser.filename().string()) + ": " + result.error();
  }
  co_return std::unexpected(std::move(failures));
}

}  // namespace client::screenshot
