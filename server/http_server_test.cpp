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

  // What is received until it holds `wanted` (or the server closes, or `limit` passes).
  std::string receive_until(std::string_view wanted, std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.find(wanted) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd wanted_event{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&wanted_event, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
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

// How long a test waits for something that must happen: it only catches a hang, so it is set far
// above the moment the server acts, which a busy machine may delay by seconds.
constexpr std::chrono::seconds kHangLimit{30};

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

// Upgrades `peer` to a chat websocket; false unless the server answered 101 and its Welcome.
bool upgrade(Peer& peer) {
  peer.send(kUpgrade);
  const std::string welcome = peer.receive_until("\"type\":\"Welcome\"", kHangLimit);
  return welcome.starts_with("HTTP/1.1 101") && welcome.find("\"type\":\"Welcome\"") != std::string::npos;
}

// Registers an upgraded `peer` as `name`; false unless the server acknowledged it.
bool register_as(Peer& peer, std::string_view name) {
  peer.send(text_frame(R"({"type":"Request","request_id":"r","message":{"type":"RegisterAgent","name":")" +
                       std::string(name) + "\"}}"));
  constexpr std::string_view kAcknowledged = R"({"type":"CommandResult","request_id":"r","error":null})";
  return peer.receive_until(kAcknowledged, kHangLimit).find(kAcknowledged) != std::string::npos;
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
    listener_->limit_registration_wait(registration_wait_);
    serving_ = std::thread([this] { listener_->serve(2, 1); });
  }
  void TearDown() override {
    if (listener_) listener_->stop();
    if (serving_.joinable()) serving_.join();
  }

  // Waits until the server counts `count` open connections.
  bool open_becomes(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (listener_->open_connections() != count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return listener_->open_connections() == count;
  }

  unsigned short port() const { return listener_->port(); }

  std::chrono::milliseconds registration_wait_ = std::chrono::minutes(10);
  AppState hub_;
  ServerState served_{hub_, std::nullopt, std::nullopt, true};
  std::unique_ptr<HttpServer> listener_;
  std::thread serving_;
};

TEST_F(Listening, NewcomersDisplaceTheLongestWaitingHalfOpenConnections) {
  // A registered chat participant first: it is the oldest, and must never make room.
  Peer chat(port());
  ASSERT_TRUE(chat.connected());
  ASSERT_TRUE(upgrade(chat));
  ASSERT_TRUE(register_as(chat, "Ada"));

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
    const std::string answer = newcomers.back()->receive_answer(kHangLimit);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << i << ": " << answer;
    EXPECT_TRUE(stalled[i]->closed_by_server(kHangLimit)) << i;
    EXPECT_TRUE(open_becomes(kLimit)) << i;
  }
  // The younger stalls were left alone.
  EXPECT_FALSE(stalled[3]->closed_by_server(std::chrono::milliseconds(100)));
  EXPECT_FALSE(stalled[4]->closed_by_server(std::chrono::milliseconds(100)));

  // The chat connection is still served.
  chat.send(text_frame(R"({"type":"ListAgents","channel_id":"x"})"));
  const std::string refused = chat.receive_until("Join 'x' first.", kHangLimit);
  EXPECT_NE(refused.find("Join 'x' first."), std::string::npos) << refused;
}

TEST_F(Listening, WithEveryPlaceRegisteredANewcomerIsTurnedAwayAtOnceUntilOneEnds) {
  std::vector<std::unique_ptr<Peer>> chats;
  for (std::size_t i = 0; i < kLimit; ++i) {
    chats.push_back(std::make_unique<Peer>(port()));
    ASSERT_TRUE(upgrade(*chats.back())) << i;
    // Joining names the connection as registering does.
    if (i % 2 == 0) {
      ASSERT_TRUE(register_as(*chats.back(), "member" + std::to_string(i))) << i;
    } else {
      chats.back()->send(text_frame(R"({"type":"JoinChannel","channel_id":"general"})"));
      ASSERT_NE(chats.back()->receive_until("ChannelJoined", kHangLimit).find("ChannelJoined"), std::string::npos);
    }
  }
  ASSERT_TRUE(open_becomes(kLimit));
  {
    // Turned away, not left to wait for the request time-out a minute later.
    Peer refused(port());
    bool closed = false;
    const std::string answer = refused.receive_all(kHangLimit, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer, "");
  }
  EXPECT_TRUE(open_becomes(kLimit));
  chats.pop_back();  // one participant leaves: its place is free again
  ASSERT_TRUE(open_becomes(kLimit - 1));
  {
    Peer newcomer(port());
    newcomer.send(kWholeRequest);
    EXPECT_TRUE(newcomer.receive_answer(kHangLimit).starts_with("HTTP/1.1 200"));
  }
  // The members leave their channel before the hub goes (their queues use the runtime).
  chats.clear();
  EXPECT_TRUE(open_becomes(0));
}

