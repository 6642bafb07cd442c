// The office engine under load, each figure against a floor measured in the same run:
//
// - Dashboard: an office of 10,000 tasks, 2,000 queued jobs and 1,000 artifacts; the dashboard
//   command against running its SELECT statements through `Db::query` alone ("floor_ratio",
//   bound 3).
// - Feed: 50 feed readers catching up on 100,000 outbox rows, each reading one 200-row page per
//   500 ms tick, beside keyed owner commands; reports whether every reader kept the pace
//   ("pace_kept" 1 or 0) and the command p99 with the readers minus the p99 alone ("p99_delta_ms",
//   bound 5), with the medians and the mean time a reader waited for its page ("page_ms").
// - Guard: the credential guard over a 1 MiB request with 50 secret-named variables set, against
//   reading that body ("parse_ratio", bound 3).
//
//   build/release/bench/office_bench [--benchmark_filter=REGEX ...]
//     QM_BENCH_DIR=dir   where its office goes (default /dev/shm, or /tmp without it)

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/office/request.h"
#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/actions.h"
#include "server/office/office.h"

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
namespace office = common::office;
using server::office::Office;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

struct Fixture {
  fs::path dir;
  std::optional<Office> office;
  std::string team_id = "team-bench";
};

void must(const std::expected<void, std::string>& done) {
  if (!done) {
    fprintf(stderr, "fixture: %s\n", done.error().c_str());
    std::abort();
  }
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture made;
    // In memory where the machine has it: every keyed command syncs the database, and on a shared
    // disk the spread of those syncs is far larger than what the feed readers add, which is what
    // the feed figure is for. QM_BENCH_DIR picks another place (a disk, to see the syncs).
    const char* chosen = std::getenv("QM_BENCH_DIR");
    const std::string root = chosen ? chosen : (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
    std::string pattern = root + "/office-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    made.dir = pattern;
    // The fixture is gone when the run ends, however it ends normally.
    static fs::path made_dir;
    made_dir = made.dir;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(made_dir, ignored);
    });
    auto opened = Office::open(made.dir);
    if (!opened) std::abort();
    made.office = std::move(*opened);
    auto guard = made.office->locked();
    server::office::store::Store& store = **guard;
    must(store.transaction([&](server::office::store::Store& s) -> std::expected<void, std::string> {
      office::Team team;
      team.id = made.team_id;
      team.name = "Bench";
      team.state = "active";
      team.schedule.timezone = "UTC";
      team.schedule.enabled = true;
      team.schedule.weekdays = {1, 2, 3, 4, 5, 6, 7};
      if (auto put = server::office::put_team(s, team); !put) return put;
      for (int i = 0; i < 10'000; ++i) {
        office::OfficeTask task;
        task.id = "task-" + std::to_string(i);
        task.team_id = team.id;
        task.title = "Task " + std::to_string(i);
        task.instruction = std::string(200, 'i');
        task.member_id = "m";
        task.status = "open";
        task.created_at = static_cast<std::uint64_t>(i);
        if (auto put = server::office::put_task(s, task); !put) return put;
      }
      for (int i = 0; i < 2'000; ++i) {
        office::Job job;
        job.id = "job-" + std::to_string(i);
        job.occurrence_key = job.id;
        job.team_id = team.id;
        job.member_id = "m";
        job.kind = "task";
        job.instruction = std::string(200, 'j');
        job.status = "queued";
        job.due_at = static_cast<std::uint64_t>(i);
        if (auto put = server::office::put_job(s, job); !put) return put;
      }
      for (int i = 0; i < 1'000; ++i) {
        office::Artifact artifact;
        artifact.id = "artifact-" + std::to_string(i);
        artifact.team_id = team.id;
        artifact.member_id = "m";
        artifact.job_id = "job-0";
        artifact.relative_path = "out/" + std::to_string(i) + ".md";
        artifact.sha256 = std::string(64, 'a');
        artifact.bytes = 1000;
        if (auto put = s.put(std::string_view("artifact"), artifact.id, team.id, "archived", 0, artifact.id, artifact);
            !put) {
          return put;
        }
      }
      // The feed's backlog: 100,000 outbox rows in all.
      auto have = s.db().query("SELECT COUNT(*) FROM outbox", {});
      if (!have) return std::unexpected(have.error());
      const long missing = 100'000 - std::stol(have->front().at(0));
      auto filled = s.db().exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<CAST(? AS INTEGER)) "
          "INSERT INTO outbox(team_id,kind,entity_id,at) SELECT 'team-bench','record','event-'||i,i FROM n",
          {std::to_string(missing)});
      if (!filled) return std::unexpected(filled.error());
      return {};
    }));
    return made;
  }();
  return f;
}

office::OfficeRequest request(const std::string& text) {
  auto parsed = office::read_request(text);
  if (!parsed) std::abort();
  return std::move(*parsed);
}

// ---- the dashboard against its SELECTs ---------------------------------------------------------

