#include "client/ws_connection.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// How the server side behaves once the websocket is up.
enum class Peer {
  Answers,  // reads on, and so answers the close frame
  Mute,     // reads the raw bytes but never answers the close frame
  Deaf,     // reads nothing at all, so a large write cannot complete
};

// A websocket server on loopback for one connection, on a thread of its own.
class Server {
 public:
  explicit Server(Peer peer) : acceptor_(io_) {
    acceptor_.open(tcp::v4());
    // Small buffers on the accepted socket, so that a server that reads nothing fills up soon.
    acceptor_.set_option(asio::socket_base::receive_buffer_size(16384));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this, peer] { serve(peer); });
  }
  ~Server() { finish(); }

  /// Lets a deaf server go and waits until the server's thread has ended.
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws"; }

  // What the server read, complete after `finish`: the text messages (Answers) or the raw bytes
  // (Mute).
  std::vector<std::string> texts;
  std::string raw;

 private:
  void serve(Peer peer) {
    boost::system::error_code ec;
    websocket::stream<tcp::socket> ws(io_);
    acceptor_.accept(ws.next_layer(), ec);
    if (ec) return;
    ws.accept(ec);
    if (ec) return;
    switch (peer) {
      case Peer::Answers:
        for (;;) {
          beast::flat_buffer buffer;
          ws.read(buffer, ec);
          if (ec) return;
          texts.push_back(beast::buffers_to_string(buffer.data()));
        }
      case Peer::Mute:
        for (;;) {
          char chunk[4096];
          const std::size_t n = ws.next_layer().read_some(asio::buffer(chunk), ec);
          if (ec) return;
          raw.append(chunk, n);
        }
      case Peer::Deaf:
        while (!stop_) std::this_thread::sleep_for(10ms);
        return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

asio::awaitable<void> say_goodbye(client::WsConnection& connection, std::string last) {
  (void)co_await connection.write(std::move(last));
  (void)co_await connection.close();
}

struct Ending {
  std::optional<bool> in_time;  // none when the connection did not come up
  std::chrono::steady_clock::duration took{};
};

Ending end_connection(const std::string& url, std::string last, std::chrono::milliseconds limit) {
  asio::io_context io;
  Ending ending;
  asio::co_spawn(
      io,
      [](std::string url, std::string last, std::chrono::milliseconds limit, Ending& ending) -> asio::awaitable<void> {
        auto connected = co_await client::WsConnection::connect(url, 5s);
        if (!connected) co_return;
        client::WsConnection& connection = **connected;
        const auto started = std::chrono::steady_clock::now();
        ending.in_time = co_await client::end_within(connection, limit, say_goodbye(connection, std::move(last)));
        ending.took = std::chrono::steady_clock::now() - started;
      }(url, std::move(last), limit, ending),
      asio::detached);
  io.run_for(20s);
  return ending;
}

TEST(EndWithin, AServerThatStopsAnsweringOrReadingHoldsTheEndOnlyUntilTheLimit) {
  const struct {
    Peer peer;
    std::size_t last_size;
    bool in_time;
  } cases[] = {
      {Peer::Answers, 64, true},
      {Peer::Mute, 64, false},
      // A last message larger than every buffer between the two: its write waits for room that
      // never comes.
      {Peer::Deaf, 32u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.peer));
    Server server(c.peer);
    const std::string last(c.last_size, 'x');
    const Ending ending = end_connection(server.url(), last, 1000ms);
    server.finish();
    ASSERT_TRUE(ending.in_time.has_value());
    EXPECT_EQ(*ending.in_time, c.in_time);
    EXPECT_LT(ending.took, 3s);
    if (!c.in_time) {
      EXPECT_GE(ending.took, 900ms);
    }
    if (c.peer == Peer::Answers) {
      EXPECT_EQ(server.texts, std::vector<std::string>{last});
    }
    if (c.peer == Peer::Mute) {
      // The last message, then the close frame the client waited on: masked, without a code.
      ASSERT_GE(server.raw.size(), 6u + c.last_size);
      EXPECT_EQ(static_cast<unsigned char>(server.raw[server.raw.size() - 6]), 0x88);
      EXPECT_EQ(static_cast<unsigned char>(server.raw[server.raw.size() - 5]), 0x80);
    }
  }
}

}  // namespace
