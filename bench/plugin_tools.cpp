// plugin_list_actions of the plugin tool server over a registry file of nearly 16 MiB (the
// largest the registry reads) with 10 approved, installed plugins, against its floor: reading
// the same file and parsing it with common::json 10 times, once per approved plugin, as the tool
// reads and checks the whole registry once per plugin. Both are measured in the same run on the
// same bytes. Counters: list_ms and floor_ms (medians), ratio (list over floor), file_mib, and
// reads_ms with list_over_reads: 10 locked registry reads alone (read, records, checks), which
// shows how much of the listing is the registry's reading and how much the tool's own work.
//
//   build/release/bench/plugin_tools [--benchmark_filter=REGEX ...]
//     TMPDIR=dir   where its scratch folder goes (default /tmp)

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "client/config.h"
#include "client/plugin_tools.h"
#include "common/file_io.h"
#include "common/json.h"
#include "plugins/manifest.h"
#include "plugins/registry.h"

namespace fs = std::filesystem;
namespace json = common::json;
namespace registry = quillmarsh_plugins::registry;

namespace {

constexpr std::size_t kApproved = 10;
constexpr std::size_t kTargetBytes = 16'500'000;

json::Value parse(const std::string& text) { return std::move(*json::parse(text)); }

std::string fixture() {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/plugins/rest_manifest.json", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool approved(std::size_t plugin) { return plugin % 25 == 0 && plugin / 25 < kApproved; }

// The tracker manifest under another id with 32 read actions whose descriptions are
// `description` bytes long; an approved plugin has no credential slot, so that its read actions
// are listed.
json::Value definition(std::size_t index, std::size_t description) {
  json::Value m = parse(fixture());
  *m.find("id") = json::Value("dev.example.plugin" + std::to_string(index));
  if (approved(index)) *m.find("credentials") = json::Value::array();
  json::Value first = m.find("actions")->as_array()[0];
  json::Array list;
  for (std::size_t a = 0; a < 32; ++a) {
    json::Value copy = first;
    *copy.find("id") = json::Value("act." + std::to_string(a));
    *copy.find("description") = json::Value(std::string(std::max<std::size_t>(description, 1), 'd'));
    list.push_back(std::move(copy));
  }
  *m.find("actions") = json::Value(std::move(list));
  return m;
}

// 256 definitions, 512 installations, 1,024 connections, 4,096 grants and 10,000 audit events:
// every list at its limit.
std::string registry_text(std::size_t description) {
  json::Value r = json::Value::object();
  r.add("contractVersion", 1);
  r.add("revision", 1);
  json::Array defs;
  std::vector<std::string> hashes;
  for (std::size_t d = 0; d < 256; ++d) {
    defs.push_back(definition(d, description));
    hashes.push_back(quillmarsh_plugins::manifest::digest(defs.back()));
  }
  r.add("definitions", json::Value(std::move(defs)));
  json::Array installs;
  for (std::size_t i = 0; i < 512; ++i) {
    installs.push_back(parse(R"({"contractVersion":1,"id":"inst-)" + std::to_string(i) +
                             R"(","pluginId":"dev.example.plugin)" + std::to_string(i % 256) +
                             R"(","pluginVersion":"1.4.0","manifestHash":")" + hashes[i % 256] +
                             R"(","ownerId":"local-owner","workspaceId":"local","enabled":true,"revision":1,"uninstalled":false})"));
  }
  r.add("installations", json::Value(std::move(installs)));
  // Connections carry a credential, so they belong to installations of plugins with a slot.
  std::vector<std::size_t> keyed;
  for (std::size_t i = 0; i < 512; ++i)
    if (!approved(i % 256)) keyed.push_back(i);
  json::Array connections;
  for (std::size_t c = 0; c < 1024; ++c) {
    connections.push_back(parse(R"({"contractVersion":1,"id":"conn-)" + std::to_string(c) + R"(","installationId":"inst-)" +
                                std::to_string(keyed[c % keyed.size()]) +
                                R"(","ownerId":"local-owner","workspaceId":"local","label":"Account",)"
                                R"("credentialRefs":{"token":"credential-0123456789abcdef0123456789abcdef"},"connected":true,"revision":1})"));
  }
  r.add("connections", json::Value(std::move(connections)));
  json::Array grants;
  for (std::size_t g = 0; g < 4096; ++g) {
    const std::size_t c = g % 1024;
    grants.push_back(parse(R"({"contractVersion":1,"id":"grant-)" + std::to_string(g) + R"(","installationId":"inst-)" +
                           std::to_string(keyed[c % keyed.size()]) + R"(","connectionId":"conn-)" + std::to_string(c) +
                           R"(","ownerId":"local-owner","workspaceId":"local","agentId":"agent-1","agentRevision":"r1",)"
                           R"("actionIds":["act.0"],"allowedResources":["PROJ-1"],"approvalPolicy":"allowed_within_limits","enabled":true,"revision":1})"));
  }
  r.add("grants", json::Value(std::move(grants)));
  json::Array audit;
  for (std::size_t a = 0; a < 10000; ++a) {
    audit.push_back(parse(R"({"contractVersion":1,"executionId":"run-)" + std::to_string(a) +
                          R"(","pluginId":"dev.example.plugin0","pluginVersion":"1.4.0","actionId":"act.0","outcome":"ok"})"));
  }
  r.add("audit", json::Value(std::move(audit)));
  return json::write_compact(r);
}

