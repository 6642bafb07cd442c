#include "server/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/office/request.h"
#include "server/channel_log.h"
#include "server/routes.h"
#include "server/server_state.h"
#include "server/settings.h"
#include "server/ws_session.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Requests to the routes without a body limit of their own read no body; this bounds what the
// HTTP layer buffers for them anyway.
constexpr std::uint64_t kDefaultBodyLimit = 8u << 20;
constexpr auto kRequestTimeout = std::chrono::seconds(60);

http::response<http::string_body> to_beast(const HttpResponse& answer, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
  for (const auto& [name, value] : answer.headers) res.set(name, value);
  res.body() = answer.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

HttpRequest to_plain(const http::request<http::string_body>& req, std::string path, QueryMap query) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.path = std::move(path);
  out.query = std::move(query);
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  out.body = req.body();
  return out;
}

// Whether a failed body read is the request's fault (a malformed body) rather than the
// connection's (closed, timed out), which gets no answer.
bool receiving_failed(const boost::system::error_code& ec) {
  return ec != http::error::end_of_stream && ec != http::error::partial_message && ec != beast::error::timeout &&
         ec != asio::error::eof && ec != asio::error::connection_reset && ec != asio::error::operation_aborted;
}

// The answer to a request that cannot be read as HTTP/1.1 (a field without a colon, a control
// character in a field, a length that is no number or that contradicts chunked coding, a broken
// chunk), or nothing when the read failed on the connection's side (closed, timed out, dropped).
std::optional<HttpResponse> unreadable_request(const boost::system::error_code& ec) {
  using http::error;
  if (ec == error::header_limit) return HttpResponse::text(431, "Request header fields are too large.");
  constexpr error kMalformed[] = {
      error::bad_line_ending,    error::bad_method,            error::bad_target,
      error::bad_version,        error::bad_field,             error::bad_value,
      error::bad_content_length, error::bad_transfer_encoding, error::multiple_content_length,
      error::bad_chunk,          error::bad_chunk_extension,   error::bad_obs_fold,
  };
  for (const error kind : kMalformed) {
    if (ec == kind) return HttpResponse::text(400, "Malformed HTTP request: " + ec.message() + ".");
  }
  return std::nullopt;
}

// Answers a request whose body stays (partly) unread, then closes the connection: what follows is
// no next request. Up to `drain` bytes that the client still sends are taken in for a moment
// first, so that closing with unread data does not reset the connection before the answer is read.
asio::awaitable<void> refuse_unread(beast::tcp_stream& stream, HttpResponse answer, unsigned version,
                                    std::size_t drain) {
  boost::system::error_code ec;
  auto res = to_beast(answer, version, false);
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  char sink[16384];
  for (std::size_t drained = 0; !ec && drained < drain;) {
    drained += co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
}

// The fields of a request's head that frame its body.
BodyFraming body_framing(const http::request<http::string_body>& head) {
  BodyFraming framing;
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    framing.transfer_encodings.emplace_back(field->value().data(), field->value().size());
  }
  framing.content_length = head.count(http::field::content_length) > 0;
  framing.version = head.version();
  return framing;
}

// Whether an upgrade request carries exactly one Sec-WebSocket-Key, and a valid one.
bool has_websocket_key(const http::request<http::string_body>& req) {
  if (req.count(http::field::sec_websocket_key) != 1) return false;
  const auto key = req[http::field::sec_websocket_key];
  return valid_websocket_key(std::string_view(key.data(), key.size()));
}

// Whether a request asks to switch to a websocket, in whatever form (another method, no
// "Connection: Upgrade", HTTP/1.0): one that is not switched is a refused upgrade.
bool asks_for_websocket(const http::request<http::string_body>& req) {
  const auto [first, last] = req.equal_range(http::field::upgrade);
  for (auto field = first; field != last; ++field) {
    for (const auto& token : http::token_list(field->value())) {
      if (beast::iequals(token, "websocket")) return true;
    }
  }
  return false;
}

