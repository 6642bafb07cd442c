/*
 * Launches a browser process and drives one of its pages with JSON commands over a local
 * websocket. After spawning, launch polls the profile folder for the port file, stores the port
 * and calls refresh_target, which lists pages over HTTP, picks one, opens its socket through
 * connect_page and installs the page script. From then on evaluate builds on command, and command
 * pairs a request with its reply by id. PageSocket's reader coroutine and command meet at the
 * inbox channel. The port must be known before targets or connect_page can work, and a page socket
 * must exist before command can.
 */
#include "client/browser/cdp.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "client/async.h"
#include "client/browser/page_script.h"
#include "common/executable_discovery.h"
#include "common/managed_connections.h"
#include "common/unicode.h"
#include "common/url.h"

namespace client::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using common::json::Array;
using common::json::Object;
using common::json::Value;
using namespace std::chrono_literals;

namespace {

// Asio errors come back as tuple values instead of exceptions. The `||` waits below rely on this:
// the first operation to complete decides the outcome, even if it completed with an error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto command_timeout = 12s;
constexpr auto target_list_timeout = 4s;
constexpr auto launch_deadline = 15s;
constexpr auto port_poll_interval = 100ms;
constexpr std::size_t longest_site_url = 4096;

// One message the page socket's reader took off the wire.
struct Incoming {
  // Text carries a message, Failed carries the error's description and Ended carries no text. The
  // reader sends nothing after an Ended or a Failed.
  enum class Kind { Text, Ended, Failed } kind = Kind::Failed;
  std::string text;
};

using Inbox = asio::experimental::channel<void(boost::system::error_code, Incoming)>;

// Bytes that are not UTF-8 are replaced before the JSON reader or a name check sees the text.
std::string text_of(std::string_view bytes) { return common::unicode::to_valid_utf8(bytes); }

// The whole file, or nothing when it cannot be read (yet).
std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::stringstream content;
  // An empty file gives an empty string, not nullopt, because inserting nothing only sets a fail
  // bit on `content`. The launch loop treats both alike, since port_from_file refuses empty text.
  content << file.rdbuf();
  return content.str();
}

}  // namespace

// The connection to one page target. A reader coroutine owns the reads and hands every text
// message to the inbox, so a command that gives up waiting leaves the connection usable and its
// late reply is dropped by id later. Dropping the socket closes the connection, which ends the
// reader.
class PageSocket {
 public:
  // Held by shared_ptr from both PageSocket and the reader coroutine, so a read still pending when
  // the PageSocket is destroyed keeps valid memory until the reader returns.
  struct State {
    explicit State(const asio::any_io_executor& executor) : ws(executor), inbox(executor, 256) {}
    websocket::stream<beast::tcp_stream> ws;
    // Holds up to 256 messages. Page events also land here between commands; when it is full the
    // reader suspends in its send and stops reading until a command takes something out.
    Inbox inbox;
    // Set by the reader when it stops, so that a later command fails at once instead of writing
    // and waiting for a reply that nobody would read.
    bool ended = false;
  };

  // The websocket handshake must be finished before this runs, because the reader starts reading
  // frames from the stream immediately.
  explicit PageSocket(std::shared_ptr<State> state) : state_(std::move(state)) {
    asio::co_spawn(state_->ws.get_executor(), read_loop(state_), asio::detached);
  }
  // Closing the socket makes a pending read fail, and closing the inbox makes a pending or later
  // send fail. Both are needed: a reader suspended on a full inbox would not notice the closed
  // socket.
  ~PageSocket() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(state_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(state_->ws).socket().close(ignored);
    state_->inbox.close();
  }

  State& state() { return *state_; }

 private:
  static asio::awaitable<void> read_loop(std::shared_ptr<State> state) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await state->ws.async_read(buffer, use_tuple);
      Incoming incoming;
      if (!ec) {
        // Binary messages are not DevTools replies; pings are answered by the stream itself.
        if (!state->ws.got_text()) continue;
        // The text is copied out because `buffer` lives for one loop pass only, while the message
        // may sit in the inbox much longer.
        incoming = {Incoming::Kind::Text, beast::buffers_to_string(buffer.data())};
      } else if (ec == websocket::error::closed || ec == asio::error::eof || ec == http::error::end_of_stream ||
                 ec == asio::error::connection_reset) {
        incoming = {Incoming::Kind::Ended, {}};
      } else {
        incoming = {Incoming::Kind::Failed, ec.message()};
      }
      // The final Ended or Failed goes through the inbox too, behind the texts already queued, so
      // a waiting command wakes with the cause rather than running into its timeout.
      const bool last = incoming.kind != Incoming::Kind::Text;
      auto [sec] = co_await state->inbox.async_send(boost::system::error_code{}, std::move(incoming), use_tuple);
      if (sec || last) {
        state->ended = true;
        co_return;
      }
    }
  }

  std::shared_ptr<State> state_;
};

