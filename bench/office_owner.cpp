// The owner's read views and the backup against floors measured in the same run:
// - `team_detail` of a team with 10,000 tasks and 10,000 jobs, against the SELECTs it runs (its
//   capped lists and the report facts' reads) through `Db::query`, with no decoding;
// - an `items` page of 100 at the same size, against its one SELECT through `Db::query`;
// - an `items` search that matches nothing over 100,000 entities, against the sqlite3 shell
//   running the same SELECT on the same file (the shell's start included);
// - a backup of 16 artifacts of 16 MiB each (256 MiB; a full GiB is more than a shared machine
//   should write per run), against `sqlite3 .backup`, `sha256sum` and `cp` of the same files.
// Each reports "floor_ratio" (ours over the floor) beside its bound; the backup also reports the
// time it holds the store (its whole run) as "lock_hold_ms".
//
//   build/release/bench/office_owner [--benchmark_filter=REGEX ...]
//     (no variables; its office goes in /tmp; sqlite3, sha256sum and cp from PATH)

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/digest.h"
#include "common/office/work.h"
#include "server/office/actions.h"
#include "server/office/backup.h"
#include "server/office/detail_views.h"
#include "server/office/store.h"

namespace {

namespace fs = std::filesystem;
namespace office = common::office;
using server::office::store::Store;

// Counts jobs as well as tasks: the fixture loop writes one job beside each task, so team-1 ends
// up with 10,000 of each.
constexpr int kTasks = 10'000;
// These rows go in under team-search through a single recursive INSERT, which keeps them out of
// team-1's lists while still enlarging the shared entities table.
constexpr int kSearchEntities = 100'000;
constexpr int kArtifacts = 16;
constexpr std::size_t kArtifactBytes = 16u << 20;

// The store is optional so that it can be opened after its directory exists and closed before that
// directory is deleted.
struct Fixture {
  fs::path dir;
  fs::path file;
  std::optional<Store> store;

  Fixture() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/qm-owner-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    file = dir / "office.sqlite3";
    store.emplace(std::move(Store::open(file).value()));
    office::Team team;
    team.id = "team-1";
    team.members = {office::Member{"m1", "", "Ada", "Analyst", "p.toml", "", true}};
    (void)server::office::store::put_team(*store, team);
    (void)store->transaction([&](Store& s) -> std::expected<void, std::string> {
      for (int i = 0; i < kTasks; ++i) {
        office::OfficeTask t;
        t.id = "task-" + std::to_string(i);
        t.team_id = "team-1";
        t.title = "Quarterly figures part " + std::to_string(i);
        t.instruction = "Collect and check the figures";
        t.member_id = "m1";
        // Multiples of 3 stay open: 3,334 of the 10,000 tasks, with 6,666 completed. The jobs
        // below split the same way into queued and completed.
        t.status = i % 3 ? "completed" : "open";
        // Timestamps step by one millisecond, so no two tasks tie and task-9999 is the newest.
        t.created_at = t.updated_at = 1'790'000'000'000ULL + i;
        if (auto ok = server::office::put_task(s, t); !ok) return ok;
        office::Job j;
        j.id = "job-" + std::to_string(i);
        j.occurrence_key = "occ-" + std::to_string(i);
        j.team_id = "team-1";
        j.member_id = "m1";
        j.kind = "task";
        j.task_id = t.id;
        j.status = i % 3 ? "completed" : "queued";
        j.due_at = t.created_at;
        j.attempts = 1;
        if (auto ok = server::office::put_job(s, j); !ok) return ok;
      }
      return {};
    });
    (void)store->db().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<CAST(? AS INTEGER)) "
        "INSERT INTO entities(kind,id,team_id,status,at,occurrence,payload) SELECT 'review','review-'||i,'team-search',"
        "'pending',1790000000000+i,'review-'||i,'{\"content\":\"Checked the figures for part '||i||' of the quarterly "
        "summary\",\"id\":\"review-'||i||'\",\"kind\":\"proposal\"}' FROM n",
        {std::to_string(kSearchEntities)});
    fs::create_directories(dir / "artifacts");
    std::string bytes(kArtifactBytes, '\0');
    (void)store->transaction([&](Store& s) -> std::expected<void, std::string> {
      for (int a = 0; a < kArtifacts; ++a) {
        // Changes one byte in each 4096, and the start value differs per artifact: file 0 begins
        // with 0 and file 1 with 1. The contents therefore differ, and so do the digests that name
        // the files; identical contents would collapse into one file.
        for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(a + i / 4096);
        const std::string sha = common::digest::sha256_hex(bytes);
        // The temporary stream closes at the end of this statement, so the file is written out
        // before its row is stored.
        std::ofstream(dir / "artifacts" / sha, std::ios::binary) << bytes;
        office::Artifact art{
            "artifact-" + std::to_string(a), "team-art", "m1", "job-0", std::nullopt, "f.bin", sha, bytes.size(), 1, 1};
        if (auto ok = s.put("artifact", art.id, art.team_id, "archived", 1, art.id, art); !ok) return ok;
      }
      return {};
    });
  }
  // Resetting the store first closes the database before its files are removed. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  ~Fixture() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

