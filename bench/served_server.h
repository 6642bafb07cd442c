// What the benchmarks that drive the built `server` program share: finding the program and the
// folder for data directories, starting a server on a fresh data directory and a free loopback
// port, reading its memory figures from /proc, and the summaries and safeguards of a run.
//
// Only benchmark programs include this header; each is a program of its own, so everything here
// is inline. The servers started here die with the thread that started them (PR_SET_PDEATHSIG),
// and every one still running is known to kill_live_servers(), which the watchdog and
// run_guarded() call before the benchmark gives up.

#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

// The steady clock now, in nanoseconds: the time stamps that one process compares.
inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The positive number in the environment variable `name`, or `fallback` when it is unset, empty,
// not a number or not above zero.
inline double env_number(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  double value = std::strtod(text, &end);
  return end && *end == '\0' && value > 0 ? value : fallback;
}

// The server program: QM_SERVER, or `server` in the folder above this program's own.
inline fs::path server_program() {
  if (const char* path = std::getenv("QM_SERVER"); path && *path) return path;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "server";
}

// A second server program to compare with, QM_BASE_SERVER; empty when none is named.
inline fs::path base_server_program() {
  if (const char* path = std::getenv("QM_BASE_SERVER"); path && *path) return path;
  return {};
}

// Where the data directories go: QM_BENCH_DIR, or the temporary folder.
inline fs::path bench_root() {
  if (const char* dir = std::getenv("QM_BENCH_DIR"); dir && *dir) return dir;
  return fs::temp_directory_path();
}

// A folder of this run under `root`: "qm-<benchmark>-<this process's id>-<name>".
inline fs::path scratch_dir(std::string_view benchmark, std::string_view name, const fs::path& root = bench_root()) {
  return root / fmt::format("qm-{}-{}-{}", benchmark, ::getpid(), name);
}

// Makes `dir` an empty folder that only its owner can enter.
inline void make_fresh_dir(const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
}

// A loopback port that was free a moment ago.
inline int free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// The memory figures of a process from /proc/<pid>/status; zero where the process or the line is gone.
struct ProcStatus {
  long rss_kib = 0;  // VmRSS: resident now
  long hwm_kib = 0;  // VmHWM: resident at the peak so far
  long threads = 0;
};

inline ProcStatus read_status(pid_t pid) {
  ProcStatus status;
  std::ifstream file(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(file, line)) {
    if (line.starts_with("VmRSS:")) status.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) status.hwm_kib = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) status.threads = std::stol(line.substr(8));
  }
  return status;
}

// The value at fraction `p` (0 to 1) of `sorted`, in ascending order: the nearest rank, or with
// Rank::lower the rank below where `p` falls between two.
enum class Rank { nearest, lower };

inline double percentile(const std::vector<double>& sorted, double p, Rank rank = Rank::nearest) {
  if (sorted.empty()) return 0;
  const double at = p * static_cast<double>(sorted.size() - 1) + (rank == Rank::nearest ? 0.5 : 0.0);
  return sorted[std::min(static_cast<std::size_t>(at), sorted.size() - 1)];
}

// The tag of a server frame. The server writes "type" first, so its prefix names the kind.
inline std::string_view kind_of(std::string_view frame) {
  constexpr std::string_view prefix = R"({"type":")";
  if (!frame.starts_with(prefix)) return {};
  frame.remove_prefix(prefix.size());
  return frame.substr(0, frame.find('"'));
}

// The number that `text` starts with, or -1: benchmark messages carry their number first.
inline long long leading_number(std::string_view text) {
  long long number = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end != text.data() ? number : -1;
}

// The servers started here that have not been ended yet, guarded by one lock because the
// watchdog reads them from its own thread.
struct LiveServers {
  std::mutex mutex;
  std::vector<pid_t> pids;
};

inline LiveServers& live_servers() {
  static LiveServers servers;
  return servers;
}