void Dashboard(benchmark::State& state) {
  Fixture& f = fixture();
  const auto dashboard = request(R"({"action":"dashboard"})");
  const auto begin = Clock::now();
  for (auto _ : state) {
    auto answer = f.office->command(dashboard);
    if (!answer) state.SkipWithError(answer.error().c_str());
    benchmark::DoNotOptimize(answer);
  }
  const double mine = seconds_since(begin) / static_cast<double>(state.iterations());

  const std::vector<std::pair<std::string, std::vector<std::string>>> selects = {
      {"SELECT payload FROM entities WHERE kind=? ORDER BY at DESC,id DESC LIMIT ?", {"team", "1000"}},
      {"SELECT payload FROM entities WHERE kind=? AND status=? ORDER BY at,rowid", {"job", "running"}},
      {"SELECT payload FROM entities WHERE kind=? AND status=? ORDER BY at,rowid", {"job", "queued"}},
      {"SELECT payload FROM entities WHERE kind=? AND status=? ORDER BY at,rowid", {"review", "pending"}},
      {"SELECT payload FROM entities WHERE kind=? ORDER BY at DESC,id DESC LIMIT ?", {"approval", "500"}},
      {"SELECT payload FROM entities WHERE kind=? ORDER BY at DESC,id DESC LIMIT ?", {"artifact", "9223372036854775807"}},
      {"SELECT value FROM metadata WHERE key=?", {"heartbeat"}},
      {"SELECT value FROM metadata WHERE key=?", {"host_paused"}},
  };
  const int rounds = 20;
  const auto floor_begin = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto guard = f.office->locked();
    for (const auto& [sql, params] : selects) {
      auto rows = (*guard)->db().query(sql, params);
      benchmark::DoNotOptimize(rows);
    }
  }
  const double floor = seconds_since(floor_begin) / rounds;
  state.counters["floor_ratio"] = mine / floor;
  state.counters["bound"] = 3;
}

// ---- fifty feed readers beside owner commands ----------------------------------------------------

double quantile(std::vector<double> samples, int percent) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * percent / 100)];
}
double p99(const std::vector<double>& samples) { return quantile(samples, 99); }

std::vector<double> command_latencies(Office& office, int count, int& serial) {
  std::vector<double> out;
  const Fixture& f = fixture();
  const auto pause = request(R"({"action":"pause_schedule","team_id":")" + f.team_id + R"("})");
  for (int i = 0; i < count; ++i) {
    const std::string identity = "bench-" + std::to_string(serial++);
    const auto begin = Clock::now();
    auto answer = office.command_with_receipt(pause, identity);
    out.push_back(seconds_since(begin) * 1000);
    if (!answer) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return out;
}

void FeedReaders(benchmark::State& state) {
  Fixture& f = fixture();
  int serial = 0;
  for (auto _ : state) {
    const auto solo_times = command_latencies(*f.office, 300, serial);
    const double solo = p99(solo_times);
    std::atomic<bool> stop = false;
    std::atomic<int> behind = 0;
    std::atomic<long> page_us = 0, pages = 0;
    std::vector<std::thread> readers;
    for (int r = 0; r < 50; ++r) {
      readers.emplace_back([&, r] {
        std::uint64_t cursor = static_cast<std::uint64_t>(r) * 1000;
        auto next = Clock::now();
        while (!stop) {
          const std::uint64_t before = cursor;
          const auto read_begin = Clock::now();
          auto page = f.office->events(cursor, 200);
          page_us += static_cast<long>(seconds_since(read_begin) * 1e6);
          pages++;
          if (!page) std::abort();
          cursor = page->find("cursor")->as_uint();
          if (cursor - before < 200) behind++;
          next += std::chrono::milliseconds(500);
          if (Clock::now() > next) behind++;  // the read overran its tick
          std::this_thread::sleep_until(next);
        }
      });
    }
    const auto loaded_times = command_latencies(*f.office, 300, serial);
    const double loaded = p99(loaded_times);
    stop = true;
    for (auto& reader : readers) reader.join();
    state.counters["solo_p99_ms"] = solo;
    state.counters["solo_p50_ms"] = quantile(solo_times, 50);
    state.counters["loaded_p50_ms"] = quantile(loaded_times, 50);
    state.counters["p99_delta_ms"] = loaded - solo;
    state.counters["pace_kept"] = behind == 0 ? 1 : 0;
    state.counters["page_ms"] = pages > 0 ? static_cast<double>(page_us) / 1000.0 / static_cast<double>(pages) : 0;
    state.counters["bound_ms"] = 5;
  }
}

// ---- the credential guard over a large body -------------------------------------------------------

void Guard(benchmark::State& state) {
  Fixture& f = fixture();
  for (int i = 0; i < 50; ++i) {
    const std::string name = "BENCH_SECRET_" + std::to_string(i);
    const std::string value = "value-" + std::to_string(i) + "-" + std::string(20, 'v');
    setenv(name.c_str(), value.c_str(), 1);
  }
  // One request of about 1 MiB across many strings, as a large source text would arrive.
  std::string content;
  while (content.size() < 1'000'000) content += "Quarterly notes line with ordinary words and figures 12345. ";
  const std::string text = R"({"action":"source","team_id":"team-bench","title":"Notes","content":")" + content +
                           R"(","synthetic":true})";
  const auto parsed = request(text);
  const auto begin = Clock::now();
  for (auto _ : state) {
    auto checked = f.office->reject_credential_input(parsed);
    if (!checked) state.SkipWithError(checked.error().c_str());
  }
  const double mine = seconds_since(begin) / static_cast<double>(state.iterations());
  const int rounds = 10;
  const auto floor_begin = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto again = office::read_request(text);
    benchmark::DoNotOptimize(again);
  }
  const double floor = seconds_since(floor_begin) / rounds;
  state.counters["parse_ratio"] = mine / floor;
  state.counters["bound"] = 3;
}

}  // namespace

BENCHMARK(Dashboard)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(FeedReaders)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Guard)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
