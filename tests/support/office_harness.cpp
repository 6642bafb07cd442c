// Drives the office engine the way the server does, so tests reach every command, the frozen ones
// included, without the network:
//
//   office_harness command --data-dir DIR [--fixtures] [--identity KEY]
//       reads one office request (JSON) on standard input, opens the office as the server's
//       start-up does (fixture mode when asked), runs it through the gateway with the identity and
//       prints the answer as canonical JSON (exit 0), or "Error: <sentence>" on standard error
//       (exit 1).
//   office_harness run --data-dir DIR --job ID --provider real|reply:FILE|error:TEXT|hang
//                      [--fixtures] [--turn-seconds N]
//       leases the queued job ID as the coordinator's dispatch starts one, runs it through the job
//       runtime with the real provider turn or a fake (a reply read from FILE, an error with TEXT,
//       or a provider process that never answers, whose process group is written to standard error
//       as "provider-group PGID"), and prints the stored job. "--turn-seconds" sets the team's turn
//       deadline first.
//   office_harness runs --data-dir DIR --script FILE [--fixtures] [--apply]
//       runs a batch of jobs as `run` runs one, each with a scripted turn, in the order of FILE: a
//       JSON array of {"job": ID, "reports": [[PHASE, DETAIL], ...], "reply": TEXT} or the same
//       with "error": TEXT, whose turn hands each report to the run's progress callback (progress
//       texts, a "session" id, a "usage" object) and then gives the reply or the error. With
//       "--apply" each saved reply is then applied as `apply` applies one; an apply that fails is
//       written to standard error as "apply ID: <error>". Prints the stored jobs as a JSON array.
//   office_harness apply --data-dir DIR --job ID [--fixtures]
//       applies the job's saved reply inside one locked transaction, as the coordinator's tick
//       does, and prints the stored job.
//   office_harness seed --data-dir DIR [--tasks N]
//       marks DIR for test providers, writes two generic test-CLI profiles and a workspace folder,
//       and builds through the owner's commands (in fixture mode) one active team (schedule on,
//       UTC, open around the clock) with N tasks (2 by default) and a meeting, then archives one
//       workspace file as the first task's artifact; prints {"team_id", "workspace",
//       "member_ids", "task_ids", "job_ids" (each task's first job), "meeting_id",
//       "artifact_id" (null without tasks)}.
//   office_harness tick --data-dir DIR --now MS [--fixtures]
//       runs one coordinator tick at MS (milliseconds since the epoch) with no live workers and
//       prints the ids of the jobs it started as a JSON array (it runs no worker), or "Error: " and
//       the tick's error (exit 1).
//   office_harness loop --data-dir DIR --seconds N --provider reply:FILE|error:TEXT|hang [--fixtures]
//       runs the coordinator loop for N seconds on the system clock, with that fake provider turn
//       for every worker; tick errors go to standard error as the server would print them.
//
// Bad usage exits 2.

#include <atomic>
#include <charconv>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/json.h"
#include "common/office/request.h"
#include "common/office/team.h"
#include "common/office/work.h"
#include "server/office/actions.h"
#include "server/office/apply.h"
#include "server/office/coordinator.h"
#include "server/office/execute.h"
#include "server/office/job_dispatch.h"
#include "server/office/meeting.h"
#include "server/office/office.h"
#include "server/office/publish.h"
#include "tests/support/fake_turns.h"