// Parameters live in the coroutine frame (lambda captures would not).
asio::awaitable<HttpResponse> run_handler(const Route& route, ServerState& server, HttpRequest request) {
  co_return route.handle(server, request);
}

// One connection while it waits for its client to send a request (or the rest of one), or, once
// upgraded, to say who it is: the connections a newcomer may displace when descriptors run short.
// Its fields are touched only on the connection's strand, where the drop runs too, so a drop can
// never close a socket that the connection is using for anything but that wait.
struct Waiter {
  Waiter(asio::any_io_executor e, std::function<void()> c) : executor(std::move(e)), close(std::move(c)) {}
  asio::any_io_executor executor;
  std::function<void()> close;  // ends the connection
  bool reading = false;
  std::uint64_t turn = 0;  // its place in `WaitingConnections`, set while it waits
};

// The connections that wait for their clients, oldest wait first. Safe to use from any thread.
class WaitingConnections {
 public:
  void enter(const std::shared_ptr<Waiter>& waiter) {
    waiter->reading = true;
    std::lock_guard lock(mutex_);
    waiter->turn = next_turn_++;
    waiting_.emplace(waiter->turn, waiter);
  }
  void leave(const std::shared_ptr<Waiter>& waiter) {
    waiter->reading = false;
    std::lock_guard lock(mutex_);
    waiting_.erase(waiter->turn);
  }

  // Closes the connection that has waited longest, on its own strand; false when none waits.
  // The descriptor is free once that runs.
  bool drop_oldest() {
    std::shared_ptr<Waiter> oldest;
    {
      std::lock_guard lock(mutex_);
      while (!oldest && !waiting_.empty()) {
        oldest = waiting_.begin()->second.lock();
        waiting_.erase(waiting_.begin());
      }
    }
    if (!oldest) return false;
    asio::post(oldest->executor, [oldest] {
      // The wait may have ended meanwhile; then the connection is busy and stays.
      if (oldest->reading) oldest->close();
    });
    return true;
  }

 private:
  std::mutex mutex_;  // guards both members
  std::uint64_t next_turn_ = 0;
  std::map<std::uint64_t, std::weak_ptr<Waiter>> waiting_;
};

// Counts a connection as open for as long as its session runs (a websocket's included).
struct OpenConnection {
  explicit OpenConnection(std::atomic<std::size_t>& count) : count_(count) {}
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
  ~OpenConnection() { count_.fetch_sub(1); }

 private:
  std::atomic<std::size_t>& count_;
};

// Ends a wait when the reading coroutine goes on (or its frame ends).
struct WaitScope {
  WaitScope(WaitingConnections& connections, std::shared_ptr<Waiter> waiter)
      : connections_(connections), waiter_(std::move(waiter)) {
    connections_.enter(waiter_);
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;
  ~WaitScope() { connections_.leave(waiter_); }

 private:
  WaitingConnections& connections_;
  std::shared_ptr<Waiter> waiter_;
};

// An upgraded connection until its client registers: it waits among the others that wait for
// their clients, and its socket is closed when the deadline passes first. Made, used and dropped
// on the connection's strand.
class UpgradedWait final : public RegistrationWait {
 public:
  UpgradedWait(WaitingConnections& connections, asio::any_io_executor executor, std::chrono::milliseconds deadline)
      : connections_(connections), executor_(std::move(executor)), deadline_(deadline) {}
  UpgradedWait(const UpgradedWait&) = delete;
  UpgradedWait& operator=(const UpgradedWait&) = delete;
  ~UpgradedWait() override { registered(); }

  void begin(std::function<void()> close) override {
    if (begun_) return;
    begun_ = true;
    waiter_ = std::make_shared<Waiter>(executor_, std::move(close));
    connections_.enter(waiter_);
    timer_ = std::make_unique<asio::steady_timer>(executor_, deadline_);
    // The handler keeps only the waiter: it may run after this object is gone (then cancelled).
    timer_->async_wait([waiter = waiter_](const boost::system::error_code& ec) {
      if (!ec && waiter->reading) waiter->close();
    });
  }

