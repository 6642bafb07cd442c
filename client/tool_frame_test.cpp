/*
 * These tests drive the frame reader, the encoder and the address parser without sockets or real
 * descriptors. A scripted byte source stands in for the peer, so a test decides how bytes are
 * split, delayed, ended or failed, and a helper runs each coroutine to completion on a local
 * io_context. Reads are flattened to text so that values, stream ends, errors and time-outs
 * compare as plain strings. The relay and the write path are not exercised here.
 */
#include "client/tool_frame.h"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>
#include <fmt/format.h>

namespace {

namespace asio = boost::asio;
namespace json = common::json;
namespace tf = client::tool_frame;
using namespace std::chrono_literals;

// Runs one coroutine to its end and hands back its result. It returns only when the context has no
// work left, so an operation still pending after the coroutine's own result would delay it; the
// timing check in the deadline test relies on that.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> body) {
  std::optional<T> result;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr failure, T value) {
    // Rethrowing inside the handler lets the exception leave io.run(), so it reaches the calling
    // test.
    if (failure) std::rethrow_exception(failure);
    result.emplace(std::move(value));
  });
  io.run();
  // A context that ran out of work counts as stopped, and a later run() would return at once. The
  // restart lets one context serve several reads in a row.
  io.restart();
  EXPECT_TRUE(result.has_value());
  return std::move(*result);
}

// A source that gives its script one step at a time: bytes (handed out at most as many as the
// reader asks for), an error, or a pause first. Reading past the script is reported as an error,
// so a reader that asks for more than it needs is caught.
class ScriptedSource final : public tf::ByteSource {
 public:
  // One scripted event. The pause comes first, then an error wins over the end, and the end wins
  // over bytes.
  struct Step {
    std::string bytes;
    std::chrono::milliseconds pause{0};
    std::optional<std::string> error;
    bool end = false;
  };
  explicit ScriptedSource(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  asio::awaitable<std::expected<std::size_t, std::string>> read_some(std::span<char> into) override {
    // Counted before anything else, so calls that fail or are cancelled while pausing count too.
    ++reads;
    if (steps_.empty()) co_return std::unexpected(std::string("read past the script"));
    // The reference stays valid across the wait below because nothing else changes the deque while
    // this read is suspended.
    Step& step = steps_.front();
    if (step.pause.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, step.pause);
      co_await timer.async_wait(asio::use_awaitable);
      // Cleared once served, so a step handed out over several reads pauses only before the first.
      // A cancelled wait throws before this line and leaves the pause in place.
      step.pause = 0ms;
    }
    if (step.error) {
      auto error = *step.error;
      steps_.pop_front();
      co_return std::unexpected(error);
    }
    // The end step is not removed, so every later read meets the end again.
    if (step.end) co_return std::size_t{0};
    // A step larger than the reader's buffer is split: 20000 bytes into a buffer of 8192 come out
    // as 8192, 8192 and 3616. The step leaves the queue only with its last byte.
    const std::size_t count = std::min(into.size(), step.bytes.size());
    std::copy_n(step.bytes.data(), count, into.data());
    step.bytes.erase(0, count);
    if (step.bytes.empty()) steps_.pop_front();
    co_return count;
  }

  int reads = 0;

 private:
  std::deque<Step> steps_;
};

using Step = ScriptedSource::Step;

Step bytes(std::string text) {
  Step step;
  step.bytes = std::move(text);
  return step;
}
// The pause delays only this step's first byte; steps queued before it are delivered without
// waiting.
Step late(std::string text, std::chrono::milliseconds pause) {
  Step step = bytes(std::move(text));
  step.pause = pause;
  return step;
}
Step failure(std::string text) {
  Step step;
  step.error = std::move(text);
  return step;
}
Step end_of_stream() {
  Step step;
  step.end = true;
  return step;
}

// A line of exactly `size` bytes, line feed included: a JSON string of x's.
std::string line_of(std::size_t size) { return fmt::format("\"{}\"\n", std::string(size - 3, 'x')); }

// What one read gave, as text: the canonical JSON of a value, "<end>", or "error: " and the text.
std::string describe(const tf::ReadResult& read) {
  // The error is tested first because the inner optional exists only in a successful read, and an
  // empty optional there means the stream ended.
  if (!read) return "error: " + read.error();
  if (!*read) return "<end>";
  return json::write_canonical(**read);
}

