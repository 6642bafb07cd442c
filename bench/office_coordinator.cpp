// One coordinator tick over a busy office: 50 active teams open around the clock, each with an
// in-progress meeting, 2,000 queued jobs and some running ones, all renewed as live workers of
// this host. Two cases side by side:
// - 16 running (the host limit): the tick starts nothing, so every round sees the same office;
// - 8 running: the tick starts 8 meeting turns (one per team, the first 8 teams), so the start
//   path is measured too; each round runs inside a transaction that is rolled back afterwards, so
//   every round starts the same 8 jobs from the same office.
//
// Figures, each against a floor measured in the same run:
// - "tick_ms": milliseconds per tick (bound 200).
// - "tick_over_selects": the tick against the SELECT statements it issues, run alone through
//   `Db::query` with the same parameters, rows fetched but not decoded (bound 5): what the tick
//   adds to the database's own reading (JSON decoding, the calendar, the rules, its writes).
//
//   build/release/bench/office_coordinator [--benchmark_filter=REGEX ...]
//     TMPDIR=dir   where its scratch folder goes (default /tmp)

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "server/office/actions.h"
#include "server/office/apply.h"
#include "server/office/context.h"
#include "server/office/coordinator_tick.h"
#include "server/office/runs.h"
#include "server/office/store.h"

