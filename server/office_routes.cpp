#include "server/office_routes.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "common/office.h"
#include "common/office/request.h"
#include "common/runtime_identity.h"
#include "server/office/store.h"
#include "server/server_state.h"
#include "server/ws_session.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

using common::json::Value;

constexpr const char* kOwnerRequired =
    "Office owner authentication is required. Chat roles and server admission tokens do not grant CEO authority.";
constexpr const char* kFeedFailure = R"({"error":"Office storage is unavailable; refresh after recovery"})";
constexpr auto kFeedInterval = std::chrono::milliseconds(500);
constexpr std::uint64_t kFeedPage = 200;

std::string error_object(std::string_view text) {
  std::string out = R"({"error":)";
  common::json::append_string(out, text);
  out += '}';
  return out;
}

// Visible ASCII, spaces and tabs only: the header values the office reads at all.
bool plain_header_text(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// "Bearer " and exactly the owner key: nothing trimmed, no other scheme spelling, and every byte
// compared whatever differs first.
bool owner_authenticated(const office::Office& office, const HttpRequest& request) {
  const std::string* value = request.header("authorization");
  if (value == nullptr || !plain_header_text(*value) || value->size() < 7) return false;
  std::string_view text(*value);
  if (!text.starts_with("Bearer ")) return false;
  return constant_time_equal(text.substr(7), office.owner_key());
}

// The request identity: the header's text when it is plain (an empty value is an identity too).
std::optional<std::string> request_identity(const HttpRequest& request) {
  const std::string* value = request.header("idempotency-key");
  if (value == nullptr || !plain_header_text(*value)) return std::nullopt;
  return *value;
}

// The feed's starting point: an unsigned decimal with one optional "+", else 0.
std::uint64_t feed_cursor(const QueryMap& query) {
  auto found = query.find("after");
  if (found == query.end()) return 0;
  std::string_view text = found->second;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return 0;
  return office::store::parse_unsigned(text).value_or(0);
}

using WebSocket = websocket::stream<beast::tcp_stream>;

// What the feed's reader tells the ticking loop.
struct FeedState {
  bool ended = false;
  asio::steady_timer* timer = nullptr;
};

// Reads the client's frames until one ends the feed: a binary or close frame, an error or the
// end of the stream. Text frames are ignored; the websocket layer answers pings.
asio::awaitable<void> read_feed(std::shared_ptr<WebSocket> ws, std::shared_ptr<FeedState> state) {
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || ws->got_binary()) break;
    buffer.consume(buffer.size());
  }
  state->ended = true;
  if (state->timer) state->timer->cancel();
}

// One page of the feed, read on the pool for blocking work.
asio::awaitable<std::expected<Value, std::string>> feed_page(office::Office office, std::uint64_t cursor) {
  co_return office.events(cursor, kFeedPage);
}

// The owner proved who they are before the upgrade: the feed is never made to wait for that.
asio::awaitable<void> run_feed(beast::tcp_stream stream, beast::http::request<beast::http::string_body> request,
                               ServerState& server, asio::thread_pool& pool, RegistrationWait&) {
  if (!server.office) co_return;
  office::Office office = *server.office;
  std::string_view target(request.target().data(), request.target().size());
  auto question = target.find('?');
  std::uint64_t cursor =
      feed_cursor(decode_query(question == std::string_view::npos ? std::string_view{} : target.substr(question + 1)));

  auto ws = std::make_shared<WebSocket>(std::move(stream));
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws->read_message_max(kMaxFrameBytes);
  ws->text(true);
  boost::system::error_code ec;
  co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  auto executor = ws->get_executor();
  asio::steady_timer timer(executor);
  auto state = std::make_shared<FeedState>();
  state->timer = &timer;
  asio::co_spawn(executor, read_feed(ws, state), asio::detached);

  auto next = std::chrono::steady_clock::now();
  while (!state->ended) {
    std::optional<std::expected<Value, std::string>> page;
    try {
      auto read = feed_page(office, cursor);
      page = co_await asio::co_spawn(pool, std::move(read), asio::use_awaitable);
    } catch (const std::exception&) {
      page.reset();
    }
    if (state->ended) break;
    if (!page || !*page) {
      // The store failed: say so once and end; the client reconnects after recovery.
      co_await ws->async_write(asio::buffer(std::string_view(kFeedFailure)),
                               asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    if (const Value* next_cursor = (*page)->find("cursor"); next_cursor && next_cursor->is_integer()) {
      if (next_cursor->kind() == common::json::Kind::UInt) {
        cursor = next_cursor->as_uint();
      } else if (next_cursor->as_int() >= 0) {
        cursor = static_cast<std::uint64_t>(next_cursor->as_int());
      }
    }
    const std::string frame = common::json::write_canonical(**page);
    co_await ws->async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // A fixed interval: a slow read does not shift later ticks, and missed ticks are skipped.
    const auto now = std::chrono::steady_clock::now();
    next += kFeedInterval;
    if (next < now) next = now;
    timer.expires_at(next);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  state->timer = nullptr;
  boost::system::error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

}  // namespace

const SocketRoute kOfficeFeed{run_feed};

HttpResponse office_identity(ServerState& server, const HttpRequest& request) {
  // Every failure is the same bare 400: a caller cannot tell a missing office from a bad nonce.
  if (!server.office) return HttpResponse::empty(400);
  auto nonce = request.query.find("nonce");
  if (nonce == request.query.end()) return HttpResponse::empty(400);
  auto answer = server.office->identity(nonce->second);
  if (!answer) return HttpResponse::empty(400);
  return HttpResponse::json(200, common::json::write_canonical(*answer));
}

HttpResponse office_command(ServerState& server, const HttpRequest& request) {
  // The whole body is read first: a body that cannot be read is answered the same whatever
  // credentials came with it, and nothing of it goes further.
  std::optional<std::string_view> content_type;
  if (const std::string* type = request.header("content-type")) content_type = *type;
  auto command = common::office::read_command_body(content_type, common::office::ReceivedBody(request.body));
  if (!command) return HttpResponse::text(command.error().status, std::move(command.error().text));
  if (auto allowed = common::runtime_identity::require_retained_office_request(command->kind()); !allowed) {
    return HttpResponse::json(403, error_object(allowed.error()));
  }
  if (!server.office) return HttpResponse::text(503, "Office coordinator is unavailable");
  if (!owner_authenticated(*server.office, request)) return HttpResponse::json(401, error_object(kOwnerRequired));
  const auto identity = request_identity(request);
  try {
    auto answer = server.office->command_with_receipt(
        *command, identity ? std::optional<std::string_view>(*identity) : std::nullopt);
    if (!answer) return HttpResponse::json(400, error_object(answer.error()));
    return HttpResponse::json(200, common::json::write_canonical(*answer));
  } catch (const std::exception&) {
    return HttpResponse::json(500, error_object("Office command could not complete"));
  }
}

std::optional<HttpResponse> office_events_admission(ServerState& server, const HttpRequest& request, bool upgrade) {
  // Decided on the plain request, before the upgrade is accepted.
  if (!upgrade) return HttpResponse::text(400, "Connection header did not include 'upgrade'");
  if (!server.office) return HttpResponse::empty(503);
  if (!owner_authenticated(*server.office, request)) return HttpResponse::empty(401);
  return std::nullopt;
}

}  // namespace server
