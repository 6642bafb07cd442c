#include "client/ws_connection.h"

#include <sys/socket.h>
#if defined(__linux__)
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <cstddef>
#endif

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/tls.h"
#include "common/unicode.h"
#include "common/url.h"

namespace client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// The server's frames (history, images) can be large; no smaller limit than the server's.
constexpr std::size_t kFrameLimit = 64u * 1024 * 1024;
// How much of a refusing server's answer is shown.
constexpr std::size_t kRefusalShown = 300;

#if defined(__linux__)
// The kernel's TCP statistics as far as the acknowledged bytes. The C library declares the
// record only up to its older fields; the kernel's record only ever grows at its end, and says
// how much of it it filled.
struct TcpStatistics {
  struct tcp_info known;
  std::uint64_t pacing_rate;
  std::uint64_t max_pacing_rate;
  std::uint64_t bytes_acked;
};
static_assert(offsetof(TcpStatistics, bytes_acked) == 120, "the kernel's layout of tcp_info");

std::optional<std::uint64_t> acknowledged_bytes(int fd) {
  TcpStatistics statistics{};
  socklen_t size = sizeof statistics;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &statistics, &size) != 0) return std::nullopt;
  if (size < offsetof(TcpStatistics, bytes_acked) + sizeof statistics.bytes_acked) return std::nullopt;
  return statistics.bytes_acked;
}

// What the socket has taken and what the peer acknowledged, read so that both describe the
// same moment: the bytes not yet acknowledged are read between two equal readings of the
// acknowledged ones (nothing is written meanwhile; only acknowledgements move).
std::optional<WsConnection::Flow> flow_of(int fd) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto before = acknowledged_bytes(fd);
    int unacknowledged = 0;
    if (!before || ::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged < 0) return std::nullopt;
    const auto after = acknowledged_bytes(fd);
    if (after == before) return WsConnection::Flow{*before + static_cast<std::uint64_t>(unacknowledged), *before};
  }
  return std::nullopt;
}
#else
std::optional<WsConnection::Flow> flow_of(int) { return std::nullopt; }
#endif

// A refused upgrade names the server's status and its own sentence, not only the fact.
std::string refusal_text(const websocket::response_type& answer) {
  std::string text = fmt::format("The server refused the connection with HTTP status {}", answer.result_int());
  const auto reason = beast::http::obsolete_reason(answer.result());
  if (!reason.empty() && reason != "<unknown-status>") text += fmt::format(" ({})", std::string_view(reason));
  std::string said = common::unicode::to_valid_utf8(answer.body());
  for (char& c : said) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  const std::string_view shown = common::unicode::trim(common::unicode::cut(said, kRefusalShown));
  if (!shown.empty()) text += fmt::format(": {}", shown);
  return text;
}