// The folder is the outer loop in both searches, so folder order outranks browser order. With Edge
// in the first application folder and Chrome in the second, Edge is returned; within one folder
// Chrome is tried first.
std::expected<fs::path, std::string> browser_executable(const std::vector<fs::path>& application_folders,
                                                        std::string_view path_value) {
  for (const auto& folder : application_folders) {
    for (const char* bundle : {"Google Chrome.app/Contents/MacOS/Google Chrome",
                               "Microsoft Edge.app/Contents/MacOS/Microsoft Edge"}) {
      auto found = common::executable_discovery::resolve((folder / bundle).string(), {});
      if (found) return *found;
    }
  }
  std::size_t start = 0;
  // Splits at colons without copying the whole value. For "/a:/b" (size 5) the passes take start 0
  // to end 2, then start 3 to end 5; start then becomes 6, which is past the size, and the loop
  // stops.
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string_view::npos) end = path_value.size();
    const std::string_view dir = path_value.substr(start, end - start);
    for (const char* name : {"google-chrome", "chromium", "chromium-browser", "microsoft-edge"}) {
      const fs::path candidate = fs::path(std::string(dir)) / name;
      // The error_code overload turns a missing or unreadable folder into "no match" instead of an
      // exception, so the search goes on to the next name.
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    start = end + 1;
  }
  return std::unexpected(std::string(no_browser_text));
}

std::expected<fs::path, std::string> browser_executable() {
  std::vector<fs::path> folders{"/Applications"};
  if (const char* home = std::getenv("HOME")) folders.push_back(fs::path(home) / "Applications");
  // getenv gives null for an unset variable, and a string_view must not be built from null; an
  // empty string stands in for it.
  const char* path = std::getenv("PATH");
  return browser_executable(folders, path ? path : "");
}

std::expected<void, std::string> validate_url(std::string_view text) {
  auto url = common::url::parse(text);
  if (!url) return std::unexpected(url.error());
  const bool web = url->scheme() == "http" || url->scheme() == "https";
  // The host is tested twice because a URL can lack a host altogether, as mailto addresses do, or
  // carry one that is empty.
  const bool has_host = url->host_record().has_value() && !url->hostname().empty();
  if (text.size() > longest_site_url || !web || !has_host || !url->username().empty() || !url->password().empty())
    return std::unexpected(std::string(bad_site_url_text));
  return {};
}

std::optional<std::uint16_t> port_from_file(std::string_view text) {
  // Without a newline find returns npos, and substr then takes the whole text as the line.
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty() && line.front() == '+') line.remove_prefix(1);
  // The plus sign is already gone, so "+65535" still fits. Five digits reach at most 99999, which
  // cannot overflow the 32-bit sum; "70000" passes here and is refused by the range test below.
  // Leading zeros count as digits, so "0000009222" is too long.
  if (line.empty() || line.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Compares resolved paths, so links and ".." parts cannot make a folder elsewhere look like a
// child of the temporary folder. A folder that does not exist cannot be resolved and gives false.
bool remove_profile_folder(const fs::path& stored) {
  std::error_code ec;
  const fs::path folder = fs::canonical(stored, ec);
  if (ec) return false;
  // The temporary folder is resolved as well, since it may itself be reached through a link, as on
  // macOS; comparing a resolved path with an unresolved one would then refuse every folder.
  const fs::path temp = fs::canonical(fs::temp_directory_path(ec), ec);
  if (ec) return false;
  const std::string name = text_of(folder.filename().string());
  if (folder.parent_path() != temp || folder.filename() != stored.filename() || !name.starts_with(profile_prefix))
    return false;
  // Both tests are needed: on failure remove_all returns the largest unsigned value, which is
  // above zero, and only `ec` tells it from a real count. The && makes sure `ec` is read after the
  // call.
  return fs::remove_all(folder, ec) > 0 && !ec;
}

Browser::Browser(asio::any_io_executor executor) : executor_(std::move(executor)) {}

// The order matters. The pid is read while the child object still exists, the processes are ended
// before their profile folder is deleted so that they do not go on writing into it, and the child
// handle is dropped only after its last use.
Browser::~Browser() {
  const std::optional<int> pid = child ? child->id() : std::nullopt;
  process_guard.reset();
  // A process already collected is not signalled again: its id may belong to another by now.
  if (pid && *pid > 0) {
    // An inner empty value means the process has not ended yet, and only then is it killed. When
    // the check itself fails, no signal is sent.
    auto ended = child->try_wait();
    if (ended && !ended->has_value()) ::kill(*pid, SIGKILL);
  }
  if (!profile_dir.empty()) remove_profile_folder(profile_dir);
  child.reset();
  page_socket.reset();
}

asio::awaitable<std::expected<void, std::string>> Browser::pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(executor_, duration);
  co_await timer.async_wait(use_tuple);
  co_return std::expected<void, std::string>{};
}

