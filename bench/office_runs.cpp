// Office runs, each figure against a floor measured in the same run:
//
// - Output: reading a 128,000-byte reply as an `Output` against the JSON module's plain parse of
//   the same text ("parse_ratio", bound 2).
// - Redaction: the run redaction of a 128,000-byte reply full of JSON escapes (a line break, a
//   quoted word or an escaped letter every few dozen bytes, so the escaped forms of a credential
//   are looked for at thousands of places) with eight credentials and none of them in it, against
//   the JSON module's plain parse of the same text ("redact_over_parse", bound 3): cleaning a
//   reply costs about what reading it does.
// - Prompt: an employee prompt over a full office (20 long directions, 150 tasks, 30 reviews, 200
//   events, a meeting with contributions and two earlier meetings): milliseconds per prompt
//   ("prompt_ms", bound 20).
// - Archive: archiving a 64 MiB workspace file against `sha256sum` plus `cp` of it
//   ("archive_ratio", bound 1.5), and the process's peak resident size over the file's size
//   ("peak_over_file", bound 2 for the archive's own share).
//
//   build/release/bench/office_runs [--benchmark_filter=REGEX ...]
//     TMPDIR=dir   where its scratch folder goes (default /tmp); sha256sum and cp from PATH

#include <algorithm>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "server/office/actions.h"
#include "server/office/clock.h"
#include "server/office/publish.h"
#include "server/office/redaction.h"
#include "server/office/runtime_output.h"
#include "server/office/runtime_prompt.h"
#include "server/office/store.h"

