// Pipelined task changes and the office's first-start import, run against built `server` programs
// on 127.0.0.1, each scenario on a fresh data directory.
//
// Task changes: 8 people join one channel; they create N tasks (N = 100, 1,000, 10,000), each
// keeping 64 requests in flight; then one of them, and then all 8, keep 64 edits each in flight.
// For each phase: changes per second, the latency of one change (request sent to its answer,
// p50/p99), how many changes each workspace rewrite held (changes / renames of the workspace
// file, counted through inotify), the bytes the server wrote to disk per change (/proc/<pid>/io
// write_bytes), beside the time of one rewrite of a workspace of that size made in this process
// (write, two syncs, rename; median of 7) and the file's size.
//
// Import: a workspace of 50,000 messages (10 channels of 5,000, about 20 MB) in a fresh data
// directory; the first start imports it into the office. Measured: the import's time (the first
// start's time to the banner less that of a second start on the same directory, which finds the
// import done), the bytes and write calls of the first start (/proc/<pid>/io wchar, syscw) against
// the size of the database it made, and how long after the banner the answer to a chat message
// came that a client sent as soon as it was let in.
//
//   build/release/bench/task_commit [--quick]
//     QM_SERVER=path       the server program (default: ../server beside this program's folder)
//     QM_BASE_SERVER=path  a second server (a release tree of an earlier commit), run in turn on
//                          the same scenarios; the first server's figures are also printed as
//                          ratios of the second's
//     QM_BENCH_DIR=dir     where the data directories go (default: the temporary folder)
//   --quick: 100 and 1,000 tasks only, and a 10,000-message import.
//
// Every process started here is ended by its own id; servers also die with this process.
//
// Figures from one release run on the shared 8-core machine, "base" the server whose reader
// waited for each task change's answer and whose import wrote each row through a savepoint
// (7cdf546), same run, ratios of this server's against base's:
//   10,000 tasks (workspace 5.0 MiB, one rewrite 6.6-8.0 ms):
//     create, 8 clients: 2.58 s against 43.5 s (0.059x); 47.4 against 4.0 changes/rewrite;
//                        50.9 KB against 750 KB written/change (0.068x)
//     edit, 1 client:    1,333 against 27.8 changes/s (48x); 30.0 against 1.0 changes/rewrite;
//                        169 KB against 5.08 MB written/change (0.033x)
//     edit, 8 clients:   3,069 against 114 changes/s (27x); 100 against 4.0 changes/rewrite
//   1,000 tasks (1.9 MiB, 3.0-3.5 ms): edit, 1 client 3,127 against 149 changes/s (21x),
//     16.7 against 1.0 changes/rewrite; create, 8 clients 0.21 s against 0.70 s
//   100 tasks (1.3 MiB, 2.6-3.0 ms): edit, 1 client 2,982 against 369 changes/s (8.1x),
//     7.4 against 1.0 changes/rewrite
//   import of 50,000 messages (19.2 MiB): 1.05 s against 8.14 s (0.13x); 66.7 MiB written in
//     14,102 calls against 2,120 MiB in 1,064,134, for a database of 39.1 MiB (1.7x of it
//     against 54x); chat answered 259 ms after the banner against 112 ms
//
// Since then task lists and histories asked for are taken in their place behind the changes
// before them and delivered once those are durable, a task refusal judged against a change still
// waiting for the disk waits for that change's fate, and announcements go to the members of the
// moment of delivery. One full release run against the server before that (77d29fc), same run, on
// the shared machine under a load average of 9 to 15 (absolute figures are a fraction of those
// above, ratios of this server's against 77d29fc's):
//   10,000 tasks (workspace 5.0 MiB): create, 8 clients 0.95x changes/s (1,522 against 1,605);
//     edit, 1 client 1.07x (250 against 233); edit, 8 clients 0.97x (914 against 939); changes
//     per rewrite 1.01x, 0.91x, 1.00x
//   1,000 tasks: create 0.78x, edit 1 client 0.98x, edit 8 clients 0.94x changes/s
//   100 tasks: 1.9x to 4.6x, the load swinging between the two servers' turns
//   import of 50,000 messages: 0.94x time, bytes and write calls 1.00x
//   Two --quick runs beside it gave 0.72x to 1.10x and 0.70x to 1.82x for the same phases: the
//   differences are within the noise of the machine.

