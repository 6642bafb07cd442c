// Load benchmark of the chat hub's tasks and images, run against the built `server` program over
// loopback websockets and HTTP. Each scenario starts its own server with a fresh data directory and
// reports the server's peak resident memory (VmHWM) beside the throughput.
//
//   build/release/bench/hub_load [--benchmark_filter=REGEX ...]
//     QM_SERVER=path   the server program (default: ../server beside this program's folder)
//     TMPDIR=dir       where the data directories go (default /tmp)
//
// Figures from one Release run on the shared 15-core build machine (load average about 9):
//   task changes, 30 tasks with 100 history entries each:   56 changes/s, server peak 198 MiB
//   task changes, 30 tasks with 1000 history entries each:  7.4 changes/s, server peak 845 MiB
//     (later, with a change and its announcement in one rewrite and only the changed task written
//     again: 24.6 changes/s against 11.7 before, in one run, server peak 150 MiB against 125)
//     (every change rewrites the whole workspace, and each recorded TaskUpdated carries the
//     task's whole history, so the cost grows with history length times recorded updates)
//     (later still, with gathered writes over the kept texts, the older backup's file written
//     over, an undo record instead of task copies: 1.5x to 1.8x the changes/s of the server
//     before in the same run (24.9 against 14.6, 29.1 against 16.5, 35.9 against 21.7 on a
//     noisy machine), server peak 78 MiB against 151 for a workspace that ends at 53.6 MiB:
//     1.45x the workspace against 2.8x; the peak grows by about 0.95 MiB per MiB of workspace
//     above a fixed 22 MiB)
//     (later again, with the announcements in the history sharing their blocks of the task's
//     history: server peak 46.7-49.6 MiB against 87.9-95.4 for the server before, in one run on
//     a loaded machine: 0.87-0.93x the 53.6 MiB workspace against 1.64-1.78x; 39-43 changes/s
//     against 42-44, the same within the noise; 51 changes/s alone on a quiet machine)
//   3 MiB images to 20 clients (each fetches it over HTTP): 2.8 images/s, 169 MiB/s served,
//     server peak 245 MiB
//   strict base64 decoding plus SHA-256 of a 3 MiB payload: 5.3 ms (745 MB/s of base64 text)

#include "bench/json_socket.h"
#include "bench/served_server.h"
#include "common/base64.h"
#include "common/digest.h"
#include "common/json.h"
#include "tests/support/png_fixture.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
namespace json = common::json;
using tcp = asio::ip::tcp;

using bench::text_of;

// A server on a fresh data directory of its own in the temporary folder, started from the
// workspace `workspace_text` when it is given. Its standard error is this program's.
bench::ServerProcess start_server(const std::string& workspace_text = {}) {
  static int started = 0;
  bench::ServerOptions options;
  if (!workspace_text.empty()) options.workspace = workspace_text;
  options.errors = bench::ServerErrors::inherited;
  return bench::ServerProcess(bench::scratch_dir("hub-load", std::to_string(started++), fs::temp_directory_path()),
                              std::move(options));
}

// The server's peak resident set size so far, in MiB.
double peak_rss_mib(const bench::ServerProcess& server) {
  return static_cast<double>(server.status().hwm_kib) / 1024.0;
}

// The size of the server's workspace file now, in MiB.
double workspace_mib(const bench::ServerProcess& server) {
  return static_cast<double>(server.workspace_bytes()) / (1024.0 * 1024.0);
}

// A synchronous websocket participant.
class Participant : public bench::JsonSocket {
 public:
  Participant(int port, const std::string& registration, const std::string& channel)
      : JsonSocket(port, 64u << 20) {
    user_id_ = text_of(read(), "user_id");
    request(registration);
    send(fmt::format(R"({{"type":"JoinChannel","channel_id":"{}"}})", channel));
    wait_for("TaskList");
  }

  // Sends `message` wrapped in a request and waits for its answer; gives the error text or "".
  std::string request(const std::string& message) {
    const std::string id = fmt::format("r{}", ++requests_);
    send(fmt::format(R"({{"type":"Request","request_id":"{}","message":{}}})", id, message));
    for (;;) {
      auto frame = read();
      if (text_of(frame, "type") == "CommandResult" && text_of(frame, "request_id") == id) {
        return text_of(frame, "error");
      }
    }
  }

  const std::string& user_id() const { return user_id_; }

 private:
  std::string user_id_;
  unsigned long long requests_ = 0;
};

// Observers read every frame on their own threads so that their queues stay drained.
class Observers {
 public:
  Observers(int port, int count, const std::string& channel) {
    for (int i = 0; i < count; ++i) {
      auto p = std::make_shared<Participant>(
          port, fmt::format(R"({{"type":"RegisterAgent","name":"watch{}","is_human":true}})", i), channel);
      threads_.emplace_back([p] {
        try {
          for (;;) p->read();
        } catch (const std::exception&) {
        }
      });
      participants_.push_back(p);
    }
  }
  ~Observers() {
    for (auto& p : participants_) p->close();
    for (auto& t : threads_) t.join();
  }

 private:
  std::vector<std::shared_ptr<Participant>> participants_;
  std::vector<std::thread> threads_;
};