template <typename Stream>
class Connection final : public WsConnection {
 public:
  template <typename... Args>
  explicit Connection(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  websocket::stream<Stream>& ws() { return ws_; }

  asio::awaitable<WsFrame> read() override {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, kUseTuple);
      if (ec == websocket::error::closed) co_return WsFrame{WsFrame::Kind::Closed, {}};
      if (ec == asio::error::eof || ec == beast::http::error::end_of_stream ||
          ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset) {
        co_return WsFrame{WsFrame::Kind::Ended, {}};
      }
      if (ec) co_return WsFrame{WsFrame::Kind::Failed, ec.message()};
      if (!ws_.got_text()) continue;
      co_return WsFrame{WsFrame::Kind::Text, beast::buffers_to_string(buffer.data())};
    }
  }

  asio::awaitable<std::expected<void, std::string>> write(std::string text) override {
    ws_.text(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kUseTuple);
    if (ec) co_return std::unexpected(ec.message());
    ++writes_done_;
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<std::expected<void, std::string>> close() override {
    auto [ec] = co_await ws_.async_close(websocket::close_reason{}, kUseTuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  void drop() override {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (socket.is_open()) {
      last_flow_ = flow_of(socket.native_handle());
      boost::system::error_code ignored;
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
    }
    // Closing the lowest layer cancels the operations waiting on it, Beast's included.
    beast::get_lowest_layer(ws_).close();
  }

  std::optional<Flow> flow() override {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (!socket.is_open()) return last_flow_;
    return flow_of(socket.native_handle());
  }

  std::uint64_t taken() override {
    if (auto now = flow()) return now->acknowledged;
    return writes_done_;
  }

 private:
  websocket::stream<Stream> ws_;
  std::uint64_t writes_done_ = 0;
  std::optional<Flow> last_flow_;  // what `flow` said when the connection was dropped
};

struct Target {
  bool tls = false;
  std::string host;  // as written in the URL, without IPv6 brackets
  std::string host_header;
  std::string port;
  std::string path;
};

std::expected<Target, std::string> target_of(const std::string& text) {
  auto url = common::url::parse(text);
  if (!url) return std::unexpected(url.error());
  Target t;
  const std::string scheme = url->protocol();
  if (scheme != "ws:" && scheme != "wss:") {
    return std::unexpected("Server URL must be a valid ws:// or wss:// address.");
  }
  t.tls = scheme == "wss:";
  t.host = url->hostname();
  if (t.host.size() > 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.host_header = url->host();
  t.port = std::to_string(url->port_or_default().value_or(t.tls ? 443 : 80));
  t.path = url->pathname() + url->search();
  if (t.path.empty()) t.path = "/";
  return t;
}

// Resolves, connects and runs the websocket handshake (and TLS below it for "wss").
asio::awaitable<std::expected<std::unique_ptr<WsConnection>, std::string>> open(Target target) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, kUseTuple);
  if (rec) co_return std::unexpected(rec.message());

  auto set_agent = [](auto& ws) {
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "Quillmarsh client");
    }));
    ws.read_message_max(kFrameLimit);
  };

  if (!target.tls) {
    auto connection = std::make_unique<Connection<beast::tcp_stream>>(executor);
    auto& ws = connection->ws();
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kUseTuple);
    if (cec) co_return std::unexpected(cec.message());
    set_agent(ws);
    websocket::response_type answer;
    auto [hec] = co_await ws.async_handshake(answer, target.host_header, target.path, kUseTuple);
    if (hec == websocket::error::upgrade_declined) co_return std::unexpected(refusal_text(answer));
    if (hec) co_return std::unexpected(hec.message());
    co_return std::unique_ptr<WsConnection>(std::move(connection));
  }

  auto settings = common::tls::client_config();
  auto connection =
      std::make_unique<Connection<beast::ssl_stream<beast::tcp_stream>>>(executor, *settings);
  auto& ws = connection->ws();
  if (auto prepared = common::tls::prepare_connection(ws.next_layer().native_handle(), target.host);
      !prepared) {
    co_return std::unexpected(prepared.error());
  }
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, kUseTuple);
  if (cec) co_return std::unexpected(cec.message());
  auto [tec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (tec) co_return std::unexpected(tec.message());
  set_agent(ws);
  websocket::response_type answer;
  auto [hec] = co_await ws.async_handshake(answer, target.host_header, target.path, kUseTuple);
  if (hec == websocket::error::upgrade_declined) co_return std::unexpected(refusal_text(answer));
  if (hec) co_return std::unexpected(hec.message());
  // The settings object must outlive the stream; keep it alive with the connection.
  struct Holder final : WsConnection {
    std::shared_ptr<asio::ssl::context> settings;
    std::unique_ptr<WsConnection> inner;
    asio::awaitable<WsFrame> read() override { return inner->read(); }
    asio::awaitable<std::expected<void, std::string>> write(std::string text) override {
      return inner->write(std::move(text));
    }
    asio::awaitable<std::expected<void, std::string>> close() override { return inner->close(); }
    void drop() override { inner->drop(); }
    std::optional<Flow> flow() override { return inner->flow(); }
    std::uint64_t taken() override { return inner->taken(); }
  };
  auto holder = std::make_unique<Holder>();
  holder->settings = settings;
  holder->inner = std::move(connection);
  co_return std::unique_ptr<WsConnection>(std::move(holder));
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<WsConnection>, std::string>> WsConnection::connect(
    std::string url, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto target = target_of(url);
  if (!target) co_return std::unexpected(target.error());
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto result = co_await (open(std::move(*target)) || timer.async_wait(asio::use_awaitable));
  if (result.index() == 1) co_return std::unexpected(kConnectTimeoutText);
  co_return std::move(std::get<0>(result));
}

asio::awaitable<bool> end_within(WsConnection& connection, std::chrono::milliseconds limit,
                                 asio::awaitable<void> goodbye) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The connection is dropped, not only `goodbye` cancelled: that ends its step whether or not
  // the step reacts to cancellation, and with it any other operation that holds the step up
  // (the reader's answer to a ping, left waiting by a server that stopped reading).
  auto expire = [](asio::steady_timer& timer, WsConnection& connection) -> asio::awaitable<void> {
    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (!ec) connection.drop();
  };
  auto raced = co_await (std::move(goodbye) || expire(timer, connection));
  co_return raced.index() == 0;
}

}  // namespace client
