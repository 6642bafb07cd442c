// Load benchmark of the chat server: starts the built `server` program on 127.0.0.1 with a free
// port and a fresh data directory and drives it with many websocket participants in one channel.
//
// One run measures:
//   - delivery latency (p50/p99, every message at every member) at 20 messages per second in
//     total, and the saturated rate (messages per second into the channel, each delivered to every
//     member), with 20 and with 200 members, with the channel history empty and at 5,000 messages
//     (filled beforehand by sending messages through the server);
//   - the per-message cost of recording with the workspace rewrite at 5,000 messages, over the
//     wire and in process, against the floor of writing, syncing and renaming a file of the same
//     size in the same folder;
//   - the server's resident memory (VmRSS, VmHWM) against 3x the workspace plus 64 KiB per
//     connection, counted above the resident memory of an idle server with an empty workspace.
//
//   build/release/bench/server_load
//     QM_SERVER=path        the server program (default: ../server beside this program's folder)
//     QM_BENCH_DIR=dir      where the data directories go (default: the temporary folder)
//     QM_BENCH_SECONDS=s    length of the paced phase (default 20; the saturated phase is half)
//
// Everything talks to 127.0.0.1 only; every phase is bounded in messages and in time, and a
// watchdog ends the run (and the servers, which also die with this process) after 15 minutes.

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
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
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/served_server.h"
#include "common/message.h"
#include "server/app_state.h"
#include "server/workspace.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
namespace msg = common::message;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kChannel = "load";
constexpr int kSenders = 4;                  // members that send; the others only read
constexpr int kSaturatedWindow = 4;          // messages in flight per sender when saturating
constexpr std::size_t kMaxMessages = 40000;  // sequence numbers available to one server run
constexpr int kHistoryTarget = 5000;

// A chat line of ordinary length (about 180 bytes) that starts with its sequence number.
std::string chat_text(long long seq) {
  return fmt::format("{} Status from the load run: the build finished, the report is attached in "
                     "the channel and the next step is the review of the open items by the team.",
                     seq);
}

std::string send_frame(long long seq) {
  msg::SendMessage send;
  send.channel_id = kChannel;
  send.conversation_id = "bench";
  send.content = chat_text(seq);
  return msg::write(msg::ClientMessage{std::move(send)});
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A server on a fresh data directory of its own; `seed`: a data directory whose workspace file the
// new one starts from. Stopping gives the server two seconds to end after SIGTERM.
bench::ServerProcess start_server(const std::string& name, const std::optional<fs::path>& seed = std::nullopt) {
  bench::ServerOptions options;
  if (seed) options.workspace = read_file(*seed / "workspace.json");
  options.settle = 100ms;  // let the accepted probe end before measuring memory
  options.stop_grace = 2s;
  return bench::ServerProcess(bench::scratch_dir("server-load", name), std::move(options));
}

// The history entries of the benchmark channel in a workspace file, read with the server's loader.
std::size_t history_entries(const fs::path& workspace) {
  auto store = server::load_workspace(workspace);
  if (!store) return 0;
  auto it = store->history.find(kChannel);
  return it == store->history.end() ? 0 : it->second.size();
}

// ---------------------------------------------------------------------------------------------
// The participants: one websocket each, driven by coroutines on a shared pool of threads; each
// participant's reader and writer run on its own strand.

class Swarm;

class Member : public std::enable_shared_from_this<Member> {
 public:
  Member(Swarm& swarm, asio::io_context& io, int index) : swarm_(swarm), strand_(asio::make_strand(io)), ws_(strand_), index_(index) {}

  void start(int port);
  // Queues a chat message with sequence number `seq`; its send time is taken as it is written.
  void send(long long seq) {
    asio::post(strand_, [self = shared_from_this(), seq] { self->enqueue(send_frame(seq), seq); });
  }
  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).close();
    });
  }
  // Delivery latencies in milliseconds seen by this member; read after the swarm has stopped.
  std::vector<double>& latencies() { return latencies_; }

 private:
  asio::awaitable<void> run(int port);
  asio::awaitable<void> write_queued();
  void enqueue(std::string frame, long long seq);
  void on_frame(std::string_view frame);

  Swarm& swarm_;
  asio::strand<asio::io_context::executor_type> strand_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::pair<std::string, long long>> outgoing_;
  bool writing_ = false;
  bool joined_ = false;
  std::string user_id_;
  std::vector<double> latencies_;
  int index_;
};

