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

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <variant>

#include "common/message.h"
#include "server/app_state.h"
#include "server/connection.h"
#include "server/delivery.h"
#include "server/outbox.h"
#include "server/server_state.h"
#include "server/settings.h"

namespace server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace msg = common::message;

// The server-wide queue budget may not be set below four of the largest messages a client sends.
static_assert(settings::kMaxQueuedBytes.min == 4 * kMaxFrameBytes);

namespace {

// What the socket of a connection has taken in all, counted as the writes go, also in the middle
// of a large frame; used on the connection's strand only. It limits nothing.
struct WrittenBytes {
  std::uint64_t total = 0;
};

class WriteCount {
 public:
  explicit WriteCount(std::shared_ptr<WrittenBytes> written) : written_(std::move(written)) {}

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const { return kAll; }
  std::size_t available_write_bytes() const { return kAll; }
  void transfer_read_bytes(std::size_t) const {}
  void transfer_write_bytes(std::size_t bytes) const { written_->total += bytes; }
  void on_timer() const {}

  std::shared_ptr<WrittenBytes> written_;
};

using WebSocket = websocket::stream<beast::basic_stream<asio::ip::tcp, asio::any_io_executor, WriteCount>>;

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

// How often the peer's progress is looked at while a write waits for the socket, and how many
// looks in a row that find no write waiting put the looking to sleep (so that a connection that
// writes often does not wake it for every frame).
constexpr auto kPeerProbeInterval = std::chrono::milliseconds(200);
constexpr int kIdleProbes = 5;

// The writer's view of what the peer has taken, on the connection's strand: the bytes the socket
// took less those its kernel still holds unacknowledged (`SIOCOUTQ`), so that a send buffer
// grown to megabytes neither hides a client that reads nothing nor makes one that reads slowly
// look stalled while the buffer frees room in large steps.
struct PeerMeter {
  PeerMeter(const asio::any_io_executor& executor, std::shared_ptr<WrittenBytes> written)
      : timer(executor), written(std::move(written)) {}

  void probe(WebSocket& ws, Outbox& outbox) const {
    int unacknowledged = 0;
    auto& socket = beast::get_lowest_layer(ws).socket();
    if (!socket.is_open() || ::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) != 0) return;
    const auto held = static_cast<std::uint64_t>(std::max(unacknowledged, 0));
    if (written->total >= held) outbox.peer_took(written->total - held);
  }

  asio::steady_timer timer;
  std::shared_ptr<WrittenBytes> written;
  bool writing = false;  // a write waits for the socket
  bool armed = false;    // the timer runs for it
  int idle = 0;          // looks in a row that found no write waiting
};

// Looks at the peer's progress every `kPeerProbeInterval` while a write waits for the socket;
// sleeps once none has for a while, until the writer wakes it.
asio::awaitable<void> watch_peer(std::weak_ptr<WebSocket> weak, std::shared_ptr<PeerMeter> meter,
                                 std::shared_ptr<Outbox> outbox) {
  for (;;) {
    boost::system::error_code ec;
    co_await meter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto ws = weak.lock();
    if (!ws || outbox->closed()) co_return;
    if (ec == asio::error::operation_aborted) continue;  // armed by the writer, or ended
    if (meter->writing) {
      meter->probe(*ws, *outbox);
      meter->idle = 0;
    } else if (++meter->idle >= kIdleProbes) {
      meter->armed = false;
      meter->timer.expires_at(asio::steady_timer::time_point::max());
      continue;
    }
    meter->timer.expires_after(kPeerProbeInterval);
  }
}