namespace {

namespace fs = std::filesystem;
namespace office = common::office;
using Clock = std::chrono::steady_clock;
using server::office::store::Store;

fs::path temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "qm-bench-runs-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

template <class F>
double seconds(int rounds, F&& body) {
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) body();
  return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

std::string big_reply() {
  std::string out = "{\"summary\":\"" + std::string(30000, 's') + "\",\"assignments\":[";
  for (int i = 0; i < 12; ++i)
    out += std::string(i ? "," : "") + "{\"member_id\":\"m2\",\"title\":\"t\",\"instruction\":\"" +
           std::string(6000, 'i') + "\",\"evidence_ids\":[\"e1\",\"e2\"]}";
  out += "],\"artifacts\":[";
  for (int i = 0; i < 24; ++i) out += std::string(i ? "," : "") + "\"a/b" + std::to_string(i) + ".md\"";
  out += "],\"dissent\":[\"" + std::string(20000, 'd') + "\"]}";
  return out;
}

void BM_ParseOutput(benchmark::State& state) {
  const std::string reply = big_reply();
  for (auto _ : state) {
    auto out = server::office::runtime::parse_output(reply);
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  // Batches of the two alternate and the best batch of each counts: one parse takes tens of
  // microseconds, so a single timed run of each mostly measures what else the machine was doing.
  double ours = 1e9, plain = 1e9;
  for (int batch = 0; batch < 15; ++batch) {
    ours = std::min(ours, seconds(50, [&] { benchmark::DoNotOptimize(server::office::runtime::parse_output(reply)); }));
    plain = std::min(plain, seconds(50, [&] { benchmark::DoNotOptimize(common::json::parse(reply)); }));
  }
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
  state.counters["parse_ratio"] = ours / plain;
}
BENCHMARK(BM_ParseOutput)->Unit(benchmark::kMillisecond);

// A reply of 128,000 bytes whose strings hold a JSON escape every 20 bytes or so.
std::string escaped_reply() {
  std::string summary;
  while (summary.size() < 30000) summary += "line of notes\\n \\\"quoted\\\" caf\\u00e9 ";
  std::string out = "{\"summary\":\"" + summary + "\",\"files\":[{\"name\":\"notes.md\",\"content\":\"";
  const std::string row = "row\\t1\\t2\\n";
  std::string content;
  while (out.size() + content.size() + row.size() + 4 <= 128000) content += row;
  content.append(128000 - 4 - out.size() - content.size(), 'x');
  return out + content + "\"}]}";
}

void BM_RedactReply(benchmark::State& state) {
  const std::string reply = escaped_reply();
  const std::vector<std::string> secrets = {
      std::string(32, 'a') + std::string(32, '7'), "sk-openai-bench-0123456789abcdef", "sk-ant-bench-0123456789abcdef",
      "oauth-bench-0123456789", "ghp_bench0123456789abcdef", "gemini-bench-0123456789", "hunter2-password",
      "secret/with/solidus-42"};
  for (auto _ : state) benchmark::DoNotOptimize(server::office::runtime::redact_whole(reply, secrets));
  double ours = 1e9, plain = 1e9;
  for (int batch = 0; batch < 15; ++batch) {
    ours = std::min(ours, seconds(10, [&] {
                      benchmark::DoNotOptimize(server::office::runtime::redact_whole(reply, secrets));
                    }));
    plain = std::min(plain, seconds(10, [&] { benchmark::DoNotOptimize(common::json::parse(reply)); }));
  }
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
  state.counters["redact_ms"] = ours * 1000;
  state.counters["parse_ms"] = plain * 1000;
  state.counters["redact_over_parse"] = ours / plain;
}
BENCHMARK(BM_RedactReply)->Unit(benchmark::kMillisecond);

void BM_FullPrompt(benchmark::State& state) {
  const fs::path dir = temp_folder();
  auto store = Store::open(dir / "office.sqlite3");
  if (!store) std::abort();
  office::Team team;
  team.id = "team-1";
  team.name = "Bench";
  team.leader_id = "m1";
  team.mission = std::string(8000, 'm');
  for (const char* id : {"m1", "m2", "m3"}) {
    office::Member m;
    m.id = id;
    m.name = id;
    team.members.push_back(m);
  }
  if (!server::office::put_team(*store, team)) std::abort();
  for (const char* id : {"meeting-a", "meeting-b", "meeting-now"}) {
    office::Meeting m;
    m.id = id;
    m.team_id = "team-1";
    m.status = "in_progress";
    m.draft.attendees = {"m1", "m2"};
    m.minutes = std::string(3000, 'x');
    if (std::string(id) == "meeting-now") m.draft.context_meeting_ids = {"meeting-a", "meeting-b"};
    if (!server::office::put_meeting(*store, m)) std::abort();
  }
  auto record = [&](std::string id, std::string kind, std::optional<std::string> meeting, std::size_t size) {
    office::Record r;
    r.id = std::move(id);
    r.team_id = "team-1";
    r.kind = std::move(kind);
    r.meeting_id = std::move(meeting);
    r.member_id = "m2";
    r.timestamp = 5;
    r.content = std::string(size, 'c');
    if (!store->append(r)) std::abort();
  };
  for (int i = 0; i < 20; ++i) record("d" + std::to_string(i), "direction", std::nullopt, 3000);
  for (int i = 0; i < 40; ++i) record("r" + std::to_string(i), "response", "meeting-now", 2000);
  for (int i = 0; i < 200; ++i) record("e" + std::to_string(i), "note", std::nullopt, 1000);
  for (int i = 0; i < 150; ++i) {
    office::OfficeTask t;
    t.id = "task-" + std::to_string(i);
    t.team_id = "team-1";
    t.member_id = "m2";
    t.status = "open";
    t.title = "Task";
    t.instruction = std::string(500, 'i');
    t.result = std::string(2000, 'r');
    if (!server::office::put_task(*store, t)) std::abort();
  }
  for (int i = 0; i < 30; ++i) {
    office::Review r;
    r.id = "review-" + std::to_string(i);
    r.team_id = "team-1";
    r.kind = "output";
    r.content = std::string(2000, 'v');
    r.status = "pending";
    r.created_at = static_cast<std::uint64_t>(i);
    if (!server::office::put_review(*store, r)) std::abort();
  }
  office::Job job;
  job.id = "job-1";
  job.team_id = "team-1";
  job.member_id = "m2";
  job.kind = "meeting_turn";
  job.meeting_id = "meeting-now";
  job.instruction = "Contribute.";
  std::size_t chars = 0;
  for (auto _ : state) {
    auto prompt = server::office::runtime::context(*store, team, job);
    if (!prompt) state.SkipWithError(prompt.error().c_str());
    chars = prompt ? prompt->size() : 0;
  }
  state.counters["prompt_ms"] =
      1000 * seconds(10, [&] { benchmark::DoNotOptimize(server::office::runtime::context(*store, team, job)); });
  state.counters["prompt_bytes"] = static_cast<double>(chars);
  fs::remove_all(dir);
}
BENCHMARK(BM_FullPrompt)->Unit(benchmark::kMillisecond);

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_Archive64MiB(benchmark::State& state) {
  const fs::path dir = temp_folder();
  fs::create_directories(dir / "ws");
  fs::create_directories(dir / "office" / "artifacts");
  auto store = Store::open(dir / "office.sqlite3");
  if (!store) std::abort();
  office::Team team;
  team.id = "team-1";
  team.workspace = (dir / "ws").string();
  if (!server::office::put_team(*store, team)) std::abort();
  office::Job job;
  job.id = "job-1";
  job.team_id = "team-1";
  job.member_id = "m1";
  {
    std::ofstream out(dir / "ws" / "big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < 64; ++i) out << block;
  }
  const long before = peak_kib();
  auto archive = [&] {
    fs::remove_all(dir / "office" / "artifacts");
    fs::create_directories(dir / "office" / "artifacts");
    auto done = server::office::archive_artifact(dir / "office", *store, team, job, "big.bin", 1);
    if (!done) std::abort();
  };
  for (auto _ : state) archive();
  const double ours = seconds(3, archive);
  const std::string shell = "sha256sum " + (dir / "ws" / "big.bin").string() + " >/dev/null && cp " +
                            (dir / "ws" / "big.bin").string() + " " + (dir / "copy.bin").string() + " && sync " +
                            (dir / "copy.bin").string();
  const double floor = seconds(3, [&] {
    if (std::system(shell.c_str()) != 0) std::abort();
  });
  state.counters["archive_ratio"] = ours / floor;
  state.counters["peak_over_file"] = static_cast<double>(peak_kib() - before) / (64.0 * 1024);
  fs::remove_all(dir);
}
BENCHMARK(BM_Archive64MiB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