// What the members count together, and the phase they are in.
class Swarm {
 public:
  explicit Swarm(int threads) : guard_(asio::make_work_guard(io_)), sent_at_(kMaxMessages) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Swarm() { stop(); }

  // Connects `count` more members and waits until each has joined (seen its roster).
  bool add_members(int port, int count, std::chrono::seconds limit) {
    const int target = static_cast<int>(members_.size()) + count;
    for (int i = 0; i < count; ++i) {
      auto member = std::make_shared<Member>(*this, io_, static_cast<int>(members_.size()));
      members_.push_back(member);
      member->start(port);
      // Joining is sequential so that names and rosters build up one member at a time.
      if (!wait_until([&] { return joined.load() >= static_cast<int>(members_.size()); }, limit)) return false;
    }
    return joined.load() == target;
  }

  std::size_t size() const { return members_.size(); }
  Member& member(std::size_t i) { return *members_[i]; }

  // Starts a phase: counts deliveries from `first_seq` on, and keeps latencies when `measure`.
  void begin_phase(long long first_seq, bool measure, bool saturate) {
    phase_first_seq = first_seq;
    deliveries = 0;
    measuring = measure;
    saturating = saturate;
  }

  long long next_seq() { return seq_counter.fetch_add(1); }
  void mark_sent(long long seq) {
    if (seq >= 0 && static_cast<std::size_t>(seq) < sent_at_.size()) sent_at_[static_cast<std::size_t>(seq)].store(bench::now_ns());
  }
  std::int64_t sent_at(long long seq) const {
    return seq >= 0 && static_cast<std::size_t>(seq) < sent_at_.size() ? sent_at_[static_cast<std::size_t>(seq)].load() : 0;
  }

  template <class Done>
  static bool wait_until(Done&& done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Closes every connection and waits for the coroutines to end.
  void stop() {
    if (threads_.empty()) return;
    for (auto& m : members_) m->close();
    wait_until([&] { return running.load() == 0; }, 10s);
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Every latency of the measured phase, sorted.
  std::vector<double> take_latencies() {
    std::vector<double> all;
    for (auto& m : members_) {
      all.insert(all.end(), m->latencies().begin(), m->latencies().end());
      m->latencies().clear();
    }
    std::sort(all.begin(), all.end());
    return all;
  }

  std::atomic<int> joined{0};
  std::atomic<int> running{0};
  std::atomic<long long> deliveries{0};  // deliveries of phase messages, over all members
  std::atomic<long long> errors{0};
  std::atomic<long long> seq_counter{0};
  std::atomic<long long> phase_first_seq{0};
  std::atomic<long long> saturated_budget{0};  // messages the saturated phase may still send
  std::atomic<bool> measuring{false};
  std::atomic<bool> saturating{false};

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::atomic<std::int64_t>> sent_at_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<Member>> members_;
};

void Member::start(int port) {
  swarm_.running += 1;
  asio::co_spawn(strand_, run(port), [self = shared_from_this()](std::exception_ptr) { self->swarm_.running -= 1; });
}

asio::awaitable<void> Member::run(int port) {
  auto self = shared_from_this();
  tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  co_await beast::get_lowest_layer(ws_).async_connect(server, asio::use_awaitable);
  beast::get_lowest_layer(ws_).expires_never();
  beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true));
  ws_.read_message_max(64u << 20);
  co_await ws_.async_handshake(fmt::format("127.0.0.1:{}", port), "/ws", asio::use_awaitable);
  msg::RegisterAgent registration;
  registration.name = fmt::format("member{}", index_);
  registration.is_human = true;
  enqueue(msg::write(msg::ClientMessage{std::move(registration)}), -1);
  enqueue(msg::write(msg::ClientMessage{msg::JoinChannel{kChannel}}), -1);
  for (;;) {
    buffer_.clear();
    beast::error_code ec;
    co_await ws_.async_read(buffer_, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto data = buffer_.cdata();
    on_frame(std::string_view(static_cast<const char*>(data.data()), data.size()));
  }
}

void Member::enqueue(std::string frame, long long seq) {
  outgoing_.emplace_back(std::move(frame), seq);
  if (writing_) return;
  writing_ = true;
  swarm_.running += 1;
  asio::co_spawn(strand_, write_queued(), [self = shared_from_this()](std::exception_ptr) {
    self->writing_ = false;
    self->swarm_.running -= 1;
  });
}

asio::awaitable<void> Member::write_queued() {
  auto self = shared_from_this();
  while (!outgoing_.empty()) {
    auto& [frame, seq] = outgoing_.front();
    if (seq >= 0) swarm_.mark_sent(seq);
    beast::error_code ec;
    co_await ws_.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      outgoing_.clear();
      co_return;
    }
    outgoing_.pop_front();
  }
}

