// The agent browser's snapshot path: `Browser::observe` (page check, snapshot call, indented
// writing and trimming to the response bound) against the bare snapshot evaluation through the
// same driver, on a page whose snapshot is about three times the bound. Target: at most 1.5x.
//
//   PATH=<folder with a headless `chromium` wrapper>:$PATH build/release/bench/browser_observe
//     (no other variables; Google Benchmark's options such as --benchmark_filter=REGEX)
//
// The ratio is reported as the "ratio" counter of the observe benchmark.
//
// Figures from Release runs on the shared build machine (load average about 14), a 240 kB
// snapshot trimmed to an 83 kB answer:
//   bare snapshot evaluation 42-46 ms; observe 46-57 ms, ratio 1.0-1.35
//   of which the page check (target list and page-script check) 2-5 ms and the indented writing
//   with trimming 5-8 ms
//   before the driver's sockets set TCP_NODELAY the page check alone took 47 ms (delayed
//   acknowledgements) and the ratio was 2.6

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "client/browser/browser_actions.h"
#include "client/browser/cdp.h"
#include "client/browser/page_script.h"
#include "common/json.h"

namespace asio = boost::asio;
using client::browser::Browser;

namespace {

asio::io_context context;
std::unique_ptr<Browser> browser;
double bare_seconds = 0;

template <typename T>
T run(asio::awaitable<T> task) {
  auto future = asio::co_spawn(context, std::move(task), asio::use_future);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) context.run_one();
  return future.get();
}

// 40 inputs with long names and values, 40 selects of 60 options, and page text at its limit.
const char* page_builder = R"js((() => {
  let html = '<p>' + 'text '.repeat(4000) + '</p>';
  for (let i = 0; i < 40; i++) html += '<input aria-label="' + 'n'.repeat(170) + i + '" value="' + 'v'.repeat(250) + '">';
  for (let i = 0; i < 40; i++) {
    html += '<select aria-label="s' + i + '">';
    for (let k = 0; k < 60; k++) html += '<option value="value-' + i + '-' + k + '">Option ' + k + ' of ' + i + '</option>';
    html += '</select>';
  }
  document.body.innerHTML = html;
  return document.querySelectorAll('input,select').length;
})())js";

bool ready() {
  if (browser) return true;
  auto launched = run(Browser::launch("Bench"));
  if (!launched) {
    std::fprintf(stderr, "browser_observe: %s\n", launched.error().c_str());
    return false;
  }
  browser = std::move(*launched);
  common::json::Value params(common::json::Object{{"expression", page_builder}, {"returnByValue", true}});
  auto built = run(browser->command("Runtime.evaluate", std::move(params)));
  return built.has_value();
}

void BM_bare_snapshot(benchmark::State& state) {
  if (!ready()) {
    state.SkipWithError("no browser");
    return;
  }
  std::size_t bytes = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto snapshot = run(browser->evaluate(client::browser::page_call::snapshot("Bench")));
    if (!snapshot) state.SkipWithError(snapshot.error().c_str());
    bytes = common::json::write_compact(*snapshot).size();
  }
  bare_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
                 static_cast<double>(state.iterations());
  state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}

void BM_observe(benchmark::State& state) {
  if (!ready()) {
    state.SkipWithError("no browser");
    return;
  }
  std::size_t bytes = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto text = run(browser->observe());
    if (!text) state.SkipWithError(text.error().c_str());
    bytes = text->size();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() /
                         static_cast<double>(state.iterations());
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  if (bare_seconds > 0) state.counters["ratio"] = seconds / bare_seconds;
}

// The two parts that observe adds to the bare evaluation: the page check and the writing.
void BM_refresh_target(benchmark::State& state) {
  if (!ready()) {
    state.SkipWithError("no browser");
    return;
  }
  for (auto _ : state) {
    if (auto refreshed = run(browser->refresh_target()); !refreshed) state.SkipWithError(refreshed.error().c_str());
  }
}

void BM_snapshot_text(benchmark::State& state) {
  if (!ready()) {
    state.SkipWithError("no browser");
    return;
  }
  auto snapshot = run(browser->evaluate(client::browser::page_call::snapshot("Bench")));
  if (!snapshot) {
    state.SkipWithError(snapshot.error().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(client::browser::snapshot_text(*snapshot));
}

BENCHMARK(BM_bare_snapshot)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_observe)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_refresh_target)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_snapshot_text)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  browser.reset();
  return 0;
}