#include <sys/inotify.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/json_socket.h"
#include "bench/served_server.h"
#include "common/file_io.h"
#include "common/json.h"
#include "server/workspace.h"

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 8;
constexpr int kWindow = 64;  // requests in flight per client

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A counter of /proc/<pid>/io ("write_bytes", "wchar", "syscw").
long long proc_io(pid_t pid, std::string_view key) {
  std::ifstream io(fmt::format("/proc/{}/io", pid));
  std::string line;
  while (std::getline(io, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoll(line.substr(key.size() + 1));
    }
  }
  return 0;
}

// Counts the renames of "workspace.json" into place in one folder: one per workspace rewrite.
class Rewrites {
 public:
  explicit Rewrites(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO) < 0) {
      throw std::runtime_error("inotify unavailable");
    }
  }
  ~Rewrites() { ::close(fd_); }
  Rewrites(const Rewrites&) = delete;
  Rewrites& operator=(const Rewrites&) = delete;
  // Rewrites since the last call.
  long long take() {
    long long seen = 0;
    alignas(inotify_event) char buffer[1 << 16];
    for (;;) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return seen;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name) == "workspace.json") ++seen;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
};

// A server of `program` on the data directory `data`, which the caller makes and removes; its
// banner is read from its standard output, and its standard error goes to /dev/null rather than
// to a file whose writes would count in the server's bytes to disk.
bench::ServerProcess start_server(const fs::path& program, const fs::path& data) {
  bench::ServerOptions options;
  options.program = program;
  options.own_data_dir = false;
  options.errors = bench::ServerErrors::discard;
  options.read_banner = true;
  return bench::ServerProcess(data, std::move(options));
}

using bench::text_of;

// A synchronous websocket participant that keeps requests in flight.
class Participant : public bench::JsonSocket {
 public:
  Participant(int port, const std::string& name) : JsonSocket(port, 256u << 20) {
    read();  // Welcome
    send(fmt::format(R"({{"type":"RegisterAgent","name":"{}","is_human":true}})", name));
    send(R"({"type":"JoinChannel","channel_id":"load"})");
    wait_for("TaskList");
  }

  // Sends every message of `messages` as a request, keeping `kWindow` in flight; gives each
  // one's latency in seconds. A refusal ends the run with its text.
  std::vector<double> pipeline(const std::vector<std::string>& messages) {
    std::vector<double> latencies;
    latencies.reserve(messages.size());
    std::map<std::string, Clock::time_point> in_flight;
    std::size_t next = 0;
    while (latencies.size() < messages.size()) {
      while (next < messages.size() && in_flight.size() < static_cast<std::size_t>(kWindow)) {
        // Ids are never used twice on one connection: a repeated id is only answered again.
        const std::string id = fmt::format("q{}", requests_++);
        in_flight[id] = Clock::now();
        send(fmt::format(R"({{"type":"Request","request_id":"{}","message":{}}})", id, messages[next]));
        ++next;
      }
      auto frame = read();
      if (text_of(frame, "type") != "CommandResult") continue;
      auto found = in_flight.find(text_of(frame, "request_id"));
      if (found == in_flight.end()) continue;
      if (const std::string error = text_of(frame, "error"); !error.empty()) throw std::runtime_error(error);
      latencies.push_back(seconds(Clock::now() - found->second));
      in_flight.erase(found);
    }
    return latencies;
  }

  // Reads what arrives until the chat message `content` comes (a reader between phases).
  void read_until_said(std::string_view content) {
    for (;;) {
      auto frame = read();
      if (text_of(frame, "type") == "Message" && text_of(frame, "content") == content) return;
    }
  }

 private:
  unsigned long long requests_ = 0;
};

struct Phase {
  double changes_per_s = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double per_rewrite = 0;     // changes per workspace rewrite
  double bytes_per_change = 0;
  double seconds = 0;
};