void Member::on_frame(std::string_view frame) {
  const std::string_view kind = bench::kind_of(frame);
  if (kind == "Message") {
    const std::int64_t received = bench::now_ns();
    auto read = msg::read_server_message(frame);
    const msg::Message* message = read ? std::get_if<msg::Message>(&*read) : nullptr;
    if (!message) {
      swarm_.errors += 1;
      return;
    }
    const long long seq = bench::leading_number(message->content);
    const std::int64_t sent = swarm_.sent_at(seq);
    if (seq < swarm_.phase_first_seq.load() || sent == 0) return;
    swarm_.deliveries += 1;
    if (swarm_.measuring.load()) latencies_.push_back(static_cast<double>(received - sent) / 1e6);
    // A saturating sender sends its next message as soon as its own comes back.
    if (message->user_id == user_id_ && swarm_.saturating.load() && swarm_.saturated_budget.fetch_sub(1) > 0) {
      const long long next = swarm_.next_seq();
      enqueue(send_frame(next), next);
    }
  } else if (kind == "Welcome") {
    auto read = msg::read_server_message(frame);
    if (read) {
      if (auto* welcome = std::get_if<msg::Welcome>(&*read)) user_id_ = welcome->user_id;
    }
  } else if (kind == "TaskList") {
    // The roster push that ends our own join; later ones follow other members' joins.
    if (!joined_) {
      joined_ = true;
      swarm_.joined += 1;
    }
  } else if (kind == "Error") {
    if (swarm_.errors.fetch_add(1) < 5) std::fprintf(stderr, "server refused: %.*s\n", static_cast<int>(frame.size()), frame.data());
  }
}

// ---------------------------------------------------------------------------------------------
// Phases.

struct Paced {
  long long sent = 0;
  long long expected = 0;  // deliveries
  long long delivered = 0;
  double p50 = 0, p99 = 0, max = 0;
};

// Senders take turns at `rate` messages per second in total for `seconds`.
Paced paced_phase(Swarm& swarm, double rate, double seconds) {
  Paced result;
  const long long first = swarm.seq_counter.load();
  swarm.begin_phase(first, true, false);
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  const long long count = static_cast<long long>(rate * seconds);
  const auto start = Clock::now();
  const int senders = std::min<int>(kSenders, static_cast<int>(swarm.size()));
  for (long long i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + i * interval);
    swarm.member(static_cast<std::size_t>(i % senders)).send(swarm.next_seq());
  }
  result.sent = count;
  result.expected = count * static_cast<long long>(swarm.size());
  Swarm::wait_until([&] { return swarm.deliveries.load() >= result.expected; }, 10s);
  swarm.measuring = false;
  result.delivered = swarm.deliveries.load();
  std::this_thread::sleep_for(20ms);  // readers that were inside a frame finish it
  auto latencies = swarm.take_latencies();
  result.p50 = bench::percentile(latencies, 0.50);
  result.p99 = bench::percentile(latencies, 0.99);
  result.max = latencies.empty() ? 0 : latencies.back();
  return result;
}

