// Cost of the agent profile rules on a profile saved from the role library: a supervised drafting
// profile whose frozen template is a built-in one, so every check runs the metadata rules, the
// template rules, the catalog lookup and the role snapshot. A legacy profile is measured beside it.
//
//   build/release/bench/profile_rules_bench [--benchmark_filter=REGEX ...]
//     (no variables)

#include <benchmark/benchmark.h>

#include <string>

#include "common/json.h"
#include "common/profile.h"
#include "common/profile_library_catalog.h"

namespace {

namespace pl = common::profile_library;
using common::profile::AgentProfile;

// The profile file text of a supervised draft made from the catalog template `index`. JSON
// strings and arrays of strings are also TOML values, so the snapshot is written key by key.
std::string library_profile_text(std::size_t index) {
  const pl::RoleTemplate& t = pl::catalog().templates.at(index);
  std::string text =
      "name = \"Drafter\"\nchannel = \"general\"\nbackend = \"cli\"\ncommand = \"claude\"\n"
      "capability = \"discuss\"\npersona = \"Keep replies short.\"\nrole = \"drafter\"\n\n[library]\n"
      "schema_version = 1\nprofile_id = \"bench-profile\"\nrevision = 3\ngroup_id = \"" + t.group_id +
      "\"\ntemplate_id = \"" + t.id + "\"\ntemplate_version = " + std::to_string(t.content_version) +
      "\ncontext_scope = [\"doc:handbook\"]\nwork_mode = \"supervised_draft\"\n\n[library.template_snapshot]\n";
  auto object = common::json::parse(t.to_json());
  for (const auto& [key, value] : object->as_object()) text += key + " = " + common::json::write_compact(value) + "\n";
  return text;
}

AgentProfile read(const std::string& text) {
  auto profile = AgentProfile::from_toml(text);
  if (!profile) throw std::runtime_error(profile.error());
  if (auto ok = profile->validate_run(); !ok) throw std::runtime_error(ok.error());
  return *profile;
}

void ValidateLibraryProfile(benchmark::State& state) {
  const AgentProfile profile = read(library_profile_text(0));
  for (auto _ : state) {
    auto result = profile.validate();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(ValidateLibraryProfile);

void ValidateRunLibraryProfile(benchmark::State& state) {
  // The last department template: the lookup walks the whole template list.
  const AgentProfile profile = read(library_profile_text(pl::catalog().templates.size() - 1));
  for (auto _ : state) {
    auto result = profile.validate_run();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(ValidateRunLibraryProfile);

void ReadAndValidateLibraryProfile(benchmark::State& state) {
  const std::string text = library_profile_text(0);
  read(text);
  for (auto _ : state) {
    auto profile = AgentProfile::from_toml(text);
    auto result = profile->validate();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(ReadAndValidateLibraryProfile);

void SnapshotLibraryProfile(benchmark::State& state) {
  const AgentProfile profile = read(library_profile_text(0));
  for (auto _ : state) {
    auto snapshot = pl::snapshot(profile);
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(SnapshotLibraryProfile);

void ValidateLegacyProfile(benchmark::State& state) {
  const AgentProfile profile =
      read("name = \"Builder\"\ncapability = \"implement\"\nworkdir = \"/srv/project\"\n"
           "persona = \"Builds and tests the project.\"\nmax_turns = 40\n");
  for (auto _ : state) {
    auto result = profile.validate();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(ValidateLegacyProfile);

}  // namespace

BENCHMARK_MAIN();
