// Backpressure benchmark of the chat server. Every scenario is one row, run beside the same row
// without its odd members where it has them:
//    1  5 readers at full speed, one sender's 72 MB burst of chat lines (64 to 256 KB each, as
//       fast as the server takes them)
//    2  the same + 50 members that joined and never read (beside 1)
//    3  5 readers on 2 MB/s links
//    4  the same + 50 never reading (beside 3)
//    5  4 readers at full speed, a 20 MB burst
//    6  the same + 1 reader at 300 KB/s (beside 5)
//    7  1 reader at 16 KiB/s, a 2 MB burst
//    8  1 synchronous sender: 50 Request-wrapped messages of 400 KB, written with blocking
//       writes from one thread, reading only between its sends, one message that has arrived
//       each time (QM_SYNC_READS), and the rest after its last send (a simple bot's shape)
//    9  2 such senders at once (beside 8)
//   10  3 such senders at once (beside 8)
//   11  a held sender's line to its other channel: the sender is in `dm` and `general`, and
//       dm's other member reads at full speed; the sender writes 100 chat lines of 400 KB to
//       `dm` as fast as the server takes them and, 3 s after the first, one line to `general`
//       (behind whatever of the flood it has not written yet), whose member reads at full speed
//   12  the same with dm's only other member reading at 24 KB/s through a 4 KB receive buffer
//       (beside 11)
//   13  the same at 40 KB/s (beside 11)
//   14  the same at 1 MB/s (beside 11)
//   15  row 3 with the sender also in "lobby", whose one member reads at full speed (beside 3)
// It starts the built `server` program on 127.0.0.1 with a free port and a fresh data directory
// for every scenario, and, when QM_BASE_SERVER names another server program (built from an
// earlier commit in a release tree of its own), runs every scenario against both in the same
// run, side by side; QM_EARLIER_SERVER adds a third for the synchronous rows and rows 11-14.
// With QM_ROUNDS, every chosen row runs that many rounds, one after another on every server.
//
// For each scenario it measures:
//   - the sender's throughput: MB of chat acknowledged per second, from its first frame to the
//     answer of its last request (synchronous: every sender's chat together);
//   - the readers' delivery latency (p50/p99/max over every message at every reader): from the
//     moment the sender began writing the frame to the moment the reader had read it;
//   - how many readers (synchronous: senders) got every message, how many the server cut off,
//     and how many members that never read were ended (seen leaving by the readers);
//   - the time until the last reader at full speed had every message;
//   - the server's peak resident memory (VmHWM) above its resident memory before the burst;
//   - rows 11-14: the time from the moment the line to `general` is due until its member has
//     read it (given up after 30 s), the flood's answers by then and what dm's member had read.
//
//   build/release/bench/sender_backpressure
//     QM_SERVER=path          the server program (default: ../server beside this program's folder)
//     QM_BASE_SERVER=path     a second server program to compare with (optional)
//     QM_EARLIER_SERVER=path  a third, for the synchronous rows and rows 11-14 only (optional)
//     QM_BENCH_DIR=dir        where the data directories go (default: the temporary folder)
//     QM_BURST_MB=n           the burst of rows 1-4 in MB (default 72)
//     QM_LINK_MBPS=r          the slower readers' link of rows 3-4 in MB per second (default 2)
//     QM_QUEUE_CAP_MB=n       the servers' TARNWELL_MAX_QUEUED_BYTES in MiB (default 256)
//     QM_SCENARIOS=list       the rows to run, by their numbers, with commas (default: all)
//     QM_SYNC_READS=n         messages a synchronous sender reads between two sends (default 1)
//     QM_ROUNDS=n             rounds of every chosen row (default 1)
//
// Every server gets the same server-wide bound, whatever the machine's memory. Everything talks
// to 127.0.0.1 only; every scenario is bounded in time, and a watchdog ends the run (and the
// servers, which also die with this process) after 40 minutes a round.
//
// Figures from Release runs on the shared 15-core build machine (load average 4-10, which moves
// every figure by up to 2x between runs), against the server before this mend (77d29fc, "base")
// and, for the synchronous rows, the one before backpressure (7cdf546, "earlier"), side by side:
//   1  full speed: 9.5-20.3 MB/s sent, 1.04-1.23x of base; every reader gets everything
//   2  + 50 never reading: 0.82x and 0.83x the throughput of row 1 in two full runs (base 0.43x
//      and 0.67x), p99 0.7-1.1 s against base's 5.4-5.6 s (base holds the channel for the whole
//      stall deadline); in three shorter runs 1.33x, 0.69x and once 0.43x (p99 5.4 s, under load
//      10); all 50 ended (by the server-wide bound), 1.5-2.0x base's throughput
//   3  2 MB/s links: 5 of 5 get everything, the sender paced to 2.5-2.6 MB/s (base 2.2)
//   4  the same + 50 never reading: 5 of 5, 0.97-0.99x of row 3, all 50 ended
//   6  4 at full speed + 1 at 300 KB/s, 20 MB: the slow reader gets everything and is not ended;
//      the 4 have the burst in 1.43x, 0.70x and (under load 10) 1.89x of their time in row 5
//      (base: 38x and 12x, and once base cut the slow reader off)
//   7  1 reader at 16 KiB/s, 2 MB: not ended, gets everything (123.7 s, both servers)
//   9  2 synchronous senders: all 100 answered, none ended, 2.0-3.6 s; base ends both in every
//      run (5-6 s, 83-93 of 100 unanswered); 1.77x, 1.54x and 0.18x the time of earlier
//  10  3 synchronous senders: all 150 answered, none ended, 4.4-6.7 s; base ends all three;
//      1.43x, 1.56x and 0.87x the time of earlier
//   peak memory 90-97 MiB above the server before the burst for every server in rows 1-4
//
// Rows 11-15, from one Release run of three rounds at load average 40-77 (the other work on the
// machine), beside 77d29fc ("base") and 7cdf546 ("earlier"); the line to `general` from its due
// moment until read, and beside row 11 of the same server and round:
//  11  dm's member at full speed: 0.10-0.12 s (base 0.06-0.43 s, earlier 0.06-0.77 s)
//  12  dm's only member at 24 KB/s: 0.12, 1.06 and 0.17 s, +0.02, +0.94 and +0.05 s over row 11
//      (base 3.7-4.3 s, +3.7-3.8 s; earlier 0.06-0.09 s)
//  13  at 40 KB/s: 0.14, 0.91 and 0.12 s, +0.04, +0.79 and +0.00 s (base 3.8-4.0 s, +3.5-3.9 s;
//      earlier 0.06-0.19 s)
//  14  at 1 MB/s: 0.47, 0.11 and 0.17 s, +0.37, -0.00 and +0.05 s (base 26.6 s, 27.6 s and once
//      not within 30 s; earlier 0.06-0.09 s)
//      The flooded member is never cut; it holds the 40 MB flood (peak 45-55 MiB above the start).
//  15  5 on 2 MB/s links, the sender also in a lobby: 5 of 5 get everything, none cut; their
//      backlogs reach their backlog mark before they pace the sender, so p99 latency is 1.5-1.8x
//      base's (17.6-19.3 s) and the send rate 1.16-1.52x; peak memory 96-102 MiB (base 91-98).
//      Without the mark (left to their backlogs for good) one of the five was cut off.
// Rows 1-10 and 15 beside the server before this mend (4fee01a) in the same session: rows 1, 2,
// 5 and 6 in three rounds at 0.67-1.06x, 1.00-1.05x, 0.84-1.39x and 0.82-1.09x of its send rate
// (noise both ways at load 75; these rows never reach the new rule: a member of their audience
// keeps up), rows 3-4 and 7-10 at 0.88-1.45x in one round, row 15 at 1.08x with p99 1.72x,
// every reader complete and none cut.

