// The office store against a floor measured in the same run: the same SQL through the SQLite C API
// (each statement prepared per call, the same pragmas, the same file), payloads written and parsed
// by the JSON module, but no store layer (no typed records, no nesting, no row copies).
//
// The database holds 10,000 tasks, 100,000 journal records and 1,000,000 outbox rows of one team.
// Each benchmark reports "floor_ratio" (store time over floor time) beside its bound ("bound"),
// except the feed page, which reports its own time against 1 ms.
//
//   build/release/bench/office_store_bench [--benchmark_filter=REGEX ...]
//     TMPDIR=dir   where its scratch folder goes (default /tmp)

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/actions.h"
#include "server/office/readouts.h"
#include "server/office/store.h"

namespace {

namespace json = common::json;
namespace office = common::office;
using server::office::store::Store;

// Each timed function fetches the one shared fixture, runs its store call in the benchmark loop,
// and then, apart from the feed page, runs the equivalent raw statements equally often through
// per_run and hands both means to report. The floor runs after the loop, so the library's own time
// column covers the store side alone. The two sides use separate connections to one file, and both
// take their jobs and records from the same builders. Rows written by Command stay in the file for
// whatever runs after it.
constexpr int kTasks = 10'000;
constexpr int kRecords = 100'000;
// The outbox seeding SQL names its tasks with the literal i%10000, which has to change together
// with kTasks; with fewer tasks, some rows would point at ids that were never seeded.
constexpr int kOutbox = 1'000'000;

// The floor's connection: raw SQLite, statements prepared per call, texts bound and read back.
class Raw {
 public:
  // The open flags lack SQLITE_OPEN_CREATE, so the database file has to exist before a Raw is
  // built.
  explicit Raw(const std::filesystem::path& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // The store holds its own connection to the same file, so a locked database is waited for, up
    // to 5 seconds, before a statement gives up.
    sqlite3_busy_timeout(db_, 5000);
    // SQLite keeps synchronous and foreign_keys per connection, so the store's settings do not
    // carry over to this one and have to be set again here.
    for (const char* pragma : {"PRAGMA journal_mode=DELETE", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
      rows(pragma, {}, [](sqlite3_stmt*) {});
    }
  }
  ~Raw() { sqlite3_close(db_); }

  // Runs `sql` with `params`, calling `row` for each result row.
  template <class F>
  void rows(const char* sql, std::initializer_list<std::string_view> params, F&& row) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    int i = 1;
    // SQLITE_STATIC makes SQLite keep the pointer without copying, so the texts must outlive the
    // finalize below. Temporaries such as std::to_string(...) in a caller's parameter list do,
    // because they last until the end of the full call expression. Parameter numbers start at 1.
    for (std::string_view p : params) sqlite3_bind_text(stmt, i++, p.data(), static_cast<int>(p.size()), SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) row(stmt);
    sqlite3_finalize(stmt);
  }
  void exec(const char* sql, std::initializer_list<std::string_view> params = {}) {
    rows(sql, params, [](sqlite3_stmt*) {});
  }
  // The payload column of each row, parsed by the JSON module.
  std::size_t parsed_payloads(const char* sql, std::initializer_list<std::string_view> params) {
    std::size_t n = 0;
    rows(sql, params, [&](sqlite3_stmt* stmt) {
      // The pointer belongs to the statement and is good only until the next step, so parsing
      // happens inside the callback. The text is fetched before its length so that the byte count
      // is that of the UTF-8 form.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      auto value = json::parse(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))),
                               {.keep_source = false});
      benchmark::DoNotOptimize(value);
      ++n;
    });
    return n;
  }
  // Copies the text out, so the result may be kept after the statement moves on. A NULL column
  // comes back as an empty string, because SQLite returns a null pointer for it.
  static std::string column(sqlite3_stmt* stmt, int i) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))) : std::string();
  }

 private:
  sqlite3* db_ = nullptr;
};

