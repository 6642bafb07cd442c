/*
 * Decides from what the office store holds whether a team's unattended work needs a change, and
 * writes only after deciding. Repeats are caught by finding what an earlier call stored: a job
 * under its occurrence key, a queued check-in, a review under a fixed id. Those lookups and the
 * writes after them are separate steps, so they must share one transaction. A plain success covers
 * both work done and nothing to do, and callers cannot tell the two apart.
 */
#include "server/office/coordinator_work.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "common/json.h"
#include "server/office/actions.h"
#include "server/office/clock.h"
#include "server/office/readouts.h"
#include "server/office/rules.h"

namespace server::office::coordinator {

namespace {

namespace json = common::json;
using common::office::Meeting;
using common::office::OfficeTask;
using common::office::Review;

// The reasons with which schedule changes cancel recurring work; such a job may be revived.
constexpr std::array<std::string_view, 3> kRevivable = {"Recurring work was removed or moved outside office hours",
                                                        "Team paused, archived or removed", "Schedule changed"};

// Compares with max - b before adding, because unsigned addition wraps. With b = 5000 and a ten
// below the maximum, plain addition gives 4989, while this returns the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Two-space indented JSON with object members in ascending key order at every depth.
std::expected<std::string, std::string> sorted_pretty(const json::Value& facts) {
  json::ParseOptions options;
  options.max_depth = json::kUnlimitedDepth;
  options.keep_source = false;
  // The ordering comes from this round trip: the canonical text has its members sorted, and
  // parsing and pretty-printing keep that order.
  auto sorted = json::parse(json::write_canonical(facts), options);
  if (!sorted) return std::unexpected(sorted.error().to_string());
  return json::write_pretty(*sorted);
}

// One heading and its entries; a list without entries keeps one empty line in their place.
void section(std::vector<std::string>& lines, std::string heading, std::vector<std::string> entries) {
  lines.emplace_back();
  lines.push_back(std::move(heading));
  if (entries.empty()) entries.emplace_back();
  for (auto& entry : entries) lines.push_back(std::move(entry));
}

}  // namespace

std::expected<std::string, std::string> run_budget_date(Store& store, const Team& team, const Job& job,
                                                        std::uint64_t at) {
  // A stored workday wins over `at`, so a run that continues past midnight still counts for the
  // day it belongs to.
  if (!job.workday_id) return budget_date(team, at);
  auto day = store.get<Workday>("workday", *job.workday_id);
  if (!day) return std::unexpected(std::move(day.error()));
  if (day->team_id != team.id) return std::unexpected(std::string("Run workday belongs to another team"));
  return day->local_date;
}

std::expected<void, std::string> recalculate(Store& store, std::string_view occurrence_key, std::uint64_t due_at,
                                             std::string_view member_id, std::optional<std::string_view> title,
                                             std::optional<std::string_view> instruction,
                                             std::optional<std::uint64_t> task_due_at) {
  auto rows = store.db().query("SELECT id,payload FROM entities WHERE kind='job' AND occurrence=?",
                               {std::string(occurrence_key)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  if (rows->empty()) return {};
  auto job = store::decode_row<Job>("job", rows->front().at(0), rows->front().at(1));
  if (!job) return std::unexpected(std::move(job.error()));
  // Checked before the status: a job that was tried once keeps its old details even if it is
  // queued again.
  if (job->attempts != 0) return {};
  // The stored reason must equal an entry of kRevivable to the letter, so rewording it where it is
  // written would leave those jobs cancelled. A cancelled job without a reason also stays as it
  // is.
  const bool revivable = job->status == "cancelled" && job->error &&
                         std::find(kRevivable.begin(), kRevivable.end(), *job->error) != kRevivable.end();
  if (job->status != "queued" && !revivable) return {};

  // Settled before any job field changes. A revivable job is still cancelled here, so it needs an
  // update even when its due time and member match.
  bool update = !(job->due_at == due_at && job->member_id == member_id && job->status == "queued" &&
                  (!instruction || job->instruction == *instruction));

  if (job->task_id) {
    auto task = store.get<OfficeTask>("task", *job->task_id);
    if (!task) return std::unexpected(std::move(task.error()));
    // Absent arguments count as matching. If a task due time is given, a task without one is out
    // of date.
    const bool current = task->member_id == member_id && task->status == "open" &&
                         (!title || task->title == *title) && (!instruction || task->instruction == *instruction) &&
                         (!task_due_at || (task->due_at && *task->due_at == *task_due_at));
    if (!current) {
      task->status = "open";
      task->member_id = std::string(member_id);
      if (title) task->title = std::string(*title);
      if (instruction) task->instruction = std::string(*instruction);
      if (task_due_at) task->due_at = *task_due_at;
      task->updated_at = now();
      if (auto stored = put_task(store, *task); !stored) return std::unexpected(std::move(stored.error()));
      // A change in the task alone also rewrites the job, even if the job's own fields already
      // match.
      update = true;
    }
  }

  if (!update) return {};
  job->due_at = due_at;
  job->member_id = std::string(member_id);
  job->status = "queued";
  // A queued job must not carry the reason and end time of its earlier cancellation.
  job->error.reset();
  job->finished_at.reset();
  if (instruction) job->instruction = std::string(*instruction);
  return put_job(store, *job);
}

std::expected<void, std::string> request_leader_review(Store& store, const Team& team,
                                                       std::optional<std::string_view> meeting_id,
                                                       std::string_view reason, std::uint64_t now) {
  // The parameter `now` hides the clock function of that name, so the checks and the queued job
  // use the caller's time.
  if (team.state != "active" || !team.schedule.enabled) return {};
  auto open = in_hours(team, now);
  if (!open) return std::unexpected(std::move(open.error()));
  if (!*open) return {};
  auto leader = operations::appointed_leader(team);
  if (!leader) return std::unexpected(std::move(leader.error()));
  auto day = budget_date(team, now);
  if (!day) return std::unexpected(std::move(day.error()));
  // The id is composed as in day:t:2026-10-05 and must match how workdays are stored. A missing
  // day is an ordinary outcome here, separate from a failed read.
  auto workday = store.maybe<Workday>("workday", "day:" + team.id + ":" + *day);
  if (!workday) return std::unexpected(std::move(workday.error()));
  if (!*workday || (*workday)->status != "open") return {};

  std::optional<std::string> context;
  if (meeting_id) {
    auto meeting = store.get<Meeting>("meeting", *meeting_id);
    if (!meeting) return std::unexpected(std::move(meeting.error()));
    if (meeting->team_id != team.id) return std::unexpected(std::string("Leadership context belongs to another team"));
    const auto& attendees = meeting->draft.attendees;
    // A restricted meeting serves as context only if the leader is among its attendees. Otherwise
    // the request ends as a success with no job and no audit record.
    if (meeting->draft.restricted && std::find(attendees.begin(), attendees.end(), *leader) == attendees.end()) {
      return {};
    }
    context = meeting->id;
  }

  auto queued = store.statuses<Job>("job", "queued");
  if (!queued) return std::unexpected(std::move(queued.error()));
  for (const auto& job : *queued) {
    // Two empty contexts compare equal, so a general check-in blocks another general one but not
    // one about a meeting. A queued plan job blocks it too; jobs that have left the queue do not.
    if (job.team_id == team.id && job.member_id == *leader && (job.kind == "leader_review" || job.kind == "plan") &&
        job.workday_id == (*workday)->id && job.meeting_id == context) {
      return {};
    }
  }

  // Times are in milliseconds, so the check-in falls due five seconds from now. Requests that
  // arrive while it is still queued are absorbed by the loop above.
  auto job = queue_job(store, team, *leader, "leader_review", context, std::nullopt, (*workday)->id, 0,
                       kLeaderReviewInstruction, saturating_add(now, 5000), id("leader-review"), now);
  if (!job) return std::unexpected(std::move(job.error()));
  const std::optional<std::string_view> context_view =
      context ? std::optional<std::string_view>(*context) : std::nullopt;
  return audit(store, team.id, context_view, *leader, job->id, "leadership",
               "Leader check-in queued: " + std::string(reason) +
                   ". Nearby updates share one pending check-in, subject to office hours and the daily allowance.",
               now);
}

std::expected<void, std::string> fallback_report(Store& store, std::string_view team_id,
                                                 std::optional<std::string_view> workday_id, std::string_view reason,
                                                 std::uint64_t now) {
  // Without a workday the id ends in manual, so a team gets one such report and later manual
  // requests write nothing. The workday day:t:2026-10-05 gives fallback-report:t:day:t:2026-10-05.
  const std::string review_id =
      "fallback-report:" + std::string(team_id) + ":" + std::string(workday_id.value_or("manual"));
  auto existing = store.db().query("SELECT payload FROM entities WHERE kind=? AND id=?", {"review", review_id});
  if (!existing) return std::unexpected(std::move(existing.error()));
  if (!existing->empty()) {
    // Decoded although the value is not used, so that a damaged row is reported instead of passing
    // for a finished report.
    auto decoded = store::decode_row<Review>("review", review_id, existing->front().at(0));
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return {};
  }
  // A report under another id also satisfies the day, but only if it is within the 200 reviews
  // fetched. Manual reports skip this search because they have no day to match.
  if (workday_id) {
    auto recent = store.list<Review>("review", team_id, 200);
    if (!recent) return std::unexpected(std::move(recent.error()));
    for (const auto& review : *recent) {
      if (review.kind == "report" && review.workday_id == *workday_id) return {};
    }
  }

  auto tasks = store.task_context(team_id, 100);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  auto meetings = store.list<Meeting>("meeting", team_id, 50);
  if (!meetings) return std::unexpected(std::move(meetings.error()));
  auto jobs = store.list<Job>("job", team_id, 100);
  if (!jobs) return std::unexpected(std::move(jobs.error()));

  std::vector<std::string> lines = {"Coordinator report \u2014 no model synthesis available.",
                                    "Reason: " + std::string(reason)};
  std::vector<std::string> entries;
  for (const auto& task : *tasks) {
    entries.push_back(task.title + " [" + task.id + "]: " + task.status + " (verified: " +
                      (task.verified ? "true" : "false") + ")");
  }
  section(lines, "Assignments:", std::move(entries));
  entries = {};
  for (const auto& meeting : *meetings) {
    entries.push_back(meeting.draft.title + " [" + meeting.id + "]: " + meeting.status);
  }
  section(lines, "Meetings:", std::move(entries));
  entries = {};
  for (const auto& job : *jobs) {
    // Selected by the presence of an error and not by status, so a cancelled job with a stored
    // reason appears under this heading too.
    if (job.error) entries.push_back(job.id + ": " + *job.error);
  }
  section(lines, "Worker failures:", std::move(entries));
  lines.emplace_back();
  lines.emplace_back(
      "Source records are available in Meetings and Activity. Completion claims remain unverified until the CEO "
      "checks them. Token and monetary billing may be unavailable.");

  // If the facts cannot be read or formatted, no report is stored at all.
  auto facts = operations::report_facts(store, team_id, workday_id);
  if (!facts) return std::unexpected(std::move(facts.error()));
  auto facts_text = sorted_pretty(*facts);
  if (!facts_text) return std::unexpected(std::move(facts_text.error()));
  lines.emplace_back();
  lines.emplace_back("Authoritative record facts:");
  lines.emplace_back("```json");
  lines.push_back(std::move(*facts_text));
  lines.emplace_back("```");

  std::string content;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The break goes before each line except the first, so the finished text does not end in a
    // newline.
    if (i != 0) content += '\n';
    content += lines[i];
  }

  Review review;
  review.id = review_id;
  review.team_id = std::string(team_id);
  review.kind = "report";
  review.title = "Daily coordinator report";
  review.content = std::move(content);
  review.status = "pending";
  // Left unset for a manual report, which keeps it from standing in for a day's report in the
  // search above.
  if (workday_id) review.workday_id = std::string(*workday_id);
  review.created_at = now;
  return put_review(store, review);
}

}  // namespace server::office::coordinator
