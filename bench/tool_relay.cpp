// Relay benchmark: the cost of reaching a local tool server through `client --plugin-tools`
// (the stdio relay an outside agent starts) against a direct TCP client of the same server.
//
// One run measures, against one tool server in this process:
//   - ping round trips, p50 and p99, direct and through the relay (target: relay p50 at most 3x
//     direct);
//   - a reply just under the plugin reply limit of 2 MiB, median round trip, direct and through
//     the relay (target: at most 2x direct);
//   - the relay's peak resident memory (VmHWM) above its idle resident memory after the
//     handshake (target: at most 3x the 2 MiB reply limit).
//
//   build/release/bench/tool_relay
//     QM_CLIENT=path   the client program (default: ../client beside this program's folder)
//
// Everything talks to 127.0.0.1 only and every phase is bounded in count.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench/served_server.h"
#include "client/tool_frame.h"
#include "client/tool_host.h"
#include "common/json.h"

namespace {

namespace asio = boost::asio;
namespace json = common::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t reply_limit = 2097152;
constexpr int ping_rounds = 3000;
constexpr int warmup_rounds = 200;
constexpr int big_rounds = 80;

// The benchmark's tool set: one tool answering a text item of the requested size.
struct BenchTools {
  std::string_view server_name() const { return "quillmarsh_bench"; }
  json::Array definitions() const {
    auto schema =
        json::parse(R"({"type":"object","properties":{"bytes":{"type":"integer","minimum":0}},"required":["bytes"]})");
    return {json::Value(json::Object{{"name", "blob"}, {"inputSchema", *schema}})};
  }
  std::expected<void, std::string> authorize() const { return {}; }
  asio::awaitable<std::expected<json::Value, std::string>> call(std::string, json::Value arguments) {
    co_return blob(static_cast<std::size_t>(arguments.find("bytes")->as_int()));
  }
  static json::Value blob(std::size_t bytes) {
    return json::Value(json::Object{{"content", json::Value(json::Array{json::Value(json::Object{
                                                    {"type", "text"}, {"text", std::string(bytes, 'x')}})})}});
  }
};

// Reads lines from a descriptor through a buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::string line() {
    for (;;) {
      const auto feed = buffer_.find('\n', scanned_);
      if (feed != std::string::npos) {
        std::string got = buffer_.substr(0, feed + 1);
        buffer_.erase(0, feed + 1);
        scanned_ = 0;
        return got;
      }
      scanned_ = buffer_.size();
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the peer closed");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) throw std::runtime_error("write failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One way of talking to the server: a request line in, one reply line out.
struct Channel {
  int in = -1;
  int out = -1;
  std::optional<LineReader> reader;
  std::string ask(const std::string& request) {
    write_all(in, request);
    return reader->line();
  }
};

Channel direct(const std::string& address, const std::string& token) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1))));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Channel channel{fd, fd, LineReader(fd)};
  if (channel.ask(client::tool_frame::encode(json::Value(json::Object{{"token", token}}))) != "{\"ready\":true}\n") {
    throw std::runtime_error("no ready answer");
  }
  return channel;
}

struct Relay {
  pid_t pid = -1;
  Channel channel;
};

Relay relay(const std::string& client, const std::string& address, const std::string& token) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::close(to_child[1]);
    ::close(from_child[0]);
    const std::string a = "QUILLMARSH_PLUGIN_ADDRESS=" + address;
    const std::string t = "QUILLMARSH_PLUGIN_TOKEN=" + token;
    char* const argv[] = {const_cast<char*>(client.c_str()), const_cast<char*>("--plugin-tools"), nullptr};
    char* const envp[] = {const_cast<char*>(a.c_str()), const_cast<char*>(t.c_str()), nullptr};
    ::execve(client.c_str(), argv, envp);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  return Relay{pid, Channel{to_child[1], from_child[0], LineReader(from_child[0])}};
}

struct Times {
  double p50_us = 0, p99_us = 0;
};

