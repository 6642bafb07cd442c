// Reading and writing three chat frames with our JSON module, against nlohmann-json and
// simdjson (benchmark peers only; neither is part of the programs):
//   SendMessage  a 1 KiB SendMessage frame
//   SendImage    a 5 MiB SendImage frame (one long base64 string)
//   History      a History of 5,000 messages
// "Read" parses the text into a tree (simdjson: its DOM, from a padded copy made beforehand);
// "Write" writes a parsed tree back to compact text. FrameRead also reads the typed chat record.
//
//   build/release/bench/json_bench [--benchmark_filter=REGEX ...]
//     (no variables)

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <string>

#include "common/json.h"
#include "common/message.h"

namespace json = common::json;

namespace {

// Repeats a 112-byte phrase past `n` bytes, then cuts to exactly `n`. The cut counts bytes, not
// characters: a size leaving remainder 30 over 112 would split the two-byte é and give invalid
// UTF-8. The sizes used here (880, and 60 to 220 in steps of 40) do not.
std::string filler(std::size_t n) {
  static const std::string words =
      "The build is green again; caf\xc3\xa9 notes \"quoted\" and a tab\there. Next: review PR #42 "
      "and update the docs/ folder. ";
  std::string s;
  while (s.size() < n) s += words;
  s.resize(n);
  return s;
}

std::string send_message_frame() {
  json::Value v = json::Value::object();
  v.add("type", "SendMessage");
  v.add("channel_id", "general");
  v.add("recipient_id", nullptr);
  v.add("conversation_id", "conv-4f1c2a9e0b7d4c3a8e6f5d2b1a0c9e8f");
  v.add("content", filler(880));
  v.add("origin", "Phone");
  return json::write_compact(v);
}

std::string send_image_frame() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 5 << 20 is 5,242,880 characters of base64 text, a multiple of 4, so no "=" padding is needed.
  std::string b64(5u << 20, 'A');
  // A fixed seed gives the same image text on every run, which keeps runs comparable.
  std::uint32_t x = 12345;
  for (char& c : b64) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 21 choose the character, since the low bits of such a generator repeat quickly;
    // the mask keeps the index within 0..63. The first step gives x = 3554416254, x >> 16 = 54236,
    // index 28, so 'c'.
    c = alphabet[(x >> 16) & 63];
  }
  json::Value v = json::Value::object();
  v.add("type", "SendImage");
  v.add("channel_id", "general");
  v.add("recipient_id", nullptr);
  v.add("conversation_id", "conv-1");
  v.add("content", "Screenshot of the failing dialog");
  v.add("filename", "screenshot.png");
  v.add("image_base64", std::move(b64));
  return json::write_compact(v);
}

std::string history_frame() {
  json::Value messages = json::Value::array();
  for (int i = 0; i < 5000; ++i) {
    json::Value m = json::Value::object();
    m.add("type", "Message");
    m.add("message_id", "msg-" + std::to_string(1000000 + i));
    m.add("timestamp", std::uint64_t{1766300000000} + static_cast<std::uint64_t>(i) * 1000);
    // Senders cycle by 7 and names by 2, so one user_id appears under both names.
    m.add("user_id", "user-" + std::to_string(i % 7));
    m.add("sender_name", i % 2 ? "Ann" : "builder-agent");
    m.add("recipient_id", nullptr);
    m.add("conversation_id", "conv-" + std::to_string(i % 13));
    m.add("channel_id", "general");
    // Lengths cycle through 60, 100, 140, 180 and 220 bytes.
    m.add("content", filler(60 + static_cast<std::size_t>(i % 5) * 40));
    messages.push_back(std::move(m));
  }
  json::Value v = json::Value::object();
  v.add("type", "History");
  v.add("channel_id", "general");
  v.add("messages", std::move(messages));
  return json::write_compact(v);
}

// All three frames are built on the first call and kept, so callers fetch theirs before the timed
// loop. `which` is an unchecked index, and its order must match the names in `label` and the test
// for 2 in `FrameReadOurs`.
const std::string& frame(int which) {
  static const std::string frames[] = {send_message_frame(), send_image_frame(), history_frame()};
  return frames[which];
}

// Called after the loop, when the iteration count is final. Throughput counts the frame's text
// size, for writing as well as reading.
void label(benchmark::State& state, int which) {
  static const char* names[] = {"SendMessage", "SendImage", "History"};
  state.SetLabel(names[which]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame(which).size()));
}

void ReadOurs(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = frame(which);
  for (auto _ : state) {
    // The tree is destroyed at the end of each pass, so freeing it is timed too.
    auto v = json::parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  label(state, which);
}

void ReadNlohmann(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = frame(which);
  for (auto _ : state) {
    // Throws on malformed text, so there is no result to check.
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  label(state, which);
}

void ReadSimdjson(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const simdjson::padded_string text(frame(which));
  // Kept across passes so its buffers are reused; `doc` points into them and is valid only until
  // the next parse.
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    // `get` returns an error code, so a true condition means failure.
    if (parser.parse(text).get(doc)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  label(state, which);
}

void FrameReadOurs(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const std::string& text = frame(which);
  for (auto _ : state) {
    // History goes through the server-message reader, the other two frames through the
    // client-message one.
    if (which == 2) {
      auto m = common::message::read_server_message(text);
      if (!m) state.SkipWithError(m.error().to_string().c_str());
      benchmark::DoNotOptimize(m);
    } else {
      auto m = common::message::read_client_message(text);
      if (!m) state.SkipWithError(m.error().to_string().c_str());
      benchmark::DoNotOptimize(m);
    }
  }
  label(state, which);
}

void WriteOurs(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  // Parsed before the loop, so only writing is timed.
  const json::Value v = json::parse(frame(which)).value();
  for (auto _ : state) {
    std::string s = json::write_compact(v);
    benchmark::DoNotOptimize(s);
  }
  label(state, which);
}

void WriteNlohmann(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  // `ordered_json` keeps the members in the text's order; plain `nlohmann::json` would sort them
  // by key.
  const nlohmann::ordered_json v = nlohmann::ordered_json::parse(frame(which));
  for (auto _ : state) {
    std::string s = v.dump();
    benchmark::DoNotOptimize(s);
  }
  label(state, which);
}

}  // namespace

// DenseRange includes both ends: 0, 1 and 2, one run per frame.
BENCHMARK(ReadOurs)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadNlohmann)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadSimdjson)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(FrameReadOurs)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteOurs)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(WriteNlohmann)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
