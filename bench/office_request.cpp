// Cost of reading office command bodies against the JSON module's parse of the same bytes, in
// the same run:
// - a `source` request whose content is a text of about 1 MiB (escapes and multi-byte characters
//   among plain text),
// - an `approval_request` whose payload nests to 127 levels with the envelope, with a few members
//   at each level.
// "parse_ratio" is reading the request (both passes and the tail) over parsing the bytes alone.
// Line and column are worked out only on error, so neither body pays for them.
//
//   build/release/bench/office_request [--benchmark_filter=REGEX ...]
//     (no variables)

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "common/json.h"
#include "common/office/request.h"

namespace {

namespace json = common::json;
namespace office = common::office;

const std::string& source_body() {
  static const std::string body = [] {
    std::string content;
    while (content.size() < 1'040'000) content += "Quarterly prices \\u00e9 caf\xc3\xa9 \\n line \\\"quoted\\\" ";
    return R"({"action":"source","team_id":"team-1","title":"Prices","content":")" + content +
           R"(","uri":null,"data_at":1767225600000,"valid_until":null,"supersedes":null,"synthetic":false})";
  }();
  return body;
}

const std::string& deep_body() {
  static const std::string body = [] {
    std::string payload;
    // 125 objects under the envelope, each with a few members and the next under "next"; the
    // deepest one's "flags" array is the 127th level.
    for (int level = 0; level < 125; ++level)
      payload += R"({"level":)" + std::to_string(level) + R"(,"name":"step","flags":[true,false,null],"next":)";
    payload += "null";
    for (int level = 0; level < 125; ++level) payload += '}';
    return R"({"action":"approval_request","team_id":"team-1","operation":"accept_task","payload":)" + payload +
           R"(,"rationale":"because","evidence_ids":["e-1","e-2"],"expires_at":1767225600000})";
  }();
  return body;
}

double seconds_per_parse(const std::string& body, long iterations) {
  const auto begin = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) {
    auto v = json::parse(body);
    benchmark::DoNotOptimize(v);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
  return took.count() / static_cast<double>(iterations);
}

void run(benchmark::State& state, const std::string& body) {
  if (!office::read_request(body)) {
    state.SkipWithError("the benchmark body does not read");
    return;
  }
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto request = office::read_request(body);
    benchmark::DoNotOptimize(request);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
  const double mine = took.count() / static_cast<double>(state.iterations());
  const double parse = seconds_per_parse(body, std::max<long>(1, static_cast<long>(state.iterations())));
  state.counters["parse_ratio"] = mine / parse;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void SourceOneMebibyte(benchmark::State& state) { run(state, source_body()); }
void ApprovalPayload127Levels(benchmark::State& state) { run(state, deep_body()); }

}  // namespace

BENCHMARK(SourceOneMebibyte)->Unit(benchmark::kMillisecond);
BENCHMARK(ApprovalPayload127Levels)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