#include <sys/socket.h>
#include <sys/time.h>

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
#include <charconv>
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
#include <string_view>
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
constexpr int kNeverReading = 50;

// A server of `program` on a fresh data directory of its own, with the server-wide bound `queue_cap`.
bench::ServerProcess start_server(const fs::path& program, const std::string& name, std::size_t queue_cap) {
  bench::ServerOptions options;
  options.program = program;
  options.environment = {{"TARNWELL_MAX_QUEUED_BYTES", std::to_string(queue_cap)}};
  return bench::ServerProcess(bench::scratch_dir("backpressure", name), std::move(options));
}

// One Request-wrapped chat line of `size` bytes to `channel` in `conversation`, starting with its
// number `i` and filled with `fill`; its request id is `id_prefix` and the number.
std::string chat_request(std::size_t i, std::size_t size, const char* conversation, char fill, const char* id_prefix,
                         const std::string& channel = kChannel) {
  msg::SendMessage send;
  send.channel_id = channel;
  send.conversation_id = conversation;
  send.content = fmt::format("{:06d} ", i) + std::string(size - 7, fill);
  msg::Request request;
  request.request_id = fmt::format("{}{}", id_prefix, i);
  request.message = msg::ClientMessage{std::move(send)};
  return msg::write(msg::ClientMessage{std::move(request)});
}

// The burst: chat lines of 64 to 256 KB adding up to `total` bytes, each starting with its number.
std::vector<std::string> burst_frames(std::size_t total) {
  std::vector<std::string> frames;
  std::size_t sent = 0;
  for (std::size_t i = 0; sent < total; ++i) {
    const std::size_t size = 65'536 + (i * 37'813) % 196'608;
    frames.push_back(chat_request(i, size, "burst", 'm', "m"));
    sent += size;
  }
  return frames;
}

using Socket = websocket::stream<beast::tcp_stream>;

