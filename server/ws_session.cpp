#include "server/ws_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "common/message.h"
#include "server/app_state.h"
#include "server/connection.h"
#include "server/outbox.h"
#include "server/server_state.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using WebSocket = websocket::stream<beast::tcp_stream>;

namespace {

constexpr std::size_t kIdleBufferBytes = 64u << 10;
constexpr std::size_t kReadChunkBytes = 64u << 10;

// A message that has begun must be complete within this time, plus one second for every
// 64 KiB that arrived, so a slow but honest upload of the largest message still gets through
// while a client that sends one byte a second holds its connection only this long.
constexpr auto kMessageDeadline = std::chrono::seconds(20);
constexpr std::size_t kBytesPerExtraSecond = 64u << 10;

// The deadline of the message being read; touched only on the connection's strand.
struct MessageClock {
  std::optional<std::chrono::steady_clock::time_point> started;
  std::size_t received = 0;
  bool ended = false;
};

// Ends the connection when a message stays incomplete past its deadline.
asio::awaitable<void> watch_messages(std::weak_ptr<WebSocket> weak, std::shared_ptr<MessageClock> clock) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto ws = weak.lock();
    if (!ws || clock->ended) co_return;
    if (!clock->started) continue;
    const auto deadline = *clock->started + kMessageDeadline +
                          std::chrono::seconds(clock->received / kBytesPerExtraSecond);
    if (std::chrono::steady_clock::now() >= deadline) {
      beast::get_lowest_layer(*ws).socket().close(ec);
      co_return;
    }
  }
}

// Sends every queued frame, in order, until the queue is closed or a send fails.
asio::awaitable<void> write_frames(std::shared_ptr<WebSocket> ws, std::shared_ptr<Outbox> outbox) {
  auto timer = std::make_shared<asio::steady_timer>(ws->get_executor());
  auto executor = ws->get_executor();
  for (;;) {
    if (auto frame = outbox->try_pop()) {
      boost::system::error_code ec;
      co_await ws->async_write(asio::buffer(**frame), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // Later frames for this connection are never sent; stop taking them.
        outbox->close();
        co_return;
      }
      continue;
    }
    if (outbox->closed()) co_return;
    timer->expires_at(asio::steady_timer::time_point::max());
    // The wake-up is posted to this connection's strand, so it runs only after the wait below
    // has begun and cannot be lost. The timer, not the queue, holds the waiting writer, so a
    // runtime that stops with the writer waiting still ends it.
    // Deferred: made on a thread of the runtime (a batch's wake-ups are, see `WakeGroup`), it
    // queues on that thread instead of waking another one, and the runtime's threads hand the
    // wake-ups on to each other.
    if (!outbox->wait([executor, timer] { asio::defer(executor, [timer] { timer->cancel(); }); })) {
      continue;
    }
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

// Coroutines below take their inputs as parameters, which live in the coroutine frame; a lambda's
// captures would die with the lambda object while the coroutine still runs.
asio::awaitable<void> handle_message(std::shared_ptr<Connection> connection, common::message::ClientMessage message,
                                     std::function<void()> done) {
  connection->handle(std::move(message), std::move(done));
  co_return;
}

// The end of one message's handling, told on the connection's strand: the reader waits on the
// timer without holding a thread while the outcome waits for the disk.
struct Handled {
  explicit Handled(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool done = false;
};

// Until the client says who it is, its connection may make room for a newcomer and ends at the
// registration deadline (closing the socket ends the reader as a client's close would).
void wait_for_registration(RegistrationWait& registration, Connection& connection,
                           const std::shared_ptr<WebSocket>& ws) {
  registration.begin([weak = std::weak_ptr<WebSocket>(ws)] {
    if (auto socket = weak.lock()) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*socket).socket().close(ignored);
    }
  });
  connection.on_registered([&registration] { registration.registered(); });
}

}  // namespace