// Built once, by whichever benchmark runs first, and shared by the rest until exit. Each benchmark
// calls it ahead of its timing loop, so filling the store is never measured.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Returns the mean seconds per call of body; n must be above zero because it is the divisor.
template <class F>
double per_run(int n, F&& body) {
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() / n;
}

// Takes two sums gathered over the same iterations, so the count cancels out: 30 ms over 12 ms
// gives 2.5. The bound is only printed alongside; exceeding it does not fail the run.
void report(benchmark::State& state, double mine, double floor, double bound) {
  state.counters["floor_ratio"] = mine / floor;
  state.counters["bound"] = bound;
}

// Ours and the floor alternate within each iteration, so slow spells on the machine tend to hit
// both. The library's own time column covers the two together; only floor_ratio separates them.
void TeamDetail(benchmark::State& state) {
  auto& f = fixture();
  auto& db = f.store->db();
  const std::vector<std::pair<std::string, std::string>> lists = {
      {"workday", "60"}, {"meeting", "200"},  {"job", "200"},    {"task", "500"},
      {"review", "200"}, {"artifact", "200"}, {"source", "100"}, {"approval", "100"}};
  // One pass makes 15 queries: team, tombstone, eight capped lists, four uncapped reads and the
  // sources. Tasks, for example, are read twice, first up to 500 and then all 10,000.
  auto floor_pass = [&] {
    (void)db.query("SELECT payload FROM entities WHERE kind='team' AND id=?", {"team-1"});
    (void)db.query("SELECT value FROM metadata WHERE key=?", {"tombstone:team-1"});
    for (const auto& [kind, cap] : lists) {
      (void)db.query("SELECT payload FROM entities WHERE kind=? AND team_id=? ORDER BY at DESC,id DESC LIMIT ?",
                     {kind, "team-1", cap});
    }
    // The limit here is the largest signed 64-bit integer, so it never cuts a list short.
    for (const char* kind : {"task", "meeting", "job", "approval"}) {
      (void)db.query("SELECT payload FROM entities WHERE kind=? AND team_id=? ORDER BY at DESC,id DESC LIMIT ?",
                     {kind, "team-1", "9223372036854775807"});
    }
    (void)db.query("SELECT payload FROM entities WHERE kind=? AND team_id=? ORDER BY at DESC,id DESC LIMIT ?",
                   {"source", "team-1", "64"});
  };
  double mine = 0, floor = 0;
  for (auto _ : state) {
    mine += per_run(1, [&] { benchmark::DoNotOptimize(server::office::team_detail(*f.store, {"team-1"})); });
    floor += per_run(1, floor_pass);
  }
  report(state, mine, floor, 3.0);
}