struct Saturated {
  long long sent = 0;
  long long delivered = 0;
  double seconds = 0;
  double per_second = 0;  // messages into the channel, each delivered to every member
  double p50 = 0, p99 = 0;
  bool complete = false;
};

// Each sender keeps a few messages in flight for `seconds` (or until `max_messages` are sent).
Saturated saturated_phase(Swarm& swarm, double seconds, long long max_messages) {
  Saturated result;
  const long long first = swarm.seq_counter.load();
  const int senders = std::min<int>(kSenders, static_cast<int>(swarm.size()));
  const long long initial = static_cast<long long>(senders) * kSaturatedWindow;
  swarm.saturated_budget = max_messages - initial;
  swarm.begin_phase(first, true, true);
  const auto start = Clock::now();
  for (long long i = 0; i < initial; ++i) swarm.member(static_cast<std::size_t>(i % senders)).send(swarm.next_seq());
  Swarm::wait_until([&] { return swarm.saturated_budget.load() <= 0; },
                    std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  swarm.saturating = false;
  swarm.saturated_budget = 0;
  std::this_thread::sleep_for(5ms);  // a sender inside its handler finishes its last send
  result.sent = swarm.seq_counter.load() - first;
  const long long expected = result.sent * static_cast<long long>(swarm.size());
  result.complete = Swarm::wait_until([&] { return swarm.deliveries.load() >= expected; }, 30s);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  swarm.measuring = false;
  result.delivered = swarm.deliveries.load();
  result.per_second = static_cast<double>(result.delivered) / static_cast<double>(swarm.size()) / result.seconds;
  std::this_thread::sleep_for(20ms);
  auto latencies = swarm.take_latencies();
  result.p50 = bench::percentile(latencies, 0.50);
  result.p99 = bench::percentile(latencies, 0.99);
  return result;
}

// One sender, one message in flight: the time per message, mostly the server's recording.
struct SerialCost {
  long long messages = 0;
  double mean_ms = 0, p50_ms = 0;
};

SerialCost serial_phase(Swarm& swarm, long long count, Clock::duration limit) {
  SerialCost cost;
  std::vector<double> each;
  const auto deadline = Clock::now() + limit;
  const long long members = static_cast<long long>(swarm.size());
  for (long long i = 0; i < count && Clock::now() < deadline; ++i) {
    const long long seq = swarm.next_seq();
    swarm.begin_phase(seq, false, false);
    const auto start = Clock::now();
    swarm.member(0).send(seq);
    if (!Swarm::wait_until([&] { return swarm.deliveries.load() >= members; }, 10s)) break;
    each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  cost.messages = static_cast<long long>(each.size());
  if (!each.empty()) {
    cost.mean_ms = std::accumulate(each.begin(), each.end(), 0.0) / static_cast<double>(each.size());
    std::sort(each.begin(), each.end());
    cost.p50_ms = bench::percentile(each, 0.5);
  }
  return cost;
}

// ---------------------------------------------------------------------------------------------
// The rewrite floor and the in-process recording cost.

struct FileCost {
  double mean_ms = 0, p50_ms = 0, p99_ms = 0, max_ms = 0;
};

FileCost summarize(std::vector<double> each) {
  FileCost cost;
  if (each.empty()) return cost;
  cost.mean_ms = std::accumulate(each.begin(), each.end(), 0.0) / static_cast<double>(each.size());
  std::sort(each.begin(), each.end());
  cost.p50_ms = bench::percentile(each, 0.5);
  cost.p99_ms = bench::percentile(each, 0.99);
  cost.max_ms = each.back();
  return cost;
}

// Writing `bytes` to a new file, syncing it and renaming it over another, in `dir`; `pause`
// between rounds spaces them like a paced stream of messages.
FileCost rewrite_floor(const fs::path& dir, const std::string& bytes, int rounds, Clock::duration pause = {}) {
  const fs::path temp = dir / "floor.tmp", target = dir / "floor.json";
  std::vector<double> each;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("floor: cannot create " + temp.string());
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("floor: write failed");
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) throw std::runtime_error("floor: fsync failed");
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) throw std::runtime_error("floor: rename failed");
    each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(pause);
  }
  std::error_code ignored;
  fs::remove(target, ignored);
  return summarize(std::move(each));
}