// Waits until `done()` holds; past `limit`, throws `failure`, or returns false without one.
template <class Done>
bool wait_until(Done&& done, Clock::duration limit, const char* failure) {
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

// A pool of threads that runs the websockets of one scenario, each on a strand of its own.
class Pool {
 public:
  Pool() {
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Pool() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// Connects a member named `name` on a strand of `io` that registers and joins `channels`;
// `receive_buffer` sets its socket's receive buffer first.
asio::awaitable<std::shared_ptr<Socket>> connect_member(asio::io_context& io, int port, std::string name,
                                                        std::optional<int> receive_buffer,
                                                        std::vector<std::string> channels = {kChannel}) {
  auto ws = std::make_shared<Socket>(asio::make_strand(io));
  auto& socket = beast::get_lowest_layer(*ws).socket();
  socket.open(tcp::v4());
  if (receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
  co_await beast::get_lowest_layer(*ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), asio::use_awaitable);
  beast::get_lowest_layer(*ws).expires_never();
  socket.set_option(tcp::no_delay(true));
  ws->read_message_max(64u << 20);
  co_await ws->async_handshake(fmt::format("127.0.0.1:{}", port), "/ws", asio::use_awaitable);
  // Written out before the awaits: g++ 12 mishandles temporaries inside a co_await expression.
  msg::RegisterAgent registration;
  registration.name = std::move(name);
  const std::string register_frame = msg::write(msg::ClientMessage{std::move(registration)});
  co_await ws->async_write(asio::buffer(register_frame), asio::use_awaitable);
  for (auto& channel : channels) {
    const std::string join_frame = msg::write(msg::ClientMessage{msg::JoinChannel{std::move(channel)}});
    co_await ws->async_write(asio::buffer(join_frame), asio::use_awaitable);
  }
  co_return ws;
}

// A reader's link: `rate` bytes a second (0: full speed), taken a piece at a time, a twentieth of
// a second's worth each, counted from the first byte.
struct Link {
  Link(const asio::any_io_executor& executor, double rate)
      : pace(executor), rate(rate), piece(rate > 0 ? std::max<std::size_t>(1024, static_cast<std::size_t>(rate / 20)) : 0) {}
  asio::steady_timer pace;
  double rate;
  std::size_t piece;
  std::optional<Clock::time_point> first;
  std::size_t taken = 0;
};

// Reads one message into `buffer` over `link`; gives up with a time-out once nothing comes for
// `idle`.
asio::awaitable<beast::error_code> read_message(Socket& ws, beast::flat_buffer& buffer, Link& link,
                                                Clock::duration idle) {
  beast::error_code ec;
  beast::get_lowest_layer(ws).expires_after(idle);
  if (link.rate <= 0) {
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }
  do {
    const std::size_t got = co_await ws.async_read_some(buffer, link.piece, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    if (!link.first) link.first = Clock::now();
    link.taken += got;
    link.pace.expires_at(*link.first +
                         std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(link.taken) / link.rate * 1e9)));
    co_await link.pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    ec = {};
    beast::get_lowest_layer(ws).expires_after(idle);
  } while (!ws.is_message_done());
  co_return ec;
}

// Reads every frame of `ws` over a link at `rate` and hands it to `take`, until `take` says
// enough, nothing comes for `idle` or the connection ends; an end that is no time-out is the
// server cutting it off.
asio::awaitable<void> read_frames(std::shared_ptr<Socket> ws, double rate, std::function<bool(std::string_view)> take,
                                  std::atomic<bool>* cut, Clock::duration idle) {
  beast::flat_buffer buffer;
  Link link(ws->get_executor(), rate);
  for (;;) {
    buffer.clear();
    const beast::error_code ec = co_await read_message(*ws, buffer, link, idle);
    if (ec) {
      if (cut && ec != beast::error::timeout) *cut = true;
      co_return;
    }
    if (!take(std::string_view(static_cast<const char*>(buffer.cdata().data()), buffer.size()))) co_return;
  }
}

// ---------------------------------------------------------------------------------------------
// One run of a scenario: the sender, the readers and the members that never read, each a
// websocket on its own strand of a shared pool of threads.

struct Scenario {
  std::string name;
  std::vector<double> links;  // one per reader: its link in bytes a second, 0 for full speed
  int never_reading = 0;
  double burst_mb = 72;
  int beside = -1;  // the index of the same row without the odd members, if any
  int synchronous = 0;  // >0: that many synchronous senders instead of a burst
  bool other_channel = false;  // the held sender's line to its other channel; `links`: dm's member
  bool sender_elsewhere = false;  // the sender is also in "lobby", whose one member reads at full speed
};

struct Outcome {
  double sender_mb_per_s = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  int readers = 0;
  int readers_complete = 0;
  int readers_cut = 0;
  double full_speed_s = 0;  // until the last reader at full speed had every message
  bool slow_complete = true;  // every reader on a slower link had every message
  int refused = 0;  // messages of the burst that the server refused
  std::size_t ended = 0;  // members that never read, seen leaving by the readers
  double seconds = 0;
  long peak_growth_kib = 0;
  bool finished = true;
  // The line to another channel: seconds from the moment it was due until it was read (none:
  // not within the limit), the flood's answers by then and what the flooded member had read.
  std::optional<double> line_s;
  int flood_answered = 0;
  double flooded_read_mb = 0;
};

class Run {
 public:
  Run(const std::vector<std::string>& frames, int port, std::size_t readers)
      : frames_(frames), port_(port), sent_at_(frames.size()), joined_(readers), done_at_(readers) {}

  asio::awaitable<std::shared_ptr<Socket>> connect(std::string name, std::optional<int> receive_buffer) {
    return connect_member(pool_.io(), port_, std::move(name), receive_buffer);
  }

  // A reader: keeps every latency and the members it saw leave, until it has every message.
  asio::awaitable<void> read(std::shared_ptr<Socket> ws, int index, double rate) {
    beast::flat_buffer buffer;
    Link link(ws->get_executor(), rate);
    std::size_t got = 0;
    std::set<std::string> left;
    std::vector<double> latencies;
    for (;;) {
      buffer.clear();
      // A reader that gets nothing for this long gives up (the messages it waits for may have
      // been refused): that is not being cut off.
      const beast::error_code ec = co_await read_message(*ws, buffer, link, 30s);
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
        if (got == frames_.size()) {
          done_at_[index].store(bench::now_ns());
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
    never_reading_ = scenario.never_reading;
    ended_ = 0;
    const int count = static_cast<int>(scenario.links.size());
    std::vector<std::shared_ptr<Socket>> readers(count), idle;
    std::mutex idle_mutex;
    std::atomic<int> connected = 0;
    for (int i = 0; i < count; ++i) {
      // A slow link holds little of what its reader has not read yet: a small receive buffer.
      const auto reader_buffer = scenario.links[i] > 0 ? std::optional<int>(64 << 10) : std::nullopt;
      asio::co_spawn(pool_.io(), [&, i, reader_buffer]() -> asio::awaitable<void> {
        readers[i] = co_await connect(fmt::format("Reader{}", i), reader_buffer);
        connected += 1;
      }, asio::detached);
    }
    wait_until([&] { return connected.load() == count; }, 30s, "the readers could not connect");
    for (int i = 0; i < count; ++i) {
      asio::co_spawn(readers[i]->get_executor(), read(readers[i], i, scenario.links[i]), asio::detached);
    }
    wait_until([&] { return joins_.load() == count; }, 30s, "the readers could not join");
    for (int i = 0; i < never_reading_; ++i) {
      asio::co_spawn(pool_.io(), [&, i]() -> asio::awaitable<void> {
        auto ws = co_await connect(fmt::format("Stalled{}", i), 4096);
        std::lock_guard lock(idle_mutex);
        idle.push_back(std::move(ws));
      }, asio::detached);
    }
    wait_until([&] {
      std::lock_guard lock(idle_mutex);
      return static_cast<int>(idle.size()) == never_reading_;
    }, 30s, "the members that never read could not connect");
    std::vector<std::string> sender_channels = {kChannel};
    if (scenario.sender_elsewhere) {
      asio::co_spawn(pool_.io(), [&]() -> asio::awaitable<void> {
        // Written out before the awaits: g++ 12 mishandles temporaries inside a co_await expression.
        std::vector<std::string> channels = {"lobby"};
        std::function<bool(std::string_view)> take = [this](std::string_view frame) {
          if (bench::kind_of(frame) == "TaskList") lobby_joined_ += 1;
          return true;
        };
        auto ws = co_await connect_member(pool_.io(), port_, "Lobby", std::nullopt, std::move(channels));
        co_await read_frames(ws, 0, std::move(take), nullptr, 300s);
      }, asio::detached);
      wait_until([&] { return lobby_joined_.load() > 0; }, 30s, "the member of the lobby could not join");
      sender_channels.push_back("lobby");
    }
    std::this_thread::sleep_for(500ms);  // their joins reach everybody
    const long before_kib = server.status().rss_kib;
    std::shared_ptr<Socket> sender;
    asio::co_spawn(pool_.io(), [&]() -> asio::awaitable<void> {
      auto ws = co_await connect_member(pool_.io(), port_, "Flood", std::nullopt, sender_channels);
      sender = ws;
      co_await send(ws);
    }, asio::detached);
    const auto started = Clock::now();
    Outcome outcome;
    outcome.finished = wait_until([&] { return readers_done_.load() == count && last_answer_.load() != 0; }, 300s,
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
    outcome.readers = count;
    outcome.readers_complete = readers_complete_.load();
    for (int i = 0; i < count; ++i) {
      const auto done = done_at_[i].load();
      if (scenario.links[i] > 0) {
        outcome.slow_complete = outcome.slow_complete && done != 0;
      } else if (done != 0) {
        outcome.full_speed_s = std::max(outcome.full_speed_s, static_cast<double>(done - first_send_.load()) / 1e9);
      }
    }
    outcome.readers_cut = readers_cut_.load();
    outcome.refused = refusals_.load();
    outcome.ended = ended_;
    return outcome;
  }

 private:
  const std::vector<std::string>& frames_;
  int port_;
  std::vector<std::atomic<std::int64_t>> sent_at_;
  std::atomic<std::int64_t> first_send_ = 0, last_answer_ = 0;
  std::atomic<int> joins_ = 0, readers_done_ = 0, readers_complete_ = 0, readers_cut_ = 0, refusals_ = 0;
  std::atomic<int> lobby_joined_ = 0;  // the task lists the member of the lobby got
  std::vector<char> joined_;  // each touched by its reader only
  std::vector<std::atomic<std::int64_t>> done_at_;  // when each reader had every message
  int never_reading_ = 0;
  std::mutex mutex_;  // guards the two members below
  std::vector<double> latencies_;
  std::size_t ended_ = 0;
  Pool pool_;  // last: its threads end, and the coroutines with them, before the rest goes
};

Outcome run_scenario(const fs::path& program, const std::string& label, const Scenario& scenario,
                     const std::vector<std::string>& frames, std::size_t queue_cap) {
  auto server = start_server(program, label, queue_cap);
  Run run(frames, server.port(), scenario.links.size());
  return run.go(scenario, server);
}

// ---------------------------------------------------------------------------------------------
// Synchronous senders: the shape of a simple bot. Each writes its messages with blocking writes
// from one thread and reads only between its sends (what has arrived by then), then reads until
// every answer is in.

constexpr int kSyncMessages = 50;
constexpr std::size_t kSyncBytes = 400'000;

using SyncSocket = websocket::stream<tcp::socket>;

Outcome run_synchronous(const fs::path& program, const std::string& label, int senders, std::size_t queue_cap) {
  auto server = start_server(program, label, queue_cap);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<SyncSocket>> sockets;
  for (int i = 0; i < senders; ++i) {
    auto& io = *contexts.emplace_back(std::make_unique<asio::io_context>());
    auto& ws = *sockets.emplace_back(std::make_unique<SyncSocket>(io));
    // A bot's socket of modest size: what it has not read yet waits mostly in the server.
    ws.next_layer().open(tcp::v4());
    ws.next_layer().set_option(asio::socket_base::receive_buffer_size(128 << 10));
    const auto port = static_cast<unsigned short>(server.port());
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.read_message_max(64u << 20);
    ws.handshake(fmt::format("127.0.0.1:{}", server.port()), "/ws");
    msg::RegisterAgent registration;
    registration.name = fmt::format("Bot{}", i);
    ws.write(asio::buffer(msg::write(msg::ClientMessage{std::move(registration)})));
    msg::Request join;
    join.request_id = "join";
    join.message = msg::ClientMessage{msg::JoinChannel{kChannel}};
    ws.write(asio::buffer(msg::write(msg::ClientMessage{std::move(join)})));
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      ws.read(buffer);
      const std::string_view frame(static_cast<const char*>(buffer.cdata().data()), buffer.size());
      if (bench::kind_of(frame) == "CommandResult") break;
    }
    // A reader that gets nothing for this long gives up.
    ::timeval limit{60, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  std::this_thread::sleep_for(300ms);  // the joins reach everybody
  std::vector<std::string> frames;
  for (int i = 0; i < kSyncMessages; ++i) {
    frames.push_back(chat_request(static_cast<std::size_t>(i), kSyncBytes, "sync", 's', "s"));
  }
  // What a sender reads between two of its sends, at most: messages that have arrived.
  const int sync_reads = static_cast<int>(bench::env_number("QM_SYNC_READS", 1));
  std::atomic<int> answered = 0, ended = 0, complete = 0;
  std::vector<std::int64_t> finished_at(senders, 0);  // each written by its own sender
  const std::int64_t start = bench::now_ns();
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&, i] {
      auto& ws = *sockets[i];
      beast::flat_buffer buffer;
      int answers = 0, messages = 0;
      bool failed = false;
      // Reads one message; false when the server ended the connection (or it went quiet).
      const auto read_one = [&] {
        beast::error_code ec;
        buffer.clear();
        ws.read(buffer, ec);
        if (ec) return false;
        const std::string_view frame(static_cast<const char*>(buffer.cdata().data()), buffer.size());
        const auto kind = bench::kind_of(frame);
        if (kind == "CommandResult") ++answers;
        if (kind == "Message") ++messages;
        return true;
      };
      for (const auto& frame : frames) {
        beast::error_code ec;
        ws.write(asio::buffer(frame), ec);
        if (ec) {
          failed = true;
          break;
        }
        for (int k = 0; !failed && k < sync_reads && ws.next_layer().available() > 0; ++k) failed = !read_one();
        if (failed) break;
      }
      while (!failed && (answers < kSyncMessages || messages < kSyncMessages * senders)) failed = !read_one();
      if (answers >= kSyncMessages) finished_at[i] = bench::now_ns();
      answered += std::min(answers, kSyncMessages);
      if (failed) ended += 1;
      if (messages >= kSyncMessages * senders) complete += 1;
    });
  }
  for (auto& thread : threads) thread.join();
  const std::int64_t last = *std::max_element(finished_at.begin(), finished_at.end());
  Outcome outcome;
  outcome.readers = senders;
  outcome.readers_complete = complete.load();
  outcome.readers_cut = ended.load();
  outcome.refused = kSyncMessages * senders - answered.load();
  outcome.seconds = last ? static_cast<double>(last - start) / 1e9 : 0;
  outcome.finished = ended.load() == 0 && answered.load() == kSyncMessages * senders;
  if (last) outcome.sender_mb_per_s = static_cast<double>(kSyncBytes) * kSyncMessages * senders / 1e6 / outcome.seconds;
  return outcome;
}

// ---------------------------------------------------------------------------------------------
// A held sender's line to its other channel. "Sender" is in `dm` and `general`; the only other
// member of `dm` reads over a link of its own (0: full speed) through a 4 KB receive buffer; the
// sender writes 100 chat lines of 400 KB to `dm` as fast as the server takes them and, 3 s after
// its first, one line to `general`, whose one member reads at full speed. The figure is the time
// from the moment the line is due (it follows whatever of the flood is still unwritten, as one
// client's writes do) until general's member has read it; given up after 30 s.

constexpr int kFloodMessages = 100;
constexpr std::size_t kFloodBytes = 400'000;
constexpr std::size_t kLineNumber = 999'999;
constexpr auto kLineDue = 3s;
constexpr auto kLineLimit = 30s;

// What the members of one such run have seen, each field written by one member's strand.
struct LineSeen {
  // The task lists each member got: one follows each of its joins.
  std::atomic<int> slow_joined = 0, reader_joined = 0, sender_joined = 0;
  std::atomic<int> answered = 0;  // the flood's answers to the sender
  std::atomic<std::int64_t> line_due = 0, line_read = 0;
  std::atomic<std::size_t> flooded_read = 0;  // bytes of frames the member of `dm` has read
  std::atomic<bool> flooded_cut = false;
};

// The sender's writes: the flood, then the line once it is due.
asio::awaitable<void> send_flood_and_line(std::shared_ptr<Socket> ws, const std::vector<std::string>& flood,
                                          const std::string& line, LineSeen& seen) {
  const auto due = Clock::now() + kLineDue;
  seen.line_due = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
  beast::error_code ec;
  for (const auto& frame : flood) {
    co_await ws->async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
  asio::steady_timer timer(ws->get_executor(), due);
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await ws->async_write(asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
}

Outcome run_other_channel(const fs::path& program, const std::string& label, double rate, std::size_t queue_cap) {
  auto server = start_server(program, label, queue_cap);
  const std::string dm = "dm";
  std::vector<std::string> flood;
  for (int i = 0; i < kFloodMessages; ++i) {
    flood.push_back(chat_request(static_cast<std::size_t>(i), kFloodBytes, "flood", 'd', "d", dm));
  }
  const std::string line = chat_request(kLineNumber, 100, "line", 'l', "l");
  LineSeen seen;
  Pool pool;  // after what its coroutines use: it ends them first
  std::shared_ptr<Socket> sender;  // after the pool: a websocket must go before its runtime
  const auto joined = [](std::atomic<int>& count, std::string_view frame) {
    if (bench::kind_of(frame) == "TaskList") count += 1;
  };
  const auto member = [&](std::string name, std::vector<std::string> channels, double link,
                          std::optional<int> receive_buffer,
                          std::function<bool(std::string_view)> take, std::atomic<bool>* cut) {
    asio::co_spawn(pool.io(), [&, name, channels, link, receive_buffer, take, cut]() -> asio::awaitable<void> {
      auto ws = co_await connect_member(pool.io(), server.port(), name, receive_buffer, channels);
      if (name == "Sender") sender = ws;
      constexpr Clock::duration idle = kLineDue + kLineLimit + 30s;
      co_await read_frames(ws, link, take, cut, idle);
    }, asio::detached);
  };
  member("Slow", {dm}, rate, 4096, [&](std::string_view frame) {
    joined(seen.slow_joined, frame);
    if (bench::kind_of(frame) == "Message") seen.flooded_read += frame.size();
    return true;
  }, &seen.flooded_cut);
  member("Reader", {kChannel}, 0, std::nullopt, [&](std::string_view frame) {
    joined(seen.reader_joined, frame);
    if (bench::kind_of(frame) != "Message") return true;
    auto read = msg::read_server_message(frame);
    const auto* message = read ? std::get_if<msg::Message>(&*read) : nullptr;
    if (!message || bench::leading_number(message->content) != static_cast<long long>(kLineNumber)) return true;
    seen.line_read = bench::now_ns();
    return false;
  }, nullptr);
  wait_until([&] { return seen.slow_joined.load() >= 1 && seen.reader_joined.load() >= 1; }, 30s,
             "the members could not join");
  member("Sender", {dm, kChannel}, 0, std::nullopt, [&](std::string_view frame) {
    joined(seen.sender_joined, frame);
    if (bench::kind_of(frame) != "CommandResult") return true;
    auto read = msg::read_server_message(frame);
    const auto* answer = read ? std::get_if<msg::CommandResult>(&*read) : nullptr;
    if (answer && answer->request_id.starts_with('d') && !answer->error) seen.answered += 1;
    return true;
  }, nullptr);
  wait_until([&] { return seen.sender_joined.load() >= 2; }, 30s, "the sender could not join");
  const long before_kib = server.status().rss_kib;
  asio::co_spawn(sender->get_executor(), send_flood_and_line(sender, flood, line, seen), asio::detached);
  wait_until([&] { return seen.line_read.load() != 0; }, kLineDue + kLineLimit, nullptr);
  Outcome outcome;
  outcome.readers = 1;
  if (const auto read = seen.line_read.load()) outcome.line_s = static_cast<double>(read - seen.line_due.load()) / 1e9;
  outcome.flood_answered = seen.answered.load();
  outcome.flooded_read_mb = static_cast<double>(seen.flooded_read.load()) / 1e6;
  outcome.readers_cut = seen.flooded_cut.load() ? 1 : 0;
  outcome.peak_growth_kib = server.status().hwm_kib - before_kib;
  outcome.finished = outcome.line_s.has_value();
  return outcome;
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string text;
  std::getline(file, text);
  return text;
}

// The scenarios to run: QM_SCENARIOS as numbers from 1, separated by commas (all when unset).
std::vector<bool> wanted_scenarios(std::size_t count) {
  const char* wanted = std::getenv("QM_SCENARIOS");
  std::vector<bool> chosen(count, !wanted || !*wanted);
  if (!wanted || !*wanted) return chosen;
  std::string_view rest(wanted);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto item = rest.substr(0, comma);
    std::size_t number = 0;
    if (std::from_chars(item.data(), item.data() + item.size(), number).ec == std::errc() && number >= 1 &&
        number <= count) {
      chosen[number - 1] = true;
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return chosen;
}

int run() {
  const auto rounds = static_cast<std::size_t>(bench::env_number("QM_ROUNDS", 1));
  bench::start_watchdog(40min * static_cast<int>(rounds),
                        "sender_backpressure: watchdog: the run took longer than 40 minutes a round");

  const double burst_mb = bench::env_number("QM_BURST_MB", 72);
  const double link = bench::env_number("QM_LINK_MBPS", 2) * 1e6;
  const auto queue_cap = static_cast<std::size_t>(bench::env_number("QM_QUEUE_CAP_MB", 256)) << 20;
  std::vector<std::pair<std::string, fs::path>> servers = {{"mended", bench::server_program()}};
  if (auto base = bench::base_server_program(); !base.empty()) servers.emplace_back("base", base);
  // An earlier server still, for the synchronous senders and the line to another channel only.
  if (const char* earlier = std::getenv("QM_EARLIER_SERVER"); earlier && *earlier) {
    servers.emplace_back("earlier", earlier);
  }
  const std::vector<double> five_full(5, 0), five_slow(5, link), four_full(4, 0);
  std::vector<double> four_and_one = four_full;
  four_and_one.push_back(300e3);
  const std::vector<Scenario> scenarios = {
      {"5 readers at full speed", five_full, 0, burst_mb},
      {"5 at full speed + 50 never reading", five_full, kNeverReading, burst_mb, 0},
      {fmt::format("5 readers on {:.0f} MB/s links", link / 1e6), five_slow, 0, burst_mb},
      {fmt::format("5 on {:.0f} MB/s links + 50 never reading", link / 1e6), five_slow, kNeverReading, burst_mb, 2},
      {"4 readers at full speed, 20 MB", four_full, 0, 20},
      {"4 at full speed + 1 at 300 KB/s, 20 MB", four_and_one, 0, 20, 4},
      {"1 reader at 16 KiB/s, 2 MB", {16384}, 0, 2},
      {"1 synchronous sender, 50 x 400 KB", {}, 0, 0, -1, 1},
      {"2 synchronous senders, 50 x 400 KB each", {}, 0, 0, 7, 2},
      {"3 synchronous senders, 50 x 400 KB each", {}, 0, 0, 7, 3},
      {"line to general, dm's member at full speed", {0}, 0, 40, -1, 0, true},
      {"line to general, dm's only member 24 KB/s", {24e3}, 0, 40, 10, 0, true},
      {"line to general, dm's only member 40 KB/s", {40e3}, 0, 40, 10, 0, true},
      {"line to general, dm's only member 1 MB/s", {1e6}, 0, 40, 10, 0, true},
      {fmt::format("5 on {:.0f} MB/s links, sender also in lobby", link / 1e6), five_slow, 0, burst_mb, 2, 0, false,
       true},
  };
  const auto chosen = wanted_scenarios(scenarios.size());

  std::printf("Bursts of chat lines of 64-256 KB from one sender to reading members, synchronous senders, and "
              "a held sender's line to its other channel (server-wide bound %zu MiB, %zu round%s)\n\n",
              queue_cap >> 20, rounds, rounds == 1 ? "" : "s");
  std::printf("  %-3s %-3s %-42s %-7s %9s %9s %9s %9s %8s %6s %6s %9s %7s %7s\n", "#", "rnd", "scenario", "server",
              "send MB/s", "p50 ms", "p99 ms", "max ms", "complete", "cut", "ended", "peak MiB", "s", "full s");
  // Outcomes by scenario, server and round; a scenario not run has none.
  std::vector<std::vector<std::vector<Outcome>>> table(scenarios.size(),
                                                       std::vector<std::vector<Outcome>>(servers.size()));
  // Round after round, every chosen row on every server, so that the machine's load falls on all alike.
  for (std::size_t round = 1; round <= rounds; ++round) {
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
      if (!chosen[i]) continue;
      const auto& scenario = scenarios[i];
      for (std::size_t k = 0; k < servers.size(); ++k) {
        const auto& [label, program] = servers[k];
        if (label == "earlier" && !scenario.synchronous && !scenario.other_channel) continue;
        Outcome outcome;
        if (scenario.other_channel) {
          outcome = run_other_channel(program, label, scenario.links[0], queue_cap);
          const std::string line =
              outcome.line_s ? fmt::format("{:6.2f} s", *outcome.line_s)
                             : fmt::format("not within {} s", std::chrono::seconds(kLineLimit).count());
          std::printf("  %-3zu %-3zu %-42s %-7s line %s; flood answered %d/%d by then, dm's member read %.1f MB, "
                      "cut %d, peak %.0f MiB\n",
                      i + 1, round, scenario.name.c_str(), label.c_str(), line.c_str(), outcome.flood_answered,
                      kFloodMessages, outcome.flooded_read_mb, outcome.readers_cut,
                      static_cast<double>(outcome.peak_growth_kib) / 1024.0);
        } else {
          if (scenario.synchronous) {
            outcome = run_synchronous(program, label, scenario.synchronous, queue_cap);
          } else {
            const auto frames = burst_frames(static_cast<std::size_t>(scenario.burst_mb * 1e6));
            outcome = run_scenario(program, label, scenario, frames, queue_cap);
          }
          std::printf("  %-3zu %-3zu %-42s %-7s %9.1f %9.1f %9.1f %9.1f %5d/%-2d %6d %3zu/%-2d %9.0f %7.1f %7.2f%s%s\n",
                      i + 1, round, scenario.name.c_str(), label.c_str(), outcome.sender_mb_per_s, outcome.p50_ms,
                      outcome.p99_ms, outcome.max_ms, outcome.readers_complete, outcome.readers, outcome.readers_cut,
                      outcome.ended, scenario.never_reading, static_cast<double>(outcome.peak_growth_kib) / 1024.0,
                      outcome.seconds, outcome.full_speed_s, outcome.finished ? "" : " (not finished)",
                      outcome.refused ? fmt::format(" ({} refused or unanswered)", outcome.refused).c_str() : "");
        }
        std::fflush(stdout);
        table[i][k].push_back(outcome);
      }
    }
  }
  std::printf("\n  send MB/s: chat acknowledged per second (first frame to last answer); p50/p99/max: delivery "
              "latency over every message at every reader; complete: readers (synchronous: senders) that "
              "received every message; cut: readers (senders) the server ended; ended: members that never read, "
              "ended; peak: VmHWM above VmRSS before the burst; s: the whole run (synchronous: first send to last "
              "answer); full s: until the last reader at full speed had every message; line: from the moment the "
              "line to general was due (3 s after the flood's first frame) until general's member had read it\n");

  std::printf("\nEach row beside the same row without its odd members, per server and round, in this run:\n");
  for (std::size_t i = 0; i < scenarios.size(); ++i) {
    const auto beside = scenarios[i].beside;
    if (beside < 0 || !chosen[i] || !chosen[beside]) continue;
    for (std::size_t k = 0; k < servers.size(); ++k) {
      for (std::size_t r = 0; r < std::min(table[i][k].size(), table[beside][k].size()); ++r) {
        const auto& with = table[i][k][r];
        const auto& without = table[beside][k][r];
        if (scenarios[i].other_channel) {
          const std::string more = with.line_s && without.line_s
                                       ? fmt::format("{:+.2f} s", *with.line_s - *without.line_s)
                                       : std::string("-");
          std::printf("  %-3zu %-3zu %-42s %-7s line %s over row %d's (target: at most +1 s)\n", i + 1, r + 1,
                      scenarios[i].name.c_str(), servers[k].first.c_str(), more.c_str(), beside + 1);
        } else if (scenarios[i].synchronous) {
          std::printf("  %-3zu %-3zu %-42s %-7s time %.2fx of row %d\n", i + 1, r + 1, scenarios[i].name.c_str(),
                      servers[k].first.c_str(), with.seconds / without.seconds, beside + 1);
        } else {
          const std::string full_speed =
              without.full_speed_s > 0
                  ? fmt::format(", full-speed readers' time {:.2f}x", with.full_speed_s / without.full_speed_s)
                  : std::string();
          std::printf("  %-3zu %-3zu %-42s %-7s send MB/s %.2fx%s of row %d\n", i + 1, r + 1,
                      scenarios[i].name.c_str(), servers[k].first.c_str(),
                      with.sender_mb_per_s / without.sender_mb_per_s, full_speed.c_str(), beside + 1);
        }
      }
    }
  }
  if (servers.size() >= 2) {
    std::printf("\nRatios, mended / each other server, measured side by side in this run:\n");
    std::printf("  %-3s %-3s %-42s %-7s %12s %12s %12s\n", "#", "rnd", "scenario", "against", "send MB/s",
                "p99 latency", "time");
    for (std::size_t i = 0; i < scenarios.size(); ++i) {
      if (scenarios[i].other_channel) continue;  // their figure stands beside the full-speed row above
      for (std::size_t k = 1; k < servers.size(); ++k) {
        for (std::size_t r = 0; r < std::min(table[i][0].size(), table[i][k].size()); ++r) {
          const auto& mended = table[i][0][r];
          const auto& other = table[i][k][r];
          // A run in which the other server cut members off or never answered has no ratio to give.
          if (!other.finished || other.readers_cut > 0 || !mended.finished) {
            std::printf("  %-3zu %-3zu %-42s %-7s %12s %12s %12s  (%s)\n", i + 1, r + 1, scenarios[i].name.c_str(),
                        servers[k].first.c_str(), "-", "-", "-",
                        other.readers_cut > 0 ? "it cut members off" : "a run did not finish");
            continue;
          }
          const std::string p99 =
              other.p99_ms > 0 ? fmt::format("{:.2f}x", mended.p99_ms / other.p99_ms) : std::string("-");
          std::printf("  %-3zu %-3zu %-42s %-7s %11.2fx %12s %11.2fx\n", i + 1, r + 1, scenarios[i].name.c_str(),
                      servers[k].first.c_str(), mended.sender_mb_per_s / other.sender_mb_per_s, p99.c_str(),
                      mended.seconds / other.seconds);
        }
      }
    }
  }
  std::printf("\nload average at the end: %s\n", load_average().c_str());
  bench::disarm_watchdog();
  return 0;
}

}  // namespace

int main() { return bench::run_guarded("sender_backpressure", run); }