// Runs `work[i]` on participant i (all at once, each on its own thread) and measures the phase.
Phase run_phase(bench::ServerProcess& server, Rewrites& rewrites, std::vector<std::unique_ptr<Participant>>& people,
                const std::vector<std::vector<std::string>>& work) {
  rewrites.take();
  const long long written_before = proc_io(server.pid(), "write_bytes");
  std::vector<std::vector<double>> latencies(work.size());
  std::vector<std::string> failures(work.size());
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < work.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        latencies[i] = people[i]->pipeline(work[i]);
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = seconds(Clock::now() - start);
  for (const auto& failure : failures) {
    if (!failure.empty()) throw std::runtime_error("a change was refused: " + failure);
  }
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  const long long count = rewrites.take();
  const long long written = proc_io(server.pid(), "write_bytes") - written_before;
  std::sort(all.begin(), all.end());
  Phase phase;
  phase.seconds = elapsed;
  phase.changes_per_s = static_cast<double>(all.size()) / elapsed;
  phase.p50_ms = bench::percentile(all, 0.50, bench::Rank::lower) * 1000;
  phase.p99_ms = bench::percentile(all, 0.99, bench::Rank::lower) * 1000;
  phase.per_rewrite = count > 0 ? static_cast<double>(all.size()) / static_cast<double>(count) : 0;
  phase.bytes_per_change = static_cast<double>(written) / static_cast<double>(all.size());
  return phase;
}

// The median time of one rewrite of `bytes` in a folder of its own under the bench root.
double rewrite_ms(const std::string& bytes, const std::string& tag) {
  const fs::path folder = bench::scratch_dir("task-commit", "rewrite-" + tag);
  bench::make_fresh_dir(folder);
  const fs::path file = folder / "workspace.json";
  (void)server::write_workspace(file, bytes);
  std::vector<double> times;
  for (int i = 0; i < 7; ++i) {
    const auto start = Clock::now();
    if (auto written = server::write_workspace(file, bytes); !written) throw std::runtime_error(written.error());
    times.push_back(seconds(Clock::now() - start) * 1000);
  }
  fs::remove_all(folder);
  std::sort(times.begin(), times.end());
  return bench::percentile(times, 0.5, bench::Rank::lower);
}

struct TaskFigures {
  Phase create, one, eight;
  double rewrite_ms = 0;
  double workspace_mib = 0;
};

std::string create_message(int task) {
  return fmt::format(R"({{"type":"CreateTask","channel_id":"load","task_id":"t{}","title":"Task {}",)"
                     R"("description":"Check the nightly build and report what failed","owner_role":"qa"}})",
                     task, task);
}

std::string edit_message(int task, int n) {
  return fmt::format(R"({{"type":"EditTask","channel_id":"load","task_id":"t{}","title":"Task {} edit {}",)"
                     R"("description":"Check the nightly build and report what failed"}})",
                     task, task, n);
}

TaskFigures task_scenario(const fs::path& program, const std::string& tag, int tasks, int changes) {
  const fs::path data = bench::scratch_dir("task-commit", fmt::format("{}-{}", tag, tasks));
  bench::make_fresh_dir(data);
  TaskFigures figures;
  {
    auto server = start_server(program, data);
    server.wait_for_banner();
    Rewrites rewrites(data);
    std::vector<std::unique_ptr<Participant>> people;
    for (int i = 0; i < kClients; ++i) people.push_back(std::make_unique<Participant>(server.port(), fmt::format("p{}", i)));

    std::vector<std::vector<std::string>> work(kClients);
    for (int t = 0; t < tasks; ++t) work[static_cast<std::size_t>(t % kClients)].push_back(create_message(t));
    figures.create = run_phase(server, rewrites, people, work);

    // Edits spread over the tasks; the others keep reading what is announced meanwhile.
    std::vector<std::vector<std::string>> alone(1);
    for (int n = 0; n < changes; ++n) alone[0].push_back(edit_message((n * 7919) % tasks, n));
    std::vector<std::thread> readers;
    for (int i = 1; i < kClients; ++i) {
      readers.emplace_back([&, i] { people[static_cast<std::size_t>(i)]->read_until_said("phase over"); });
    }
    figures.one = run_phase(server, rewrites, people, alone);
    people[0]->send(R"({"type":"SendMessage","channel_id":"load","recipient_id":null,"conversation_id":"c",)"
                    R"("content":"phase over"})");
    for (auto& r : readers) r.join();

    std::vector<std::vector<std::string>> together(kClients);
    for (int n = 0; n < changes; ++n) {
      together[static_cast<std::size_t>(n % kClients)].push_back(edit_message((n * 7919 + 1) % tasks, changes + n));
    }
    figures.eight = run_phase(server, rewrites, people, together);
  }
  const auto bytes = common::file_io::read_file(data / "workspace.json", std::size_t{1} << 32);
  if (!bytes) throw std::runtime_error("no workspace after the run");
  figures.workspace_mib = static_cast<double>(bytes->size()) / (1024.0 * 1024.0);
  figures.rewrite_ms = rewrite_ms(*bytes, fmt::format("{}-{}", tag, tasks));
  fs::remove_all(data);
  return figures;
}