// A workspace with `tasks` open qa tasks, each with `history` entries already.
std::string workspace_with_long_histories(int tasks, int history) {
  std::string text = R"({"tasks":{"load":{)";
  for (int t = 0; t < tasks; ++t) {
    if (t) text += ",";
    text += fmt::format(R"("t{0}":{{"task_id":"t{0}","title":"Task {0}","description":"Repeat the check","owner_role":"qa","status":"Open","claimed_by":null,"attempts":0,"blocked_reason":null,"result":null,"history":[)",
                        t);
    for (int h = 0; h < history; ++h) {
      if (h) text += ",";
      text += fmt::format(R"({{"timestamp":{},"status":"Open","owner_role":"qa","note":"Earlier step {}"}})",
                          1700000000000LL + t * 100000 + h, h);
    }
    text += "]}";
  }
  text += R"(}},"history":{}})";
  return text;
}

// Claims and releases tasks with long histories: every change copies, rewrites and announces
// the task to the channel.
void BM_TaskClaimsAndUpdates(benchmark::State& state) {
  const int tasks = 30;  // 300 iterations stay within the pick-up budget of 12 per task
  const int history = static_cast<int>(state.range(0));
  auto server = start_server(workspace_with_long_histories(tasks, history));
  Participant agent(server.port(), R"({"type":"RegisterAgent","name":"Worker","role":"qa"})", "load");
  if (auto e = agent.request(R"({"type":"SetState","state":"Ready","used":0,"max":1})"); !e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  Observers observers(server.port(), 5, "load");
  int next = 0;
  for (auto _ : state) {
    const int t = next++ % tasks;
    auto claim = agent.request(fmt::format(R"({{"type":"ClaimTask","channel_id":"load","task_id":"t{}"}})", t));
    auto release = agent.request(fmt::format(
        R"({{"type":"UpdateTaskStatus","channel_id":"load","task_id":"t{}","status":"Open","note":"Released {}"}})",
        t, next));
    if (!claim.empty() || !release.empty()) {
      state.SkipWithError((claim + release).c_str());
      return;
    }
  }
  state.counters["task_changes_per_s"] = benchmark::Counter(2.0 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["server_peak_rss_MiB"] = peak_rss_mib(server);
  // The memory set against what the server keeps: the workspace it ends with.
  state.counters["workspace_MiB"] = workspace_mib(server);
  state.counters["peak_per_workspace"] = peak_rss_mib(server) / std::max(0.01, workspace_mib(server));
}
BENCHMARK(BM_TaskClaimsAndUpdates)->Arg(100)->Arg(1000)->Iterations(300)->Unit(benchmark::kMillisecond)->UseRealTime();

// A noisy RGB image whose PNG is just under 3 MiB; `seed` makes each one different.
std::string noisy_png(unsigned seed) {
  for (std::uint32_t side = 1020;; side -= 4) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{};
    ihdr.width = side;
    ihdr.height = side;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
    spng_set_ihdr(ctx, &ihdr);
    std::vector<unsigned char> pixels(std::size_t{side} * side * 3);
    std::mt19937 rng(seed);
    for (auto& p : pixels) p = static_cast<unsigned char>(rng());
    spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    int error = 0;
    std::size_t length = 0;
    void* buffer = spng_get_png_buffer(ctx, &length, &error);
    std::string png(static_cast<char*>(buffer), length);
    std::free(buffer);
    spng_ctx_free(ctx);
    if (png.size() <= 3'145'728) return png;
  }
}

std::string http_get(int port, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64u << 20);
  http::read(stream, buffer, parser);
  return parser.get().body();
}

// One person sends 3 MiB images; 20 readers each receive the message and fetch the image.
void BM_ImagesToTwentyClients(benchmark::State& state) {
  auto server = start_server();
  std::vector<std::string> encoded;
  for (unsigned i = 0; i < 8; ++i) encoded.push_back(common::base64::encode(noisy_png(i)));
  Participant sender(server.port(), R"({"type":"RegisterAgent","name":"Sender","is_human":true})", "pics");
  std::vector<std::unique_ptr<Participant>> readers;
  for (int i = 0; i < 20; ++i) {
    readers.push_back(std::make_unique<Participant>(
        server.port(), fmt::format(R"({{"type":"RegisterAgent","name":"reader{}","role":"viewer"}})", i), "pics"));
  }
  std::size_t served = 0, next = 0;
  for (auto _ : state) {
    const std::string& image = encoded[next++ % encoded.size()];
    const auto error = sender.request(fmt::format(
        R"({{"type":"SendImage","channel_id":"pics","recipient_id":null,"conversation_id":"c","content":"frame","filename":"frame.png","image_base64":"{}"}})",
        image));
    if (!error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::vector<std::thread> fetches;
    std::atomic<std::size_t> bytes{0};
    for (auto& reader : readers) {
      fetches.emplace_back([&, r = reader.get()] {
        auto message = r->wait_for("Message");
        const json::Value* attachment = message.find("attachment");
        const std::string id = attachment ? text_of(*attachment, "id") : std::string();
        bytes += http_get(server.port(), "/chat-images/" + id).size();
      });
    }
    for (auto& f : fetches) f.join();
    served += bytes;
  }
  state.counters["images_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["served_MiB_per_s"] =
      benchmark::Counter(static_cast<double>(served) / (1024.0 * 1024.0), benchmark::Counter::kIsRate);
  state.counters["server_peak_rss_MiB"] = peak_rss_mib(server);
}
BENCHMARK(BM_ImagesToTwentyClients)->Iterations(24)->Unit(benchmark::kMillisecond)->UseRealTime();

// The hub's per-image work on its own: strict base64 decoding and SHA-256 of a 3 MiB payload.
void BM_DecodeAndHashThreeMiB(benchmark::State& state) {
  const std::string encoded = common::base64::encode(noisy_png(99));
  for (auto _ : state) {
    auto bytes = common::base64::decode(encoded);
    benchmark::DoNotOptimize(common::digest::sha256_hex(*bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_DecodeAndHashThreeMiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