  void registered() override {
    if (!waiter_) return;
    connections_.leave(waiter_);
    timer_->cancel();
    timer_.reset();
    waiter_.reset();
  }

 private:
  WaitingConnections& connections_;
  asio::any_io_executor executor_;
  std::chrono::milliseconds deadline_;
  bool begun_ = false;
  std::shared_ptr<Waiter> waiter_;  // set from `begin` to `registered`
  std::unique_ptr<asio::steady_timer> timer_;
};

}  // namespace

std::chrono::milliseconds HttpServer::default_registration_deadline() {
  // Start-up has refused a value out of range already; a refusal here can only come from a
  // listener made without that check, which keeps the default.
  auto seconds = settings::read(settings::kRegistrationTimeoutSeconds);
  return std::chrono::seconds(seconds && *seconds ? **seconds : 30);
}

namespace {

// The descriptors this process has open now, or nothing when the system cannot tell.
std::optional<std::size_t> descriptors_open_now() {
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  std::size_t count = 0;
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) ++count;
  if (ec) return std::nullopt;
  // The listing's own descriptor was among them.
  return count > 0 ? count - 1 : 0;
}

// What serving opens besides the channel logs (see `descriptors_opened_while_serving`). Every
// file operation of the server (common::file_io) holds one descriptor at a time.
constexpr std::size_t kWorkspaceRewrite = 1;  // its temporary, its backup copy, then its folder
constexpr std::size_t kOfficeDatabase = 4;    // a rollback journal, a backup copy with its journal, a temporary file
// Held when serving begins, when the system cannot count them: the standard streams, the lock,
// the listener, the runtime's own and the office database.
constexpr std::size_t kHeldWhenUncounted = 16;

}  // namespace

std::size_t HttpServer::descriptors_opened_while_serving(unsigned pool_threads) {
  return ChannelLogs::max_open() + kWorkspaceRewrite + kOfficeDatabase + pool_threads;
}

unsigned HttpServer::pool_threads_for(unsigned wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const auto allowed = std::max<rlim_t>(limit.rlim_cur / 16, 4);
  return allowed < wanted ? static_cast<unsigned>(allowed) : wanted;
}

std::size_t HttpServer::default_connection_limit(std::size_t held, unsigned pool_threads) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65'536;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t reserve = std::max(held + descriptors_opened_while_serving(pool_threads), descriptors / 8);
  return descriptors > reserve + 1 ? descriptors - reserve : 1;
}

struct HttpServer::Impl {
  ServerState& server;
  // Declared before the runtime: the sessions it still holds when it is destroyed use them.
  std::atomic<std::size_t> open_connections{0};
  WaitingConnections waiting;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::unique_ptr<asio::thread_pool> pool;
  std::string failure;
  std::optional<std::size_t> connection_limit;  // set by `limit_connections`, else at `serve`
  std::chrono::milliseconds registration_deadline = default_registration_deadline();

  explicit Impl(ServerState& s) : server(s) {}

  asio::awaitable<void> session(beast::tcp_stream stream);
  asio::awaitable<void> accept_loop();
  // Whether a newly accepted connection may stay: past the limit the connection that has waited
  // longest for its client makes room, and without one the newcomer is turned away.
  bool make_room();
};