struct ImportFigures {
  double import_s = 0;         // first start less second start, to the banner
  double first_start_s = 0;
  double second_start_s = 0;
  double written_mib = 0;      // wchar of the first start at its banner
  double write_calls = 0;      // syscw of the first start at its banner
  double disk_mib = 0;         // write_bytes of the first start at its banner
  double database_mib = 0;
  double answer_after_banner_ms = 0;
};

std::string workspace_of_messages(int channels, int per_channel) {
  std::string text = R"({"tasks":{},"history":{)";
  for (int c = 0; c < channels; ++c) {
    if (c) text += ',';
    text += fmt::format(R"("room-{:02}":[)", c);
    for (int i = 0; i < per_channel; ++i) {
      if (i) text += ',';
      text += fmt::format(
          R"({{"type":"Message","message_id":"msg-1700000000000-{}","timestamp":{},"user_id":"user-1700000000000-7",)"
          R"("sender_name":"Ada","recipient_id":null,"conversation_id":"c1","channel_id":"room-{:02}","content":)"
          R"("Status line {} of room-{:02}: the deploy went fine and the checks are green; next we review the )"
          R"(queue the deploy went fine and the checks are green; next we review the queue then the notes."}})",
          c * per_channel + i + 1, 1700000000000LL + c * per_channel + i, c, i, c);
    }
    text += ']';
  }
  text += "}}";
  return text;
}

ImportFigures import_scenario(const fs::path& program, const std::string& tag, const std::string& workspace) {
  const fs::path data = bench::scratch_dir("task-commit", tag + "-import");
  bench::make_fresh_dir(data);
  {
    std::ofstream(data / "workspace.json", std::ios::binary) << workspace;
  }
  ImportFigures figures;
  {
    auto server = start_server(program, data);
    // A client knocks from the start and says one line as soon as it is let in.
    std::atomic<double> answered_ms{-1};
    std::thread first([&] {
      for (;;) {
        try {
          Participant person(server.port(), "early");
          const auto latency = person.pipeline({R"({"type":"SendMessage","channel_id":"load","recipient_id":null,)"
                                                R"("conversation_id":"c","content":"hello"})"});
          (void)latency;
          answered_ms = std::chrono::duration<double, std::milli>(Clock::now() - server.banner()).count();
          return;
        } catch (const std::exception&) {
          std::this_thread::sleep_for(5ms);
        }
      }
    });
    figures.first_start_s = seconds(server.wait_for_banner());
    figures.written_mib = static_cast<double>(proc_io(server.pid(), "wchar")) / (1024.0 * 1024.0);
    figures.write_calls = static_cast<double>(proc_io(server.pid(), "syscw"));
    figures.disk_mib = static_cast<double>(proc_io(server.pid(), "write_bytes")) / (1024.0 * 1024.0);
    first.join();
    figures.answer_after_banner_ms = answered_ms;
  }
  figures.database_mib = static_cast<double>(fs::file_size(data / "office" / "office.sqlite3")) / (1024.0 * 1024.0);
  {
    auto again = start_server(program, data);
    figures.second_start_s = seconds(again.wait_for_banner());
  }
  figures.import_s = figures.first_start_s - figures.second_start_s;
  fs::remove_all(data);
  return figures;
}