// Polls without waiting. A Browser that has no child counts as closed, while a failed status check
// is an error and not an answer.
std::expected<bool, std::string> Browser::is_closed() {
  if (!child) return true;
  auto status = child->try_wait();
  if (!status) return std::unexpected(status.error().message);
  return status->has_value();
}

// Commands must not overlap on one Browser: the loop below discards replies with other ids, so two
// waiting callers would throw away each other's results.
asio::awaitable<std::expected<Value, std::string>> Browser::command(std::string_view method, Value params) {
  using namespace asio::experimental::awaitable_operators;
  // The counter belongs to the Browser, not to the socket, so ids keep rising across reconnects
  // and no two commands of this Browser share one.
  const std::uint64_t id = ++next_id;
  if (!page_socket) co_return std::unexpected("Browser connection unavailable");
  auto& state = page_socket->state();
  if (state.ended) co_return std::unexpected("The browser connection closed. Stop browsing and report this to the human.");
  const std::string message =
      common::json::write_canonical(Value(Object{{"id", id}, {"method", std::string(method)}, {"params", std::move(params)}}));
  state.ws.text(true);
  auto [wec, written] = co_await state.ws.async_write(asio::buffer(message), use_tuple);
  if (wec) co_return std::unexpected(wec.message());

  // One timer serves the whole loop, so skipped messages do not extend the wait: ten unrelated
  // events still leave the same 12 seconds in total.
  asio::steady_timer timer(executor_, command_timeout);
  for (;;) {
    // When one side completes, the other is cancelled. Index 1 means the timer won; the socket and
    // inbox stay open, so the next command can still use them.
    auto got = co_await (state.inbox.async_receive(use_tuple) || timer.async_wait(use_tuple));
    if (got.index() == 1) co_return std::unexpected("The browser did not respond in time.");
    auto [rec, incoming] = std::get<0>(std::move(got));
    if (rec || incoming.kind == Incoming::Kind::Ended)
      co_return std::unexpected("The browser connection closed. Stop browsing and report this to the human.");
    if (incoming.kind == Incoming::Kind::Failed) co_return std::unexpected(incoming.text);
    auto reply = common::json::parse(text_of(incoming.text), {.keep_source = false});
    if (!reply) co_return std::unexpected(reply.error().to_string());
    const Value* reply_id = reply->find("id");
    // Skips events, which have no id, and late replies. If command 7 timed out and its reply
    // arrives while command 8 waits, 7 differs from 8 and the loop reads on.
    if (!reply_id || reply_id->kind() != common::json::Kind::UInt || reply_id->as_uint() != id) continue;
    if (const Value* error = reply->find("error"))
      co_return std::unexpected("Browser action failed: " + common::json::write_canonical(*error));
    const Value* result = reply->find("result");
    co_return result ? *result : Value();
  }
}

