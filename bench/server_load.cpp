// Load benchmark of the chat server, run against the built `server` program over loopback
// websockets, plus the cost of one workspace rewrite measured in process.
//
// In one run it reports:
//   - messages per second (closed loop, 4 senders) and p50/p99 delivery latency at 20 messages
//     per second in total, with 20 and with 200 clients in one channel, with the channel's
//     history empty and at 5,000 messages;
//   - the per-message cost of recording (history append + workspace rewrite) against the floor
//     of writing, syncing and renaming a file of the same size on the same disk;
//   - the server's resident memory against 3x the workspace size plus 64 KiB per connection.
//
//   build/release/bench/server_load            (QM_SERVER=path overrides the server program,
//                                                QM_BENCH_SECONDS the length of each phase)

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/message.h"
#include "server/app_state.h"
#include "server/store.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
namespace msg = common::message;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

fs::path server_program() {
  if (const char* path = std::getenv("QM_SERVER")) return path;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "server";
}

double phase_seconds() {
  if (const char* s = std::getenv("QM_BENCH_SECONDS")) return std::stod(s);
  return 8.0;
}

int free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// A chat message as the server stores it; ~300 bytes like an ordinary line of chat.
msg::Message sample_message(std::size_t n) {
  msg::Message m;
  m.message_id = fmt::format("msg-1-{}", n);
  m.timestamp = 1'700'000'000'000ULL + n;
  m.user_id = "user-1-1";
  m.sender_name = "Seeder";
  m.conversation_id = "conv-1";
  m.channel_id = "load";
  m.content = fmt::format("{} {}", n, std::string(200, 'x'));
  return m;
}

std::string seeded_workspace(std::size_t messages) {
  server::Store store;
  for (std::size_t i = 0; i < messages; ++i) store.append_history("load", msg::write(sample_message(i)));
  return server::write_store(store);
}

class ServerProcess {
 public:
  explicit ServerProcess(const std::string& workspace_text) {
    data_ = fs::temp_directory_path() / fmt::format("qm-server-load-{}-{}", ::getpid(), counter_++);
    fs::remove_all(data_);
    fs::create_directories(data_);
    if (!workspace_text.empty()) std::ofstream(data_ / "workspace.json") << workspace_text;
    port_ = free_port();
    const std::string program = server_program().string(), bind = fmt::format("127.0.0.1:{}", port_),
                      data = data_.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execl(program.c_str(), program.c_str(), "--bind", bind.c_str(), "--data-dir", data.c_str(), nullptr);
      ::_exit(127);
    }
    for (int attempt = 0; attempt < 200; ++attempt) {
      boost::system::error_code ec;
      asio::io_context io;
      tcp::socket socket(io);
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("server did not start: " + program);
  }
  ~ServerProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    fs::remove_all(data_, ignored);
  }
  int port() const { return port_; }
  std::uintmax_t workspace_bytes() const { return fs::file_size(data_ / "workspace.json"); }
  // Resident memory now, in KiB.
  long rss_kib() const {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
  }

 private:
  static inline int counter_ = 0;
  fs::path data_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// One participant with a synchronous websocket; used by one thread at a time.
class Participant {
 public:
  Participant(int port, const std::string& name) : ws_(io_) {
    tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.read_message_max(64u << 20);
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/ws");
    auto welcome = read();
    auto user = common::json::parse(welcome);
    user_id_ = user ? user->find("user_id")->as_string() : "";
    write(fmt::format(R"({{"type":"RegisterAgent","name":"{}","is_human":true}})", name));
    write(R"({"type":"JoinChannel","channel_id":"load"})");
    while (!read().starts_with(R"({"type":"TaskList")")) {
    }
  }

  std::string read() {
    buffer_.clear();
    ws_.read(buffer_);
    return beast::buffers_to_string(buffer_.data());
  }
  void write(const std::string& text) { ws_.write(asio::buffer(text)); }
  void send_stamped(const std::string& tag) {
    write(fmt::format(R"({{"type":"SendMessage","channel_id":"load","conversation_id":"c","content":"t={} {}"}})",
                      now_ns(), tag));
  }
  void close() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }
  const std::string& user_id() const { return user_id_; }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::string user_id_;
};

// The send time carried in a delivered chat message, or -1 for any other frame.
std::int64_t stamp_of(const std::string& frame) {
  if (!frame.starts_with(R"({"type":"Message")")) return -1;
  auto at = frame.find(R"("content":"t=)");
  if (at == std::string::npos) return -1;
  return std::stoll(frame.substr(at + 13, 20));
}

// Receivers read every frame on their own threads and keep the delivery latency of each chat
// message that was sent while `measuring` was set.
class Receivers {
 public:
  Receivers(int port, int count) {
    for (int i = 0; i < count; ++i) {
      participants_.push_back(std::make_shared<Participant>(port, fmt::format("reader{}", i)));
      auto p = participants_.back();
      threads_.emplace_back([this, p] {
        std::vector<double> mine;
        try {
          for (;;) {
            auto frame = p->read();
            auto stamp = stamp_of(frame);
            if (stamp > 0 && stamp >= measure_from_.load()) mine.push_back((now_ns() - stamp) / 1e6);
          }
        } catch (const std::exception&) {
        }
        std::lock_guard lock(mutex_);
        latencies_.insert(latencies_.end(), mine.begin(), mine.end());
      });
    }
  }
  void measure_from(std::int64_t ns) { measure_from_ = ns; }
  // Stops the readers and gives every measured latency in milliseconds.
  std::vector<double> finish() {
    for (auto& p : participants_) p->close();
    for (auto& t : threads_) t.join();
    threads_.clear();
    return latencies_;
  }
  ~Receivers() {
    if (!threads_.empty()) finish();
  }