// Kills every server still running, so that none outlives a run that gives up.
inline void kill_live_servers() {
  auto& live = live_servers();
  std::lock_guard lock(live.mutex);
  for (pid_t pid : live.pids) ::kill(pid, SIGKILL);
}

// Where a server's standard error goes.
enum class ServerErrors {
  log_file,   // "server.err" in its data directory
  discard,    // /dev/null
  inherited,  // this program's own standard error
};

// How a server is started and ended.
struct ServerOptions {
  fs::path program = server_program();
  std::vector<std::pair<std::string, std::string>> environment;  // over this program's own
  std::vector<std::string> arguments;                            // after --bind and --data-dir
  std::optional<std::string> workspace;  // the text of the workspace file the server starts from
  // True: the data directory is made fresh before the start and removed at the end. False: it is
  // the caller's, used as it is and kept (a second server may start on it).
  bool own_data_dir = true;
  ServerErrors errors = ServerErrors::log_file;
  // True: the server's standard output is kept for wait_for_banner(), and the constructor returns
  // as soon as the process is started. False: standard output goes to /dev/null, and the
  // constructor waits until the server accepts a connection.
  bool read_banner = false;
  std::chrono::milliseconds settle{0};      // a pause after the first accepted connection
  std::chrono::milliseconds stop_grace{0};  // how long SIGTERM has before SIGKILL; 0: SIGKILL at once
};

// One `server` process on its own data directory and a free port on 127.0.0.1; ended (and its
// data directory removed, when it is its own) on destruction.
class ServerProcess {
 public:
  ServerProcess(fs::path data_dir, ServerOptions options = {})
      : options_(std::move(options)), data_(std::move(data_dir)) {
    if (options_.own_data_dir) make_fresh_dir(data_);
    if (options_.workspace) {
      std::ofstream(workspace(), std::ios::binary | std::ios::trunc) << *options_.workspace;
      fs::permissions(workspace(), fs::perms::owner_read | fs::perms::owner_write);
    }
    port_ = free_port();
    const std::string program = options_.program.string(), log = (data_ / "server.err").string();
    std::vector<std::string> arguments = {program, "--bind", fmt::format("127.0.0.1:{}", port_), "--data-dir",
                                          data_.string()};
    arguments.insert(arguments.end(), options_.arguments.begin(), options_.arguments.end());
    std::vector<std::string> environment = environment_for_server();
    std::vector<char*> argv = pointers(arguments), envp = pointers(environment);
    int out[2] = {-1, -1};
    if (options_.read_banner && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    started_ = std::chrono::steady_clock::now();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only calls that are safe between fork and exec from here on.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_WRONLY);
      if (options_.read_banner) {
        ::dup2(out[1], 1);
      } else if (null >= 0) {
        ::dup2(null, 1);
      }
      if (options_.errors == ServerErrors::discard && null >= 0) ::dup2(null, 2);
      if (options_.errors == ServerErrors::log_file) {
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, 2);
      }
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    {
      auto& live = live_servers();
      std::lock_guard lock(live.mutex);
      live.pids.push_back(pid_);
    }
    if (options_.read_banner) {
      ::close(out[1]);
      banner_pipe_ = out[0];
      return;
    }
    wait_until_accepting(program, log);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  ~ServerProcess() {
    stop();
    if (banner_pipe_ >= 0) ::close(banner_pipe_);
    if (options_.own_data_dir) {
      std::error_code ignored;
      fs::remove_all(data_, ignored);
    }
  }

  // Ends the server (SIGTERM first when the options give it time, then SIGKILL) and waits for it.
  // The data directory stays until destruction.
  void stop() {
    if (pid_ <= 0) return;
    bool ended = false;
    if (options_.stop_grace > std::chrono::milliseconds(0)) {
      ::kill(pid_, SIGTERM);
      for (auto waited = std::chrono::milliseconds(0); waited < options_.stop_grace && !ended; waited += kPoll) {
        ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
        if (!ended) std::this_thread::sleep_for(kPoll);
      }
    }
    end(ended);
  }

