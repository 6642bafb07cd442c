// One plugin lookup (the locked read and full check of the registry file, then the installation
// and its manifest) against its floor, reading the same file and parsing it as JSON, measured in
// the same run on the same bytes:
//   Lookup/3       3 plugins, 3 installations
//   Lookup/64      4 plugins, 64 installations
//   Lookup/512     4 plugins, 512 installations
//   Lookup/largest 256 definitions of 32 actions, 512 installations, 1,024 connections, 4,096
//                  grants, 10,000 audit events
// Counters: lookup_ms and floor_ms (medians), ratio (lookup over floor), file_mib, and peak_ratio
// (the most heap bytes live during one lookup over the file size).
// BusyShare: 8 threads looking up the 3-plugin registry at once; busy_share is the share of
// lookups that found the lock taken.
//
//   build/release/bench/registry_bench [--benchmark_filter=REGEX ...]
//     TMPDIR=dir   where its scratch folder goes (default /tmp)

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "plugins/manifest.h"
#include "plugins/registry.h"

namespace fs = std::filesystem;
namespace json = common::json;
namespace registry = quillmarsh_plugins::registry;

// Heap accounting for the peak of one lookup.
namespace {
// Usable bytes allocated minus usable bytes freed while counting is on. It is signed because a
// block obtained before counting began may be freed during it, which takes the figure below zero.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};
// On only around the two untimed passes in run_lookup, so in the timed ones an allocation pays for
// no more than this flag's check.
std::atomic<bool> counting{false};

// Counts what malloc_usable_size reports rather than the size asked for, because note_free has
// only the pointer to go by; the same measure on both sides lets a block cancel out exactly.
void note_allocation(void* p) {
  if (p == nullptr || !counting.load(std::memory_order_relaxed)) return;
  // fetch_add returns the total from before the addition, so the size is added once more to get
  // the new one.
  const auto now = live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto seen = peak_bytes.load();
  // A failed exchange reloads `seen`, so the loop ends either when this total is stored or when
  // another thread has recorded one at least as high.
  while (now > seen && !peak_bytes.compare_exchange_weak(seen, now)) {
  }
}
void note_free(void* p) {
  if (p != nullptr && counting.load(std::memory_order_relaxed))
    live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}
}  // namespace

// The replacements pair malloc with free; GCC cannot see that across operator new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // malloc(0) may return null, which would be taken for exhausted memory below; operator new must
  // give a real pointer even for zero bytes.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_allocation(p);
  return p;
}
void operator delete(void* p) noexcept {
  // Before the free: the block's usable size can be asked for only while it is still allocated.
  note_free(p);
  std::free(p);
}
// The sized form ignores its size argument, so that both forms subtract the figure that
// note_allocation added.
void operator delete(void* p, std::size_t) noexcept {
  note_free(p);
  std::free(p);
}

