// A 3 MiB chat attachment: download, SHA-256 check and staging into the workspace
// (`attachment::stage`, a new file each time) against `curl -s URL | sha256sum` of the same
// route, both served by a `python3 -m http.server` over loopback. Target: at most 1.5x.
//
//   build/release/bench/attachment_stage [--benchmark_filter=REGEX ...]
//     (no variables; its files go in /tmp; python3, curl and sha256sum from PATH, and
//     support/agent_harness of the same build tree, built when QM_TESTS is on)
//
// Three figures: the staging in this process; the staging as a program run per attachment
// (`agent_harness attachment stage`, started through the shell like the curl pipeline, so both
// pay their process start-up); and the curl pipeline. The "ratio" counters compare each of the
// first two with the third.
//
// Figures from a Release run on the shared build machine, 3 MiB of random bytes:
//   curl | sha256sum 32.9 ms; staging in process 23.1 ms (ratio 0.69); staging as a program
//   39.8 ms (ratio 1.21)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "client/attachment.h"
#include "common/digest.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSize = 3 * 1024 * 1024;

struct Fixture {
  fs::path root;
  fs::path workdir;
  std::string id;
  int port = 0;
  pid_t server = -1;
  double curl_seconds = 0;
};
Fixture fixture;

bool start_fixture() {
  char pattern[] = "/tmp/qm-attachment-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return false;
  fixture.root = pattern;
  fixture.workdir = fixture.root / "work";
  fs::create_directories(fixture.root / "served" / "chat-attachments");
  fs::create_directories(fixture.workdir);
  std::string data(kSize, '\0');
  std::mt19937_64 random(7);
  for (auto& c : data) c = static_cast<char>(random());
  fixture.id = common::digest::sha256_hex(data);
  std::ofstream(fixture.root / "served" / "chat-attachments" / fixture.id, std::ios::binary) << data;
  fixture.port = 20000 + static_cast<int>(::getpid() % 20000);
  fixture.server = ::fork();
  if (fixture.server == 0) {
    const std::string port = std::to_string(fixture.port);
    const std::string dir = (fixture.root / "served").string();
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    ::execlp("python3", "python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1", "--directory",
             dir.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  const std::string probe = "curl -sf -o /dev/null http://127.0.0.1:" + std::to_string(fixture.port) +
                            "/chat-attachments/" + fixture.id;
  for (int i = 0; i < 100; ++i) {
    if (std::system(probe.c_str()) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void clear_workdir() {
  std::error_code ignored;
  fs::remove_all(fixture.workdir / "chat-attachments", ignored);
}

std::string chat_url() { return "ws://127.0.0.1:" + std::to_string(fixture.port) + "/ws"; }

void BM_CurlAndSha256sum(benchmark::State& state) {
  const std::string command = "curl -s http://127.0.0.1:" + std::to_string(fixture.port) + "/chat-attachments/" +
                              fixture.id + " | sha256sum > /dev/null";
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  fixture.curl_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() / state.iterations();
}

void BM_StageInProcess(benchmark::State& state) {
  client::Config config = client::Config::defaults();
  config.url = chat_url();
  config.workdir = fixture.workdir.string();
  const common::message::ImageAttachment attachment{fixture.id, "data.bin", "application/octet-stream"};
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear_workdir();
    state.ResumeTiming();
    const auto begin = std::chrono::steady_clock::now();
    asio::io_context io;
    auto staged = asio::co_spawn(io, client::attachment::stage(config, attachment), asio::use_future);
    io.run();
    if (!staged.get()) state.SkipWithError("staging failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  if (fixture.curl_seconds > 0) state.counters["ratio"] = seconds / state.iterations() / fixture.curl_seconds;
}

void BM_StageAsAProgram(benchmark::State& state) {
  const fs::path harness = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "support" / "agent_harness";
  const std::string command = harness.string() + " attachment stage " + chat_url() + " " + fixture.id +
                              " data.bin application/octet-stream " + fixture.workdir.string() + " > /dev/null";
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clear_workdir();
    state.ResumeTiming();
    const auto begin = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("agent_harness failed");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  }
  if (fixture.curl_seconds > 0) state.counters["ratio"] = seconds / state.iterations() / fixture.curl_seconds;
}

BENCHMARK(BM_CurlAndSha256sum)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StageInProcess)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StageAsAProgram)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  if (!start_fixture()) {
    std::fputs("the http.server fixture did not start\n", stderr);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(fixture.server, SIGTERM);
  ::waitpid(fixture.server, nullptr, 0);
  std::error_code ignored;
  fs::remove_all(fixture.root, ignored);
  return 0;
}
