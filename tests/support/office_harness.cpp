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
//       and builds through the owner's commands (in fixture mode) one active team (schedule on,
//       UTC, open around the clock) with N tasks (2 by default) and a meeting, then archives one
//       workspace file as the first task's artifact; prints {"team_id", "workspace",
//       "member_ids", "task_ids", "job_ids" (each task's first job), "meeting_id",
//       "artifact_id" (null without tasks)}.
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
#include "server/office/office.h"
#include "server/office/publish.h"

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

// One owner command through the gateway, as the command route would run it.
std::expected<json::Value, std::string> seed_command(const Office& office, const office::OfficeRequest& request) {
  return office.command(request);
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
               "capability = \"external\"\n");
  }
  const fs::path workspace = data_dir / "team-workspace";
  fs::create_directories(workspace);

  // The office is built through the owner's own commands, in fixture mode so the team may be
  // saved with its schedule on. Team saving validates each profile as the client would run it: a
  // generic CLI manages its own permissions, so its capability is "external".
  auto opened = Office::open(data_dir);
  if (!opened) return fail("Could not start persistent office: " + opened.error());
  if (auto enabled = opened->enable_fixture_mode(); !enabled) return fail(enabled.error());

  office::Team team;
  team.name = "Fixture team";
  team.mission = "Exercise the office engine with synthetic work.";
  team.leader_id = people[0].first;
  team.workspace = workspace.string();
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
  auto saved = seed_command(*opened, office::OfficeRequest(office::requests::SaveTeam(std::move(team))));
  if (!saved) return fail("save_team: " + saved.error());
  const std::string team_id = saved->find("id")->as_string();
  const std::string workspace_text = saved->find("workspace")->as_string();

  json::Value task_ids = json::Value::array();
  json::Value job_ids = json::Value::array();
  std::optional<office::Job> first_job;
  for (std::uint64_t i = 0; i < tasks; ++i) {
    office::requests::Assign assign;
    assign.team_id = team_id;
    assign.member_id = people[i % people.size()].first;
    assign.title = "Synthetic task " + std::to_string(i + 1);
    assign.instruction = "Summarise the synthetic notes.";
    auto task = seed_command(*opened, office::OfficeRequest(std::move(assign)));
    if (!task) return fail("assign: " + task.error());
    const std::string task_id = task->find("id")->as_string();
    auto guard = opened->locked();
    if (!guard) return fail(guard.error());
    auto jobs = (*guard)->statuses<office::Job>("job", "queued");
    if (!jobs) return fail(jobs.error());
    for (const auto& job : *jobs) {
      if (job.task_id != task_id) continue;
      job_ids.push_back(json::Value(job.id));
      if (!first_job) first_job = job;
      break;
    }
    task_ids.push_back(json::Value(task_id));
  }

  office::requests::Meeting meeting;
  meeting.team_id = team_id;
  meeting.meeting.kind = "review";
  meeting.meeting.title = "Synthetic review";
  meeting.meeting.agenda = "Review the synthetic tasks.";
  meeting.meeting.invitation_reason = "Fixture meeting";
  meeting.meeting.attendees = {people[0].first, people[1].first};
  auto made = seed_command(*opened, office::OfficeRequest(std::move(meeting)));
  if (!made) return fail("meeting: " + made.error());
  const std::string meeting_id = made->find("id")->as_string();

  // One artifact of the first task's job, snapshotted and registered as an office run stores its
  // files: office/artifacts/<sha256> and an "artifact" entity that the task names as evidence.
  json::Value artifact_id;
  if (first_job) {
    const std::string relative = "notes/synthetic-notes.md";
    fs::create_directories(workspace / "notes");
    write_text(workspace / relative, "# Synthetic notes\n\nNothing here is real.\n");
    auto guard = opened->locked();
    if (!guard) return fail(guard.error());
    auto stored = (*guard)->get<office::Team>("team", team_id);
    if (!stored) return fail(stored.error());
    auto archived = (*guard)->transaction([&](server::office::store::Store& store) {
      return server::office::archive_artifact(opened->office_dir(), store, *stored, *first_job, relative,
                                              server::office::now());
    });
    if (!archived) return fail("archive_artifact: " + archived.error());
    auto artifacts = (*guard)->list<office::Artifact>("artifact", team_id, 1);
    if (!artifacts || artifacts->empty()) return fail("the seeded artifact was not stored");
    artifact_id = json::Value(artifacts->front().id);
  }

  json::Value members = json::Value::array();
  for (const auto& person : people) members.push_back(json::Value(person.first));
  json::Value out = json::Value::object();
  out.add("artifact_id", std::move(artifact_id));
  out.add("job_ids", std::move(job_ids));
  out.add("meeting_id", meeting_id);
  out.add("member_ids", std::move(members));
  out.add("task_ids", std::move(task_ids));
  out.add("team_id", team_id);
  out.add("workspace", workspace_text);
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