TEST(FrameWithLimit, ReadsFramesUntilTheEnd) {
  const std::string too_long = "error: " + std::string(tf::too_long_text);
  const std::string incomplete = "error: " + std::string(tf::incomplete_text);
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::size_t limit;
    // Expected outcomes of successive reads on one reader. The list may stop before the script is
    // used up, as in the cases that end with an error.
    std::vector<std::string> reads;
  } cases[] = {
      {"nothing", {end_of_stream()}, 64, {"<end>"}},
      {"one frame then the end", {bytes("{\"b\":1,\"a\":2}\n"), end_of_stream()}, 64, {"{\"a\":2,\"b\":1}", "<end>"}},
      {"carriage return before the line feed", {bytes("{}\r\n"), end_of_stream()}, 64, {"{}", "<end>"}},
      {"spaces and tabs around the value", {bytes(" \t[1, 2] \t\n"), end_of_stream()}, 64, {"[1,2]"}},
      {"empty line", {bytes("\n")}, 64, {"error: EOF while parsing a value at line 2 column 0"}},
      {"two values on a line", {bytes("{} {}\n")}, 64, {"error: trailing characters at line 1 column 4"}},
      {"end inside a frame", {bytes("{\"a\":"), end_of_stream()}, 64, {incomplete}},
      {"two frames in one segment", {bytes("1\n\"two\"\n"), end_of_stream()}, 64, {"1", "\"two\"", "<end>"}},
      {"one byte at a time",
       {bytes("["), bytes("t"), bytes("rue"), bytes("]"), bytes("\n"), end_of_stream()},
       64,
       {"[true]", "<end>"}},
      {"the source's error", {bytes("[1,"), failure("connection reset")}, 64, {"error: connection reset"}},
      // The limit counts the line feed.
      {"exactly the limit", {bytes(line_of(40)), end_of_stream()}, 40, {fmt::format("\"{}\"", std::string(37, 'x')), "<end>"}},
      {"one byte over the limit", {bytes(line_of(41))}, 40, {too_long}},
      {"a frame across many buffers",
       {bytes(line_of(20000)), end_of_stream()},
       tf::default_limit,
       {fmt::format("\"{}\"", std::string(19997, 'x')), "<end>"}},
      // An over-long line fails once the bytes seen pass the limit, without waiting for its line
      // feed (the script has nothing after those bytes).
      {"over the limit without a line feed", {bytes(std::string(41, 'x'))}, 40, {too_long}},
      {"the frame after an over-long one is not read", {bytes(std::string(20000, ' ') + "1\n")}, 9000, {too_long}},
  };
  // Each case gets its own context, source and reader, so leftover bytes or a partly gathered line
  // cannot leak into the next. Within a case the reader is shared, which is what tests that bytes
  // survive between frames.
  for (auto& c : cases) {
    asio::io_context io;
    ScriptedSource source(c.script);
    tf::FrameReader reader(source);
    for (const auto& expected : c.reads) {
      EXPECT_EQ(describe(run(io, tf::frame_with_limit(reader, c.limit))), expected) << c.name;
    }
  }
}

TEST(FrameWithLimit, KeepsBytesAfterTheLineFeedAndReadsInBuffers) {
  asio::io_context io;
  ScriptedSource source({bytes("{}\n[1"), bytes("]\n"), end_of_stream()});
  tf::FrameReader reader(source);
  EXPECT_EQ(describe(run(io, tf::frame(reader))), "{}");
  // The first fill brought five bytes and the frame took three, leaving "[1" for the next read.
  EXPECT_EQ(reader.buffered(), 2u);
  EXPECT_EQ(describe(run(io, tf::frame(reader))), "[1]");
  // The second frame starts from those two bytes and needs just one more fill for "]" and the line
  // feed.
  EXPECT_EQ(source.reads, 2);

  // An over-long line costs the limit and at most one buffer, not the whole line.
  ScriptedSource flood({bytes(std::string(1 << 20, 'x'))});
  tf::FrameReader flooded(flood);
  EXPECT_EQ(describe(run(io, tf::frame_with_limit(flooded, tf::default_limit))),
            "error: " + std::string(tf::too_long_text));
  // The limit is 16 buffers of 8192 bytes. Sixteen reads gather exactly 131072 bytes, which is
  // still allowed, and the seventeenth goes over, so 17 reads meet this bound exactly.
  EXPECT_LE(static_cast<std::size_t>(flood.reads) * tf::reader_buffer_size, tf::default_limit + tf::reader_buffer_size);
}

