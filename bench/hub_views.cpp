// Views and crowds of the chat hub, side by side for several built `server` programs in one run,
// each scenario on a fresh data directory and a free port on 127.0.0.1:
//   1  writers beside history loops: 4 writers in one channel each send chat lines one after
//      another (each waits for its answer) for the timed phase, beside 0, 1 and 4 clients that
//      loop ListHistory on another channel of 5,000 chat lines: the writers' answer times (p50,
//      p99) and the p50 over that of the phase without loops
//   2  a writer's answers while 20 members join and leave its channel, of 682 tasks (each member
//      joins, reads up to its task list, leaves, and again, at most 5 times a second) for the
//      timed phase: p50 and p99, and the joins a second
//   3  150 members rejoin a restarted server on a full workspace (5,000 recorded frames, 682
//      tasks), all at once, each as the console client does on joining (it asks for the history
//      and the task list and reports its state) and reading as fast as it reads every frame as
//      a server message, as the client does, beside a writer:
//      members ended, seconds until every member left has read up to its answer to a later
//      request, the writer's answers meanwhile, the server's peak resident memory
//   4  100 members join a channel of 682 tasks at once: the same figures
//   5  4 clients loop ListHistory on a channel of 16 MB for the timed phase: views a second in all
// Every server's address space is capped at 4 GiB, so a server whose memory runs away fails its
// scenario alone; a member that waits a minute for a frame counts as ended.
//
//   build/release/bench/hub_views mine=build/release/server before=../base/build/release/server
//     [--rounds N] [--seconds S] [--dir DIR] [--scenarios 1,3]
//   (no variables: the programs and the options are given on the command line)
// Each program is named NAME=PATH; the first is the one measured, and its figures are also given
// as ratios of each other's. --rounds (default 3) runs every scenario that many times, the order
// of the programs turned each round; --seconds (default 6) is the length of a timed phase; --dir
// (default /tmp) is where the data directories go; --scenarios runs only those named by number.
// Every process started here is ended by its own id; servers also die with this process.
//
// Figures from one release run of 3 rounds on the shared 15-core machine (load average 10-20),
// "mine" the server whose views are made off the workspace writer and whose members get only the
// newest roster and task list of a channel, beside "now" (4fee01a, views made on the writer),
// "before" (77d29fc) and "earlier" (7cdf546), same run, per round:
//   1  writers' p50 over quiet, 1 loop: mine 1.00 / 0.85 / 0.94, now 1.69 / 1.79 / 2.13, before
//      1.02 / 0.91 / 0.97; 4 loops: mine 0.98 / 0.76 / 1.02, now 4.21 / 4.23 / 4.18, before
//      1.15 / 1.02 / 1.13. Quiet p50 40-59 ms mine, 36-38 now, 24-29 before: the cost of each
//      rewrite's fresh file, the same on now.
//   2  writer's p50 at 100 joins a second: mine 62 / 72 / 133 ms, before 119 / 125 / 148 ms at the
//      58-66 joins a second it keeps up with (0.52x / 0.58x / 0.90x), now 234-269 ms at 49-55;
//      earlier ends a member in every round
//   3  150 rejoining: mine ends none, every member through in 3.3-8.8 s, peak 241 / 518 / 523 MiB;
//      now ends 104-150 (peak 254-509 MiB), before 150 (peak 178-180), earlier 132-150 (peak
//      152-167), and every one of them ends the writer: their peaks are low because they cut
//      everybody off within 1-3 s
//   4  100 joining at once: mine ends none (peak 45 MiB, 0.6-0.8 s); before and earlier end all
//      100 in every round, now all 100 in one round of 3
//   5  4 viewers of a 16.5 MB history: mine 53 / 64 / 56 views a second, before 18 / 18 / 21,
//      earlier 18 / 21 / 20, now 8.8 / 9.5 / 10

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/served_server.h"
#include "common/json.h"
#include "common/message.h"
#include "server/store.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace msg = common::message;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kAddressSpace = std::size_t{4} << 30;
constexpr auto kPatience = 60s;  // a member that waits this long for a frame counts as ended