// Runs three commands in a row, each with its own reply limit. The frame and the context are
// looked up on every call because a navigation can invalidate ids kept from an earlier one.
asio::awaitable<std::expected<Value, std::string>> Browser::evaluate(std::string_view expression) {
  auto tree = co_await command("Page.getFrameTree", Value::object());
  if (!tree) co_return std::unexpected(tree.error());
  // Stays null when the reply lacks any step of the path frameTree, frame, id; the null is then
  // sent as the frame id.
  Value frame_id;
  if (const Value* t = tree->find("frameTree"))
    if (const Value* f = t->find("frame"))
      if (const Value* i = f->find("id")) frame_id = *i;
  // The world name must match the one refresh_target registers the page script under, or
  // expressions would run in a world without the script's objects.
  Value world_params(Object{{"frameId", frame_id}, {"worldName", std::string(world_name)}});
  auto world = co_await command("Page.createIsolatedWorld", std::move(world_params));
  if (!world) co_return std::unexpected(world.error());
  const Value* context = world->find("executionContextId");
  // The upper bound matters because as_int is signed: an unsigned value above INT64_MAX has no
  // signed equivalent.
  if (!context || !context->is_integer() ||
      (context->kind() == common::json::Kind::UInt && context->as_uint() > static_cast<std::uint64_t>(INT64_MAX)))
    co_return std::unexpected("Browser execution context unavailable");
  // Without returnByValue an object would come back as a handle with no "value", which the end of
  // this function turns into null. Without awaitPromise a promise would be returned before it
  // settled.
  Value params1(Object{{"expression", std::string(expression)},
                                                                  {"contextId", context->as_int()},
                                                                  {"returnByValue", true},
                                                                  {"awaitPromise", true}});
  auto result = co_await command("Runtime.evaluate", std::move(params1));
  if (!result) co_return std::unexpected(result.error());
  // A script that throws still yields a successful protocol reply, so command does not report it
  // as an error and it has to be detected here.
  if (const Value* details = result->find("exceptionDetails"))
    co_return std::unexpected("Browser page changed or the requested element is unavailable: " +
                              common::json::write_canonical(*details));
  if (const Value* r = result->find("result"))
    if (const Value* v = r->find("value")) co_return *v;
  co_return Value();
}

// Opens a fresh HTTP connection for each listing, independent of the page socket, so it works
// before any page is connected. An empty list is a success here; refresh_target makes it an error.
asio::awaitable<std::expected<Array, std::string>> Browser::targets() {
  beast::tcp_stream stream(executor_);
  // Set once, so the four seconds cover connecting, sending and reading together rather than each
  // step.
  stream.expires_after(target_list_timeout);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), debug_port);
  auto [cec] = co_await stream.async_connect(endpoint, use_tuple);
  if (cec) co_return std::unexpected(cec.message());
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  http::request<http::empty_body> request(http::verb::get, "/json/list", 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(debug_port));
  auto [wec, w] = co_await http::async_write(stream, request, use_tuple);
  if (wec) co_return std::unexpected(wec.message());
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A listing whose body exceeds 16 MiB ends the read with an error instead of growing the string
  // without bound.
  parser.body_limit(16u * 1024 * 1024);
  auto [rec, r] = co_await http::async_read(stream, buffer, parser, use_tuple);
  if (rec) co_return std::unexpected(rec.message());
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  auto list = common::json::parse(text_of(parser.get().body()), {.keep_source = false});
  if (!list) co_return std::unexpected(list.error().to_string());
  if (!list->is_array()) co_return std::unexpected("invalid type: " + common::json::describe(*list) + ", expected a sequence");
  Array pages;
  // Entries are moved out, not copied, which leaves `list` unusable for page entries afterwards.
  // Targets of other types, such as workers, are dropped.
  for (auto& entry : list->as_array()) {
    const Value* type = entry.find("type");
    if (type && type->is_string() && type->as_string() == "page") pages.push_back(std::move(entry));
  }
  co_return pages;
}