void print_phase(const char* name, const Phase& p) {
  fmt::print("    {:<22} {:>9.1f} changes/s  p50 {:>8.2f} ms  p99 {:>8.2f} ms  {:>6.1f} changes/rewrite  "
             "{:>10.0f} B written/change  ({:.2f} s)\n",
             name, p.changes_per_s, p.p50_ms, p.p99_ms, p.per_rewrite, p.bytes_per_change, p.seconds);
}

void print_ratio(const char* name, const Phase& mine, const Phase& base) {
  fmt::print("    {:<22} {:>6.2f}x changes/s  p50 {:>6.3f}x  {:>6.2f}x changes/rewrite  bytes/change {:>6.3f}x  "
             "time {:>6.3f}x\n",
             name, mine.changes_per_s / base.changes_per_s, mine.p50_ms / base.p50_ms,
             mine.per_rewrite / std::max(base.per_rewrite, 1e-9), mine.bytes_per_change / base.bytes_per_change,
             mine.seconds / base.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  std::vector<std::pair<std::string, fs::path>> servers = {{"server", bench::server_program()}};
  if (auto base = bench::base_server_program(); !base.empty()) servers.emplace_back("base", base);
  // A watchdog: the servers die with this process.
  bench::start_watchdog(60min, "task_commit: watchdog ended the run");

  try {
    const std::vector<std::pair<int, int>> sizes =
        quick ? std::vector<std::pair<int, int>>{{100, 600}, {1000, 1000}}
              : std::vector<std::pair<int, int>>{{100, 600}, {1000, 1000}, {10000, 600}};
    std::map<std::string, std::map<int, TaskFigures>> tasks;
    for (const auto& [tasks_count, changes] : sizes) {
      for (const auto& [tag, program] : servers) {
        auto figures = task_scenario(program, tag, tasks_count, changes);
        tasks[tag][tasks_count] = figures;
        fmt::print("{} ({}), {} tasks: workspace {:.2f} MiB, one rewrite of it {:.2f} ms\n", tag, program.string(),
                   tasks_count, figures.workspace_mib, figures.rewrite_ms);
        print_phase("create, 8 clients", figures.create);
        print_phase("edit, 1 client", figures.one);
        print_phase("edit, 8 clients", figures.eight);
        std::fflush(stdout);
      }
    }
    const std::string workspace = quick ? workspace_of_messages(2, 5000) : workspace_of_messages(10, 5000);
    std::map<std::string, ImportFigures> imports;
    for (const auto& [tag, program] : servers) {
      auto f = import_scenario(program, tag, workspace);
      imports[tag] = f;
      fmt::print("{}: import of {:.1f} MiB ({} messages): {:.2f} s (first start {:.2f} s, second {:.2f} s); "
                 "written {:.1f} MiB in {:.0f} calls, {:.1f} MiB to disk, database {:.1f} MiB "
                 "({:.2f}x of it written); chat answered {:.0f} ms after the banner\n",
                 tag, static_cast<double>(workspace.size()) / (1024.0 * 1024.0), quick ? 10000 : 50000, f.import_s,
                 f.first_start_s, f.second_start_s, f.written_mib, f.write_calls, f.disk_mib, f.database_mib,
                 f.written_mib / f.database_mib, f.answer_after_banner_ms);
      std::fflush(stdout);
    }
    if (servers.size() == 2) {
      fmt::print("\nratios, server against base in this run:\n");
      for (const auto& [tasks_count, changes] : sizes) {
        fmt::print("  {} tasks:\n", tasks_count);
        const auto& mine = tasks["server"][tasks_count];
        const auto& base = tasks["base"][tasks_count];
        print_ratio("create, 8 clients", mine.create, base.create);
        print_ratio("edit, 1 client", mine.one, base.one);
        print_ratio("edit, 8 clients", mine.eight, base.eight);
      }
      const auto& mine = imports["server"];
      const auto& base = imports["base"];
      fmt::print("  import: time {:.3f}x, bytes written {:.4f}x, write calls {:.4f}x\n", mine.import_s / base.import_s,
                 mine.written_mib / base.written_mib, mine.write_calls / base.write_calls);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task_commit: %s\n", e.what());
    return 1;
  }
  return 0;
}
