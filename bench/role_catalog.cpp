// Cost of reading the built-in role catalog document (done once per process) against the cost of
// a lookup in the shared catalog (done on every check of a library profile).
//
//   build/release/bench/role_catalog [--benchmark_filter=REGEX ...]
//     (no variables)

#include <benchmark/benchmark.h>

#include <algorithm>

#include "common/profile_library_catalog.h"

namespace pl = common::profile_library;

static void ReadCatalogDocument(benchmark::State& state) {
  const std::string_view text = pl::catalog_document();
  for (auto _ : state) {
    auto catalog = pl::catalog_from_text(text);
    benchmark::DoNotOptimize(catalog);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ReadCatalogDocument)->Unit(benchmark::kMillisecond);

static void LookUpSharedCatalog(benchmark::State& state) {
  const std::string id = "classic.development.architect";  // the last place a lookup searches
  pl::catalog();
  for (auto _ : state) {
    const pl::Catalog& c = pl::catalog();
    const auto match = [&](const pl::RoleTemplate& t) { return t.id == id; };
    bool found = std::any_of(c.templates.begin(), c.templates.end(), match) ||
                 std::any_of(c.classic_templates.begin(), c.classic_templates.end(), match);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(LookUpSharedCatalog);

static void RenderInstructions(benchmark::State& state) {
  const pl::RoleTemplate& t = pl::catalog().classic_templates.front();
  for (auto _ : state) {
    auto text = t.instructions();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(RenderInstructions);

static void ValidateTemplate(benchmark::State& state) {
  const pl::RoleTemplate& t = pl::catalog().classic_templates.front();
  for (auto _ : state) {
    auto ok = t.validate();
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(ValidateTemplate);

BENCHMARK_MAIN();