TEST_F(Listening, UpgradedConnectionsMakeRoomUntilTheyRegister) {
  // Oldest first: one that registers later, one that never does, then a half-open request.
  Peer late(port());
  ASSERT_TRUE(upgrade(late));
  Peer silent(port());
  ASSERT_TRUE(upgrade(silent));
  Peer stalled(port());
  stalled.send(kHalfRequest);
  std::vector<std::unique_ptr<Peer>> members;
  for (std::size_t i = 3; i < kLimit; ++i) {
    members.push_back(std::make_unique<Peer>(port()));
    ASSERT_TRUE(upgrade(*members.back()));
    ASSERT_TRUE(register_as(*members.back(), "member" + std::to_string(i)));
  }
  ASSERT_TRUE(register_as(late, "Late"));  // it no longer waits, however long it did
  ASSERT_TRUE(open_becomes(kLimit));

  // Each newcomer takes the place of the connection that has waited longest for its client.
  Peer first(port());
  EXPECT_TRUE(silent.closed_by_server(kHangLimit));
  EXPECT_FALSE(stalled.closed_by_server(std::chrono::milliseconds(100)));
  Peer second(port());
  EXPECT_TRUE(stalled.closed_by_server(kHangLimit));
  ASSERT_TRUE(upgrade(first));
  ASSERT_TRUE(upgrade(second));
  EXPECT_TRUE(open_becomes(kLimit));
  // Now the two newcomers wait in turn; the registered ones are still served.
  Peer third(port());
  EXPECT_TRUE(first.closed_by_server(kHangLimit));
  EXPECT_FALSE(second.closed_by_server(std::chrono::milliseconds(100)));
  late.send(text_frame(R"({"type":"ListAgents","channel_id":"x"})"));
  EXPECT_NE(late.receive_until("Join 'x' first.", kHangLimit).find("Join 'x' first."), std::string::npos);
  for (auto& member : members) EXPECT_FALSE(member->closed_by_server(std::chrono::milliseconds(50)));
}

TEST_F(Listening, UnreadableRequestsAreAnsweredBeforeTheyAreClosed) {
  struct Case {
    std::string request;
    std::string_view status;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + std::string(16 << 10, 'a') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n", "HTTP/1.1 413 "},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Name: x\r\n\r\n", "HTTP/1.1 400 "},
      // A body whose end is not known: what follows its head is not read as a request of its own.
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n" + std::string(kWholeRequest),
       "HTTP/1.1 400 "},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
           std::string(kWholeRequest),
       "HTTP/1.1 501 "},
      {std::string(kUpgrade.substr(0, kUpgrade.size() - 2)) + "Transfer-Encoding: gzip\r\n\r\n" +
           text_frame(R"({"type":"ListAgents","channel_id":"x"})"),
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    Peer peer(port());
    peer.send(c.request);
    bool closed = false;
    const std::string answer = peer.receive_all(kHangLimit, &closed);
    EXPECT_TRUE(answer.starts_with(c.status)) << answer;
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << "a second answer: " << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(closed) << c.status;
  }
}

class ShortRegistrationWait : public Listening {
 protected:
  ShortRegistrationWait() { registration_wait_ = std::chrono::seconds(1); }
};

TEST_F(ShortRegistrationWait, AnUpgradedConnectionThatDoesNotRegisterInTimeIsClosed) {
  Peer silent(port());
  ASSERT_TRUE(upgrade(silent));
  Peer named(port());
  ASSERT_TRUE(upgrade(named));
  ASSERT_TRUE(register_as(named, "Named"));
  // Closed by its one-second deadline, not by the ten minutes the other listeners here allow.
  EXPECT_TRUE(silent.closed_by_server(kHangLimit));
  EXPECT_FALSE(named.closed_by_server(std::chrono::milliseconds(500)));
  EXPECT_TRUE(open_becomes(1));
}

}  // namespace
}  // namespace server