// Alternates one round trip on each path, so that both see the same moments of the machine.
void measure_in_turns(Channel& a, Channel& b, const std::string& request, int rounds, int warmup, Times& times_a,
                      Times& times_b) {
  for (int i = 0; i < warmup; ++i) {
    a.ask(request);
    b.ask(request);
  }
  std::vector<double> samples_a, samples_b;
  for (int i = 0; i < rounds; ++i) {
    for (auto [channel, samples] : {std::pair{&a, &samples_a}, std::pair{&b, &samples_b}}) {
      const auto started = Clock::now();
      channel->ask(request);
      samples->push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    }
  }
  for (auto [samples, times] : {std::pair{&samples_a, &times_a}, std::pair{&samples_b, &times_b}}) {
    std::sort(samples->begin(), samples->end());
    *times = Times{(*samples)[samples->size() / 2], (*samples)[samples->size() * 99 / 100]};
  }
}

int run() {
  std::string client =
      std::getenv("QM_CLIENT") != nullptr
          ? std::getenv("QM_CLIENT")
          : (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "client").string();
  asio::io_context runtime;
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { runtime.run(); });
  auto host = client::tool_host::ToolHost::start(runtime.get_executor(), BenchTools{});
  if (!host) throw std::runtime_error(host.error());

  // A reply line just under the limit: the fixed part of the frame plus the text.
  const std::string fixed =
      client::tool_frame::encode(client::tool_host::reply_record(json::Value(1), BenchTools::blob(0)));
  const std::size_t text_bytes = reply_limit - 1024 - fixed.size();
  const std::string ping = client::tool_frame::encode(*json::parse(R"({"id":1,"jsonrpc":"2.0","method":"ping"})"));
  const std::string big = client::tool_frame::encode(*json::parse(fmt::format(
      R"({{"id":1,"jsonrpc":"2.0","method":"tools/call","params":{{"name":"blob","arguments":{{"bytes":{}}}}}}})",
      text_bytes)));

  // Two servers of the same tool set, one per path (a server takes one client at a time), so the
  // two paths can be measured in turns and see the same load of the machine.
  auto second = client::tool_host::ToolHost::start(runtime.get_executor(), BenchTools{});
  if (!second) throw std::runtime_error(second.error());
  Channel tcp = direct(host->address(), host->token());
  if (tcp.ask(big).size() != fixed.size() + text_bytes) throw std::runtime_error("unexpected reply size");
  Relay through = relay(client, second->address(), second->token());
  through.channel.ask(ping);
  const long idle_kib = bench::read_status(through.pid).rss_kib;

  Times direct_ping, relay_ping, direct_big, relay_big;
  measure_in_turns(tcp, through.channel, ping, ping_rounds, warmup_rounds, direct_ping, relay_ping);
  measure_in_turns(tcp, through.channel, big, big_rounds, 3, direct_big, relay_big);
  const long peak_kib = bench::read_status(through.pid).hwm_kib;
  ::close(tcp.in);
  ::close(through.channel.in);
  int status = 0;
  ::waitpid(through.pid, &status, 0);

  const double ping_ratio = relay_ping.p50_us / direct_ping.p50_us;
  const double big_ratio = relay_big.p50_us / direct_big.p50_us;
  const double memory_ratio = static_cast<double>(peak_kib - idle_kib) * 1024.0 / static_cast<double>(reply_limit);
  std::printf(
      "ping round trip       direct p50 %.1f us p99 %.1f us | relay p50 %.1f us p99 %.1f us | ratio %.2f (target <= "
      "3)\n",
      direct_ping.p50_us, direct_ping.p99_us, relay_ping.p50_us, relay_ping.p99_us, ping_ratio);
  std::printf("reply of %zu bytes  direct p50 %.2f ms | relay p50 %.2f ms | ratio %.2f (target <= 2)\n",
              fixed.size() + text_bytes, direct_big.p50_us / 1000, relay_big.p50_us / 1000, big_ratio);
  std::printf("relay memory          idle %ld KiB, peak %ld KiB: %.2fx the reply limit above idle (target <= 3)\n",
              idle_kib, peak_kib, memory_ratio);
  std::printf("relay exit status     %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);

  host = std::unexpected(std::string("done"));
  second = std::unexpected(std::string("done"));
  work.reset();
  for (auto& thread : threads) thread.join();
  const bool met =
      ping_ratio <= 3 && big_ratio <= 2 && memory_ratio <= 3 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("%s\n", met ? "all targets met" : "TARGET MISSED");
  return met ? 0 : 1;
}

}  // namespace

int main() { return bench::run_guarded("tool_relay", run); }