// The member ids m0 to m7 are the ones that bench_task and bench_job pick with i % 8, so both have
// to change if the team's size does. The revision, 2, is also written as a literal in
// floor_append.
office::Team bench_team() {
  office::Team team;
  team.id = "team-1";
  team.revision = 2;
  team.owner_name = "Grace";
  for (int i = 0; i < 8; ++i) {
    office::Member m;
    m.id = "m" + std::to_string(i);
    m.name = "Member " + std::to_string(i);
    team.members.push_back(m);
  }
  return team;
}

// Depends on nothing but i, which lets UnchangedPut rebuild a seeded row exactly. Task 4321, for
// example, gets member m1 (4321 % 8), status in_progress (4321 % 5 = 1) and created_at
// 1790004321000. Of every five tasks in a row, three are open, in_progress or blocked.
office::OfficeTask bench_task(int i) {
  static const char* statuses[] = {"open", "in_progress", "blocked", "reported_done", "cancelled"};
  office::OfficeTask task;
  task.id = "task-" + std::to_string(i);
  task.team_id = "team-1";
  task.title = "Prepare the quarterly summary, part " + std::to_string(i);
  task.instruction = "Collect the figures, compare them with last quarter and write three paragraphs.";
  task.member_id = "m" + std::to_string(i % 8);
  task.status = statuses[i % 5];
  task.created_at = 1'790'000'000'000 + static_cast<std::uint64_t>(i) * 1000;
  task.updated_at = task.created_at;
  task.workday_id = "day:team-1:2026-09-28";
  task.acceptance.criteria = {"figures match", "three paragraphs"};
  task.priority = 2;
  return task;
}

// The id joins the command number and i, so a fresh command number gives ten jobs that no earlier
// command has written: command 7 with i = 9 makes bench-job-7-9 for member m1. The workday must be
// set, since floor_put dereferences it.
office::Job bench_job(std::uint64_t command, int i) {
  office::Job job;
  job.id = "bench-job-" + std::to_string(command) + "-" + std::to_string(i);
  job.occurrence_key = job.id;
  job.team_id = "team-1";
  job.member_id = "m" + std::to_string(i % 8);
  job.kind = "task";
  job.status = "queued";
  job.instruction = "Collect the figures and write the summary.";
  job.due_at = 1'790'000'000'000 + command;
  job.created_at = job.due_at;
  job.workday_id = "day:team-1:2026-09-28";
  return job;
}

// The job id and timestamp have to be set because floor_append dereferences both. The member is
// left out here; floor_append looks it up through the job.
office::Record bench_record(const std::string& id, const std::string& job_id) {
  office::Record r;
  r.id = id;
  r.team_id = "team-1";
  r.job_id = job_id;
  r.kind = "progress";
  r.timestamp = 1'790'000'000'000;
  r.content = "Collected the figures for the summary";
  return r;
}

struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::optional<Store> store;
  std::optional<Raw> raw;
  // Counts commands of the store and the floor together, so neither side reuses the other's job or
  // record ids and each put stays an insert.
  std::uint64_t commands = 0;

  // Tasks go in through the store, while the records and outbox rows come from recursive SQL that
  // counts from 1 up to and including the limit. The limit is passed as a string, hence the cast
  // to INTEGER: SQLite sorts every integer below any text, so a comparison with text would never
  // end the recursion.
  Fixture() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the
    // string afterwards holds the name of the folder it made.
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-office-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    file = dir / "office.sqlite3";
    store.emplace(std::move(Store::open(file).value()));
    auto& db = store->db();
    (void)server::office::store::put_team(*store, bench_team());
    (void)store->transaction([&](Store& s) -> std::expected<void, std::string> {
      // All tasks share one transaction, which avoids a separate synced commit for each of the
      // 10,000 rows. The first failing put ends the loop and returns its error.
      for (int i = 0; i < kTasks; ++i) {
        const auto task = bench_task(i);
        if (auto ok = s.put("task", task.id, task.team_id, task.status, task.created_at, task.id, task); !ok) return ok;
      }
      return {};
    });
    (void)db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<CAST(? AS INTEGER)) INSERT INTO records(id,team_id,"
        "meeting_id,member_id,job_id,kind,at,content) SELECT 'rec-'||i,'team-1','','m'||(i%8),'','progress',"
        "1790000000000+i,'Collected the figures for part '||i||' of the quarterly summary' FROM n",
        {std::to_string(kRecords)});
    (void)db.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<CAST(? AS INTEGER)) INSERT INTO outbox(team_id,kind,"
        "entity_id,at) SELECT 'team-1','task','task-'||(i%10000),1790000000000+i FROM n",
        {std::to_string(kOutbox)});
    // Opened last: by now Store::open has made the file, and the seeding had no second connection
    // to compete with.
    raw.emplace(file);
  }
  ~Fixture() {
    // Members are destroyed only after the destructor body, so both connections are closed
    // explicitly before their folder is removed. The error_code overload keeps a failed removal
    // from throwing out of a destructor.
    raw.reset();
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// Built on the first call and torn down at program exit, so the costly seeding happens once
// however many benchmarks, or repeated trials of one, are run. Callers fetch it before they start
// their clocks.
Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// Both times are means in seconds per iteration, so 3 ms against 2 ms gives a ratio of 1.5. The
// bound is only shown beside the ratio; exceeding it does not fail the run.
void report(benchmark::State& state, double mine, double floor, double bound) {
  state.counters["floor_ratio"] = mine / floor;
  state.counters["bound"] = bound;
}

// Times `body` run `n` times; seconds per run.
template <class F>
double per_run(std::int64_t n, F&& body) {
  const auto begin = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < n; ++i) body();
  return seconds_since(begin) / static_cast<double>(n);
}

// ---- one command: ten entity puts and two journal records in one transaction ----------------

void floor_put(Raw& raw, const office::Job& job) {
  // The stored payload is compared as text, so both sides of the comparison have to come from the
  // same canonical writer.
  const std::string payload = json::write_canonical(office::to_value(job));
  bool same = false;
  raw.rows("SELECT payload FROM entities WHERE kind=? AND id=?", {"job", job.id},
           [&](sqlite3_stmt* stmt) { same = Raw::column(stmt, 0) == payload; });
  // An equal payload ends the put with neither an entity write nor an outbox row. Command never
  // takes this path, because its job ids are new each time.
  if (same) return;
  const std::string at = std::to_string(job.due_at);
  raw.exec(
      "INSERT INTO entities(kind,id,team_id,status,at,occurrence,payload,parent_id) VALUES(?,?,?,?,?,?,?,?) ON "
      "CONFLICT(kind,id) DO UPDATE SET team_id=excluded.team_id,status=excluded.status,at=excluded.at,"
      "occurrence=excluded.occurrence,payload=excluded.payload,parent_id=excluded.parent_id",
      {"job", job.id, job.team_id, job.status, at, job.occurrence_key, payload, *job.workday_id});
  raw.exec("INSERT INTO outbox(team_id,kind,entity_id,at) VALUES(?,?,?,?)",
           {job.team_id, "job", job.id, std::to_string(server::office::now())});
}

