#include "server/http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/app_state.h"
#include "server/server_state.h"

namespace server {
namespace {

// A plain loopback TCP client: the test decides exactly what the server has received.
class Peer {
 public:
  explicit Peer(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }
  void send(std::string_view text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size())); }

  // Everything received until the server closes the connection or `limit` passes; `closed` says
  // whether it closed.
  std::string receive_all(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd wanted{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return got;
      }
      got.append(chunk, static_cast<std::size_t>(n));
    }
    if (closed) *closed = false;
    return got;
  }

  // One HTTP answer: its head and as much body as its Content-Length says (or "" by `limit`).
  std::string receive_answer(std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const auto length_at = got.find("Content-Length: ");
        if (length_at != std::string::npos && length_at < head_end &&
            got.size() >= head_end + 4 + std::stoul(got.substr(length_at + 16))) {
          return got;
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd wanted{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&wanted, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      got.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Whether the server has closed the connection (within `limit`).
  bool closed_by_server(std::chrono::milliseconds limit) {
    bool closed = false;
    receive_all(limit, &closed);
    return closed;
  }

 private:
  int fd_;
  bool connected_ = false;
};

constexpr std::string_view kWholeRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view kHalfRequest = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
constexpr std::string_view kUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// A masked client text frame (short payloads only).
std::string text_frame(std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x81);
  frame += static_cast<char>(0x80 | payload.size());
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// A listener on a free loopback port, serving on its own threads, with room for `limit`
// connections.
class Listening : public ::testing::Test {
 protected:
  static constexpr std::size_t kLimit = 6;

  void SetUp() override {
    auto bound = HttpServer::bind(served_, BindAddress{"127.0.0.1", false, 0});
    ASSERT_TRUE(bound) << bound.error();
    listener_ = std::move(*bound);
    listener_->limit_connections(kLimit);
    serving_ = std::thread([this] { listener_->serve(2, 1); });
  }
  void TearDown() override {
    if (listener_) listener_->stop();
    if (serving_.joinable()) serving_.join();
  }

  // Waits until the server counts `count` open connections.
  bool open_becomes(std::size_t count) {
    for (int i = 0; i < 500 && listener_->open_connections() != count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return listener_->open_connections() == count;
  }

  unsigned short port() const { return listener_->port(); }

  AppState hub_;
  ServerState served_{hub_, std::nullopt, std::nullopt, true};
  std::unique_ptr<HttpServer> listener_;
  std::thread serving_;
};

TEST_F(Listening, NewcomersDisplaceTheLongestWaitingHalfOpenConnections) {
  // An upgraded chat connection first: it is the oldest, and must never make room.
  Peer chat(port());
  ASSERT_TRUE(chat.connected());
  chat.send(kUpgrade);
  const std::string welcome = chat.receive_all(std::chrono::milliseconds(500));
  ASSERT_TRUE(welcome.starts_with("HTTP/1.1 101")) << welcome;
  ASSERT_NE(welcome.find("\"type\":\"Welcome\""), std::string::npos) << welcome;

  // Every other place is held by a request that never ends.
  std::vector<std::unique_ptr<Peer>> stalled;
  for (std::size_t i = 1; i < kLimit; ++i) {
    stalled.push_back(std::make_unique<Peer>(port()));
    stalled.back()->send(kHalfRequest);
    ASSERT_TRUE(open_becomes(i + 1));
  }

  // Three newcomers in turn each get their answer and stay (kept alive); each takes the place
  // of the stall that has waited longest.
  std::vector<std::unique_ptr<Peer>> newcomers;
  for (std::size_t i = 0; i < 3; ++i) {
    newcomers.push_back(std::make_unique<Peer>(port()));
    newcomers.back()->send(kWholeRequest);
    const std::string answer = newcomers.back()->receive_answer(std::chrono::seconds(5));
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << i << ": " << answer;
    EXPECT_TRUE(stalled[i]->closed_by_server(std::chrono::seconds(2))) << i;
    EXPECT_TRUE(open_becomes(kLimit)) << i;
  }
  // The younger stalls were left alone.
  EXPECT_FALSE(stalled[3]->closed_by_server(std::chrono::milliseconds(100)));
  EXPECT_FALSE(stalled[4]->closed_by_server(std::chrono::milliseconds(100)));

  // The chat connection is still served.
  chat.send(text_frame(R"({"type":"ListAgents","channel_id":"x"})"));
  const std::string refused = chat.receive_all(std::chrono::milliseconds(500));
  EXPECT_NE(refused.find("Join 'x' first."), std::string::npos) << refused;
}

TEST_F(Listening, WithEveryPlaceUpgradedANewcomerIsTurnedAwayAtOnceUntilOneEnds) {
  std::vector<std::unique_ptr<Peer>> chats;
  for (std::size_t i = 0; i < kLimit; ++i) {
    chats.push_back(std::make_unique<Peer>(port()));
    chats.back()->send(kUpgrade);
    ASSERT_TRUE(chats.back()->receive_all(std::chrono::milliseconds(300)).starts_with("HTTP/1.1 101")) << i;
  }
  ASSERT_TRUE(open_becomes(kLimit));
  {
    Peer refused(port());
    bool closed = false;
    const auto started = std::chrono::steady_clock::now();
    const std::string answer = refused.receive_all(std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  }
  EXPECT_TRUE(open_becomes(kLimit));
  chats.pop_back();  // one participant leaves: its place is free again
  ASSERT_TRUE(open_becomes(kLimit - 1));
  Peer newcomer(port());
  newcomer.send(kWholeRequest);
  EXPECT_TRUE(newcomer.receive_answer(std::chrono::seconds(5)).starts_with("HTTP/1.1 200"));
}

}  // namespace
}  // namespace server