struct Options {
  std::vector<std::pair<std::string, fs::path>> programs;
  int rounds = 3;
  std::chrono::milliseconds phase{6000};
  fs::path dir = "/tmp";
  std::string scenarios;  // the numbers of the scenarios to run; all when empty
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------------------------------------
// Workspaces, written with the server's own records and store writer.

msg::Task stored_task(int index) {
  static const char* roles[] = {"qa", "dev", "docs"};
  static const msg::TaskStatus statuses[] = {msg::TaskStatus::Open, msg::TaskStatus::Done, msg::TaskStatus::Blocked};
  msg::Task task;
  task.task_id = fmt::format("task-{:04}", index);
  task.title = fmt::format("Check part {} of the release", index);
  task.description = fmt::format("Part {}: ", index);
  for (int i = 0; i < 10; ++i) task.description += "read the notes, run the checks and write down what failed. ";
  task.owner_role = roles[index % 3];
  task.status = statuses[index % 3];
  task.attempts = static_cast<std::uint64_t>(index % 4);
  for (std::uint64_t step = 0; step < 4; ++step) {
    task.history.push_back(msg::TaskHistory{1'700'000'000'000 + static_cast<std::uint64_t>(index) * 10 + step,
                                            msg::TaskStatus::Open, task.owner_role,
                                            fmt::format("Step {}: handed on with the notes of the run", step)});
  }
  return task;
}

msg::ServerMessage chat_line(const std::string& channel, int index, int repeats) {
  msg::Message line;
  line.message_id = fmt::format("msg-1-{}", index);
  line.timestamp = 1'700'000'000'000 + static_cast<std::uint64_t>(index);
  line.user_id = "user-1-1";
  line.sender_name = "Ann";
  line.conversation_id = "c1";
  line.channel_id = channel;
  line.content = fmt::format("Line {}: ", index);
  for (int i = 0; i < repeats; ++i) line.content += "the build is green and the report is attached. ";
  return line;
}

// A workspace with `tasks` tasks in `channel` (about 1.2 KB each: 682 are 0.83 MB) and `entries`
// recorded frames: chat lines of `repeats` sentences, and with `announcements` every fifth a task
// announcement.
std::string workspace(const std::string& channel, int tasks, int entries, int repeats, bool announcements) {
  server::Store store;
  for (int i = 0; i < tasks; ++i) {
    auto task = stored_task(i);
    store.tasks[channel].emplace(task.task_id, std::move(task));
  }
  for (int i = 0; i < entries; ++i) {
    const bool announced = announcements && i % 5 == 4;
    const msg::ServerMessage entry = announced ? msg::TaskUpdated{channel, stored_task(i % tasks), "Status updated"}
                                               : chat_line(channel, i, repeats);
    store.append_history(channel, server::keep_text(msg::write(entry)));
  }
  return server::write_store(store);
}

// ---------------------------------------------------------------------------------------------
// Members: one blocking websocket each, used by one thread.

class Member {
 public:
  explicit Member(int port) : ws_(io_) {
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    // A read that waits past the patience fails, as an ended connection's does.
    const timeval patience{static_cast<time_t>(std::chrono::seconds(kPatience).count()), 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ws_.read_message_max(256u << 20);
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/ws");
    read();  // Welcome
  }

  // The next frame's text, valid until the next read; throws once the connection has ended.
  // A member that reads as a client does also reads every frame as a server message.
  std::string_view read() {
    buffer_.clear();
    ws_.read(buffer_);
    const auto data = buffer_.cdata();
    const std::string_view text(static_cast<const char*>(data.data()), data.size());
    if (as_client_ && !msg::read_server_message(text)) throw std::runtime_error("an unreadable frame");
    return text;
  }
  void read_as_client() { as_client_ = true; }

  void send(const msg::ClientMessage& message) { ws_.write(asio::buffer(msg::write(message))); }

  // Reads frames until one of `kind`.
  void read_until(std::string_view kind) {
    while (bench::kind_of(read()) != kind) {
    }
  }

  // Sends `message` in a request and reads up to its answer; gives the answer's error, if any.
  std::optional<std::string> ask(msg::ClientMessage message) {
    const std::string id = fmt::format("q{}", requests_++);
    send(msg::Request{id, std::move(message)});
    for (;;) {
      const auto frame = read();
      if (bench::kind_of(frame) != "CommandResult") continue;
      auto value = common::json::parse(frame);
      const auto* answered = value ? value->find("request_id") : nullptr;
      if (!answered || !answered->is_string() || answered->as_string() != id) continue;
      const auto* error = value->find("error");
      if (error && error->is_string()) return error->as_string();
      return std::nullopt;
    }
  }

  void enter(const std::string& name, const std::string& channel, bool human = false) {
    msg::RegisterAgent registration;
    registration.name = name;
    registration.is_human = human;
    if (!human) registration.role = "qa";
    send(registration);
    send(msg::JoinChannel{channel});
    read_until("TaskList");
  }

  // One chat line in a request: the time to its answer.
  double say(const std::string& channel, long long index) {
    msg::SendMessage line;
    line.channel_id = channel;
    line.conversation_id = "bench";
    line.content = fmt::format("{} a line from the writer", index);
    const auto began = Clock::now();
    if (auto error = ask(std::move(line))) throw std::runtime_error(*error);
    return seconds(Clock::now() - began);
  }

  void close() {
    beast::error_code ignored;
    ws_.next_layer().close(ignored);
  }

 private:
  asio::io_context io_;
  beast::websocket::stream<asio::ip::tcp::socket> ws_;
  beast::flat_buffer buffer_;
  unsigned long long requests_ = 0;
  bool as_client_ = false;
};

// A server of `program` started from `text`, its address space capped.
std::unique_ptr<bench::ServerProcess> start(const Options& options, const fs::path& program, const std::string& name,
                                            const std::string& text) {
  bench::ServerOptions server;
  server.program = program;
  server.workspace = text;
  server.errors = bench::ServerErrors::discard;
  auto process = std::make_unique<bench::ServerProcess>(bench::scratch_dir("hub-views", name, options.dir),
                                                        std::move(server));
  const rlimit cap{kAddressSpace, kAddressSpace};
  ::prlimit(process->pid(), RLIMIT_AS, &cap, nullptr);
  return process;
}

// What threads of one scenario fail with: the first is thrown once they have all been joined.
struct Failures {
  std::mutex mutex;
  std::string first;
  void note(const std::exception& e) {
    std::lock_guard lock(mutex);
    if (first.empty()) first = e.what();
  }
  void join(std::vector<std::thread>& threads) {
    for (auto& thread : threads) thread.join();
    if (!first.empty()) throw std::runtime_error(first);
  }
};

// Runs `body` on a thread of its own. `body` is given the way to say it is set up: it then waits
// until every thread of the phase is. What it throws goes to `failures`; one that fails before it
// is set up leaves the others to go on without it.
template <class Body>
std::thread phase_thread(Failures& failures, std::barrier<>& ready, Body body) {
  return std::thread([&failures, &ready, body = std::move(body)]() mutable {
    bool arrived = false;
    try {
      body([&] {
        arrived = true;
        ready.arrive_and_wait();
      });
    } catch (const std::exception& e) {
      failures.note(e);
      if (!arrived) ready.arrive_and_drop();
    }
  });
}

struct Times {
  std::vector<double> all;
  std::mutex mutex;
  void add(const std::vector<double>& some) {
    std::lock_guard lock(mutex);
    all.insert(all.end(), some.begin(), some.end());
  }
  double p(double at) {
    std::sort(all.begin(), all.end());
    return bench::percentile(all, at) * 1000;
  }
};

// Writers that send one line after another until `stop`; their answer times go to `times`.
void writers(std::vector<std::thread>& threads, Failures& failures, std::barrier<>& ready, int port, int count,
             std::string channel, std::atomic<bool>& stop, Times& times) {
  for (int w = 0; w < count; ++w) {
    threads.push_back(phase_thread(failures, ready, [&stop, &times, port, w, channel](auto set_up) {
      Member writer(port);
      writer.enter(fmt::format("Writer{}", w), channel, true);
      set_up();
      std::vector<double> mine;
      for (long long i = 0; !stop; ++i) mine.push_back(writer.say(channel, i));
      times.add(mine);
      writer.close();
    }));
  }
}

// Clients that loop ListHistory on `channel` until `stop`, counting the views and keeping the
// size of the last.
void history_loops(std::vector<std::thread>& threads, Failures& failures, std::barrier<>& ready, int port, int count,
                   std::atomic<bool>& stop, std::atomic<long long>& views, std::atomic<std::size_t>& bytes) {
  for (int l = 0; l < count; ++l) {
    threads.push_back(phase_thread(failures, ready, [&stop, &views, &bytes, port, l](auto set_up) {
      Member looper(port);
      looper.enter(fmt::format("Looper{}", l), "history");
      set_up();
      while (!stop) {
        looper.send(msg::ListHistory{"history"});
        for (auto frame = looper.read();; frame = looper.read()) {
          if (bench::kind_of(frame) != "History") continue;
          bytes = frame.size();
          break;
        }
        ++views;
      }
      looper.close();
    }));
  }
}

// Lets the threads of a phase go once they are all set up, stops them after the timed phase and
// joins them.
void run_phase(const Options& options, std::barrier<>& ready, std::atomic<bool>& stop, Failures& failures,
               std::vector<std::thread>& threads) {
  ready.arrive_and_wait();
  std::this_thread::sleep_for(options.phase);
  stop = true;
  failures.join(threads);
}

// ---------------------------------------------------------------------------------------------
// The scenarios; each gives its figures by name.

using Figures = std::map<std::string, double>;

Figures writers_beside_history_loops(const Options& options, const fs::path& program, const std::string& name) {
  Figures figures;
  for (const int loops : {0, 1, 4}) {
    auto server = start(options, program, name, workspace("history", 0, 5000, 3, false));
    const int port = server->port();
    std::atomic<bool> stop = false;
    std::barrier<> ready(4 + loops + 1);
    Times times;
    Failures failures;
    std::vector<std::thread> threads;
    writers(threads, failures, ready, port, 4, "general", stop, times);
    std::atomic<long long> views = 0;
    std::atomic<std::size_t> bytes = 0;
    history_loops(threads, failures, ready, port, loops, stop, views, bytes);
    run_phase(options, ready, stop, failures, threads);
    figures[fmt::format("p50 {} loops ms", loops)] = times.p(0.5);
    figures[fmt::format("p99 {} loops ms", loops)] = times.p(0.99);
    if (loops) figures[fmt::format("p50 {} loops over quiet", loops)] = times.p(0.5) / figures["p50 0 loops ms"];
    if (loops) figures[fmt::format("views/s {} loops", loops)] = static_cast<double>(views) / seconds(options.phase);
  }
  return figures;
}

Figures writer_while_members_join_and_leave(const Options& options, const fs::path& program,
                                            const std::string& name) {
  auto server = start(options, program, name, workspace("general", 682, 0, 0, false));
  const int port = server->port();
  std::atomic<bool> stop = false;
  std::barrier<> ready(1 + 20 + 1);
  Times times;
  Failures failures;
  std::vector<std::thread> threads;
  writers(threads, failures, ready, port, 1, "general", stop, times);
  std::atomic<long long> joins = 0;
  for (int m = 0; m < 20; ++m) {
    threads.push_back(phase_thread(failures, ready, [&stop, &joins, port, m](auto set_up) {
      Member member(port);
      msg::RegisterAgent registration;
      registration.name = fmt::format("Member{}", m);
      registration.role = "dev";
      member.send(registration);
      set_up();
      // Each member joins at most five times a second, so that every server carries the same
      // churn as long as it keeps up.
      for (auto next = Clock::now(); !stop; next += 200ms) {
        member.send(msg::JoinChannel{"general"});
        member.read_until("TaskList");
        member.ask(msg::LeaveChannel{"general"});
        ++joins;
        std::this_thread::sleep_until(next + 200ms);
      }
      member.close();
    }));
  }
  run_phase(options, ready, stop, failures, threads);
  return {{"writer p50 ms", times.p(0.5)},
          {"writer p99 ms", times.p(0.99)},
          {"joins/s", static_cast<double>(joins) / seconds(options.phase)}};
}

// `members` join at once; with `asks` each then asks as the console client does. A member whose
// connection ends (or that waits past the patience) counts as ended.
Figures crowd(const Options& options, const fs::path& program, const std::string& name, int members, bool asks,
              const std::string& text) {
  auto server = start(options, program, name, text);
  const int port = server->port();
  std::atomic<bool> stop = false;
  std::barrier<> ready(1 + 1);
  Times times;
  Failures failures;
  std::vector<std::thread> writer;
  writers(writer, failures, ready, port, 1, "general", stop, times);
  ready.arrive_and_wait();
  std::atomic<int> ended = 0;
  std::barrier<> joined(members + 1);
  std::barrier<> settled(members + 1);
  std::vector<std::thread> threads;
  const auto began = Clock::now();
  for (int m = 0; m < members; ++m) {
    threads.emplace_back([&, m] {
      std::optional<Member> member;
      bool alive = true;
      try {
        member.emplace(port);
        member->read_as_client();
        msg::RegisterAgent registration;
        registration.name = fmt::format("Member{}", m);
        registration.role = "qa";
        member->send(registration);
        member->send(msg::JoinChannel{"general"});
        member->read_until("ChannelJoined");
        if (asks) {
          member->send(msg::ListHistory{"general"});
          member->send(msg::ListTasks{"general"});
          member->send(msg::SetState{msg::AgentState::Ready, 0, 5});
        }
        member->ask(msg::Typing{"general"});
      } catch (const std::exception&) {
        alive = false;
      }
      joined.arrive_and_wait();
      // Everything any join pushed is queued now; the answer to a later request follows it.
      try {
        if (alive) member->ask(msg::Typing{"general"});
      } catch (const std::exception&) {
        alive = false;
      }
      if (!alive) ++ended;
      settled.arrive_and_wait();
      if (member) member->close();
    });
  }
  joined.arrive_and_wait();
  settled.arrive_and_wait();
  const double took = seconds(Clock::now() - began);
  const double peak = static_cast<double>(server->status().hwm_kib) / 1024;
  stop = true;
  for (auto& thread : threads) thread.join();
  // A writer ended with the server is one more figure, not a failure of the run.
  for (auto& thread : writer) thread.join();
  return {{"ended", ended},
          {"writer ended", failures.first.empty() ? 0 : 1},
          {"seconds", took},
          {"writer answers", static_cast<double>(times.all.size())},
          {"writer p50 ms", times.p(0.5)},
          {"peak MiB", peak}};
}

Figures views_of_a_long_history(const Options& options, const fs::path& program, const std::string& name) {
  // 5,000 lines of about 3.2 KB: 16 MB, all of it in one History frame.
  auto server = start(options, program, name, workspace("history", 0, 5000, 66, false));
  std::atomic<bool> stop = false;
  std::barrier<> ready(4 + 1);
  std::atomic<long long> views = 0;
  std::atomic<std::size_t> bytes = 0;
  Failures failures;
  std::vector<std::thread> threads;
  history_loops(threads, failures, ready, server->port(), 4, stop, views, bytes);
  run_phase(options, ready, stop, failures, threads);
  return {{"views/s", static_cast<double>(views) / seconds(options.phase)},
          {"History MB", static_cast<double>(bytes) / 1e6}};
}

// A scenario failed by a server (it ended, or a member could not get through) has no figures.
template <class Run>
Figures guarded(Run&& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return {{fmt::format("failed: {}", e.what()), 1}};
  }
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      options.rounds = std::stoi(argv[++i]);
    } else if (arg == "--seconds" && i + 1 < argc) {
      options.phase = std::chrono::milliseconds(static_cast<long>(std::stod(argv[++i]) * 1000));
    } else if (arg == "--dir" && i + 1 < argc) {
      options.dir = argv[++i];
    } else if (arg == "--scenarios" && i + 1 < argc) {
      options.scenarios = argv[++i];
    } else if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      options.programs.emplace_back(std::string(arg.substr(0, eq)), fs::path(arg.substr(eq + 1)));
    } else {
      throw std::runtime_error(fmt::format("unknown argument {}", arg));
    }
  }
  if (options.programs.empty()) throw std::runtime_error("name at least one NAME=SERVER_PROGRAM");
  return options;
}