namespace {

// For text that is known to be valid JSON: the result is dereferenced without a check.
json::Value parse(const std::string& text) { return std::move(*json::parse(text)); }

std::string fixture() {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/plugins/rest_manifest.json", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The tracker manifest under another id, with `actions` copies of its first action.
json::Value definition(std::size_t index, std::size_t actions) {
  // The fixture is read and parsed anew for each definition, which is outside every timed section.
  // With `actions` at 0 the manifest keeps its own actions.
  json::Value m = parse(fixture());
  *m.find("id") = json::Value("dev.example.plugin" + std::to_string(index));
  if (actions > 0) {
    // A copy, since the array it comes from is replaced below.
    json::Value first = m.find("actions")->as_array()[0];
    json::Array list;
    for (std::size_t a = 0; a < actions; ++a) {
      json::Value copy = first;
      *copy.find("id") = json::Value("act." + std::to_string(a));
      list.push_back(std::move(copy));
    }
    *m.find("actions") = json::Value(std::move(list));
  }
  return m;
}

// The benchmarks fill this by position, so the order of the fields matters. Definitions,
// installations and connections serve as divisors in registry_text: each must be above zero when
// entries that refer to it are asked for.
struct Shape {
  std::size_t definitions, actions, installations, connections, grants, audit;
};

// Builds the whole registry in memory, spreading references round-robin by remainder. In the
// largest shape installation 300 takes plugin 300 % 256 = 44, and connection 600 belongs to
// installation 600 % 512 = 88.
std::string registry_text(const Shape& s) {
  json::Value r = json::Value::object();
  r.add("contractVersion", 1);
  r.add("revision", 1);
  json::Array defs;
  std::vector<std::string> hashes;
  for (std::size_t d = 0; d < s.definitions; ++d) {
    defs.push_back(definition(d, s.actions));
    // Taken after the id and actions were rewritten, so the hash an installation carries is that
    // of the definition stored here.
    hashes.push_back(quillmarsh_plugins::manifest::digest(defs.back()));
  }
  // Grants must name an action the manifests have: the generated ones are called act.N, otherwise
  // the fixture's own name is used.
  const std::string first_action = s.actions > 0 ? "act.0" : "issues.get";
  r.add("definitions", json::Value(std::move(defs)));
  json::Array installs;
  for (std::size_t i = 0; i < s.installations; ++i) {
    installs.push_back(parse(R"({"contractVersion":1,"id":"inst-)" + std::to_string(i) +
                             R"(","pluginId":"dev.example.plugin)" + std::to_string(i % s.definitions) +
                             R"(","pluginVersion":"1.4.0","manifestHash":")" + hashes[i % s.definitions] +
                             R"(","ownerId":"local-owner","workspaceId":"local","enabled":true,"revision":1,"uninstalled":false})"));
  }
  r.add("installations", json::Value(std::move(installs)));
  json::Array connections;
  for (std::size_t c = 0; c < s.connections; ++c) {
    connections.push_back(parse(R"({"contractVersion":1,"id":"conn-)" + std::to_string(c) +
                                R"(","installationId":"inst-)" + std::to_string(c % s.installations) +
                                R"(","ownerId":"local-owner","workspaceId":"local","label":"Account",)"
                                R"("credentialRefs":{"token":"credential-0123456789abcdef0123456789abcdef"},"connected":true,"revision":1})"));
  }
  r.add("connections", json::Value(std::move(connections)));
  json::Array grants;
  for (std::size_t g = 0; g < s.grants; ++g) {
    // The installation follows from the connection, not from g, so a grant agrees with its
    // connection whatever the counts. With 5 connections and 3 installations, grant 5 gets
    // connection 0 and installation 0, where 5 % 3 would give 2.
    const std::size_t c = g % s.connections;
    grants.push_back(parse(R"({"contractVersion":1,"id":"grant-)" + std::to_string(g) +
                           R"(","installationId":"inst-)" + std::to_string(c % s.installations) +
                           R"(","connectionId":"conn-)" + std::to_string(c) +
                           R"(","ownerId":"local-owner","workspaceId":"local","agentId":"agent-1","agentRevision":"r1",)"
                           R"("actionIds":[")" + first_action +
                           R"("],"allowedResources":["PROJ-1"],"approvalPolicy":"allowed_within_limits","enabled":true,"revision":1})"));
  }
  r.add("grants", json::Value(std::move(grants)));
  json::Array audit;
  for (std::size_t a = 0; a < s.audit; ++a) {
    audit.push_back(parse(R"({"contractVersion":1,"executionId":"run-)" + std::to_string(a) +
                          R"(","pluginId":"dev.example.plugin0","pluginVersion":"1.4.0","actionId":"act.0","outcome":"ok"})"));
  }
  r.add("audit", json::Value(std::move(audit)));
  return json::write_compact(r);
}

// Owns a scratch folder holding one registry file, and removes it all when it goes. The store's
// path points into that folder, so the store is usable only while its Place lives.
class Place {
 public:
  explicit Place(const Shape& shape) {
    // mkdtemp writes the final name over the X's, so it needs a modifiable string.
    std::string tmpl = (fs::temp_directory_path() / "qm-registry-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "plugins");
    // Replaces the mode outright, leaving 0700 whatever the umask was.
    fs::permissions(dir_ / "plugins", fs::perms::owner_all);
    store_ = registry::Store(dir_ / "plugins" / "registry-v1.json");
    text_ = registry_text(shape);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anyone reads it.
    std::ofstream(store_.path(), std::ios::binary) << text_;
  }
  ~Place() { fs::remove_all(dir_); }
  const registry::Store& store() const { return store_; }
  const fs::path& file() const { return store_.path(); }
  std::size_t size() const { return text_.size(); }

 private:
  fs::path dir_;
  // A placeholder until the constructor knows the folder.
  registry::Store store_{""};
  std::string text_;
};

// What the plugin tools do for one call: the locked read, then the installation and its manifest.
bool lookup(const registry::Store& store, const std::string& plugin) {
  // A failed read, a busy lock included, comes back as plain false.
  auto r = store.read();
  if (!r) return false;
  const registry::Scope scope = registry::Scope::local();
  for (const auto& in : r->installations) {
    // The first live installation of the plugin in the local scope decides: if its exact version
    // has no definition the answer is false, and later installations are not tried.
    if (in.plugin_id == plugin && in.owner_id == scope.owner_id && in.workspace_id == scope.workspace_id &&
        !in.uninstalled)
      return r->definition(in.plugin_id, in.plugin_version).has_value();
  }
  return false;
}

bool floor_read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return json::parse(text).has_value();
}

