// Cost of the office work that scans a whole team under the store lock, on a team of 10,000 tasks,
// 10,000 jobs and 10,000 meetings:
// - the fallback daily report (its own lists plus the report facts), against the same store reads
//   with their payloads decoded and nothing else;
// - meeting creation, whose daily meeting limit takes the office day of every meeting of the team,
//   against reading and decoding every meeting of the team.
// Each iteration runs inside one store transaction that is then undone, so every run sees the same
// store; the floors run the same way. Compare each pair's times: the report should stay within
// 1.5x of its reads, meeting creation within 3x of its scan.
//
//   build/release/bench/office_rules [--benchmark_filter=REGEX ...]
//     (no variables; its office goes in /tmp)

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/actions.h"
#include "server/office/coordinator_work.h"
#include "server/office/meeting.h"
#include "server/office/readouts.h"
#include "server/office/store.h"

namespace {

namespace office = common::office;
using server::office::store::kAll;
using server::office::store::Store;

constexpr int kRows = 10'000;
constexpr std::uint64_t kStart = 1'767'225'600'000;  // 2026-01-01T00:00Z
constexpr std::uint64_t kDay = 86'400'000;

const char* const kUndo = "undo";

office::Team bench_team() {
  office::Team t;
  t.id = "team-bench";
  t.leader_id = "lead";
  for (const char* id : {"lead", "a", "b"}) {
    office::Member m;
    m.id = id;
    t.members.push_back(m);
  }
  t.schedule.timezone = "America/Toronto";
  t.schedule.start = "22:00";
  t.schedule.end = "06:00";
  t.schedule.end_day_offset = 1;
  t.schedule.weekdays = {1, 2, 3, 4, 5, 6, 7};
  t.limits.meetings_per_day = 1'000'000;
  t.limits.meeting_turns = 16;
  return t;
}

// One office file, filled once: meetings spread eight a day over 1,250 days, tasks and jobs with
// errors on every tenth job, all of one team.
Store& bench_store() {
  static Store* store = [] {
    char pattern[] = "/tmp/qm-office-rules-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    auto opened = Store::open(dir / "office.sqlite3");
    if (!opened) std::abort();
    auto* s = new Store(std::move(*opened));
    const office::Team team = bench_team();
    auto filled = s->transaction([&](Store& st) -> std::expected<void, std::string> {
      if (auto ok = server::office::store::put_team(st, team); !ok) return ok;
      for (int i = 0; i < kRows; ++i) {
        const std::uint64_t at = kStart + static_cast<std::uint64_t>(i / 8) * kDay + (i % 8) * 3'600'000;
        office::OfficeTask task;
        task.id = "task-" + std::to_string(i);
        task.team_id = team.id;
        task.title = "Task " + std::to_string(i);
        task.instruction = std::string(200, 'i');
        task.member_id = "a";
        task.status = i % 3 == 0 ? "open" : "reported_done";
        task.created_at = task.updated_at = at;
        task.acceptance.criteria = {"Cites its sources"};
        task.priority = 2;
        if (auto ok = server::office::put_task(st, task); !ok) return ok;

        office::Job job;
        job.id = "job-" + std::to_string(i);
        job.occurrence_key = job.id;
        job.team_id = team.id;
        job.member_id = "a";
        job.task_id = task.id;
        job.workday_id = "day:team-bench:" + std::to_string(i / 8);
        job.kind = "task";
        job.instruction = std::string(200, 'j');
        job.status = i % 10 == 0 ? "failed" : "completed";
        if (i % 10 == 0) job.error = "Provider exited with status 1";
        job.due_at = job.created_at = at;
        job.finished_at = at + 60'000;
        job.attempts = 1;
        if (auto ok = server::office::put_job(st, job); !ok) return ok;

        office::Meeting meeting;
        meeting.id = "meeting-" + std::to_string(i);
        meeting.team_id = team.id;
        meeting.chair_id = "lead";
        meeting.status = i % 7 == 0 ? "cancelled" : "completed";
        meeting.draft.title = "Meeting " + std::to_string(i);
        meeting.draft.agenda = std::string(200, 'm');
        meeting.draft.invitation_reason = "Routine";
        meeting.draft.attendees = {"lead", "a", "b"};
        meeting.draft.scheduled_for = at;
        meeting.created_at = at;
        meeting.minutes = std::string(300, 'n');
        if (auto ok = server::office::put_meeting(st, meeting); !ok) return ok;
      }
      return {};
    });
    if (!filled) std::abort();
    return s;
  }();
  return *store;
}

template <class Body>
void undone(Body&& body) {
  auto result = bench_store().transaction([&](Store& s) -> std::expected<void, std::string> {
    body(s);
    return std::unexpected(std::string(kUndo));
  });
  benchmark::DoNotOptimize(result);
}

void BM_FallbackReport(benchmark::State& state) {
  for (auto _ : state) {
    undone([](Store& s) {
      auto written = server::office::coordinator::fallback_report(s, "team-bench", "day:team-bench:100",
                                                                  "Failure circuit breaker opened", kStart);
      if (!written) std::abort();
    });
  }
}

// The reads of the report and of its facts, decoded, with nothing built from them.
void BM_FallbackReportReads(benchmark::State& state) {
  for (auto _ : state) {
    undone([](Store& s) {
      benchmark::DoNotOptimize(s.db().query("SELECT payload FROM entities WHERE kind=? AND id=?",
                                            {"review", "fallback-report:team-bench:day:team-bench:100"}));
      benchmark::DoNotOptimize(s.list<office::Review>("review", "team-bench", 200));
      benchmark::DoNotOptimize(s.task_context("team-bench", 100));
      benchmark::DoNotOptimize(s.list<office::Meeting>("meeting", "team-bench", 50));
      benchmark::DoNotOptimize(s.list<office::Job>("job", "team-bench", 100));
      benchmark::DoNotOptimize(s.list<office::OfficeTask>("task", "team-bench", kAll));
      benchmark::DoNotOptimize(s.list<office::Meeting>("meeting", "team-bench", kAll));
      benchmark::DoNotOptimize(s.list<office::Job>("job", "team-bench", kAll));
      benchmark::DoNotOptimize(s.list<office::Approval>("approval", "team-bench", kAll));
      benchmark::DoNotOptimize(s.list<office::Source>("source", "team-bench", 64));
      benchmark::DoNotOptimize(s.records_filtered("team-bench", std::nullopt, "dissent", "", std::nullopt, 200));
    });
  }
}

void BM_CreateMeeting(benchmark::State& state) {
  const office::Team team = bench_team();
  for (auto _ : state) {
    undone([&](Store& s) {
      office::MeetingDraft draft;
      draft.kind = "standup";
      draft.title = "Standup";
      draft.agenda = "Plans for the night";
      draft.invitation_reason = "Daily";
      draft.attendees = {"a", "b"};
      draft.after_hours = true;
      draft.scheduled_for = kStart + 600 * kDay;
      auto made = server::office::create_meeting(s, team, std::move(draft), std::nullopt,
                                                 server::office::Actor::owner(), kStart);
      if (!made) std::abort();
    });
  }
}

void BM_CreateMeetingScan(benchmark::State& state) {
  for (auto _ : state) {
    undone([](Store& s) { benchmark::DoNotOptimize(s.list<office::Meeting>("meeting", "team-bench", kAll)); });
  }
}

BENCHMARK(BM_FallbackReport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FallbackReportReads)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateMeeting)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateMeetingScan)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench_store();  // filled before any timing starts
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
