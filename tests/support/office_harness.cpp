// Drives the office engine the way the server does, so tests reach every command, the frozen ones
// included, without the network:
//
//   office_harness command --data-dir DIR [--fixtures] [--identity KEY]
//       reads one office request (JSON) on standard input, opens the office as the server's
//       start-up does (fixture mode when asked), runs it through the gateway with the identity and
//       prints the answer as canonical JSON (exit 0), or "Error: <sentence>" on standard error
//       (exit 1).
//   office_harness seed --data-dir DIR [--tasks N]
//       marks DIR for test providers, writes two generic test-CLI profiles and a workspace folder,
//       and stores one active team (schedule on, UTC, open around the clock) with N tasks (2 by
//       default) and a meeting; prints {"team_id", "workspace", "member_ids", "task_ids",
//       "job_ids", "meeting_id"}.
//
// Bad usage exits 2.

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/office/request.h"
#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/actions.h"
#include "server/office/meeting.h"
#include "server/office/office.h"

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
namespace office = common::office;
using server::office::Office;

int usage() {
  std::cerr << "usage: office_harness command --data-dir DIR [--fixtures] [--identity KEY]\n"
               "       office_harness seed --data-dir DIR [--tasks N]\n";
  return 2;
}

int fail(const std::string& sentence) {
  std::cerr << "Error: " << sentence << '\n';
  return 1;
}

int command(const fs::path& data_dir, bool fixtures, const std::optional<std::string>& identity) {
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  auto request = office::read_request(text);
  if (!request) return fail(request.error().to_string());
  auto opened = Office::open(data_dir);
  if (!opened) return fail("Could not start persistent office: " + opened.error());
  if (fixtures) {
    if (auto enabled = opened->enable_fixture_mode(); !enabled) return fail(enabled.error());
  }
  auto answer = opened->command_with_receipt(*request, identity ? std::optional<std::string_view>(*identity)
                                                                : std::nullopt);
  if (!answer) return fail(answer.error());
  std::cout << json::write_canonical(*answer) << '\n';
  return 0;
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

int seed(const fs::path& data_dir, std::uint64_t tasks) {
  fs::create_directories(data_dir);
  write_text(data_dir / "OFFICE-TEST-FIXTURE", "synthetic only\n");
  const fs::path profiles = data_dir / "agent-profiles";
  fs::create_directories(profiles);
  const std::vector<std::pair<std::string, std::string>> people = {{"member-ada", "Ada"}, {"member-bo", "Bo"}};
  for (const auto& [member, name] : people) {
    write_text(profiles / (member + ".toml"),
               "name = \"" + name + "\"\nbackend = \"cli\"\ncommand = \"office-test-cli\"\nmodel = \"fixture-model\"\n"
               "capability = \"discuss\"\n");
  }
  const fs::path workspace = data_dir / "team-workspace";
  fs::create_directories(workspace);

  auto opened = Office::open(data_dir);
  if (!opened) return fail("Could not start persistent office: " + opened.error());
  auto guard = opened->locked();
  if (!guard) return fail(guard.error());
  const std::uint64_t now = server::office::now();

  office::Team team;
  team.id = server::office::id("team");
  team.revision = 1;
  team.name = "Fixture team";
  team.mission = "Exercise the office engine with synthetic work.";
  team.leader_id = people[0].first;
  team.workspace = fs::canonical(workspace).string();
  team.state = "active";
  for (const auto& [member, name] : people) {
    office::Member record;
    record.id = member;
    record.name = name;
    record.role = member == people[0].first ? "Lead" : "Analyst";
    record.profile_path = member + ".toml";
    record.responsibility = "Synthetic work";
    record.enabled = true;
    team.members.push_back(std::move(record));
  }
  team.schedule.enabled = true;
  team.schedule.timezone = "UTC";
  team.schedule.weekdays = {1, 2, 3, 4, 5, 6, 7};
  team.schedule.start = "00:00";
  team.schedule.end = "00:00";
  team.schedule.end_day_offset = 1;
  team.created_at = now;
  team.updated_at = now;

  json::Value task_ids = json::Value::array();
  json::Value job_ids = json::Value::array();
  std::string meeting_id;
  auto written = (*guard)->transaction([&](server::office::store::Store& store) -> std::expected<void, std::string> {
    if (auto put = server::office::put_team(store, team); !put) return put;
    for (std::uint64_t i = 0; i < tasks; ++i) {
      const std::string& member = people[i % people.size()].first;
      const std::string occurrence = server::office::id("seed-task");
      auto task = server::office::create_task(store, team, member, "Synthetic task " + std::to_string(i + 1),
                                              "Summarise the synthetic notes.", std::nullopt, std::nullopt,
                                              std::nullopt, now, occurrence);
      if (!task) return std::unexpected(task.error());
      auto jobs = store.statuses<office::Job>("job", "queued");
      if (!jobs) return std::unexpected(jobs.error());
      for (const auto& job : *jobs) {
        if (job.task_id == task->id) job_ids.push_back(json::Value(job.id));
      }
      task_ids.push_back(json::Value(task->id));
    }
    office::MeetingDraft draft;
    draft.kind = "review";
    draft.title = "Synthetic review";
    draft.agenda = "Review the synthetic tasks.";
    draft.invitation_reason = "Fixture meeting";
    draft.attendees = {people[0].first, people[1].first};
    auto meeting = server::office::create_meeting(store, team, draft, std::nullopt, server::office::Actor::owner(), now);
    if (!meeting) return std::unexpected(meeting.error());
    meeting_id = meeting->id;
    return {};
  });
  if (!written) return fail(written.error());

  json::Value members = json::Value::array();
  for (const auto& person : people) members.push_back(json::Value(person.first));
  json::Value out = json::Value::object();
  out.add("job_ids", std::move(job_ids));
  out.add("meeting_id", meeting_id);
  out.add("member_ids", std::move(members));
  out.add("task_ids", std::move(task_ids));
  out.add("team_id", team.id);
  out.add("workspace", team.workspace);
  std::cout << json::write_canonical(out) << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::optional<fs::path> data_dir;
  std::optional<std::string> identity;
  bool fixtures = false;
  std::uint64_t tasks = 2;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--fixtures") {
      fixtures = true;
    } else if (i + 1 < args.size() && args[i] == "--data-dir") {
      data_dir = args[++i];
    } else if (i + 1 < args.size() && args[i] == "--identity") {
      identity = args[++i];
    } else if (i + 1 < args.size() && args[i] == "--tasks") {
      const std::string& text = args[++i];
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), tasks);
      if (ec != std::errc{} || end != text.data() + text.size()) return usage();
    } else {
      return usage();
    }
  }
  if (!data_dir) return usage();
  if (args[0] == "command") return command(*data_dir, fixtures, identity);
  if (args[0] == "seed") return seed(*data_dir, tasks);
  return usage();
}
