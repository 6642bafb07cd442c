// Backpressure benchmark of the chat server: one sender bursts 72 MB of chat lines (64 to 256 KB
// each, as fast as the server takes them) into a channel with 5 reading members, with and
// without 50 members that joined and never read, and with the readers at full speed or on
// slower links. It starts the built `server` program on 127.0.0.1 with a free port and a fresh
// data directory for every scenario, and, when QM_BASE_SERVER names another server program
// (the unmended one, built from an earlier commit in a release tree of its own), runs every
// scenario against both in the same run, side by side.
//
// For each scenario it measures:
//   - the sender's throughput: MB of chat acknowledged per second, from its first frame to the
//     answer of its last request;
//   - the readers' delivery latency (p50/p99/max over every message at every reader): from the
//     moment the sender began writing the frame to the moment the reader had read it;
//   - how many readers were cut off before they had every message, and how many members that
//     never read were ended (seen leaving by the readers);
//   - the server's peak resident memory (VmHWM) above its resident memory before the burst.
//
//   build/release/bench/sender_backpressure
//     QM_SERVER=path        the server program (default: ../server beside this program's folder)
//     QM_BASE_SERVER=path   a second server program to compare with (optional)
//     QM_BENCH_DIR=dir      where the data directories go (default: the temporary folder)
//     QM_BURST_MB=n         the burst in MB (default 72)
//     QM_LINK_MBPS=r        the slower readers' link in MB per second (default 2)
//     QM_QUEUE_CAP_MB=n     the servers' TARNWELL_MAX_QUEUED_BYTES in MiB (default 256)
//     QM_SCENARIOS=list     the scenarios to run, by their numbers from 1 (default: all four)
//
// Every server gets the same server-wide bound, whatever the machine's memory. Everything talks
// to 127.0.0.1 only; every scenario is bounded in time, and a watchdog ends the run (and the
// servers, which also die with this process) after 15 minutes.
//
// Figures from one Release run on the shared 15-core build machine (load average about 4-5),
// against the server of the commit before backpressure, side by side:
//   full speed: 29.0 MB/s sent, p99 279 ms, against 28.9 MB/s, p99 295 ms (1.00x, 0.95x)
//   full speed + 50 never reading: 9.7 MB/s, p99 5.1 s (the members that never read hold the
//     channel for the 5-second stall deadline, then are ended), against 29.9 MB/s, p99 302 ms
//   2 MB/s links, with or without the 50: every reader gets all 448 messages, the sender paced
//     to 2.3 MB/s, p99 7.6 s (messages wait in the sender's own socket buffers); the server
//     before ends 1 of 5 readers in each (the readers' backlogs, some 60 MB each, pass the
//     server-wide bound, which ends the largest), p99 33.6 s for the rest
//   peak memory 90-92 MiB above the server before the burst for both servers (the history)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/served_server.h"
#include "common/message.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
namespace msg = common::message;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kChannel = "general";
constexpr int kReaders = 5;
constexpr int kNeverReading = 50;

// A server of `program` on a fresh data directory of its own, with the server-wide bound `queue_cap`.
bench::ServerProcess start_server(const fs::path& program, const std::string& name, std::size_t queue_cap) {
  bench::ServerOptions options;
  options.program = program;
  options.environment = {{"TARNWELL_MAX_QUEUED_BYTES", std::to_string(queue_cap)}};
  return bench::ServerProcess(bench::scratch_dir("backpressure", name), std::move(options));
}

// The burst: chat lines of 64 to 256 KB adding up to `total` bytes, each starting with its number.
std::vector<std::string> burst_frames(std::size_t total) {
  std::vector<std::string> frames;
  std::size_t sent = 0;
  for (std::size_t i = 0; sent < total; ++i) {
    const std::size_t size = 65'536 + (i * 37'813) % 196'608;
    msg::SendMessage send;
    send.channel_id = kChannel;
    send.conversation_id = "burst";
    send.content = fmt::format("{:06d} ", i) + std::string(size - 7, 'm');
    msg::Request request;
    request.request_id = fmt::format("m{}", i);
    request.message = msg::ClientMessage{std::move(send)};
    frames.push_back(msg::write(msg::ClientMessage{std::move(request)}));
    sent += size;
  }
  return frames;
}

// ---------------------------------------------------------------------------------------------
// One run of a scenario: the sender, the readers and the members that never read, each a
// websocket on its own strand of a shared pool of threads.

struct Scenario {
  std::string name;
  bool never_reading = false;
  double link_bytes_per_second = 0;  // 0: the readers read at full speed
};

struct Outcome {
  double sender_mb_per_s = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  int readers_complete = 0;
  int readers_cut = 0;
  int refused = 0;  // messages of the burst that the server refused
  std::size_t ended = 0;  // members that never read, seen leaving by the readers
  double seconds = 0;
  long peak_growth_kib = 0;
  bool finished = true;
};

