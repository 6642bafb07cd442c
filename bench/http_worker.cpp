// Cost of one HTTP provider turn through the worker process, against the floor of the same
// request sent by curl, and the cost of reading the largest worker input.
//
// One run measures:
//   - the median of 50 turns of `client --http-provider-worker` (process start, input, one
//     OpenAI-compatible request, reply) against the median of 50 `curl` POSTs of the same body to
//     the same fake provider; the turn should stay within 1.5x;
//   - reading a 24 MiB worker input (eight large images): the strict reader in process, and the
//     whole worker process on that input, against `python3` loading the same bytes with `json`.
//
//   build/release/bench/http_worker
//     QM_CLIENT=path   the client program (default: ../client beside this program's folder)
//     TMPDIR=dir       where its scratch folder goes (default /tmp)
//     (curl and python3 from PATH)
//
// The fake provider is a thread of this program on 127.0.0.1 that answers every request with one
// fixed reply and closes the connection.

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/backend/http_provider.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTurns = 50;
constexpr std::string_view kBody = R"({"model":"m1","messages":[{"role":"user","content":"Hello"}],"stream":false})";
constexpr std::string_view kReply =
    R"({"choices":[{"message":{"role":"assistant","content":"Hello there."}}],"usage":{"prompt_tokens":3,"completion_tokens":4}})";

// A provider that reads one request (head and Content-Length body) and answers it.
class FakeProvider {
 public:
  FakeProvider() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 64);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeProvider() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    const std::string answer = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        kReply.size(), kReply);
    while (!stop_) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::string request;
      char buffer[65536];
      std::size_t wanted = std::string::npos;
      while (true) {
        const ssize_t got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
        const auto end = request.find("\r\n\r\n");
        if (end != std::string::npos && wanted == std::string::npos) {
          std::string head = request.substr(0, end);
          std::transform(head.begin(), head.end(), head.begin(), ::tolower);
          const auto at = head.find("content-length:");
          wanted = end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 15)));
        }
        if (wanted != std::string::npos && request.size() >= wanted) break;
      }
      ::write(client, answer.data(), answer.size());
      ::shutdown(client, SHUT_WR);
      while (::read(client, buffer, sizeof buffer) > 0) {
      }
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs a program with `input_path` as standard input and standard output to /dev/null; the wall
// time in microseconds and whether it ended with status 0.
std::pair<double, bool> timed_run(const std::vector<std::string>& argv, const std::string& input_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto started = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {0, false};
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
  return {us, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string input_of(int port, std::vector<std::string> images, std::size_t pad_to = 0) {
  auto config = client::Config::defaults();
  config.model = "m1";
  config.timeout_seconds = 30;
  client::backend::http_provider::Connection connection;
  connection.id = "3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e";
  connection.name = "Bench";
  connection.kind = common::model_provider::ProviderKind::OpenaiCompatible;
  connection.endpoint = fmt::format("http://127.0.0.1:{}/v1", port);
  auto bytes = client::backend::http_provider::worker_input(connection, config, "Hello", images);
  std::string text = bytes->text();
  if (text.size() < pad_to) text.append(pad_to - text.size(), ' ');
  return text;
}

}  // namespace

int main(int, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  const std::string client_path =
      std::getenv("QM_CLIENT") ? std::getenv("QM_CLIENT") : (self.parent_path().parent_path() / "client").string();
  (void)argv;
  const fs::path dir = fs::temp_directory_path() / fmt::format("qm-http-bench-{}", ::getpid());
  fs::create_directories(dir);
  FakeProvider provider;

  // Turns against the curl floor.
  write_file(dir / "turn.json", input_of(provider.port(), {}));
  write_file(dir / "body.json", kBody);
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", provider.port());
  std::vector<double> turns;
  std::vector<double> curls;
  for (int i = 0; i < kTurns; ++i) {
    auto [turn, turn_ok] = timed_run({client_path, "--http-provider-worker"}, (dir / "turn.json").string());
    auto [curl, curl_ok] = timed_run({"curl", "-s", "-o", "/dev/null", "-X", "POST", "-H",
                                      "Content-Type: application/json", "--data-binary",
                                      "@" + (dir / "body.json").string(), url},
                                     "/dev/null");
    if (!turn_ok || !curl_ok) {
      std::fprintf(stderr, "a run failed (worker %d, curl %d)\n", turn_ok, curl_ok);
      return 1;
    }
    turns.push_back(turn);
    curls.push_back(curl);
  }
  const double turn_median = median(turns);
  const double curl_median = median(curls);
  fmt::print("worker turn median {:.0f} us, curl POST median {:.0f} us, ratio {:.2f} (bound 1.5)\n", turn_median,
             curl_median, turn_median / curl_median);

  // The largest input: eight images of about 3 MiB each, padded with white space to 24 MiB.
  constexpr std::size_t kLargest = 25'165'824;
  std::vector<std::string> images(8, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2'300'000, 'x'));
  const std::string large = input_of(provider.port(), images, kLargest);
  write_file(dir / "large.json", large);
  std::vector<double> reads;
  for (int i = 0; i < 10; ++i) {
    const auto started = Clock::now();
    auto read = client::backend::http_provider::read_worker_input(large);
    reads.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
    if (!read) {
      std::fprintf(stderr, "the large input was refused: %s\n", read.error().c_str());
      return 1;
    }
  }
  std::vector<double> python_parse;
  std::vector<double> python_process;
  std::vector<double> worker_process;
  const std::string script =
      "import json,sys,time\nd=sys.stdin.buffer.read()\nt=time.perf_counter()\njson.loads(d)\n"
      "open(sys.argv[1],'w').write(str((time.perf_counter()-t)*1e6))";
  for (int i = 0; i < 5; ++i) {
    auto [python, python_ok] =
        timed_run({"python3", "-c", script, (dir / "parse.txt").string()}, (dir / "large.json").string());
    auto [worker, worker_ok] = timed_run({client_path, "--http-provider-worker"}, (dir / "large.json").string());
    if (!python_ok || !worker_ok) {
      std::fprintf(stderr, "a large run failed (python %d, worker %d)\n", python_ok, worker_ok);
      return 1;
    }
    std::ifstream parsed(dir / "parse.txt");
    double parse_us = 0;
    parsed >> parse_us;
    python_parse.push_back(parse_us);
    python_process.push_back(python);
    worker_process.push_back(worker);
  }
  fmt::print("24 MiB input: strict reader {:.0f} us vs python json.loads {:.0f} us, ratio {:.2f} (bound < 1)\n",
             median(reads), median(python_parse), median(reads) / median(python_parse));
  fmt::print("24 MiB input, whole processes: worker turn {:.0f} us vs python3 json.load {:.0f} us, ratio {:.2f}\n",
             median(worker_process), median(python_process), median(worker_process) / median(python_process));
  fs::remove_all(dir);
  return 0;
}