TEST(FrameWithDeadline, TheReadIsTriedBeforeTheDeadline) {
  struct Case {
    const char* name;
    std::vector<Step> script;
    // Measured from the call and fixed for the whole frame: bytes that arrive early do not extend
    // it, as the case with a late second part shows.
    std::chrono::milliseconds limit;
    std::string read;  // "<timed out>" when the deadline ended it
  } cases[] = {
      {"ready at once, deadline already due", {bytes("{\"token\":1}\n")}, 0ms, "{\"token\":1}"},
      {"arrives in time", {late("[1]\n", 20ms)}, 2000ms, "[1]"},
      {"arrives late", {late("[1]\n", 500ms)}, 50ms, "<timed out>"},
      {"part in time, the rest late", {bytes("[1"), late("]\n", 500ms)}, 50ms, "<timed out>"},
      {"silence", {late("", 10000ms)}, 50ms, "<timed out>"},
      {"the end in time", {end_of_stream()}, 50ms, "<end>"},
  };
  for (auto& c : cases) {
    asio::io_context io;
    ScriptedSource source(c.script);
    tf::FrameReader reader(source);
    const auto started = std::chrono::steady_clock::now();
    auto read = run(io, tf::frame_with_deadline(reader, tf::default_limit, c.limit));
    const auto took = std::chrono::steady_clock::now() - started;
    // An empty outer optional is the expired deadline, distinct from the end of the stream, which
    // is a result holding an empty value.
    EXPECT_EQ(read ? describe(*read) : "<timed out>", c.read) << c.name;
    // A read left running would hold the runtime up to the ten seconds of silence.
    EXPECT_LT(took, c.limit + 5000ms) << c.name;
  }

  // A frame already buffered is returned even with no time left.
  asio::io_context io;
  // Both frames arrive in one fill and the script then has nothing left, so a second read that
  // went to the source would show up as an error instead of "2".
  ScriptedSource source({bytes("1\n2\n")});
  tf::FrameReader reader(source);
  EXPECT_EQ(describe(run(io, tf::frame(reader))), "1");
  auto second = run(io, tf::frame_with_deadline(reader, tf::default_limit, 0ms));
  ASSERT_TRUE(second);
  EXPECT_EQ(describe(*second), "2");
}

TEST(Encode, CompactWithSortedKeysAndOneLineFeed) {
  // In the raw literal the backslash and n are a JSON escape. Parsing turns them into a real line
  // feed and encoding must escape it again, because a bare one would split the frame in two.
  auto value = json::parse(R"({"z": {"b": [1, 2.5, "\n"], "a": null}, "id": "x"})");
  ASSERT_TRUE(value);
  EXPECT_EQ(tf::encode(*value), "{\"id\":\"x\",\"z\":{\"a\":null,\"b\":[1,2.5,\"\\n\"]}}\n");
}

TEST(ParseAddress, LoopbackAndSyntax) {
  struct Case {
    const char* text;
    bool parses;
    // Compared only for rows that parse; in refused rows it is just a filler.
    bool loopback;
  } cases[] = {
      {"127.0.0.1:4000", true, true},
      {"127.255.0.9:1", true, true},
      {"[::1]:4000", true, true},
      {"[0:0:0:0:0:0:0:1]:4000", true, true},
      {"10.1.2.3:9", true, false},
      {"128.0.0.1:9", true, false},
      {"0.0.0.0:9", true, false},
      {"[::ffff:127.0.0.1]:9", true, false},
      {"[::]:9", true, false},
      {"[fe80::1]:9", true, false},
      {"localhost:4000", false, false},
      {"example.com:80", false, false},
      {"127.0.0.1", false, false},
      {"127.0.0.1:", false, false},
      {"127.0.0.1:65536", false, false},
      {"127.0.0.1:-1", false, false},
      {"127.0.0.1:4000x", false, false},
      {"127.1:4000", false, false},
      {"127.0.0.01:4000", false, false},
      {"127.0.0.256:4000", false, false},
      {" 127.0.0.1:4000", false, false},
      {"::1:4000", false, false},
      {"[::1]4000", false, false},
      {"[::1%lo]:4000", false, false},
      {"[127.0.0.1]:4000", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    auto address = tf::parse_address(c.text);
    EXPECT_EQ(address.has_value(), c.parses) << c.text;
    if (address) {
      EXPECT_EQ(address->loopback, c.loopback) << c.text;
    } else {
      // A refusal must quote the offending text, so that the user can see which setting was wrong.
      EXPECT_NE(address.error().find(c.text), std::string::npos) << address.error();
    }
  }
  // The highest port that fits; 65536 is refused in the table above. The host comes back without
  // its brackets, the form the connecting code passes to the address parser.
  auto v6 = tf::parse_address("[::1]:65535");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 65535);
}

}  // namespace