using Socket = websocket::stream<beast::tcp_stream>;

class Run {
 public:
  Run(const std::vector<std::string>& frames, int port) : frames_(frames), port_(port), sent_at_(frames.size()) {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Run() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  // Connects a member named `name` that registers and joins; `receive_buffer` sets its socket's
  // receive buffer first.
  asio::awaitable<std::shared_ptr<Socket>> connect(std::string name, std::optional<int> receive_buffer) {
    auto ws = std::make_shared<Socket>(asio::make_strand(io_));
    auto& socket = beast::get_lowest_layer(*ws).socket();
    socket.open(tcp::v4());
    if (receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    co_await beast::get_lowest_layer(*ws).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)), asio::use_awaitable);
    beast::get_lowest_layer(*ws).expires_never();
    socket.set_option(tcp::no_delay(true));
    ws->read_message_max(64u << 20);
    co_await ws->async_handshake(fmt::format("127.0.0.1:{}", port_), "/ws", asio::use_awaitable);
    // Written out before the awaits: g++ 12 mishandles temporaries inside a co_await expression.
    msg::RegisterAgent registration;
    registration.name = std::move(name);
    const std::string register_frame = msg::write(msg::ClientMessage{std::move(registration)});
    const std::string join_frame = msg::write(msg::ClientMessage{msg::JoinChannel{kChannel}});
    co_await ws->async_write(asio::buffer(register_frame), asio::use_awaitable);
    co_await ws->async_write(asio::buffer(join_frame), asio::use_awaitable);
    co_return ws;
  }

  // A reader: keeps every latency and the members it saw leave, until it has every message.
  asio::awaitable<void> read(std::shared_ptr<Socket> ws, int index, double link) {
    beast::flat_buffer buffer;
    asio::steady_timer pace(ws->get_executor());
    std::size_t got = 0, taken = 0;
    std::optional<Clock::time_point> first;
    std::set<std::string> left;
    std::vector<double> latencies;
    for (;;) {
      beast::error_code ec;
      buffer.clear();
      // A reader that gets nothing for this long gives up (the messages it waits for may have
      // been refused): that is not being cut off.
      beast::get_lowest_layer(*ws).expires_after(30s);
      co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec != beast::error::timeout) readers_cut_ += 1;
        break;
      }
      const std::string_view frame(static_cast<const char*>(buffer.cdata().data()), buffer.size());
      const auto kind = bench::kind_of(frame);
      if (kind == "TaskList" && !joined_[index]) {
        joined_[index] = true;
        joins_ += 1;
      } else if (kind == "UserLeft") {
        if (auto read = msg::read_server_message(frame)) {
          if (auto* gone = std::get_if<msg::UserLeft>(&*read); gone && gone->name.starts_with("Stalled")) {
            left.insert(gone->name);
          }
        }
      } else if (kind == "Message") {
        const std::int64_t received = bench::now_ns();
        auto read = msg::read_server_message(frame);
        const auto* message = read ? std::get_if<msg::Message>(&*read) : nullptr;
        if (!message || message->sender_name != "Flood") continue;
        const long long number = bench::leading_number(message->content);
        if (number < 0 || static_cast<std::size_t>(number) >= sent_at_.size()) continue;
        latencies.push_back(static_cast<double>(received - sent_at_[number].load()) / 1e6);
        ++got;
        if (link > 0) {
          // The link takes its time for each frame.
          if (!first) first = Clock::now();
          taken += frame.size();
          pace.expires_at(*first + std::chrono::nanoseconds(static_cast<std::int64_t>(taken / link * 1e9)));
          co_await pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (got == frames_.size()) {
          readers_complete_ += 1;
          break;
        }
      }
    }
    // Leaves that come after the last message are looked for a little longer.
    const auto deadline = Clock::now() + 10s;
    while (got == frames_.size() && left.size() < static_cast<std::size_t>(never_reading_) &&
           Clock::now() < deadline) {
      beast::get_lowest_layer(*ws).expires_after(deadline - Clock::now());
      beast::error_code ec;
      buffer.clear();
      co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      const std::string_view frame(static_cast<const char*>(buffer.cdata().data()), buffer.size());
      if (bench::kind_of(frame) != "UserLeft") continue;
      if (auto read = msg::read_server_message(frame)) {
        if (auto* gone = std::get_if<msg::UserLeft>(&*read); gone && gone->name.starts_with("Stalled")) {
          left.insert(gone->name);
        }
      }
    }
    std::lock_guard lock(mutex_);
    latencies_.insert(latencies_.end(), latencies.begin(), latencies.end());
    ended_ = std::max(ended_, left.size());
    readers_done_ += 1;
  }

  // The sender: writes every frame as soon as the previous one is taken, and reads its answers.
  asio::awaitable<void> send(std::shared_ptr<Socket> ws) {
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, answers(ws), asio::detached);
    first_send_ = bench::now_ns();
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      sent_at_[i].store(bench::now_ns());
      beast::error_code ec;
      co_await ws->async_write(asio::buffer(frames_[i]), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  asio::awaitable<void> answers(std::shared_ptr<Socket> ws) {
    beast::flat_buffer buffer;
    std::size_t answered = 0;
    while (answered < frames_.size()) {
      beast::error_code ec;
      buffer.clear();
      co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const std::string_view frame(static_cast<const char*>(buffer.cdata().data()), buffer.size());
      if (bench::kind_of(frame) != "CommandResult") continue;
      ++answered;
      if (frame.find(R"("error":null)") == std::string_view::npos && refusals_.fetch_add(1) == 0) {
        std::fprintf(stderr, "the server refused a message of the burst: %.*s\n", static_cast<int>(frame.size()),
                     frame.data());
      }
    }
    last_answer_ = bench::now_ns();
  }

  Outcome go(const Scenario& scenario, const bench::ServerProcess& server) {
    never_reading_ = scenario.never_reading ? kNeverReading : 0;
    ended_ = 0;
    std::vector<std::shared_ptr<Socket>> readers(kReaders), idle;
    std::mutex idle_mutex;
    std::atomic<int> connected = 0;
    // A slow link holds little of what its reader has not read yet: a small receive buffer.
    const auto reader_buffer = scenario.link_bytes_per_second > 0 ? std::optional<int>(64 << 10) : std::nullopt;
    for (int i = 0; i < kReaders; ++i) {
      asio::co_spawn(io_, [&, i]() -> asio::awaitable<void> {
        readers[i] = co_await connect(fmt::format("Reader{}", i), reader_buffer);
        connected += 1;
      }, asio::detached);
    }
    wait_until([&] { return connected.load() == kReaders; }, 30s, "the readers could not connect");
    for (int i = 0; i < kReaders; ++i) {
      asio::co_spawn(readers[i]->get_executor(), read(readers[i], i, scenario.link_bytes_per_second), asio::detached);
    }
    wait_until([&] { return joins_.load() == kReaders; }, 30s, "the readers could not join");
    for (int i = 0; i < never_reading_; ++i) {
      asio::co_spawn(io_, [&, i]() -> asio::awaitable<void> {
        auto ws = co_await connect(fmt::format("Stalled{}", i), 4096);
        std::lock_guard lock(idle_mutex);
        idle.push_back(std::move(ws));
      }, asio::detached);
    }
    wait_until([&] {
      std::lock_guard lock(idle_mutex);
      return static_cast<int>(idle.size()) == never_reading_;
    }, 30s, "the members that never read could not connect");
    std::this_thread::sleep_for(500ms);  // their joins reach everybody
    const long before_kib = server.status().rss_kib;
    std::shared_ptr<Socket> sender;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      auto ws = co_await connect("Flood", std::nullopt);
      sender = ws;
      co_await send(ws);
    }, asio::detached);
    const auto started = Clock::now();
    Outcome outcome;
    outcome.finished = wait_until([&] { return readers_done_.load() == kReaders && last_answer_.load() != 0; }, 180s,
                                  nullptr);
    outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    outcome.peak_growth_kib = server.status().hwm_kib - before_kib;
    std::size_t bytes = 0;
    for (const auto& frame : frames_) bytes += frame.size();
    if (last_answer_.load() != 0) {
      outcome.sender_mb_per_s = static_cast<double>(bytes) / 1e6 /
                                (static_cast<double>(last_answer_.load() - first_send_.load()) / 1e9);
    }
    std::lock_guard lock(mutex_);
    std::sort(latencies_.begin(), latencies_.end());
    outcome.p50_ms = bench::percentile(latencies_, 0.5);
    outcome.p99_ms = bench::percentile(latencies_, 0.99);
    outcome.max_ms = latencies_.empty() ? 0 : latencies_.back();
    outcome.readers_complete = readers_complete_.load();
    outcome.readers_cut = readers_cut_.load();
    outcome.refused = refusals_.load();
    outcome.ended = ended_;
    return outcome;
  }

 private:
  template <class Done>
  static bool wait_until(Done&& done, Clock::duration limit, const char* failure) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) {
        if (failure) throw std::runtime_error(failure);
        return false;
      }
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  const std::vector<std::string>& frames_;
  int port_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::vector<std::atomic<std::int64_t>> sent_at_;
  std::atomic<std::int64_t> first_send_ = 0, last_answer_ = 0;
  std::atomic<int> joins_ = 0, readers_done_ = 0, readers_complete_ = 0, readers_cut_ = 0, refusals_ = 0;
  bool joined_[kReaders] = {};
  int never_reading_ = 0;
  std::mutex mutex_;  // guards the two members below
  std::vector<double> latencies_;
  std::size_t ended_ = 0;
};