// Writes the record, then derives its attribution from stored rows: the team is read and parsed,
// and the job supplies the member. The job therefore has to be in the table already, or the member
// stays empty. For job number 0 of a command, the member is m0 and the name becomes "AI · m0".
void floor_append(Raw& raw, const office::Record& r) {
  const std::string at = std::to_string(*r.timestamp);
  raw.exec("INSERT OR IGNORE INTO records(id,team_id,meeting_id,member_id,job_id,kind,at,content) VALUES(?,?,?,?,?,?,?,?)",
           {r.id, r.team_id, "", "", *r.job_id, r.kind, at, r.content});
  std::string member;
  raw.rows("SELECT payload FROM entities WHERE kind=? AND id=?", {"team", r.team_id}, [&](sqlite3_stmt* stmt) {
    benchmark::DoNotOptimize(json::parse(Raw::column(stmt, 0), {.keep_source = false}));
  });
  raw.rows("SELECT payload FROM entities WHERE kind=? AND id=?", {"job", *r.job_id}, [&](sqlite3_stmt* stmt) {
    auto job = json::parse(Raw::column(stmt, 0), {.keep_source = false});
    if (job && job->find("member_id")) member = job->find("member_id")->as_string();
  });
  json::Value attribution = json::Value::object();
  attribution.add("member_id", json::Value(member));
  attribution.add("name", json::Value("AI · " + member));
  attribution.add("principal", json::Value());
  attribution.add("team_revision", json::Value(2));
  attribution.add("type", json::Value("ai"));
  const std::string payload = json::write_canonical(attribution);
  // The result is ignored; the read is there for its cost, matching the lookup that floor_put does
  // before writing.
  raw.rows("SELECT payload FROM entities WHERE kind=? AND id=?", {"record_attribution", r.id},
           [](sqlite3_stmt*) {});
  raw.exec(
      "INSERT INTO entities(kind,id,team_id,status,at,occurrence,payload,parent_id) VALUES(?,?,?,?,?,?,?,?) ON "
      "CONFLICT(kind,id) DO UPDATE SET team_id=excluded.team_id,status=excluded.status,at=excluded.at,"
      "occurrence=excluded.occurrence,payload=excluded.payload,parent_id=excluded.parent_id",
      {"record_attribution", r.id, r.team_id, "snapshot", at, r.id, payload, ""});
  raw.exec("INSERT INTO outbox(team_id,kind,entity_id,at) VALUES(?,?,?,?)", {r.team_id, "record", r.id, at});
}

void Command(benchmark::State& state) {
  Fixture& f = fixture();
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const std::uint64_t k = ++f.commands;
    auto done = f.store->transaction([&](Store& s) -> std::expected<void, std::string> {
      for (int i = 0; i < 10; ++i) {
        if (auto ok = server::office::put_job(s, bench_job(k, i)); !ok) return ok;
      }
      // Both records belong to job 0, which the loop above has just put in this same transaction.
      for (int i = 0; i < 2; ++i) {
        const std::string id = "bench-rec-" + std::to_string(k) + "-" + std::to_string(i);
        if (auto ok = s.append(bench_record(id, bench_job(k, 0).id)); !ok) return ok;
      }
      return {};
    });
    if (!done) state.SkipWithError(done.error().c_str());
  }
  const double mine = seconds_since(begin) / static_cast<double>(state.iterations());
  const double floor = per_run(state.iterations(), [&] {
    const std::uint64_t k = ++f.commands;
    // Taking the write lock at the start means that the reads in floor_put need no later lock
    // upgrade, and the single COMMIT makes the whole command pay for one durable write.
    f.raw->exec("BEGIN IMMEDIATE");
    for (int i = 0; i < 10; ++i) floor_put(*f.raw, bench_job(k, i));
    for (int i = 0; i < 2; ++i) {
      floor_append(*f.raw, bench_record("bench-rec-" + std::to_string(k) + "-" + std::to_string(i), bench_job(k, 0).id));
    }
    f.raw->exec("COMMIT");
  });
  report(state, mine, floor, 1.5);
}

// ---- an unchanged put against a point SELECT of the same row -------------------------------

void UnchangedPut(benchmark::State& state) {
  Fixture& f = fixture();
  // Equal to the row the fixture seeded under this id, and no other benchmark here writes tasks,
  // so each put finds its content unchanged.
  const office::OfficeTask task = bench_task(4321);
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto ok = server::office::put_task(*f.store, task);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  const double mine = seconds_since(begin) / static_cast<double>(state.iterations());
  const double floor = per_run(state.iterations(), [&] {
    f.raw->rows("SELECT payload FROM entities WHERE kind=? AND id=?", {"task", task.id},
                [](sqlite3_stmt* stmt) { benchmark::DoNotOptimize(Raw::column(stmt, 0)); });
  });
  report(state, mine, floor, 1.5);
}

// ---- task lists ---------------------------------------------------------------------------