std::optional<HttpResponse> chat_socket_admission(ServerState& server, const HttpRequest& request, bool upgrade) {
  if (!upgrade) return HttpResponse::text(400, "Connection header did not include 'upgrade'");
  if (!admitted(server, request.query)) return HttpResponse::text(401, "invalid or missing token");
  return std::nullopt;
}

namespace {

asio::awaitable<void> handle_socket(beast::tcp_stream stream, beast::http::request<beast::http::string_body> request,
                                    ServerState& server, asio::thread_pool& pool, RegistrationWait& registration) {
  auto ws = std::make_shared<WebSocket>(std::move(stream));
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws->read_message_max(kMaxFrameBytes);
  ws->auto_fragment(false);
  ws->text(true);
  boost::system::error_code ec;
  co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  auto outbox = std::make_shared<Outbox>();
  server.outgoing->enroll(outbox);
  auto executor = ws->get_executor();
  // The writer of the workspace hands the wake-ups of each batch's frames to one thread of the
  // runtime in one go.
  auto& runtime_context = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  server.hub.wake_with([runtime = runtime_context.get_executor()](WakeGroup::Wakes wakes) {
    asio::post(runtime, [wakes = std::move(wakes)] {
      for (const auto& wake : wakes) wake();
    });
  });
  // A client that stops reading is disconnected once its queue overflows: closing the socket
  // ends both the pending write and the reader, which then leaves the channels as usual.
  outbox->on_overflow([executor, weak = std::weak_ptr<WebSocket>(ws)] {
    asio::post(executor, [weak] {
      if (auto socket = weak.lock()) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(*socket).socket().close(ignored);
      }
    });
  });
  asio::co_spawn(executor, write_frames(ws, outbox), asio::detached);

  auto connection = std::make_shared<Connection>(server.hub, outbox);
  wait_for_registration(registration, *connection, ws);
  auto clock = std::make_shared<MessageClock>();
  auto handled = std::make_shared<Handled>(executor);
  asio::co_spawn(executor, watch_messages(ws, clock), asio::detached);
  beast::flat_buffer buffer;
  for (;;) {
    // One message, read a piece at a time so that its deadline starts with its first bytes.
    do {
      const std::size_t got =
          co_await ws->async_read_some(buffer, kReadChunkBytes, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (!clock->started) clock->started = std::chrono::steady_clock::now();
      clock->received += got;
    } while (!ws->is_message_done());
    clock->started.reset();
    clock->received = 0;
    if (ec) break;
    if (ws->got_text()) {
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      // One large frame must not keep its memory for the rest of the connection.
      if (buffer.capacity() > kIdleBufferBytes) buffer.shrink_to_fit();
      auto message = connection->read_text(text);
      if (message && Connection::quick(*message)) {
        // Short hub work that neither touches the disk nor waits for it runs right here, and the
        // next frame is read while its outcome waits for the disk.
        connection->handle(std::move(*message));
      } else if (message) {
        handled->done = false;
        handled->timer.expires_at(asio::steady_timer::time_point::max());
        // Posted to this strand: it runs only once the reader waits below, or has looked.
        std::function<void()> done = [executor, handled] {
          asio::post(executor, [handled] {
            handled->done = true;
            handled->timer.cancel();
          });
        };
        if (Connection::light(*message)) {
          connection->handle(std::move(*message), std::move(done));
        } else {
          // The rest may touch the disk (media, reading a long history or task list): it runs on
          // the pool for blocking work, which lets the thread go once the hub work is queued.
          auto work = asio::co_spawn(pool, handle_message(connection, std::move(*message), std::move(done)),
                                     asio::use_awaitable);
          co_await std::move(work);
        }
        // The next frame waits for this one's answer, which may wait for the disk.
        while (!handled->done) {
          boost::system::error_code ignored;
          co_await handled->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
      }
    } else {
      buffer.consume(buffer.size());  // binary frames get no answer
    }
  }
  clock->ended = true;
  // Leaving queues its records and frames; they follow without this connection.
  connection->end();
  outbox->close();
  boost::system::error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

}  // namespace

const SocketRoute kChatSocket{handle_socket};

}  // namespace server