void ItemsPage(benchmark::State& state) {
  auto& f = fixture();
  double mine = 0, floor = 0;
  for (auto _ : state) {
    mine += per_run(10, [&] {
      benchmark::DoNotOptimize(server::office::items(*f.store, {"team-1", "task", "", std::nullopt, 100}));
    });
    // The floor spells out an empty search and no cursor: '%%' matches any payload, and the
    // largest 64-bit timestamp lies above every stored one, so the page starts at the newest row.
    floor += per_run(10, [&] {
      benchmark::DoNotOptimize(f.store->db().query(
          "SELECT at,id,payload FROM entities WHERE kind=? AND team_id=? AND payload LIKE ? ESCAPE '\\' "
          "AND (at<? OR (at=? AND id<?)) ORDER BY at DESC,id DESC LIMIT ?",
          {"task", "team-1", "%%", "9223372036854775807", "9223372036854775807", "~", "100"}));
    });
  }
  report(state, mine, floor, 3.0);
}

// The stored payloads contain "figures" but never "no such figures", so the LIMIT of 100 is never
// reached and cannot end the scan early.
void ItemsSearch(benchmark::State& state) {
  auto& f = fixture();
  const std::string shell = "sqlite3 -readonly '" + f.file.string() +
                            "' \"SELECT at,id,payload FROM entities WHERE kind='review' AND team_id='team-search' AND "
                            "payload LIKE '%no such figures%' ESCAPE '\\' AND (at<9223372036854775807 OR "
                            "(at=9223372036854775807 AND id<'~')) ORDER BY at DESC,id DESC LIMIT 100\" >/dev/null";
  double mine = 0, floor = 0;
  for (auto _ : state) {
    mine += per_run(3, [&] {
      benchmark::DoNotOptimize(
          server::office::items(*f.store, {"team-search", "review", "no such figures", std::nullopt, 100}));
    });
    floor += per_run(3, [&] { benchmark::DoNotOptimize(std::system(shell.c_str())); });
  }
  report(state, mine, floor, 1.5);
}

void Backup(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out = f.dir / "floor";
  // Removing the old output first matters for cp -r: if the target artifacts directory already
  // existed, the copy would land inside it. The glob stays outside the quotes so that the shell
  // expands it.
  const std::string shell = "rm -rf '" + out.string() + "' && mkdir -p '" + out.string() + "' && sqlite3 '" +
                            f.file.string() + "' \".backup '" + (out / "office.sqlite3").string() +
                            "'\" && sha256sum '" + (out / "office.sqlite3").string() + "' " +
                            (f.dir / "artifacts").string() + "/* >/dev/null && cp -r '" +
                            (f.dir / "artifacts").string() + "' '" + (out / "artifacts").string() + "'";
  double mine = 0, floor = 0;
  for (auto _ : state) {
    mine += per_run(1, [&] { benchmark::DoNotOptimize(server::office::backup(*f.store, f.dir)); });
    floor += per_run(1, [&] { benchmark::DoNotOptimize(std::system(shell.c_str())); });
    std::error_code ignored;
    // Clearing happens outside both per_run calls, so deletion time enters neither the ratio nor
    // lock_hold_ms.
    fs::remove_all(f.dir / "backups", ignored);
  }
  report(state, mine, floor, 1.5);
  // Here mine is a sum in seconds: 1.8 s over 3 iterations gives 600 ms.
  state.counters["lock_hold_ms"] = 1000.0 * mine / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(TeamDetail)->Unit(benchmark::kMillisecond);
BENCHMARK(ItemsPage)->Unit(benchmark::kMillisecond);
BENCHMARK(ItemsSearch)->Unit(benchmark::kMillisecond);
// A fixed count stops the library from choosing its own number of iterations, which limits how
// much is written to disk.
BENCHMARK(Backup)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