void TaskContext100(benchmark::State& state) {
  Fixture& f = fixture();
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto tasks = f.store->task_context("team-1", 100);
    if (!tasks || tasks->size() != 100) state.SkipWithError("task context");
  }
  const double mine = seconds_since(begin) / static_cast<double>(state.iterations());
  const double floor = per_run(state.iterations(), [&] {
    // Active tasks sort first, oldest first; for the others the second key is NULL, so they fall
    // through to newest first. With 6,000 active tasks seeded, the 100 rows are all active:
    // task-0, 1, 2, 5, 6, 7 and so on up to task-165.
    f.raw->parsed_payloads(
        "SELECT payload FROM entities WHERE kind='task' AND team_id=? ORDER BY CASE WHEN status IN "
        "('open','in_progress','blocked') THEN 0 ELSE 1 END,CASE WHEN status IN ('open','in_progress','blocked') "
        "THEN at END,at DESC,id DESC LIMIT ?",
        {"team-1", "100"});
  });
  report(state, mine, floor, 2.0);
}

void FullTaskList(benchmark::State& state) {
  Fixture& f = fixture();
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto tasks = f.store->list<office::OfficeTask>("task", "team-1", server::office::store::kAll);
    // The exact count holds even after Command has run, because that adds jobs and records but no
    // tasks.
    if (!tasks || tasks->size() != kTasks) state.SkipWithError("task list");
  }
  const double mine = seconds_since(begin) / static_cast<double>(state.iterations());
  const double floor = per_run(state.iterations(), [&] {
    // The limit is the largest signed 64-bit integer, so it cuts nothing off.
    f.raw->parsed_payloads(
        "SELECT payload FROM entities WHERE kind=? AND team_id=? ORDER BY at DESC,id DESC LIMIT ?",
        {"task", "team-1", "9223372036854775807"});
  });
  report(state, mine, floor, 2.0);
}

// ---- the event feed at the end of a million outbox rows -----------------------------------

void FeedPage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto page = server::office::operations::events(f.store->db(), kOutbox - 300, 200);
    if (!page) state.SkipWithError(page.error().c_str());
    benchmark::DoNotOptimize(page);
  }
}

// ---- a journal search that matches nothing ------------------------------------------------

void RecordsWithoutMatch(benchmark::State& state) {
  Fixture& f = fixture();
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // No seeded or benchmark-written content contains this phrase, so the limit of 200 is never
    // reached and cannot end the search early.
    auto found = f.store->records_filtered("team-1", std::nullopt, std::nullopt, "no such words", std::nullopt, 200);
    if (!found || !found->empty()) state.SkipWithError("records");
  }
  const double mine = seconds_since(begin) / static_cast<double>(state.iterations());
  const double floor = per_run(state.iterations(), [&] {
    // Each optional filter is bound twice, and an empty text switches it off through the ?=''
    // branch. The seq bound is the largest 64-bit integer, so the search starts from the newest
    // record.
    f.raw->rows(
        "SELECT seq,id,team_id,meeting_id,member_id,job_id,kind,at,content FROM records WHERE team_id=? AND "
        "(?='' OR meeting_id=?) AND (?='' OR kind=?) AND content LIKE ? ESCAPE '\\' AND seq<? ORDER BY seq DESC "
        "LIMIT ?",
        {"team-1", "", "", "", "", "%no such words%", "9223372036854775807", "200"},
        [](sqlite3_stmt* stmt) { benchmark::DoNotOptimize(stmt); });
  });
  report(state, mine, floor, 1.5);
}

}  // namespace

// Benchmarks run in the order they are registered here, so in an unfiltered run the later ones
// read a file that already holds Command's rows.
BENCHMARK(Command)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(UnchangedPut)->Unit(benchmark::kMicrosecond);
BENCHMARK(TaskContext100)->Unit(benchmark::kMicrosecond);
BENCHMARK(FullTaskList)->Unit(benchmark::kMillisecond);
BENCHMARK(FeedPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(RecordsWithoutMatch)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