namespace {

namespace fs = std::filesystem;
namespace office = common::office;
using Clock = std::chrono::steady_clock;
using server::office::store::Store;

constexpr std::uint64_t kStart = 1772445600000;  // Monday 2026-03-02 10:00 UTC
constexpr int kTeams = 50;
constexpr int kQueued = 2000;
constexpr int kRunning = 16;  // as built; the second case ends half of them before it measures
const std::string kHost = "host-bench";

fs::path temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "qm-bench-coordinator-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

std::string team_id(int i) { return "team-" + std::to_string(100 + i); }
std::string member_id(int team, int m) { return team_id(team) + "-m" + std::to_string(m); }
// The queued meeting turn of team `team` (built after the running jobs, one per team in turn).
std::string turn_of(int team) { return "job-" + std::to_string(team < kRunning ? team + kTeams : team); }

office::Team make_team(int i) {
  office::Team t;
  t.id = team_id(i);
  t.revision = 1;
  t.name = "Team " + std::to_string(i);
  t.leader_id = member_id(i, 0);
  for (int m = 0; m < 5; ++m) {
    office::Member member;
    member.id = member_id(i, m);
    member.name = member.id;
    t.members.push_back(member);
  }
  t.schedule.enabled = true;
  t.schedule.timezone = "UTC";
  t.schedule.weekdays = {1, 2, 3, 4, 5, 6, 7};
  t.schedule.start = "00:00";
  t.schedule.end = "00:00";
  t.schedule.end_day_offset = 1;
  t.schedule.report_minutes_before_close = 0;
  return t;
}

void must(const std::expected<void, std::string>& done) {
  if (!done) {
    std::fprintf(stderr, "%s\n", done.error().c_str());
    std::abort();
  }
}

std::set<std::string> build(Store& store) {
  std::set<std::string> active;
  auto built = store.transaction([&](Store& s) -> std::expected<void, std::string> {
    for (int i = 0; i < kTeams; ++i) {
      must(server::office::put_team(s, make_team(i)));
      office::Meeting meeting;
      meeting.id = "meeting-" + team_id(i);
      meeting.team_id = team_id(i);
      meeting.chair_id = member_id(i, 0);
      meeting.status = "in_progress";
      meeting.draft.title = "Review";
      meeting.draft.agenda = "Agenda";
      meeting.draft.invitation_reason = "Reason";
      meeting.draft.attendees = {member_id(i, 0), member_id(i, 1)};
      meeting.created_at = kStart - 60000;
      meeting.started_at = kStart - 60000;
      must(server::office::put_meeting(s, meeting));
    }
    for (int n = 0; n < kQueued + kRunning; ++n) {
      const int team = n % kTeams;
      office::Job job;
      job.id = "job-" + std::to_string(n);
      job.occurrence_key = job.id;
      job.team_id = team_id(team);
      job.kind = "task";
      job.instruction = "Work item " + std::to_string(n);
      job.due_at = 1000 + static_cast<std::uint64_t>(n);
      job.created_at = 1000;
      if (n < kRunning) {
        job.member_id = member_id(team, 2);
        job.status = "running";
        job.attempts = 1;
        job.started_at = kStart - 1000;
        job.lease_id = kHost + ":" + job.id;
        job.lease_until = kStart + 15000;
        active.insert(job.id);
      } else if (n < kRunning + kTeams) {
        job.member_id = member_id(team, 1);
        job.kind = "meeting_turn";
        job.meeting_id = "meeting-" + team_id(team);
        job.status = "queued";
      } else {
        job.member_id = member_id(team, 3 + n % 2);
        job.status = "queued";
      }
      must(server::office::put_job(s, job));
    }
    return {};
  });
  must(built);
  return active;
}

// The SELECT statements of one steady tick (every team's days already planned) with `running`
// live jobs (in the first `running` teams), in its order; the first 16 - `running` teams start
// their meeting turn.
void selects(Store& store, std::uint64_t now, int running) {
  auto& db = store.db();
  auto q = [&](std::string_view sql, std::vector<std::string> params) {
    auto rows = db.query(sql, params);
    if (!rows) std::abort();
    benchmark::DoNotOptimize(rows);
  };
  constexpr std::string_view kMeta = "SELECT value FROM metadata WHERE key=?";
  constexpr std::string_view kStatuses = "SELECT payload FROM entities WHERE kind=? AND status=? ORDER BY at,rowid";
  constexpr std::string_view kGet = "SELECT payload FROM entities WHERE kind=? AND id=?";
  constexpr std::string_view kTeamList =
      "SELECT payload FROM entities WHERE kind=? AND team_id=? ORDER BY at DESC,id DESC LIMIT ?";
  constexpr std::string_view kPrefix =
      "SELECT payload FROM entities WHERE kind=? AND occurrence>=? AND occurrence<? ORDER BY at,id";
  constexpr std::string_view kOccurrence = "SELECT id FROM entities WHERE kind=? AND occurrence=?";
  constexpr std::string_view kByOccurrence = "SELECT payload FROM entities WHERE kind='job' AND occurrence=?";
  const std::string days[] = {"2026-03-01", "2026-03-02", "2026-03-03"};

  q(kMeta, {"heartbeat"});
  q(kStatuses, {"job", "running"});
  for (int n = 0; n < running; ++n) {  // each running job's authority
    q(kGet, {"team", team_id(n % kTeams)});
    q(kMeta, {"tombstone:" + team_id(n % kTeams)});
    q(kMeta, {"host_paused"});
    q(kGet, {"run_snapshot", "job-" + std::to_string(n) + ":1"});
  }
  q(kStatuses, {"job", "response_saved"});
  q(kMeta, {"host_paused"});
  q("SELECT payload FROM entities WHERE kind=? ORDER BY at DESC,id DESC LIMIT ?", {"team", "1000"});
  for (int i = 0; i < kTeams; ++i) {
    const std::string t = team_id(i);
    q(kMeta, {"last-tick:" + t});
    q(kMeta, {"last-date:" + t});
    for (const auto& d : days) {
      const std::string day = "day:" + t + ":" + d;
      q(kGet, {"workday", day});
      if (d == days[0]) continue;  // yesterday's is missed: nothing more is read for it
      q(kPrefix, {"job", day + ":template:", day + ":template:~"});
      q(kPrefix, {"job", "manual-opening:" + t + ":" + d, "manual-opening:" + t + ":" + d + "~"});
      q(kOccurrence, {"job", day + ":plan"});
      q(kByOccurrence, {day + ":plan"});
      q(kOccurrence, {"job", day + ":report"});
      q(kByOccurrence, {day + ":report"});
    }
    q(kTeamList, {"workday", t, "50"});
    q(kPrefix, {"job", "day:" + t + ":2026-03-02:", "day:" + t + ":2026-03-02:~"});
    q(kTeamList, {"meeting", t, "200"});
    for (const char* status : {"queued", "in_progress", "summarizing"}) q(kStatuses, {"meeting", status});
    q("SELECT payload FROM entities WHERE kind=? AND parent_id=? ORDER BY at,id", {"job", "meeting-" + t});
  }
  // Dispatch: its bookkeeping reads each team once, then the queue.
  q(kStatuses, {"job", "running"});
  for (int n = 0; n < running; ++n) q(kGet, {"team", team_id(n % kTeams)});
  q(kStatuses, {"meeting", "in_progress"});
  for (int i = running; i < kTeams; ++i) q(kGet, {"team", team_id(i)});
  q(kStatuses, {"meeting", "summarizing"});
  q(kStatuses, {"job", "queued"});
  q(kMeta, {"last_dispatch_team"});
  // Each start of a meeting turn: the meeting's order, the outside-hours allowance, the circuit
  // and the two counters, then the meeting moved on.
  for (int i = 0; i < 16 - running; ++i) {
    const std::string t = team_id(i);
    const std::string meeting = "meeting-" + t;
    const std::string job = turn_of(i);
    q(kGet, {"meeting", meeting});
    q("SELECT payload FROM entities WHERE kind=? AND parent_id=? ORDER BY at,id", {"job", meeting});
    q(kMeta, {"exception:" + job});
    q(kGet, {"meeting", meeting});
    q(kMeta, {"circuit:" + t + ":2026-03-02"});
    q(kMeta, {"member-budget:" + t + ":" + t + ":" + member_id(i, 1) + ":2026-03-02"});
    q(kMeta, {"budget:" + t + ":2026-03-02"});
    q(kGet, {"meeting", meeting});
  }
  benchmark::DoNotOptimize(now);
}

void BM_Tick(benchmark::State& state) {
  const int running = static_cast<int>(state.range(0));
  const fs::path dir = temp_folder();
  auto opened = Store::open(dir / "office.sqlite3");
  if (!opened) std::abort();
  Store store = std::move(*opened);
  std::set<std::string> active = build(store);
  const fs::path profiles = dir / "agent-profiles";
  const std::string principal = "local-owner:bench";
  const std::string key(64, 'a');
  const server::office::Context ctx{store, dir, profiles, principal, key, kHost, false};
  std::uint64_t now = kStart;
  const std::size_t starts = static_cast<std::size_t>(16 - running);
  auto tick = [&] {
    auto out = server::office::coordinator::tick(ctx, now, active, server::office::runs::authorized_run,
                                                 server::office::runs::apply_response);
    if (!out) {
      std::fprintf(stderr, "tick: %s\n", out.error().c_str());
      std::abort();
    }
    // The floor below lists the reads of exactly these starts: the first teams' meeting turns.
    bool as_listed = out->size() == starts;
    for (std::size_t i = 0; as_listed && i < out->size(); ++i)
      as_listed = (*out)[i].id == turn_of(static_cast<int>(i));
    if (!as_listed) {
      for (const auto& job : *out) std::fprintf(stderr, "started %s\n", job.id.c_str());
      std::abort();
    }
  };
  // Inside a transaction that is undone afterwards, so that every round starts from one office.
  auto rewound = [&](auto body) {
    auto undone = store.transaction([&](Store&) -> std::expected<void, std::string> {
      body();
      return std::unexpected(std::string("rewind"));
    });
    if (undone || undone.error() != "rewind") std::abort();
  };

  // The first tick plans every team's days once (and starts nothing); later ticks see a steady
  // office. For the start case, the jobs past `running` then end, freeing their host slots.
  now += 2000;
  {
    auto out = server::office::coordinator::tick(ctx, now, active, server::office::runs::authorized_run,
                                                 server::office::runs::apply_response);
    if (!out || !out->empty()) std::abort();
  }
  if (running < kRunning) {
    must(store.transaction([&](Store& s) -> std::expected<void, std::string> {
      for (int n = running; n < kRunning; ++n) {
        auto job = s.get<office::Job>("job", "job-" + std::to_string(n));
        if (!job) return std::unexpected(job.error());
        job->status = "completed";
        job->finished_at = now;
        job->lease_id.reset();
        job->lease_until = 0;
        if (auto put = server::office::put_job(s, *job); !put) return put;
        active.erase(job->id);
      }
      return {};
    }));
  }
  const bool steady = starts == 0;
  now += 2000;
  auto one = [&] {
    if (steady) {
      now += 2000;
      tick();
    } else {
      rewound(tick);
    }
  };
  for (auto _ : state) one();

  const int rounds = 10;
  auto started = Clock::now();
  for (int i = 0; i < rounds; ++i) one();
  const double ticked = std::chrono::duration<double>(Clock::now() - started).count() / rounds;
  started = Clock::now();
  // The floor reads inside one transaction too, as the tick does: outside one, each statement
  // would take and drop the database's read lock and the floor would look slower than it is.
  for (int i = 0; i < rounds; ++i) rewound([&] { selects(store, now, running); });
  const double floor = std::chrono::duration<double>(Clock::now() - started).count() / rounds;
  state.counters["tick_ms"] = ticked * 1000;
  state.counters["selects_ms"] = floor * 1000;
  state.counters["tick_over_selects"] = ticked / floor;
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(BM_Tick)->ArgName("running")->Arg(16)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