// Takes a copy to sort. For an even count it gives the upper middle value: of 200 samples, v[100],
// the 101st smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <class F>
double time_ms(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Times a lookup and a floor read in turn, so that changes in the machine's load fall on both,
// then repeats each once with heap counting on. Keeping the passes apart leaves the cost of
// counting out of the times.
void run_lookup(benchmark::State& state, const Shape& shape) {
  Place place(shape);
  std::vector<double> lookups, floors;
  for (auto _ : state) {
    bool found = false;
    const double l = time_ms([&] { found = lookup(place.store(), "dev.example.plugin0"); });
    if (!found) {
      state.SkipWithError("lookup failed");
      return;
    }
    floors.push_back(time_ms([&] { benchmark::DoNotOptimize(floor_read(place.file())); }));
    lookups.push_back(l);
    // Only the lookup is reported as the iteration's time, in seconds; the floor shows up in the
    // counters alone.
    state.SetIterationTime(l / 1000.0);
  }
  live_bytes = 0;
  peak_bytes = 0;
  counting = true;
  lookup(place.store(), "dev.example.plugin0");
  counting = false;
  // Kept aside because the floor's pass reuses the same peak; it is put back before peak_ratio is
  // worked out.
  const auto lookup_peak = peak_bytes.load();
  live_bytes = 0;
  peak_bytes = 0;
  counting = true;
  floor_read(place.file());
  counting = false;
  state.counters["floor_peak_ratio"] = static_cast<double>(peak_bytes.load()) / static_cast<double>(place.size());
  peak_bytes = lookup_peak;
  state.counters["lookup_ms"] = median(lookups);
  state.counters["floor_ms"] = median(floors);
  // A ratio of the two medians, not the median of the per-iteration ratios.
  state.counters["ratio"] = median(lookups) / median(floors);
  state.counters["file_mib"] = static_cast<double>(place.size()) / (1 << 20);
  state.counters["peak_ratio"] = static_cast<double>(peak_bytes.load()) / static_cast<double>(place.size());
}

void BM_Lookup3(benchmark::State& s) { run_lookup(s, {3, 0, 3, 3, 3, 3}); }
void BM_Lookup64(benchmark::State& s) { run_lookup(s, {4, 0, 64, 64, 64, 64}); }
void BM_Lookup512(benchmark::State& s) { run_lookup(s, {4, 0, 512, 512, 512, 512}); }
void BM_LookupLargest(benchmark::State& s) { run_lookup(s, {256, 32, 512, 1024, 4096, 10000}); }

// Each iteration makes 8 x 50 = 400 reads, and the counts run on over all iterations: 100 busy
// reads out of 2,000 give 0.05. It calls read() directly because lookup() would hide which error
// came back.
void BM_BusyShare(benchmark::State& state) {
  Place place({3, 0, 3, 3, 3, 3});
  std::atomic<std::size_t> busy{0}, total{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto r = place.store().read();
          ++total;
          // Other errors count in the total but not as busy.
          if (!r && r.error() == quillmarsh_plugins::Error::Busy) ++busy;
        }
      });
    }
    // Joined within the iteration, before the vector of threads goes and before the counts are
    // read.
    for (auto& t : threads) t.join();
  }
  state.counters["busy_share"] = static_cast<double>(busy.load()) / static_cast<double>(total.load());
}

}  // namespace

// Manual time is needed because the loop body also runs the floor read, which would otherwise be
// counted in the reported time.
BENCHMARK(BM_Lookup3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_Lookup64)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(BM_Lookup512)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_LookupLargest)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_BusyShare)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_MAIN();