// The action description length that brings the file closest to kTargetBytes from below (the
// size grows by the same amount per description byte).
std::string sized_registry() {
  const std::size_t at_100 = registry_text(100).size();
  const std::size_t at_200 = registry_text(200).size();
  const std::size_t per_byte = (at_200 - at_100) / 100;
  const std::size_t description = 100 + (kTargetBytes - at_100) / per_byte;
  return registry_text(std::min<std::size_t>(description, 2000));
}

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

void BM_ListActions(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "qm-plugin-tools-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  fs::create_directories(dir / "plugins");
  fs::permissions(dir / "plugins", fs::perms::owner_all);
  const registry::Store store(dir / "plugins" / "registry-v1.json");
  const std::string text = sized_registry();
  std::ofstream(store.path(), std::ios::binary) << text;

  client::Config config;
  for (std::size_t p = 0; p < kApproved; ++p)
    config.permissions.plugins.push_back({"dev.example.plugin" + std::to_string(p * 25), {}});
  client::plugin_tools::Plugins tools(config, store);

  std::vector<double> lists, floors, reads;
  for (auto _ : state) {
    std::optional<std::expected<json::Value, std::string>> listed;
    const double l = time_ms([&] {
      boost::asio::io_context io;
      boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { listed.emplace(co_await tools.list()); },
                            [](std::exception_ptr) {});
      io.run();
    });
    if (!listed || !*listed) {
      state.SkipWithError(listed ? listed->error().c_str() : "list did not finish");
      break;
    }
    // Every approved plugin listed as available with its 32 actions.
    const std::string& listing = (*listed)->find("content")->as_array()[0].find("text")->as_string();
    auto items = json::parse(listing);
    std::size_t available = 0;
    for (const auto& item : items->find("plugins")->as_array())
      available += item.find("available")->as_bool() && item.find("actions")->size() == 32;
    if (available != kApproved) {
      state.SkipWithError("not every plugin was listed as available");
      break;
    }
    floors.push_back(time_ms([&] {
      for (std::size_t p = 0; p < kApproved; ++p) {
        auto bytes = common::file_io::read_file(store.path(), registry::kMaxFileBytes + 1);
        benchmark::DoNotOptimize(bytes && json::parse(*bytes).has_value());
      }
    }));
    reads.push_back(time_ms([&] {
      for (std::size_t p = 0; p < kApproved; ++p) benchmark::DoNotOptimize(store.read().has_value());
    }));
    lists.push_back(l);
    state.SetIterationTime(l / 1000.0);
  }
  state.counters["list_ms"] = median(lists);
  state.counters["floor_ms"] = median(floors);
  state.counters["ratio"] = median(lists) / median(floors);
  state.counters["reads_ms"] = median(reads);
  state.counters["list_over_reads"] = median(lists) / median(reads);
  state.counters["file_mib"] = static_cast<double>(text.size()) / (1 << 20);
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_ListActions)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

BENCHMARK_MAIN();
