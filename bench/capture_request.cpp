// Cost of reading a long chat message for a screenshot request, against the URL parser alone: a
// message whose 4,000 dotted words all look like file names ("w.md"), so every one of them is
// parsed as an address and then refused, and the classification runs to its end (the request for
// an address). The baseline is one URL parse per candidate word, with the candidates prepared
// beforehand.
//
//   build/release/bench/capture_request [--benchmark_filter=REGEX ...]
//     (no variables)

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "client/screenshot/capture_request.h"
#include "common/url.h"

namespace {

constexpr int dotted_words = 4000;

std::string message() {
  std::string text = "screenshot";
  for (int i = 0; i < dotted_words; ++i) text += " w.md";
  return text;
}

void RequestTargetLongMessage(benchmark::State& state) {
  const std::string text = message();
  const std::vector<std::string> recent;
  for (auto _ : state) {
    auto request = client::capture_request::request_target(text, recent);
    benchmark::DoNotOptimize(request);
  }
  state.counters["chars"] = static_cast<double>(text.size());
}
BENCHMARK(RequestTargetLongMessage)->Unit(benchmark::kMicrosecond);

void UrlParsePerCandidate(benchmark::State& state) {
  const std::vector<std::string> candidates(dotted_words, "https://w.md");
  for (auto _ : state) {
    for (const std::string& candidate : candidates) {
      auto url = common::url::parse(candidate);
      benchmark::DoNotOptimize(url);
    }
  }
}
BENCHMARK(UrlParsePerCandidate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