asio::awaitable<void> HttpServer::Impl::session(beast::tcp_stream stream) {
  OpenConnection counted(open_connections);
  // While the connection waits for a request the stream is its own; it is moved away only once
  // the wait is over, to a websocket, which waits (if at all) in a `Waiter` of its own.
  auto waiter = std::make_shared<Waiter>(stream.get_executor(), [&stream] {
    boost::system::error_code ignored;
    stream.socket().close(ignored);
  });
  beast::flat_buffer buffer;
  for (;;) {
    boost::system::error_code ec;
    http::request_parser<http::string_body> parser;
    parser.body_limit(kDefaultBodyLimit);
    stream.expires_after(kRequestTimeout);
    // Until its request is in, the connection may be dropped to make room for a newcomer.
    std::optional<WaitScope> wait;
    wait.emplace(waiting, waiter);
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A request that is not HTTP is told so before the connection closes; what follows it can
      // be no next request.
      wait.reset();
      std::optional<HttpResponse> refusal = unreadable_request(ec);
      if (ec == http::error::body_limit) {
        const auto too_long = common::office::receive_refusal(common::office::ReceiveFailure{true, {}});
        refusal = HttpResponse::text(too_long.status, too_long.text);
      }
      if (refusal) co_await refuse_unread(stream, std::move(*refusal), 11, 64u << 10);
      co_return;
    }

    auto& head = parser.get();
    std::string_view target(head.target().data(), head.target().size());
    auto question = target.find('?');
    std::string path(target.substr(0, question));
    std::string_view raw_query = question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    RouteMatch route = match_route(head.method_string(), path);
    // A body whose end the server cannot find (an unknown coding, or two ways of framing it) is
    // never read, and what follows the head can be no next request: answered, then closed,
    // whatever the route. The command route words a body it could not receive its own way.
    if (auto refusal = unframed_body_refusal(body_framing(head))) {
      wait.reset();
      if (route.kind == RouteKind::office_command && refusal->status == 400) {
        const auto failed = common::office::receive_refusal(common::office::ReceiveFailure{false, refusal->body});
        refusal = HttpResponse::text(failed.status, failed.text);
      }
      co_await refuse_unread(stream, std::move(*refusal), head.version(), 64u << 10);
      co_return;
    }
    if (route.body_limit) parser.body_limit(*route.body_limit);

    std::optional<HttpResponse> answer;
    if (!route.route) {
      answer = HttpResponse::empty(route.status);
    }
    // The command route's content type is decided from the header, before any of the body is
    // read: a body of the wrong type is refused whatever its length. (Without a body the handler
    // gives the same answer and the connection stays open.)
    if (route.kind == RouteKind::office_command && !parser.is_done()) {
      std::optional<std::string_view> content_type;
      if (auto it = head.find(http::field::content_type); it != head.end())
        content_type = std::string_view(it->value().data(), it->value().size());
      if (auto refused = common::office::content_type_refusal(content_type)) {
        wait.reset();
        co_await refuse_unread(stream, HttpResponse::text(refused->status, std::move(refused->text)), head.version(),
                               4u << 20);
        co_return;
      }
    }
    // The parser compares a declared length with its limit while it reads the header, before the
    // route is known, so the route's own limit is checked here; a chunked body is checked as it comes.
    bool too_long = route.body_limit && parser.content_length() && *parser.content_length() > *route.body_limit;
    if (!too_long) {
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    }
    wait.reset();
    if (too_long || ec == http::error::body_limit) {
      const auto refusal = common::office::receive_refusal(common::office::ReceiveFailure{true, {}});
      co_await refuse_unread(stream, HttpResponse::text(refusal.status, refusal.text), head.version(), 4u << 20);
      co_return;
    }
    if (ec && route.kind == RouteKind::office_command && receiving_failed(ec)) {
      // A body that arrived malformed (a broken chunk): answered with the HTTP layer's own text.
      const auto refusal = common::office::receive_refusal(common::office::ReceiveFailure{false, ec.message()});
      co_await refuse_unread(stream, HttpResponse::text(refusal.status, refusal.text), head.version(), 4u << 20);
      co_return;
    }
    if (auto refusal = ec ? unreadable_request(ec) : std::nullopt) {
      co_await refuse_unread(stream, std::move(*refusal), head.version(), 64u << 10);
      co_return;
    }
    if (ec) co_return;
    auto req = parser.release();
    bool keep_alive = req.keep_alive();

    if (!answer) {
      const Route& entry = *route.route;
      HttpRequest plain = to_plain(req, std::move(path), decode_query(raw_query));
      plain.param = std::move(route.id);
      switch (entry.mode) {
        case RouteMode::websocket: {
          const bool upgrade = beast::websocket::is_upgrade(req);
          if (upgrade && !has_websocket_key(req)) {
            answer = HttpResponse::text(400, std::string(kBadWebsocketKey));
            break;
          }
          answer = entry.admit(server, plain, upgrade);
          if (!answer && entry.socket) {
            stream.expires_never();
            UpgradedWait registration(waiting, stream.get_executor(), registration_deadline);
            co_await entry.socket->run(std::move(stream), std::move(req), server, *pool, registration);
            co_return;
          }
          if (!answer) answer = HttpResponse::empty(503);
          break;
        }
        case RouteMode::inline_answer:
          answer = entry.handle(server, plain);
          break;
        case RouteMode::blocking_pool:
          answer = co_await asio::co_spawn(*pool, run_handler(entry, server, std::move(plain)), asio::use_awaitable);
          break;
      }
    }
    // An upgrade answered over HTTP was refused (a bad key, no token, no such route ...): what the
    // client sends next would be websocket frames, not a next request, so the answer closes it.
    if (asks_for_websocket(req)) {
      co_await refuse_unread(stream, std::move(*answer), req.version(), 64u << 10);
      co_return;
    }
    auto res = to_beast(*answer, req.version(), keep_alive);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep_alive) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