namespace {

namespace fs = std::filesystem;
namespace json = common::json;
namespace office = common::office;
using server::office::Office;

int usage() {
  std::cerr << "usage: office_harness command --data-dir DIR [--fixtures] [--identity KEY]\n"
               "       office_harness seed --data-dir DIR [--tasks N]\n"
               "       office_harness tick --data-dir DIR --now MS [--fixtures]\n"
               "       office_harness loop --data-dir DIR --seconds N --provider reply:FILE|error:TEXT|hang [--fixtures]\n"
               "       office_harness run --data-dir DIR --job ID --provider real|reply:FILE|error:TEXT|hang "
               "[--fixtures] [--turn-seconds N]\n"
               "       office_harness runs --data-dir DIR --script FILE [--fixtures] [--apply]\n"
               "       office_harness apply --data-dir DIR --job ID [--fixtures]\n";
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


// ---- one run of the job runtime -------------------------------------------------------------

namespace asio = boost::asio;
namespace runs = server::office::runs;

// Leases the queued job `job_id` with the start that the coordinator's dispatch makes (its lease,
// stop key, attempt entity, daily counters, meeting, task and audit record), without dispatch's
// choice of which job goes next.
std::expected<office::Job, std::string> lease(server::office::store::Store& store, const Office& opened,
                                              const std::string& job_id, std::uint64_t now) {
  return store.transaction([&](server::office::store::Store& s) -> std::expected<office::Job, std::string> {
    auto job = s.get<office::Job>("job", job_id);
    if (!job) return std::unexpected(job.error());
    if (job->status != "queued") return std::unexpected("Job " + job_id + " is " + job->status + ", not queued");
    return server::office::coordinator::start_job(s, opened.host_id(), std::move(*job), now);
  });
}

std::optional<runs::ProviderTurn> provider(const std::string& choice, std::shared_ptr<std::atomic<int>> group) {
  if (choice == "real") return runs::ProviderTurn(runs::provider_turn);
  if (choice == "hang") return qm_testing::hanging(std::move(group));
  if (choice.starts_with("error:")) return qm_testing::answering(std::unexpected(choice.substr(6)));
  if (choice.starts_with("reply:")) {
    std::ifstream in(choice.substr(6), std::ios::binary);
    if (!in) return std::nullopt;
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return qm_testing::answering(std::move(text));
  }
  return std::nullopt;
}

std::expected<Office, std::string> open_office(const fs::path& data_dir, bool fixtures) {
  auto opened = Office::open(data_dir);
  if (!opened) return std::unexpected("Could not start persistent office: " + opened.error());
  if (fixtures) {
    if (auto enabled = opened->enable_fixture_mode(); !enabled) return std::unexpected(enabled.error());
  }
  return opened;
}

int print_job(const Office& opened, const std::string& job_id) {
  auto guard = opened.locked();
  if (!guard) return fail(guard.error());
  auto job = (*guard)->get<office::Job>("job", job_id);
  if (!job) return fail(job.error());
  std::cout << json::write_canonical(office::to_value(*job)) << '\n';
  return 0;
}

int run(const fs::path& data_dir, bool fixtures, const std::string& job_id, const std::string& choice,
        std::optional<std::uint64_t> turn_seconds) {
  auto group = std::make_shared<std::atomic<int>>(-1);
  auto turn = provider(choice, group);
  if (!turn) return usage();
  auto opened = open_office(data_dir, fixtures);
  if (!opened) return fail(opened.error());
  std::optional<office::Job> leased;
  {
    auto guard = opened->locked();
    if (!guard) return fail(guard.error());
    const std::uint64_t now = server::office::now();
    if (turn_seconds) {
      auto job = (*guard)->get<office::Job>("job", job_id);
      if (!job) return fail(job.error());
      auto team = (*guard)->get<office::Team>("team", job->team_id);
      if (!team) return fail(team.error());
      team->limits.turn_seconds = *turn_seconds;
      if (auto put = server::office::put_team(**guard, *team); !put) return fail(put.error());
    }
    auto job = lease(**guard, *opened, job_id, now);
    if (!job) return fail(job.error());
    leased = std::move(*job);
  }

  asio::io_context io;
  bool finished = false;
  std::exception_ptr failure;
  auto running = runs::execute(*opened, *leased, std::move(*turn));
  asio::co_spawn(io, std::move(running), [&](std::exception_ptr e, runs::RunEnd) {
    failure = e;
    finished = true;
  });
  io.run();
  if (failure || !finished) return fail("The run ended by an exception");
  if (group->load() > 0) std::cerr << "provider-group " << group->load() << '\n';
  return print_job(*opened, job_id);
}

// Applies the saved reply of `job_id` inside one locked transaction, as the coordinator's tick does.
std::expected<void, std::string> apply_saved(const Office& opened, const std::string& job_id) {
  auto guard = opened.locked();
  if (!guard) return std::unexpected(guard.error());
  const server::office::Context ctx = opened.context(**guard);
  return (*guard)->transaction([&](server::office::store::Store& store) -> std::expected<void, std::string> {
    auto job = store.get<office::Job>("job", job_id);
    if (!job) return std::unexpected(job.error());
    return runs::apply_response(ctx, std::move(*job), server::office::now());
  });
}

int apply(const fs::path& data_dir, bool fixtures, const std::string& job_id) {
  auto opened = open_office(data_dir, fixtures);
  if (!opened) return fail(opened.error());
  if (auto applied = apply_saved(*opened, job_id); !applied) return fail(applied.error());
  return print_job(*opened, job_id);
}

// One entry of a `runs` script: the job and its scripted turn.
std::expected<std::pair<std::string, runs::ProviderTurn>, std::string> scripted(const json::Value& entry) {
  const json::Value* job = entry.find("job");
  if (!job || !job->is_string()) return std::unexpected(std::string("a script entry names no job"));
  std::vector<qm_testing::Report> reports;
  if (const json::Value* listed = entry.find("reports")) {
    for (const json::Value& report : listed->as_array()) {
      const auto& pair = report.as_array();
      if (pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return std::unexpected("a report of " + job->as_string() + " is not [phase, detail]");
      reports.emplace_back(pair[0].as_string(), pair[1].as_string());
    }
  }
  const json::Value* reply = entry.find("reply");
  const json::Value* error = entry.find("error");
  if (reply && reply->is_string())
    return std::pair{job->as_string(), qm_testing::reporting(reports, reply->as_string())};
  if (error && error->is_string())
    return std::pair{job->as_string(), qm_testing::reporting(reports, std::unexpected(error->as_string()))};
  return std::unexpected(job->as_string() + " has neither a reply nor an error");
}

int run_script(const fs::path& data_dir, bool fixtures, const fs::path& script, bool then_apply) {
  std::ifstream in(script, std::ios::binary);
  if (!in) return usage();
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto entries = json::parse(text);
  if (!entries || !entries->is_array()) return fail("the script is not a JSON array");
  auto opened = open_office(data_dir, fixtures);
  if (!opened) return fail(opened.error());
  std::vector<std::string> job_ids;
  asio::io_context io;
  for (const json::Value& entry : entries->as_array()) {
    auto turn = scripted(entry);
    if (!turn) return fail(turn.error());
    auto& [job_id, provider_turn] = *turn;
    std::optional<office::Job> leased;
    {
      auto guard = opened->locked();
      if (!guard) return fail(guard.error());
      auto job = lease(**guard, *opened, job_id, server::office::now());
      if (!job) return fail(job.error());
      leased = std::move(*job);
    }
    bool finished = false;
    std::exception_ptr failure;
    auto running = runs::execute(*opened, *leased, std::move(provider_turn));
    asio::co_spawn(io, std::move(running), [&](std::exception_ptr e, runs::RunEnd) {
      failure = e;
      finished = true;
    });
    io.restart();
    io.run();
    if (failure || !finished) return fail("The run of " + job_id + " ended by an exception");
    job_ids.push_back(job_id);
  }
  if (then_apply) {
    for (const std::string& job_id : job_ids) {
      if (auto applied = apply_saved(*opened, job_id); !applied)
        std::cerr << "apply " << job_id << ": " << applied.error() << '\n';
    }
  }
  auto guard = opened->locked();
  if (!guard) return fail(guard.error());
  json::Value stored = json::Value::array();
  for (const std::string& job_id : job_ids) {
    auto job = (*guard)->get<office::Job>("job", job_id);
    if (!job) return fail(job.error());
    stored.push_back(office::to_value(*job));
  }
  std::cout << json::write_canonical(stored) << '\n';
  return 0;
}

// ---- the coordinator ---------------------------------------------------------------------

int tick(const fs::path& data_dir, bool fixtures, std::uint64_t now) {
  auto opened = open_office(data_dir, fixtures);
  if (!opened) return fail(opened.error());
  auto started = opened->tick(now, {});
  if (!started) return fail(started.error());
  json::Value ids = json::Value::array();
  for (const auto& job : *started) ids.push_back(json::Value(job.id));
  std::cout << json::write_canonical(ids) << '\n';
  return 0;
}

// The system clock's timer, ending the loop at the first deadline past `end`.
asio::awaitable<bool> bounded_wait(std::function<asio::awaitable<bool>(std::uint64_t)> wait, std::uint64_t deadline,
                                   std::uint64_t end) {
  if (deadline > end) co_return false;
  auto waiting = wait(deadline);
  co_return co_await std::move(waiting);
}

int loop(const fs::path& data_dir, bool fixtures, std::uint64_t seconds, const std::string& choice) {
  if (choice == "real") return usage();
  auto turn = provider(choice, std::make_shared<std::atomic<int>>(-1));
  if (!turn) return usage();
  auto opened = open_office(data_dir, fixtures);
  if (!opened) return fail(opened.error());
  auto clock = server::office::coordinator::system_clock();
  const std::uint64_t end = clock.steady() + seconds * 1000;
  auto wait = clock.wait_until;
  clock.wait_until = [wait, end](std::uint64_t deadline) { return bounded_wait(wait, deadline, end); };
  const Office office = *opened;
  server::office::coordinator::TickFn ticking = [office](std::uint64_t now, const std::set<std::string>& active) {
    return office.tick(now, active);
  };
  server::office::coordinator::LaunchFn launch = [office, turn = *turn](office::Job job) {
    return server::office::coordinator::run(office, std::move(job), turn);
  };
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, server::office::coordinator::loop(office, clock, ticking, launch, std::cerr),
                 [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) return fail("The coordinator loop ended by an exception");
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
  std::optional<std::string> job_id;
  std::optional<std::string> provider_choice;
  std::optional<std::uint64_t> turn_seconds;
  std::optional<std::uint64_t> now;
  std::optional<std::uint64_t> seconds;
  std::optional<fs::path> script;
  bool then_apply = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--fixtures") {
      fixtures = true;
    } else if (args[i] == "--apply") {
      then_apply = true;
    } else if (i + 1 < args.size() && args[i] == "--script") {
      script = args[++i];
    } else if (i + 1 < args.size() && args[i] == "--data-dir") {
      data_dir = args[++i];
    } else if (i + 1 < args.size() && args[i] == "--job") {
      job_id = args[++i];
    } else if (i + 1 < args.size() && args[i] == "--provider") {
      provider_choice = args[++i];
    } else if (i + 1 < args.size() && args[i] == "--turn-seconds") {
      const std::string& text = args[++i];
      std::uint64_t seconds = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
      if (ec != std::errc{} || end != text.data() + text.size()) return usage();
      turn_seconds = seconds;
    } else if (i + 1 < args.size() && (args[i] == "--now" || args[i] == "--seconds")) {
      const bool is_now = args[i] == "--now";
      const std::string& text = args[++i];
      std::uint64_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec != std::errc{} || end != text.data() + text.size()) return usage();
      (is_now ? now : seconds) = value;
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
  if (args[0] == "run" && job_id && provider_choice) return run(*data_dir, fixtures, *job_id, *provider_choice, turn_seconds);
  if (args[0] == "runs" && script) return run_script(*data_dir, fixtures, *script, then_apply);
  if (args[0] == "apply" && job_id) return apply(*data_dir, fixtures, *job_id);
  if (args[0] == "tick" && now) return tick(*data_dir, fixtures, *now);
  if (args[0] == "loop" && seconds && provider_choice) return loop(*data_dir, fixtures, *seconds, *provider_choice);
  return usage();
}