// Sends every queued frame, in order, until the queue is closed or a send fails.
asio::awaitable<void> write_frames(std::shared_ptr<WebSocket> ws, std::shared_ptr<Outbox> outbox,
                                   std::shared_ptr<PeerMeter> meter) {
  auto timer = std::make_shared<asio::steady_timer>(ws->get_executor());
  auto executor = ws->get_executor();
  for (;;) {
    if (auto frame = outbox->try_pop()) {
      meter->writing = true;
      if (!meter->armed) {
        meter->armed = true;
        meter->idle = 0;
        meter->timer.expires_after(kPeerProbeInterval);
      }
      boost::system::error_code ec;
      co_await ws->async_write(asio::buffer(**frame), asio::redirect_error(asio::use_awaitable, ec));
      meter->writing = false;
      if (ec) {
        // Later frames for this connection are never sent; stop taking them.
        outbox->close();
        meter->timer.cancel();
        co_return;
      }
      meter->probe(*ws, *outbox);
      continue;
    }
    if (outbox->closed()) {
      meter->timer.cancel();
      co_return;
    }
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

// A sending connection's wait for the members it sends to, on the connection's strand.
struct SenderWait : std::enable_shared_from_this<SenderWait> {
  SenderWait(const asio::any_io_executor& executor, std::shared_ptr<Outbox> own, SendGate::Bystanders bystanders)
      : executor(executor), timer(executor), gate(std::move(own), std::move(bystanders)) {}

  // A wake-up that ends the wait on the strand.
  std::function<void()> wake() {
    return [executor = executor, self = weak_from_this()] {
      asio::post(executor, [self] {
        if (auto wait = self.lock()) wait->timer.cancel();
      });
    };
  }
  // The same for `queue`, which is no longer watched once it is made.
  std::function<void()> wake(std::weak_ptr<Outbox> queue) {
    return [executor = executor, self = weak_from_this(), queue = std::move(queue)] {
      asio::post(executor, [self, queue] {
        if (auto wait = self.lock()) {
          wait->watched.erase(queue);
          wait->timer.cancel();
        }
      });
    };
  }

  asio::any_io_executor executor;
  asio::steady_timer timer;
  SendGate gate;
  // The queues with a wake-up registered that has not been made yet.
  std::set<std::weak_ptr<Outbox>, std::owner_less<>> watched;
};

// Returns once the members that this connection last sent to are no longer too far behind (see
// `SendGate`): until then the connection's socket is not read, so TCP slows its client. Waits on
// the strand's timer, holding no thread.
asio::awaitable<void> hold_sender(std::shared_ptr<SenderWait> wait) {
  bool waiting = false;
  for (;;) {
    auto verdict = wait->gate.check(SteadyClock::now(), waiting);
    if (!verdict.wait()) co_return;
    waiting = true;
    std::erase_if(wait->watched, [](const std::weak_ptr<Outbox>& queue) { return queue.expired(); });
    // Anything that changed between the check and the registration is looked at again at once.
    bool again = false;
    for (const auto& queue : verdict.behind) {
      if (wait->watched.contains(queue)) continue;
      if (queue->wait_drained(wait->wake(queue))) {
        wait->watched.insert(queue);
      } else {
        again = true;
      }
    }
    const auto& own = wait->gate.own();
    if (!own->wait_delivered(wait->wake()) && verdict.undelivered) again = true;
    if (own->closed()) again = true;
    if (again) continue;
    wait->timer.expires_at(verdict.recheck);
    boost::system::error_code ignored;
    co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// Whether handling `message` (bare or in a request) is sending a chat message, whose delivery
// tells the connection's queue where it went.
bool sends_chat(const msg::ClientMessage& message) {
  const auto* kind = &Connection::unwrapped(message);
  return std::holds_alternative<msg::SendMessage>(*kind) || std::holds_alternative<msg::SendImage>(*kind) ||
         std::holds_alternative<msg::SendAttachment>(*kind);
}

// Whether handling `message` sends other frames to the members of the connection's channels:
// joins, departures, state changes and task changes.
bool reaches_channels(const msg::ClientMessage& message) {
  const auto* kind = &Connection::unwrapped(message);
  return !sends_chat(message) && !std::holds_alternative<msg::Typing>(*kind) &&
         !std::holds_alternative<msg::RegisterAgent>(*kind) && !std::holds_alternative<msg::ListAgents>(*kind) &&
         !std::holds_alternative<msg::ListHistory>(*kind) && !std::holds_alternative<msg::ListTasks>(*kind) &&
         !std::holds_alternative<msg::Request>(*kind);
}

// The queues of the members of every channel that `session` has joined.
Outbox::Audience joined_members(AppState& hub, const Session& session) {
  Outbox::Audience members;
  for (const auto& channel_id : session.joined_channels) {
    auto queues = channel_members(hub, channel_id);
    members.insert(members.end(), queues.begin(), queues.end());
  }
  return members;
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

// Closes the connection's socket, when it is still there: its reader and writer then end.
void close_socket(const std::weak_ptr<WebSocket>& weak) {
  if (auto socket = weak.lock()) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(*socket).socket().close(ignored);
  }
}

// Until the client says who it is, its connection may make room for a newcomer and ends at the
// registration deadline (closing the socket ends the reader as a client's close would).
void wait_for_registration(RegistrationWait& registration, Connection& connection,
                           const std::shared_ptr<WebSocket>& ws) {
  registration.begin([weak = std::weak_ptr<WebSocket>(ws)] { close_socket(weak); });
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
  auto outbox = std::make_shared<Outbox>(Outbox::kMaxUnsentBytes, Outbox::default_stall_deadline());
  auto written = std::make_shared<WrittenBytes>();
  auto ws = std::make_shared<WebSocket>(WriteCount(written), stream.release_socket());
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws->read_message_max(kMaxFrameBytes);
  ws->auto_fragment(false);
  ws->text(true);
  boost::system::error_code ec;
  co_await ws->async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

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
  // The frames of views (histories, task lists, rosters) are made on the pool for blocking work;
  // the writer of the workspace only keeps their place.
  server.hub.build_views_with([executor = pool.get_executor()](AppState::BuildJob job) {
    asio::post(executor, std::move(job));
  });
  // A client that stops reading is disconnected once its queue overflows: closing the socket
  // ends both the pending write and the reader, which then leaves the channels as usual.
  outbox->on_overflow([executor, weak = std::weak_ptr<WebSocket>(ws)] {
    asio::post(executor, [weak] { close_socket(weak); });
  });
  auto meter = std::make_shared<PeerMeter>(executor, std::move(written));
  meter->timer.expires_at(asio::steady_timer::time_point::max());
  asio::co_spawn(executor, watch_peer(ws, meter, outbox), asio::detached);
  asio::co_spawn(executor, write_frames(ws, outbox, meter), asio::detached);

  auto connection = std::make_shared<Connection>(server.hub, outbox);
  wait_for_registration(registration, *connection, ws);
  auto clock = std::make_shared<MessageClock>();
  auto handled = std::make_shared<Handled>(executor);
  // The gate looks at the members of the connection's channels between two of its messages,
  // where the reader alone touches the session.
  auto sender_wait = std::make_shared<SenderWait>(
      executor, outbox, [&hub = server.hub, connection] { return joined_members(hub, connection->session()); });
  asio::co_spawn(executor, watch_messages(ws, clock), asio::detached);
  beast::flat_buffer buffer;
  for (;;) {
    // Backpressure: nothing more is read from a client whose messages' recipients are too far
    // behind, so that one fast sender cannot get the members that read slower cut off.
    co_await hold_sender(sender_wait);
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
      // The other frames it sends go to the members of its channels (a chat message's delivery
      // tells the queue its recipients itself).
      const bool to_channels = message && reaches_channels(*message);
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
      if (to_channels) outbox->set_audience(joined_members(server.hub, connection->session()));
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