Outcome run_scenario(const fs::path& program, const std::string& label, const Scenario& scenario,
                     const std::vector<std::string>& frames, std::size_t queue_cap) {
  auto server = start_server(program, label, queue_cap);
  Run run(frames, server.port());
  return run.go(scenario, server);
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string text;
  std::getline(file, text);
  return text;
}

int run() {
  bench::start_watchdog(15min, "sender_backpressure: watchdog: the run took longer than 15 minutes");

  const double burst_mb = bench::env_number("QM_BURST_MB", 72);
  const double link = bench::env_number("QM_LINK_MBPS", 2) * 1e6;
  const auto queue_cap = static_cast<std::size_t>(bench::env_number("QM_QUEUE_CAP_MB", 256)) << 20;
  const auto frames = burst_frames(static_cast<std::size_t>(burst_mb * 1e6));
  std::vector<std::pair<std::string, fs::path>> servers = {{"mended", bench::server_program()}};
  if (auto base = bench::base_server_program(); !base.empty()) servers.emplace_back("base", base);
  const std::vector<Scenario> scenarios = {
      {"readers at full speed", false, 0},
      {"readers at full speed + 50 never reading", true, 0},
      {fmt::format("readers on {:.0f} MB/s links", link / 1e6), false, link},
      {fmt::format("readers on {:.0f} MB/s links + 50 never reading", link / 1e6), true, link},
  };

  std::printf("One sender bursts %.0f MB in %zu chat lines of 64-256 KB to %d reading members "
              "(server-wide bound %zu MiB)\n\n",
              burst_mb, frames.size(), kReaders, queue_cap >> 20);
  std::printf("  %-44s %-7s %9s %9s %9s %9s %8s %6s %6s %9s %7s\n", "scenario", "server", "send MB/s", "p50 ms",
              "p99 ms", "max ms", "complete", "cut", "ended", "peak MiB", "s");
  std::vector<std::vector<Outcome>> table;
  std::vector<Scenario> chosen;
  const char* wanted = std::getenv("QM_SCENARIOS");
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    if (!wanted || !*wanted || std::string_view(wanted).find(static_cast<char>('1' + i)) != std::string_view::npos) {
      chosen.push_back(scenarios[i]);
    }
  }
  for (const auto& scenario : chosen) {
    auto& row = table.emplace_back();
    for (const auto& [label, program] : servers) {
      auto outcome = run_scenario(program, label, scenario, frames, queue_cap);
      std::printf("  %-44s %-7s %9.1f %9.1f %9.1f %9.1f %5d/%-2d %6d %3zu/%-2d %9.0f %7.1f%s%s\n", scenario.name.c_str(),
                  label.c_str(), outcome.sender_mb_per_s, outcome.p50_ms, outcome.p99_ms, outcome.max_ms,
                  outcome.readers_complete, kReaders, outcome.readers_cut, outcome.ended,
                  scenario.never_reading ? kNeverReading : 0, static_cast<double>(outcome.peak_growth_kib) / 1024.0,
                  outcome.seconds, outcome.finished ? "" : " (time-out)",
                  outcome.refused ? fmt::format(" ({} refused)", outcome.refused).c_str() : "");
      std::fflush(stdout);
      row.push_back(outcome);
    }
  }
  std::printf("\n  send MB/s: chat acknowledged per second (first frame to last answer); p50/p99/max: delivery "
              "latency over every message at every reader; complete: readers that received every message; cut: "
              "readers the server ended; ended: members that never read, ended; peak: VmHWM above VmRSS before "
              "the burst\n");
  if (servers.size() == 2) {
    std::printf("\nRatios, mended / base, measured side by side in this run:\n");
    std::printf("  %-44s %12s %12s\n", "scenario", "send MB/s", "p99 latency");
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      const auto& mended = table[i][0];
      const auto& base = table[i][1];
      // A run in which the base server cut readers off or never answered has no ratio to give.
      if (!base.finished || base.readers_cut > 0 || !mended.finished) {
        std::printf("  %-44s %12s %12s  (%s)\n", chosen[i].name.c_str(), "-", "-",
                    base.readers_cut > 0 ? "base cut readers off" : "a run did not finish");
        continue;
      }
      std::printf("  %-44s %11.2fx %11.2fx\n", chosen[i].name.c_str(), mended.sender_mb_per_s / base.sender_mb_per_s,
                  mended.p99_ms / base.p99_ms);
    }
  }
  std::printf("\nload average at the end: %s\n", load_average().c_str());
  bench::disarm_watchdog();
  return 0;
}

}  // namespace

int main() { return bench::run_guarded("sender_backpressure", run); }
