#include "client/session_events.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The reader thread may still hold its queue when a read is over, as in the program, so the
// runtime behind the queues lives as long as the process.
asio::io_context& runtime() {
  static auto* const io = new asio::io_context;
  io->restart();
  return *io;
}

std::string describe(const client::InputLine& line) {
  switch (line.kind) {
    case client::InputLine::Kind::Line: return "line '" + line.text + "'";
    case client::InputLine::Kind::End: return "end";
    case client::InputLine::Kind::Failed: return "failed";
  }
  return "";
}

// Feeds `chunks` to the line reader, one write each, and collects what it gave until the end of
// input, waiting for each line at most `limit`. A socket pair rather than a pipe: shutting it
// down ends a writer and a reader that are still at it when the limit ends the read.
std::vector<std::string> read_lines(const std::vector<std::string>& chunks,
                                    std::chrono::seconds limit = 5s) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  asio::io_context& io = runtime();
  auto lines = std::make_shared<client::LineChannel>(io.get_executor(), 0);
  client::start_line_reader(fds[0], lines);
  std::vector<std::string> got;
  asio::co_spawn(
      io,
      [](std::shared_ptr<client::LineChannel> lines, std::vector<std::string>& got,
         std::chrono::seconds limit) -> asio::awaitable<void> {
        for (;;) {
          auto line = co_await client::next_line_within(*lines, limit);
          if (!line) {
            got.push_back("time-out");
            co_return;
          }
          got.push_back(describe(*line));
          if (line->kind != client::InputLine::Kind::Line) co_return;
        }
      }(lines, got, limit),
      asio::detached);
  std::thread writer([&] {
    for (const auto& chunk : chunks) {
      for (std::size_t at = 0; at < chunk.size();) {
        const auto n = ::send(fds[1], chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;  // the read is over
        at += static_cast<std::size_t>(n);
      }
      std::this_thread::sleep_for(5ms);
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  io.run_for(limit * 2);
  lines->close();
  ::shutdown(fds[0], SHUT_RDWR);
  writer.join();
  ::close(fds[1]);
  ::close(fds[0]);
  return got;
}

TEST(LineReader, SplitsAtLineFeedsWhereverTheReadsEnd) {
  const struct {
    std::vector<std::string> chunks;
    std::vector<std::string> expected;
  } cases[] = {
      {{"one\ntwo\n"}, {"line 'one'", "line 'two'", "end"}},
      {{"spl", "it\r\n", "\n"}, {"line 'split'", "line ''", "end"}},
      {{"last without feed"}, {"line 'last without feed'", "end"}},
      {{"inner\rkept\r\r\n"}, {"line 'inner\rkept\r'", "end"}},
      {{std::string(20000, 'x') + "\n"}, {"line '" + std::string(20000, 'x') + "'", "end"}},
      {{}, {"end"}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_lines(c.chunks), c.expected);
}

TEST(LineReader, ALongLineCostsItsLengthNotItsSquare) {
  // 64 MB without a line feed come in 8 KiB reads. A reader that looked through all it held
  // after every read took 44 s for it in a release build (and far longer here); one that looks
  // only at the bytes just read takes a fraction of a second. The limit only catches the first.
  const std::string line(64u << 20, 'x');
  const auto got = read_lines({line + "\n"}, 20s);
  ASSERT_EQ(got.size(), 2u) << got.front().substr(0, 20);
  EXPECT_TRUE(got[0] == "line '" + line + "'") << "the line came back changed";
  EXPECT_EQ(got[1], "end");
}

TEST(LineReader, ASilentInputTimesOutWithoutLosingTheLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  asio::io_context& io = runtime();
  auto lines = std::make_shared<client::LineChannel>(io.get_executor(), 0);
  client::start_line_reader(fds[0], lines);
  std::vector<std::string> got;
  std::atomic<bool> first_done = false;
  asio::co_spawn(
      io,
      [](std::shared_ptr<client::LineChannel> lines, std::vector<std::string>& got,
         std::atomic<bool>& first_done) -> asio::awaitable<void> {
        auto first = co_await client::next_line_within(*lines, 50ms);
        got.push_back(first ? describe(*first) : "time-out");
        first_done = true;
        auto second = co_await client::next_line_within(*lines, 30s);
        got.push_back(second ? describe(*second) : "time-out");
      }(lines, got, first_done),
      asio::detached);
  // The line comes once the first wait has ended, however late a busy machine ends it.
  std::thread writer([&] {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!first_done && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(::write(fds[1], "late\n", 5), 5);
  });
  io.run_for(60s);
  writer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"time-out", "line 'late'"}));
  lines->close();
  ::close(fds[1]);
  ::close(fds[0]);
}

}  // namespace

namespace {

// Whether `add(bytes)` on `ahead` returns within 200 ms; when it does not, `release` is run on
// this thread and the add must then return within 5 s. What the add returned is given back.
std::optional<bool> add_within(client::ReadAhead& ahead, std::size_t bytes, const std::function<void()>& release) {
  std::promise<bool> result;
  auto added = result.get_future();
  std::thread adder([&] { result.set_value(ahead.add(bytes)); });
  if (added.wait_for(200ms) == std::future_status::ready) {
    adder.join();
    return added.get();
  }
  release();
  const bool released = added.wait_for(5s) == std::future_status::ready;
  adder.join();
  EXPECT_TRUE(released);
  return std::nullopt;
}

}  // namespace

TEST(ReadAhead, TheReaderWaitsOnlyWhileTheAllowanceIsFull) {
  client::ReadAhead ahead(100);
  // Room, and a line longer than the whole allowance while nothing waits: both pass at once.
  EXPECT_EQ(add_within(ahead, 60, [] {}), true);
  ahead.take(60);
  EXPECT_EQ(add_within(ahead, 500, [] {}), true);
  // Full: the next line waits until the session has taken enough.
  EXPECT_EQ(add_within(ahead, 1, [&] { ahead.take(500); }), std::nullopt);
  EXPECT_EQ(add_within(ahead, 99, [] {}), true);  // 1 + 99 fills it exactly
  EXPECT_EQ(add_within(ahead, 1, [&] { ahead.close(); }), std::nullopt);
  // Closed: no add waits or counts any more.
  EXPECT_EQ(add_within(ahead, 1000, [] {}), false);
}