 private:
  std::vector<std::shared_ptr<Participant>> participants_;
  std::vector<std::thread> threads_;
  std::atomic<std::int64_t> measure_from_{std::numeric_limits<std::int64_t>::max()};
  std::mutex mutex_;
  std::vector<double> latencies_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

// Sends, waits for its own copy, sends again: one message in flight per sender.
void closed_loop(Participant& sender, Clock::time_point until, std::atomic<long>& delivered) {
  while (Clock::now() < until) {
    sender.send_stamped("loop");
    for (;;) {
      auto frame = sender.read();
      if (frame.starts_with(R"({"type":"Error")")) throw std::runtime_error("refused: " + frame);
      if (stamp_of(frame) > 0 && frame.find(sender.user_id()) != std::string::npos) break;
    }
    ++delivered;
  }
}

void run_scenario(int clients, std::size_t history) {
  ServerProcess server(history ? seeded_workspace(history) : std::string());
  std::uintmax_t workspace_at_start = server.workspace_bytes();
  Receivers receivers(server.port(), clients);

  // Throughput: four senders, one message in flight each.
  std::vector<std::unique_ptr<Participant>> senders;
  for (int i = 0; i < 4; ++i) senders.push_back(std::make_unique<Participant>(server.port(), fmt::format("sender{}", i)));
  std::atomic<long> delivered = 0;
  auto start = Clock::now();
  auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(phase_seconds() / 2));
  std::vector<std::thread> loops;
  for (auto& s : senders) loops.emplace_back([&, p = s.get()] { closed_loop(*p, until, delivered); });
  for (auto& t : loops) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double rate = static_cast<double>(delivered.load()) / elapsed;

  // Latency: 20 messages per second in total from one sender, seen by every receiver.
  receivers.measure_from(now_ns());
  auto& paced = *senders[0];
  const auto interval = std::chrono::milliseconds(50);
  auto next = Clock::now();
  auto stop = next + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(phase_seconds()));
  long sent = 0;
  while (next < stop) {
    std::this_thread::sleep_until(next);
    paced.send_stamped("paced");
    ++sent;
    for (;;) {
      auto frame = paced.read();
      if (stamp_of(frame) > 0 && frame.find(paced.user_id()) != std::string::npos) break;
    }
    next += interval;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rss = server.rss_kib();
  std::uintmax_t workspace = server.workspace_bytes();
  int connections = clients + 4;
  for (auto& s : senders) s->close();
  auto latencies = receivers.finish();
  double budget_kib = 3.0 * static_cast<double>(workspace) / 1024.0 + 64.0 * connections;
  std::printf("%7d  %7zu  %9.0f  %7ld  %9zu  %7.2f  %7.2f  %9.0f  %9.0f  %8.0f  %s\n", clients, history, rate, sent,
              latencies.size(), percentile(latencies, 0.5), percentile(latencies, 0.99),
              static_cast<double>(workspace_at_start) / 1024.0, static_cast<double>(workspace) / 1024.0,
              static_cast<double>(rss), rss <= budget_kib ? "ok" : "over");
  std::fflush(stdout);
}

// Mean seconds of `run` over `rounds` calls.
template <class Fn>
double mean_seconds(int rounds, Fn&& run) {
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) run(i);
  return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

void rewrite_cost(std::size_t history) {
  fs::path dir = fs::temp_directory_path() / fmt::format("qm-rewrite-{}-{}", ::getpid(), history);
  fs::remove_all(dir);
  fs::create_directories(dir);
  server::AppState state(std::nullopt);
  {
    auto store = state.lock_store();
    for (std::size_t i = 0; i < history; ++i) store->append_history("load", msg::write(sample_message(i)));
  }
  state.workspace_path = dir / "workspace.json";
  const int rounds = 200;
  double recorded = mean_seconds(rounds, [&](int i) {
    msg::ServerMessage m = sample_message(history + static_cast<std::size_t>(i));
    if (!state.record("load", m, msg::write(m))) throw std::runtime_error("record failed");
  });
  std::uintmax_t size = fs::file_size(dir / "workspace.json");
  std::string bytes(size, 'x');
  fs::path temp = dir / "floor.tmp", target = dir / "floor.json";
  double floor = mean_seconds(rounds, [&](int) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0) {
      throw std::runtime_error("floor write failed");
    }
    ::close(fd);
    ::rename(temp.c_str(), target.c_str());
  });
  std::printf("%8zu  %10.0f  %11.3f  %11.3f  %6.2fx  %s\n", history, static_cast<double>(size) / 1024.0,
              recorded * 1e3, floor * 1e3, recorded / floor, recorded <= 2 * floor ? "ok" : "over");
  std::fflush(stdout);
  fs::remove_all(dir);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("Workspace rewrite per recorded message (history append, rewrite, backup link, syncs)\n");
  std::printf("%8s  %10s  %11s  %11s  %7s  %s\n", "history", "file KiB", "record ms", "floor ms", "ratio", "<=2x");
  rewrite_cost(0);
  rewrite_cost(5000);

  std::printf("\nLoad over loopback websockets (receivers in one channel; 4 extra sender connections)\n");
  std::printf("%7s  %7s  %9s  %7s  %9s  %7s  %7s  %9s  %9s  %8s  %s\n", "clients", "history", "msgs/s", "paced",
              "delivered", "p50 ms", "p99 ms", "ws0 KiB", "ws KiB", "RSS KiB", "<=3x ws+64K/conn");
  for (std::size_t history : {std::size_t{0}, std::size_t{5000}}) {
    for (int clients : {20, 200}) run_scenario(clients, history);
  }
  return 0;
}