// `server::AppState::record` of one more message on the loaded store of `workspace` (a copy in
// `dir`): the append, the whole rewrite with its syncs and backup, and the log line.
FileCost record_in_process(const fs::path& dir, const fs::path& workspace, int rounds) {
  const fs::path copy = dir / "inproc" / "workspace.json";
  fs::create_directories(copy.parent_path());
  fs::copy_file(workspace, copy, fs::copy_options::overwrite_existing);
  auto loaded = server::load_workspace(copy);
  if (!loaded) throw std::runtime_error("cannot load the seeded workspace: " + loaded.error());
  server::AppState state;
  *state.lock_store() = std::move(*loaded);
  state.use_workspace(copy);
  std::vector<double> each;
  for (int i = 0; i < rounds; ++i) {
    msg::Message m;
    m.message_id = state.next_message_id();
    m.timestamp = server::timestamp();
    m.user_id = "user-bench-1";
    m.sender_name = "member0";
    m.conversation_id = "bench";
    m.channel_id = kChannel;
    m.content = chat_text(1'000'000 + i);
    msg::ServerMessage message{std::move(m)};
    const std::string frame = msg::write(message);
    const auto start = Clock::now();
    if (auto recorded = state.record(kChannel, message, frame); !recorded) {
      throw std::runtime_error("record failed: " + recorded.error());
    }
    each.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::error_code ignored;
  fs::remove_all(copy.parent_path(), ignored);
  return summarize(std::move(each));
}

// ---------------------------------------------------------------------------------------------
// Scenarios.

struct Row {
  int clients = 0;
  std::size_t history = 0;            // channel history entries when the paced phase began
  std::size_t saturated_history = 0;  // and when the saturated phase began
  Paced paced;
  Saturated saturated;
  bench::ProcStatus start;   // right after start-up, before any connection
  bench::ProcStatus memory;  // after both phases, every member still connected
  std::uintmax_t workspace = 0;
  bool joined = false;
  double join_seconds = 0;  // connecting, joining and the roster pushes reaching everybody
};

// The machine's load averages: figures taken on a busy machine are noisier, above all the tails.
std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return fmt::format("{} {} {} on {} cores", one, five, fifteen, std::thread::hardware_concurrency());
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

Row run_scenario(int clients, const std::optional<fs::path>& seed, double seconds) {
  Row row;
  row.clients = clients;
  auto server = start_server(fmt::format("{}-{}", clients, seed ? "full" : "empty"), seed);
  row.start = server.status();
  {
    Swarm swarm(4);
    const auto join_start = Clock::now();
    row.joined = swarm.add_members(server.port(), clients, 60s);
    if (!row.joined) {
      std::fprintf(stderr, "only %d of %d members joined\n", swarm.joined.load(), clients);
      return row;
    }
    // Every join pushes the roster to every member; a few messages that reach everybody show
    // that those queues have drained before anything is measured.
    if (serial_phase(swarm, 3, 60s).messages < 3) {
      std::fprintf(stderr, "the channel did not settle after the joins\n");
      row.joined = false;
      return row;
    }
    row.join_seconds = std::chrono::duration<double>(Clock::now() - join_start).count();
    row.history = history_entries(server.workspace());
    row.paced = paced_phase(swarm, 20.0, seconds);
    row.saturated_history = history_entries(server.workspace());
    row.saturated = saturated_phase(swarm, seconds / 2, 4000);
    row.memory = server.status();
    row.workspace = server.workspace_bytes();
    if (swarm.errors.load() > 0) std::fprintf(stderr, "%lld error frames\n", swarm.errors.load());
  }
  return row;
}

int run() {
  const double seconds = bench::env_number("QM_BENCH_SECONDS", 20.0);
  bench::start_watchdog(15min, "server_load: time limit reached, stopping");
  std::printf("server: %s\ndata directories in: %s\nload average at start: %s\n\n", bench::server_program().c_str(),
              bench::bench_root().c_str(), load_average().c_str());

  // The idle server: its memory is the base the memory target is counted above.
  long idle_rss = 0;
  {
    auto idle = start_server("idle");
    idle_rss = idle.status().rss_kib;
  }

  // Fill a channel to 5,000 recorded messages through the server, one message at a time.
  auto seed = start_server("seed");
  SerialCost fill_cost, at_cap_cost;
  std::vector<std::pair<std::size_t, SerialCost>> fill_steps;
  std::size_t seed_history = 0;
  {
    Swarm swarm(1);
    if (!swarm.add_members(seed.port(), 1, 30s)) throw std::runtime_error("the filling member could not join");
    const auto fill_start = Clock::now();
    // The first step shows the cost of a message with a small workspace: the round trip itself.
    for (const long long batch : {100, 900, 1000, 1000, 1000, 1000}) {
      auto cost = serial_phase(swarm, batch, 120s);
      fill_steps.emplace_back(history_entries(seed.workspace()), cost);
      if (cost.messages < batch) throw std::runtime_error("filling the history stalled");
    }
    fill_cost.messages = kHistoryTarget;
    fill_cost.mean_ms = std::chrono::duration<double, std::milli>(Clock::now() - fill_start).count() / kHistoryTarget;
    at_cap_cost = serial_phase(swarm, 200, 60s);
    seed_history = history_entries(seed.workspace());
  }
  const std::string workspace_bytes = read_file(seed.workspace());
  const FileCost floor = rewrite_floor(seed.data_dir(), workspace_bytes, 200);
  const FileCost paced_floor = rewrite_floor(seed.data_dir(), workspace_bytes, 100, 50ms);
  seed.stop();
  const FileCost in_process = record_in_process(seed.data_dir(), seed.workspace(), 200);

  std::printf("Filling one channel through the server (one member, one message in flight):\n");
  std::printf("  %-16s %12s %12s\n", "history after", "mean ms/msg", "p50 ms/msg");
  for (auto& [history, cost] : fill_steps) std::printf("  %-16zu %12.3f %12.3f\n", history, cost.mean_ms, cost.p50_ms);
  std::printf("  5,000 messages sent in %.1f s\n\n", fill_cost.mean_ms * kHistoryTarget / 1000.0);

  const double floor_ms = floor.mean_ms;
  std::printf("Per-message cost of the workspace rewrite at %zu history entries (workspace %.0f KiB):\n", seed_history,
              static_cast<double>(workspace_bytes.size()) / 1024.0);
  std::printf("  %-58s %9s %9s %7s  %s\n", "", "mean ms", "p50 ms", "x floor", "target <= 2x floor");
  std::printf("  %-58s %9.3f %9.3f %7s  (p99 %.2f, max %.2f ms)\n", "floor: write + fsync + rename of a file of that size",
              floor.mean_ms, floor.p50_ms, "1.00", floor.p99_ms, floor.max_ms);
  std::printf("  %-58s %9.3f %9.3f %7.2f  (p99 %.2f, max %.2f ms)\n", "the same floor, 20 per second (100 rounds)",
              paced_floor.mean_ms, paced_floor.p50_ms, paced_floor.mean_ms / floor.mean_ms, paced_floor.p99_ms,
              paced_floor.max_ms);
  std::printf("  %-58s %9.3f %9.3f %7.2f  %s\n", "server over the wire: send until delivered (200 msgs)",
              at_cap_cost.mean_ms, at_cap_cost.p50_ms, at_cap_cost.mean_ms / floor_ms,
              verdict(at_cap_cost.mean_ms <= 2 * floor_ms));
  std::printf("  %-58s %9.3f %9.3f %7.2f  %s\n\n", "in process: AppState::record (append, rewrite, log)",
              in_process.mean_ms, in_process.p50_ms, in_process.mean_ms / floor_ms,
              verdict(in_process.mean_ms <= 2 * floor_ms));

  std::vector<Row> rows;
  for (const bool full : {false, true}) {
    for (const int clients : {20, 200}) {
      rows.push_back(run_scenario(clients, full ? std::optional<fs::path>(seed.data_dir()) : std::nullopt, seconds));
    }
  }

  std::printf("Delivery in one channel (%d sending members; paced: 20 msgs/s in total for %.0f s; saturated: %d in "
              "flight per sender for %.0f s)\n",
              kSenders, seconds, kSaturatedWindow, seconds / 2);
  std::printf("  %7s %6s %7s | %9s %7s %7s %7s | %7s %7s %9s %7s %7s | %6s %7s %7s %7s %7s\n", "clients", "join s", "history",
              "paced", "p50 ms", "p99 ms", "max ms", "history", "msgs/s", "deliver/s", "p50 ms", "p99 ms", "ws KiB",
              "RSS0", "RSS", "HWM", "budget");
  bool all_joined = true;
  for (auto& r : rows) {
    all_joined = all_joined && r.joined;
    const double budget = 3.0 * static_cast<double>(r.workspace) / 1024.0 + 64.0 * r.clients;
    std::printf("  %7d %6.1f %7zu | %4lld/%-4lld %7.2f %7.2f %7.2f | %7zu %7.0f %9.0f %7.1f %7.1f | %6.0f %7ld %7ld %7ld %7.0f\n",
                r.clients, r.join_seconds, r.history, r.paced.delivered / std::max(1, r.clients), r.paced.sent, r.paced.p50,
                r.paced.p99, r.paced.max, r.saturated_history, r.saturated.per_second,
                r.saturated.per_second * r.clients, r.saturated.p50, r.saturated.p99,
                static_cast<double>(r.workspace) / 1024.0, r.start.rss_kib, r.memory.rss_kib, r.memory.hwm_kib, budget);
  }
  std::printf("  join s: connecting and joining one by one until the roster pushes reached everybody; history: "
              "channel entries when the phase began (joins included); paced: messages delivered to every member / sent\n");
  std::printf("  memory in KiB: RSS0 after start-up (workspace loaded), RSS and HWM (peak) after both phases\n");
  std::printf("  budget: 3 x workspace + 64 KiB per connection, compared with memory above the idle server "
              "(RSS %ld KiB); server threads: %ld\n\n",
              idle_rss, rows.empty() ? 0L : rows.back().memory.threads);

  std::printf("Targets:\n");
  std::printf("  %-72s %s (%.2fx)\n", "message with its rewrite at 5,000 messages <= 2x floor (over the wire)",
              verdict(at_cap_cost.mean_ms <= 2 * floor_ms), at_cap_cost.mean_ms / floor_ms);
  std::printf("  %-72s %s (%.2fx)\n", "recording with its rewrite at 5,000 messages <= 2x floor (in process)",
              verdict(in_process.mean_ms <= 2 * floor_ms), in_process.mean_ms / floor_ms);
  for (auto& r : rows) {
    if (r.clients != 200) continue;
    const bool complete = r.paced.delivered >= r.paced.expected;
    std::printf("  %-72s %s (%.2f ms)\n",
                fmt::format("p99 delivery < 50 ms, 200 clients, 20 msgs/s, history {}", r.history).c_str(),
                verdict(complete && r.paced.p99 < 50.0), r.paced.p99);
  }
  for (auto& r : rows) {
    const double budget = 3.0 * static_cast<double>(r.workspace) / 1024.0 + 64.0 * r.clients;
    const double rss_above = static_cast<double>(r.memory.rss_kib - idle_rss);
    const double hwm_above = static_cast<double>(r.memory.hwm_kib - idle_rss);
    std::printf("  %-72s %s / peak %s\n",
                fmt::format("memory {} clients, history {}: RSS+{:.0f} / peak+{:.0f} KiB vs {:.0f} KiB", r.clients,
                            r.history, rss_above, hwm_above, budget)
                    .c_str(),
                verdict(rss_above <= budget), verdict(hwm_above <= budget));
  }
  std::printf("\nload average at the end: %s\n", load_average().c_str());
  bench::disarm_watchdog();
  return all_joined ? 0 : 1;
}

}  // namespace

int main() { return bench::run_guarded("server_load", run); }