int run(int argc, char** argv) {
  const Options options = parse(argc, argv);
  bench::start_watchdog(std::chrono::minutes(30 * options.rounds), "hub_views: the run took too long");
  const std::string full = workspace("general", 682, 5000, 6, true);
  const std::string tasks = workspace("general", 682, 0, 0, false);
  struct Scenario {
    std::string title;
    std::function<Figures(const fs::path&, const std::string&)> run;
  };
  const std::vector<Scenario> scenarios = {
      {"1 writers beside 0/1/4 history loops (5,000 lines)",
       [&](const fs::path& p, const std::string& n) { return writers_beside_history_loops(options, p, n); }},
      {"2 a writer while 20 members join and leave (682 tasks)",
       [&](const fs::path& p, const std::string& n) { return writer_while_members_join_and_leave(options, p, n); }},
      {"3 150 members rejoin a restarted full workspace",
       [&](const fs::path& p, const std::string& n) { return crowd(options, p, n, 150, true, full); }},
      {"4 100 members join a channel of 682 tasks at once",
       [&](const fs::path& p, const std::string& n) { return crowd(options, p, n, 100, false, tasks); }},
      {"5 4 viewers of a 16 MB history",
       [&](const fs::path& p, const std::string& n) { return views_of_a_long_history(options, p, n); }},
  };
  for (const auto& scenario : scenarios) {
    if (!options.scenarios.empty() && options.scenarios.find(scenario.title[0]) == std::string::npos) continue;
    fmt::print("\n{}\n", scenario.title);
    // program -> figure -> one value per round
    std::map<std::string, std::map<std::string, std::vector<double>>> results;
    for (int round = 0; round < options.rounds; ++round) {
      for (std::size_t k = 0; k < options.programs.size(); ++k) {
        const auto& [name, path] = options.programs[(k + static_cast<std::size_t>(round)) % options.programs.size()];
        const Figures figures = guarded([&] { return scenario.run(path, fmt::format("{}-{}", name, round)); });
        for (const auto& [figure, value] : figures) results[name][figure].push_back(value);
        std::string line;
        for (const auto& [figure, value] : figures) line += fmt::format("  {} {:.3g}", figure, value);
        fmt::print("  round {} {:<8}{}\n", round + 1, name, line);
        std::fflush(stdout);
      }
    }
    // The measured program's figures as ratios of each other's, round by round.
    const auto& mine = options.programs.front().first;
    for (std::size_t k = 1; k < options.programs.size(); ++k) {
      const auto& other = options.programs[k].first;
      std::string line;
      for (const auto& [figure, values] : results[mine]) {
        const auto found = results[other].find(figure);
        if (found == results[other].end()) continue;
        line += fmt::format("  {}:", figure);
        for (std::size_t r = 0; r < values.size() && r < found->second.size(); ++r) {
          line += found->second[r] != 0 ? fmt::format(" {:.2f}x", values[r] / found->second[r]) : " -";
        }
      }
      fmt::print("  {} over {}{}\n", mine, other, line);
    }
  }
  bench::disarm_watchdog();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return bench::run_guarded("hub_views", [&] { return run(argc, argv); }); }