  // With `read_banner`: waits for the two lines of the server's banner on its standard output;
  // gives the time from the start of the process.
  std::chrono::steady_clock::duration wait_for_banner() {
    std::string text;
    char chunk[512];
    while (std::count(text.begin(), text.end(), '\n') < 2) {
      const ssize_t got = ::read(banner_pipe_, chunk, sizeof chunk);
      if (got <= 0) throw std::runtime_error("server ended before its banner");
      text.append(chunk, static_cast<std::size_t>(got));
    }
    banner_ = std::chrono::steady_clock::now();
    return banner_ - started_;
  }
  std::chrono::steady_clock::time_point banner() const { return banner_; }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const fs::path& data_dir() const { return data_; }
  fs::path workspace() const { return data_ / "workspace.json"; }
  // The size of the workspace file now; 0 when there is none.
  std::uintmax_t workspace_bytes() const {
    std::error_code ec;
    auto size = fs::file_size(workspace(), ec);
    return ec ? 0 : size;
  }
  // The server's memory figures now; zero once it has been stopped.
  ProcStatus status() const { return read_status(pid_); }

 private:
  static constexpr std::chrono::milliseconds kPoll{50};

  // This program's environment with the options' variables set over it.
  std::vector<std::string> environment_for_server() const {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      const std::string_view name = text.substr(0, text.find('='));
      if (std::none_of(options_.environment.begin(), options_.environment.end(),
                       [&](const auto& variable) { return variable.first == name; })) {
        entries.emplace_back(text);
      }
    }
    for (const auto& [name, value] : options_.environment) entries.push_back(name + "=" + value);
    return entries;
  }

  static std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
  }

  // Probes the port until the server accepts; a server that ends first, or that does not accept
  // within 10 seconds, is a failure (its standard error stays in the data directory's log).
  void wait_until_accepting(const std::string& program, const std::string& log) {
    namespace asio = boost::asio;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_));
    bool exited = false;
    for (int attempt = 0; attempt < 200 && !exited; ++attempt) {
      boost::system::error_code ec;
      asio::io_context io;
      asio::ip::tcp::socket socket(io);
      socket.connect(endpoint, ec);
      if (!ec) {
        std::this_thread::sleep_for(options_.settle);
        return;
      }
      exited = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
      if (!exited) std::this_thread::sleep_for(kPoll);
    }
    end(exited);
    throw std::runtime_error("server did not start: " + program +
                             (options_.errors == ServerErrors::log_file ? " (see " + log + ")" : std::string()));
  }

  // Kills the process, unless it has `exited` and been waited for already, and takes it off the
  // live servers.
  void end(bool exited) {
    if (!exited) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    auto& live = live_servers();
    std::lock_guard lock(live.mutex);
    std::erase(live.pids, pid_);
    pid_ = -1;
  }

  ServerOptions options_;
  fs::path data_;
  int port_ = 0;
  pid_t pid_ = -1;
  int banner_pipe_ = -1;  // the read end of the server's standard output, with `read_banner`
  std::chrono::steady_clock::time_point started_, banner_;
};

// Ends the run after `limit` unless disarm_watchdog() came first: prints `message` on standard
// error, kills the servers still running and exits with status 2.
inline volatile std::sig_atomic_t watchdog_armed = 1;

inline void start_watchdog(std::chrono::minutes limit, const char* message) {
  std::thread([limit, message] {
    std::this_thread::sleep_for(limit);
    if (!watchdog_armed) return;
    std::fprintf(stderr, "%s\n", message);
    kill_live_servers();
    std::_Exit(2);
  }).detach();
}

inline void disarm_watchdog() { watchdog_armed = 0; }

// Runs `run` as the whole of the program named `name`: a peer that hangs up does not end it with
// SIGPIPE, and an exception is written as "<name>: <what>" on standard error, ends the servers
// still running and makes the exit status 1.
template <class Run>
int run_guarded(const char* name, Run&& run) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    kill_live_servers();
    return 1;
  }
}

}  // namespace bench
