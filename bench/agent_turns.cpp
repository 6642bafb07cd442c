// Agent turn reading benchmark, measured side by side in one run:
//   - 2 MiB from a child process through `bounded_stream` against a plain read loop of the same
//     kind of pipe (target: at most 1.5x);
//   - 20,000 exec agent events (about 2 MiB, tool names that go through redaction) through the
//     event reader against splitting the same bytes into lines and reading each as JSON (target:
//     at most 2x), and twice the events (target: at most 2.2x the time of 20,000, so linear).
//
//   build/release/bench/agent_turns
//     (no variables)
//
// Each figure is the median of several rounds, alternating the two sides.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/backend/exec_turn.h"
#include "client/backend/turn.h"
#include "common/json.h"
#include "common/owned_process.h"

namespace {

namespace asio = boost::asio;
namespace exec = client::backend::exec_turn;
namespace json = common::json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 9;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Starts `head -c N /dev/zero` and reads its standard output either way; gives the seconds.
double read_child(bool bounded) {
  asio::io_context io;
  common::process::Command command("head");
  command.arg("-c").arg("2097152").arg("/dev/zero");
  command.standard_input(common::process::Stdio::null)
      .standard_output(common::process::Stdio::pipe)
      .standard_error(common::process::Stdio::null);
  auto spawned = common::owned_process::spawn_plain(io.get_executor(), command);
  if (!spawned) throw std::runtime_error(spawned.error().message);
  auto child = std::move(spawned->first);
  std::size_t total = 0;
  const auto start = Clock::now();
  auto body = [&]() -> asio::awaitable<void> {
    if (bounded) {
      auto reading = client::backend::turn::bounded_stream(*child.standard_output);
      auto bytes = co_await std::move(reading);
      total = bytes ? bytes->size() : 0;
    } else {
      // The floor: the same asynchronous reads into one growing buffer, no bound.
      std::string bytes;
      char buffer[8192];
      for (;;) {
        boost::system::error_code ec;
        const std::size_t got = co_await child.standard_output->async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        bytes.append(buffer, got);
        if (ec) break;
      }
      total = bytes.size();
    }
    co_await child.wait();
  };
  asio::co_spawn(io, body, asio::detached);
  io.run();
  if (total != 2097152) throw std::runtime_error("short read");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string events(int count) {
  std::string out = R"({"type":"thread.started","thread_id":"th-1"})" "\n";
  for (int i = 0; i < count; ++i) {
    out += fmt::format(
        R"({{"type":"item.completed","item":{{"id":"item_{}","type":"mcp_tool_call","tool":"browser_tool_{}","status":"completed"}}}})"
        "\n",
        i, i % 13);
  }
  out += R"({"type":"item.completed","item":{"type":"agent_message","text":"done"}})" "\n";
  out += R"({"type":"turn.completed","usage":{"input_tokens":1}})" "\n";
  return out;
}

double read_events(const std::string& bytes) {
  std::size_t reports = 0;
  exec::EventReader reader({}, [&](const std::string&, const std::string&) { ++reports; });
  const auto start = Clock::now();
  for (std::size_t at = 0; at < bytes.size(); at += 8192) {
    if (!reader.feed(std::string_view(bytes).substr(at, 8192))) throw std::runtime_error("refused");
  }
  if (!reader.end()) throw std::runtime_error("refused");
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (reports == 0) throw std::runtime_error("no reports");
  return took;
}

double split_and_parse(const std::string& bytes) {
  std::size_t values = 0;
  const auto start = Clock::now();
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    auto parsed = json::parse(rest.substr(0, end), {.keep_source = false});
    if (parsed) ++values;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (values == 0) throw std::runtime_error("nothing parsed");
  return took;
}

}  // namespace

int main() {
  std::vector<double> bounded, plain;
  for (int i = 0; i < kRounds; ++i) {
    plain.push_back(read_child(false));
    bounded.push_back(read_child(true));
  }
  const double stream_ratio = median(bounded) / median(plain);
  fmt::print("bounded_stream 2 MiB: {:.2f} ms, plain read loop {:.2f} ms, ratio {:.2f}x (target <= 1.5x)\n",
             median(bounded) * 1e3, median(plain) * 1e3, stream_ratio);

  const std::string twenty = events(20'000);
  const std::string forty = events(40'000);
  std::vector<double> reader20, floor20, reader40;
  for (int i = 0; i < kRounds; ++i) {
    floor20.push_back(split_and_parse(twenty));
    reader20.push_back(read_events(twenty));
    reader40.push_back(read_events(forty));
  }
  const double events_ratio = median(reader20) / median(floor20);
  const double linear = median(reader40) / median(reader20);
  fmt::print("exec events 20,000 ({:.1f} MiB): reader {:.2f} ms, split + JSON read {:.2f} ms, ratio {:.2f}x (target <= 2x)\n",
             twenty.size() / 1048576.0, median(reader20) * 1e3, median(floor20) * 1e3, events_ratio);
  fmt::print("exec events 40,000: {:.2f} ms, {:.2f}x the time of 20,000 (target <= 2.2x)\n", median(reader40) * 1e3,
             linear);
  return stream_ratio <= 1.5 && events_ratio <= 2.0 && linear <= 2.2 ? 0 : 1;
}
