// The companion's team view rebuilds its progress list after every message of the team thread,
// over every task it has seen. Measured: one channel message taken in plus the progress list,
// with 10,000 tasks known, against the floor of sorting those tasks' progress keys once.
//
//   build/release/bench/team_view [--benchmark_filter=REGEX ...]
//     (no variables)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "client/team_view.h"

namespace msg = common::message;

namespace {

constexpr int kTasks = 10000;

msg::TaskList many_tasks() {
  msg::TaskList list{"team", {}};
  for (int i = 0; i < kTasks; ++i) {
    msg::Task task;
    task.task_id = "task-" + std::to_string(1000000007LL * i % 99991) + "-" + std::to_string(i);
    task.title = "Review the quarterly report part " + std::to_string((i * 7919) % kTasks);
    task.owner_role = i % 3 ? "writer" : "tester";
    task.status = i % 5 == 0 ? msg::TaskStatus::Done : (i % 7 == 0 ? msg::TaskStatus::Blocked : msg::TaskStatus::Open);
    task.history.push_back(msg::TaskHistory{static_cast<std::uint64_t>(i), task.status, task.owner_role, "created"});
    list.tasks.push_back(std::move(task));
  }
  return list;
}

void ObservePlusProgress(benchmark::State& state) {
  client::team_tools::Team team;
  team.observe(many_tasks());
  msg::Message message;
  message.user_id = "agent";
  message.sender_name = "Tess";
  message.conversation_id = "review";
  message.content = "working on it";
  const msg::ServerMessage frame(message);
  for (auto _ : state) {
    auto updates = team.observe(frame);
    auto progress = team.progress();
    benchmark::DoNotOptimize(updates);
    benchmark::DoNotOptimize(progress);
  }
}
BENCHMARK(ObservePlusProgress)->Unit(benchmark::kMicrosecond);

// The floor: the (rank, title, id) keys of the unfinished tasks, already gathered, sorted once.
void SortProgressKeysOnce(benchmark::State& state) {
  const msg::TaskList list = many_tasks();
  std::vector<std::tuple<int, std::string_view, std::string_view>> keys;
  for (const auto& task : list.tasks) {
    if (task.status == msg::TaskStatus::Done) continue;
    keys.emplace_back(task.status == msg::TaskStatus::Blocked ? 0 : 2, task.title, task.task_id);
  }
  for (auto _ : state) {
    auto sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    benchmark::DoNotOptimize(sorted);
  }
}
BENCHMARK(SortProgressKeysOnce)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
