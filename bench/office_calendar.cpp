// Cost of the office calendar on 10,000 local times spread over 2026-2027 in every supported zone
// (quarter-hour clocks, so skipped and repeated hours are among them):
// - resolving a local date and clock to an instant,
// - the same resolution done as a search over 113 candidate offsets, for comparison,
// - the budget-date lookup that meeting creation runs per meeting (the windows of D and D-1),
// each against the floor of one direct date/tz local-to-UTC conversion of the same local times by
// zone name, measured in the same run. "floor_ratio" is this benchmark's time over the floor's.
//
//   build/release/bench/office_calendar [--benchmark_filter=REGEX ...]
//     (no variables)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <date/tz.h>

#include "server/office/calendar.h"

namespace {

namespace calendar = server::office::calendar;
using server::office::Schedule;

struct LocalCase {
  std::string_view zone;
  calendar::Date day;
  calendar::Clock clock;
  calendar::Instant instant;  // an instant near that local time
};

const std::vector<LocalCase>& cases() {
  static const std::vector<LocalCase> all = [] {
    std::vector<LocalCase> out;
    const auto zones = calendar::zones();
    std::uint64_t seed = 0x9e3779b97f4a7c15ull;
    const calendar::Instant start = 1'767'225'600'000;  // 2026-01-01T00:00Z
    const calendar::Instant span = 2LL * 365 * 86'400'000;
    for (int i = 0; i < 10'000; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      const calendar::Instant t = start + static_cast<calendar::Instant>((seed >> 11) % span);
      const std::string_view zone = zones[i % zones.size()].iana;
      const auto day = calendar::local_date_in(zone, t).value();
      const auto clock = calendar::local_clock_in(zone, t).value();
      out.push_back({zone, day, std::chrono::floor<std::chrono::minutes>(clock) -
                                    std::chrono::floor<std::chrono::minutes>(clock) % std::chrono::minutes{15},
                     t});
    }
    return out;
  }();
  return all;
}

// The floor: the date library converts the same local times by zone name, taking the earlier
// instant when a local time occurs twice.
std::int64_t floor_pass() {
  std::int64_t sum = 0;
  for (const LocalCase& c : cases()) {
    const date::time_zone* tz = date::locate_zone(c.zone);
    const auto local = date::local_days{c.day} + c.clock;
    sum += tz->to_sys(local, date::choose::earliest).time_since_epoch().count();
  }
  return sum;
}

double seconds_per_pass(std::int64_t (*pass)(), int passes) {
  double best = 1e9;
  for (int r = 0; r < 3; ++r) {
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < passes; ++i) benchmark::DoNotOptimize(pass());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    best = std::min(best, took.count() / passes);
  }
  return best;
}

std::int64_t resolve_pass() {
  std::int64_t sum = 0;
  for (const LocalCase& c : cases()) {
    const auto r = calendar::resolve_in(c.zone, c.day, c.clock);
    sum += r ? *r : 1;
  }
  return sum;
}

// For comparison: the resolution as a search over the 113 quarter-hour offsets from +14:00 to
// -14:00, converting each candidate back to local time; what resolve_in avoids.
std::int64_t candidate_search_pass() {
  std::int64_t sum = 0;
  for (const LocalCase& c : cases()) {
    const calendar::LocalTime wanted = calendar::LocalTime{date::local_days{c.day}} + c.clock;
    for (int m = -840; m <= 840; m += 15) {
      const calendar::UtcTime candidate{wanted.time_since_epoch() + std::chrono::minutes{m}};
      const auto local = calendar::local_in(c.zone, candidate);
      if (local && *local == wanted) {
        sum += candidate.time_since_epoch().count();
        break;
      }
    }
  }
  return sum;
}

const std::vector<Schedule>& overnight_schedules() {
  static const std::vector<Schedule> all = [] {
    std::vector<Schedule> out;
    for (const calendar::Zone& z : calendar::zones()) {
      Schedule s;
      s.timezone = std::string(z.iana);
      s.weekdays = {1, 2, 3, 4, 5, 6, 7};
      s.start = "22:00";
      s.end = "06:00";
      s.end_day_offset = 1;
      out.push_back(std::move(s));
    }
    return out;
  }();
  return all;
}

// The office date that owns an instant: yesterday's when yesterday's overnight window holds it.
std::int64_t budget_date_pass() {
  std::int64_t sum = 0;
  const auto& schedules = overnight_schedules();
  for (std::size_t i = 0; i < cases().size(); ++i) {
    const LocalCase& c = cases()[i];
    const Schedule& s = schedules[i % schedules.size()];
    const auto today = calendar::local_date_in(s.timezone, c.instant);
    if (!today) continue;
    const calendar::Date yesterday{date::sys_days{*today} - date::days{1}};
    const auto before = calendar::window(s, yesterday);
    const auto current = calendar::window(s, *today);
    const bool held = before && *before && (*before)->starts_at <= c.instant && c.instant < (*before)->closes_at;
    sum += date::sys_days{held ? yesterday : *today}.time_since_epoch().count() + (current && *current ? 1 : 0);
  }
  return sum;
}

void run(benchmark::State& state, std::int64_t (*pass)()) {
  cases();
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(pass());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
  const double mine = took.count() / static_cast<double>(state.iterations());
  const double floor = seconds_per_pass(floor_pass, std::max<int>(1, static_cast<int>(state.iterations())));
  state.counters["floor_ratio"] = mine / floor;
  state.counters["per_case_ns"] = mine / static_cast<double>(cases().size()) * 1e9;
}

void Resolve10k(benchmark::State& state) { run(state, resolve_pass); }
BENCHMARK(Resolve10k)->Unit(benchmark::kMillisecond);

void CandidateSearch10k(benchmark::State& state) { run(state, candidate_search_pass); }
BENCHMARK(CandidateSearch10k)->Unit(benchmark::kMillisecond);

void BudgetDate10k(benchmark::State& state) { run(state, budget_date_pass); }
BENCHMARK(BudgetDate10k)->Unit(benchmark::kMillisecond);

void DirectConversion10k(benchmark::State& state) { run(state, floor_pass); }
BENCHMARK(DirectConversion10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