bool HttpServer::Impl::make_room() {
  if (open_connections.load() <= *connection_limit) return true;
  return waiting.drop_oldest();
}

asio::awaitable<void> HttpServer::Impl::accept_loop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(asio::make_strand(ioc));
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Running out of descriptors or memory is passing: wait and accept again. Anything else
      // means the listener itself failed. Out of descriptors, the connection that has waited
      // longest for its client gives its own back, so newcomers are not locked out until
      // the request time-out frees some.
      const bool no_descriptors =
          ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
      if (no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted) {
        const bool dropped = no_descriptors && waiting.drop_oldest();
        asio::steady_timer pause(ioc, std::chrono::milliseconds(dropped ? 5 : 100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      failure = ec.message();
      ioc.stop();
      co_return;
    }
    open_connections.fetch_add(1);
    if (!make_room()) {
      // Every connection is busy or upgraded: this one is turned away at once rather than
      // left to wait, and the descriptors kept back stay free for the hub's files.
      open_connections.fetch_sub(1);
      socket.close(ec);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = socket.get_executor();
    // The count taken above passes to the session, which gives it back when it ends.
    asio::co_spawn(executor, session(beast::tcp_stream(std::move(socket))), asio::detached);
  }
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(ServerState& server,
                                                                       const BindAddress& address) {
  auto impl = std::make_unique<Impl>(server);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address.host, ec);
  if (ec) return std::unexpected(ec.message());
  tcp::endpoint endpoint(ip, address.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && endpoint.protocol() == tcp::v6()) impl->acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

void HttpServer::limit_connections(std::size_t count) { impl_->connection_limit = std::max<std::size_t>(count, 1); }

void HttpServer::limit_registration_wait(std::chrono::milliseconds deadline) {
  impl_->registration_deadline = std::max(deadline, std::chrono::milliseconds(1));
}

std::size_t HttpServer::open_connections() const { return impl_->open_connections.load(); }

unsigned short HttpServer::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::string HttpServer::serve(unsigned io_threads, unsigned pool_threads) {
  pool_threads = std::max(pool_threads, 1u);
  io_threads = std::max(io_threads, 1u);
  impl_->pool = std::make_unique<asio::thread_pool>(pool_threads);
  // Counted now, when the server holds everything it keeps for the whole run: the lock, the
  // listener, the runtime's own descriptors and the office database.
  if (!impl_->connection_limit) {
    impl_->connection_limit =
        default_connection_limit(descriptors_open_now().value_or(kHeldWhenUncounted), pool_threads);
  }
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < io_threads; ++i) threads.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : threads) t.join();
  impl_->pool->stop();
  impl_->pool->join();
  return impl_->failure;
}

void HttpServer::stop() {
  asio::post(impl_->ioc, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    impl_->ioc.stop();
  });
}

}  // namespace server