asio::awaitable<std::expected<void, std::string>> Browser::connect_page(const std::string& websocket_url) {
  auto url = common::url::parse(websocket_url);
  if (!url) co_return std::unexpected(url.error());
  // The address comes from the browser's own listing, and the connection is made to the loopback
  // address and debug_port whatever it says. An address naming another host or port, or no port,
  // is therefore refused rather than silently redirected.
  if (url->hostname() != "127.0.0.1" || !url->port() || *url->port() != debug_port)
    co_return std::unexpected("Unexpected browser debugging address");
  auto state = std::make_shared<PageSocket::State>(executor_);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), debug_port);
  auto [cec] = co_await beast::get_lowest_layer(state->ws).async_connect(endpoint, use_tuple);
  if (cec) co_return std::unexpected(cec.message());
  // Commands are small request-reply exchanges: without this, a frame written in two pieces
  // waits for the peer's delayed acknowledgement (tens of milliseconds per command).
  boost::system::error_code ignored;
  beast::get_lowest_layer(state->ws).socket().set_option(tcp::no_delay(true), ignored);
  // Only the path and query go into the handshake request, for example "/devtools/page/AB"; the
  // path is what selects the page.
  std::string path = url->pathname() + url->search();
  if (path.empty()) path = "/";
  auto [hec] = co_await state->ws.async_handshake(url->host(), path, use_tuple);
  if (hec) co_return std::unexpected(hec.message());
  // Reached only after a successful handshake, so a failed attempt leaves the previous socket in
  // place. The assignment destroys the old PageSocket, which closes its connection.
  page_socket = std::make_unique<PageSocket>(std::move(state));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> Browser::refresh_target() {
  auto closed = is_closed();
  if (!closed) co_return std::unexpected(closed.error());
  if (*closed) co_return std::unexpected(std::string(closed_browser_text));
  auto listed = co_await targets();
  if (!listed) co_return std::unexpected(listed.error());
  if (listed->empty()) co_return std::unexpected("The browser window has no open page.");

  auto id_of = [](const Value& entry) -> const std::string* {
    const Value* id = entry.find("id");
    return id && id->is_string() ? &id->as_string() : nullptr;
  };
  // A missing id is never known.
  auto known = [&](const std::string* id) {
    return id && std::find(known_targets.begin(), known_targets.end(), *id) != known_targets.end();
  };
  const Value* chosen = nullptr;
  // On the first call nothing is known, so every page would look new; the first listed one is
  // taken. Later, with A and B known and A current, a listing of C, A, B picks C, a listing of A,
  // B keeps A, and a listing of B alone falls back to B.
  if (known_targets.empty()) {
    chosen = &listed->front();
  } else {
    for (const auto& entry : *listed)
      if (!known(id_of(entry))) {
        chosen = &entry;
        break;
      }
    if (!chosen)
      for (const auto& entry : *listed)
        if (const std::string* id = id_of(entry); id && *id == target_id) {
          chosen = &entry;
          break;
        }
    if (!chosen) chosen = &listed->front();
  }
  const std::string* chosen_id = id_of(*chosen);
  if (!chosen_id) co_return std::unexpected("Missing browser page ID");
  const std::string id = *chosen_id;
  // Replaced by the current listing, not added to. Closed pages drop out, and a page just chosen
  // as new is no longer new on the next call.
  known_targets.clear();
  for (const auto& entry : *listed)
    if (const std::string* i = id_of(entry)) known_targets.push_back(*i);

  // An unchanged page with a socket keeps its connection and skips the setup commands.
  if (id != target_id || !page_socket) {
    const Value* address = chosen->find("webSocketDebuggerUrl");
    if (!address || !address->is_string()) co_return std::unexpected("Browser debugging connection unavailable");
    const std::string websocket_url = address->as_string();
    if (auto connected = co_await connect_page(websocket_url); !connected) co_return connected;
    // Recorded only after the connection succeeded, so target_id does not name a page whose socket
    // could not be opened.
    target_id = id;
    const std::pair<const char*, Value> setup[] = {
        {"Page.enable", Value::object()},
        {"Runtime.enable", Value::object()},
        {"Page.addScriptToEvaluateOnNewDocument",
         Value(Object{{"source", std::string(page_script())}, {"worldName", std::string(world_name)}})},
        {"Page.bringToFront", Value::object()},
        {"Page.setDownloadBehavior", Value(Object{{"behavior", "deny"}})},
    };
    for (const auto& [method, params] : setup) {
      auto sent = co_await command(method, params);
      if (!sent) co_return std::unexpected(sent.error());
    }
  }
  // The registered script runs only in documents loaded later, so the document already open needs
  // it evaluated directly. This happens on every refresh, including those that kept the
  // connection.
  auto installed = co_await evaluate(page_script());
  if (!installed) co_return std::unexpected(installed.error());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> Browser::select_target(std::string id) {
  auto listed = co_await targets();
  if (!listed) co_return std::unexpected(listed.error());
  std::vector<std::string> ids;
  bool found = false;
  for (const auto& entry : *listed) {
    const Value* i = entry.find("id");
    if (!i || !i->is_string()) continue;
    ids.push_back(i->as_string());
    if (i->as_string() == id) found = true;
  }
  if (!found) co_return std::unexpected("That tab is stale. List tabs again.");
  // Prepares the state so that refresh_target settles on this page: with every listed id known
  // none looks new, and the match on target_id wins. The socket must be dropped as well, because
  // with target_id already equal to the chosen id refresh_target would otherwise keep the old
  // page's connection.
  known_targets = std::move(ids);
  target_id = std::move(id);
  page_socket.reset();
  if (auto refreshed = co_await refresh_target(); !refreshed) co_return refreshed;
  // Comes after the refresh because the call needs the page script installed in the newly
  // connected page.
  auto cleared = co_await evaluate(page_call::invalidate());
  if (!cleared) co_return std::unexpected(cleared.error());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::unique_ptr<Browser>, std::string>> Browser::launch(std::string agent_name) {
  using namespace asio::experimental::awaitable_operators;
  auto executable = browser_executable();
  if (!executable) co_return std::unexpected(executable.error());
  auto id = common::managed_connections::new_id("browser");
  if (!id) co_return std::unexpected(id.error());
  std::error_code tec;
  // The finished name has to start with profile_prefix, or remove_profile_folder would refuse to
  // delete it on release.
  const fs::path folder = fs::temp_directory_path(tec) / ("quillmarsh-" + *id);
  if (tec) co_return std::unexpected(tec.message());
  // Owner-only from the start: the folder holds cookies and the debugging port's file.
  if (::mkdir(folder.c_str(), 0700) != 0) co_return std::unexpected(std::string(std::strerror(errno)));

  common::process::Command command(executable->string());
  // Port 0 lets the system pick a free port, so several browsers can run side by side; the browser
  // writes the chosen port into its profile folder, where the loop below reads it.
  command.args({"--remote-debugging-port=0", "--remote-debugging-address=127.0.0.1", "--no-first-run",
                "--no-default-browser-check", "--disable-session-crashed-bubble", "--window-size=1200,850",
                "--user-data-dir=" + folder.string(), "about:blank"})
      .standard_input(common::process::Stdio::null)
      .standard_output(common::process::Stdio::null)
      .standard_error(common::process::Stdio::null)
      .new_process_group();
  const auto executor = co_await asio::this_coro::executor;
  auto spawned = common::owned_process::spawn(executor, command, false);
  // No Browser exists yet to clean up, so the folder is removed by hand. The plain remove is
  // enough because nothing has been written into it.
  if (!spawned) {
    std::error_code ignored;
    fs::remove(folder, ignored);
    co_return std::unexpected(spawned.error().message);
  }
  // The constructor is private, which rules out make_unique. Once the fields below are filled, any
  // early return destroys this object and its destructor does the cleanup.
  std::unique_ptr<Browser> browser(new Browser(executor));
  browser->child.emplace(std::move(spawned->first));
  browser->process_guard.emplace(std::move(spawned->second));
  browser->profile_dir = folder;
  browser->agent_name = std::move(agent_name);

  // Takes the Browser as a parameter and captures nothing: a coroutine lambda's captures live in
  // the lambda object, not in the coroutine frame.
  auto start = [](Browser& b) -> asio::awaitable<std::expected<void, std::string>> {
    asio::steady_timer poll(b.executor_);
    for (;;) {
      auto closed = b.is_closed();
      if (!closed) co_return std::unexpected(closed.error());
      if (*closed) co_return std::unexpected("The browser closed during startup.");
      // The file is read on the blocking pool; it may not exist yet.
      // Named before the co_await: g++ 12 destroys a temporary with captures there twice.
      auto read_port_file = [port_file = (b.profile_dir / "DevToolsActivePort").string()]() {
        return read_text_file(port_file);
      };
      auto text = co_await async::blocking(std::move(read_port_file));
      if (text) {
        // A file that is missing, empty or without a valid first line is no error; the loop waits
        // 100 ms and reads it again. A browser that exits meanwhile is caught by the is_closed
        // check at the top.
        if (auto port = port_from_file(*text)) {
          b.debug_port = *port;
          co_return co_await b.refresh_target();
        }
      }
      poll.expires_after(port_poll_interval);
      co_await poll.async_wait(use_tuple);
    }
  };
  // Covers the polling and the first refresh_target together, so a slow connection uses up the
  // same 15 seconds as a slow start.
  asio::steady_timer deadline(executor, launch_deadline);
  // If the deadline wins, the start coroutine is cancelled and has finished before this expression
  // completes, so its reference to the browser is no longer in use when the return below destroys
  // it.
  auto outcome = co_await (start(*browser) || deadline.async_wait(use_tuple));
  if (outcome.index() == 1) co_return std::unexpected("Timed out opening the agent's browser window.");
  if (auto& started = std::get<0>(outcome); !started) co_return std::unexpected(started.error());
  co_return browser;
}

}  // namespace client::browser
