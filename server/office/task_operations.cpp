/*
 * Each operation loads a task and the jobs that name it, then either builds a JSON answer from
 * them or edits the task in memory, stores it once and adds an audit record. Optional update
 * fields are applied in a fixed order to one copy of the task, so later steps see what earlier
 * ones did: the decision judges a task that a reassignment may just have reopened. Jobs are
 * cancelled or queued before the task itself is written, so an error halfway leaves nothing behind
 * only because the caller's transaction rolls back.
 */
#include "server/office/task_operations.h"

#include "common/message.h"
#include "server/office/actions.h"
#include "server/office/clock.h"
#include "server/office/rules.h"

namespace server::office {

using common::json::Value;
namespace requests = common::office::requests;

namespace {

// The team's jobs that ran for `task_id`, newest first.
std::expected<std::vector<Job>, std::string> task_jobs(Store& store, const OfficeTask& task) {
  // The listing covers the whole team, so jobs of other tasks and jobs without a task come back
  // too and are dropped below. No match gives an empty vector, not an error.
  auto jobs = store.list<Job>("job", task.team_id, store::kAll);
  if (!jobs) return std::unexpected(jobs.error());
  std::vector<Job> out;
  for (auto& job : *jobs) {
    if (job.task_id && *job.task_id == task.id) out.push_back(std::move(job));
  }
  return out;
}

}  // namespace

std::expected<Value, std::string> task_detail(Store& store, const requests::TaskDetail& r) {
  auto task = store.get<OfficeTask>("task", r.task_id);
  if (!task) return std::unexpected(task.error());
  auto team = store.get<Team>("team", task->team_id);
  if (!team) return std::unexpected(team.error());
  auto runs = task_jobs(store, *task);
  if (!runs) return std::unexpected(runs.error());
  // Stands when no member carries the task's member id, so a task outlives the removal of its
  // employee and still gets a role in the projection.
  std::string role = "former employee";
  for (const Member& m : team->members) {
    if (m.id == task->member_id) {
      role = m.role;
      break;
    }
  }
  // A total over all the task's jobs, not the latest job's count: jobs with 2 and 1 attempts give
  // 3.
  std::uint64_t attempts = 0;
  Value run_list = Value::array();
  for (const Job& job : *runs) {
    attempts += job.attempts;
    run_list.push_back(store::to_json(job));
  }
  // Read as plain JSON values, so the reviews go into the answer as stored, without a typed struct
  // in between.
  auto reviews = store.related<Value>("task_ai_review", r.task_id);
  if (!reviews) return std::unexpected(reviews.error());
  Value review_list = Value::array();
  for (auto& v : *reviews) review_list.push_back(std::move(v));
  Value out = Value::object();
  out.add("ai_reviews", std::move(review_list));
  out.add("projection", common::message::to_json(common::office::task_projection(*task, role, attempts)));
  out.add("runs", std::move(run_list));
  out.add("task", store::to_json(*task));
  return out;
}

std::expected<Value, std::string> task_update(TaskScope& scope, const requests::TaskUpdate& r) {
  Store& store = scope.store;
  // One timestamp serves cancellations, the queued job, the review, the task and the audit record,
  // so everything written by one intervention shares a time.
  const std::uint64_t at = now();
  auto task = store.get<OfficeTask>("task", r.task_id);
  if (!task) return std::unexpected(task.error());
  auto team = store.get<Team>("team", task->team_id);
  if (!team) return std::unexpected(team.error());
  // A paused or draft team passes here; only the reassignment below also asks `active`.
  if (team->state == "archived" || team->state == "deleted") return std::unexpected("Retired work cannot be changed");
  // Required even when a single field changes, because the note becomes part of the audit text.
  if (auto ok = bounded(r.note, 1, 4000, "Task intervention note"); !ok) return std::unexpected(ok.error());
  // An absent optional leaves the stored value alone; a present one replaces the whole list and
  // does not add to it.
  if (r.dependencies) {
    if (auto ok = operations::validate_dependencies(store, *task, *r.dependencies); !ok) {
      return std::unexpected(ok.error());
    }
    task->dependencies = *r.dependencies;
  }
  if (r.priority) {
    if (*r.priority > 5) return std::unexpected("Priority must be 0\u20135");
    task->priority = *r.priority;
  }
  if (r.criteria) {
    // 16 entries pass and 17 fail; an empty list passes and clears the criteria. After the first
    // bad entry the && skips further `bounded` calls, and one sentence answers for all causes.
    bool valid = r.criteria->size() <= 16;
    for (const auto& c : *r.criteria) valid = valid && bounded(c, 1, 1000, "Acceptance criterion").has_value();
    if (!valid) return std::unexpected("Invalid acceptance criteria");
    task->acceptance.criteria = *r.criteria;
    // The earlier verdict was given against the old criteria, so it is withdrawn. The status
    // stays, which lets a task in reported_done be accepted against the new ones.
    task->acceptance.review_status = "awaiting_review";
    task->verified = false;
  }
  if (r.evidence_ids) {
    if (auto ok = operations::evidence(store, team->id, *r.evidence_ids); !ok) return std::unexpected(ok.error());
    task->acceptance.evidence_ids = *r.evidence_ids;
  }
  // The new member is not compared with the current one: naming the same employee also cancels the
  // jobs and queues a fresh one.
  if (r.member_id) {
    if (auto ok = active(*team); !ok) return std::unexpected(ok.error());
    if (auto ok = member(team->members, *r.member_id); !ok) return std::unexpected(ok.error());
    auto jobs = task_jobs(store, *task);
    if (!jobs) return std::unexpected(jobs.error());
    // Finished jobs are passed in as well; `cancel_job` leaves a completed one completed.
    for (const Job& job : *jobs) {
      if (auto ok = cancel_job(store, job.id, "CEO reassigned existing work", at); !ok)
        return std::unexpected(ok.error());
    }
    task->member_id = *r.member_id;
    task->status = "open";
    task->verified = false;
    // Only the criteria carry over to the new employee. Everything else in the acceptance
    // described the previous result and falls back to its defaults.
    common::office::Acceptance reset;
    reset.criteria = std::move(task->acceptance.criteria);
    task->acceptance = std::move(reset);
    auto queued = queue_job(store, *team, *r.member_id, "task", task->meeting_id, task->id, std::nullopt, 0,
                            task->instruction, at, id("reassignment"), at);
    if (!queued) return std::unexpected(queued.error());
  }
  if (r.decision) {
    // Runs ahead of the verdict because accept reads the check_status that the checks leave in the
    // task.
    if (auto ok = operations::check_task(scope.office_dir, store, *task); !ok) return std::unexpected(ok.error());
    const std::string& d = *r.decision;
    if (d == "accept") {
      // Reassigning and accepting in one request is refused here, since the reassignment has just
      // set the status to open.
      if (task->status != "reported_done" || task->acceptance.check_status == "failed") {
        return std::unexpected("Only a submitted result with no failed deterministic checks can be accepted");
      }
      task->verified = true;
      task->acceptance.review_status = "human_accepted";
    } else if (d == "reject") {
      task->verified = false;
      task->acceptance.review_status = "rejected";
      // Accept demands reported_done, so a rejected task cannot be accepted until its status has
      // moved on again.
      task->status = "blocked";
    } else if (d != "check") {
      return std::unexpected("Choose check, accept or reject");
    }
    // A plain check gets here too: it keeps verdict and status but still records who looked, when
    // and with what note. Without a decision the note goes to the audit record alone.
    task->acceptance.reviewer = scope.principal;
    task->acceptance.reviewed_at = at;
    task->acceptance.note = r.note;
  }
  task->updated_at = at;
  if (auto ok = put_task(store, *task); !ok) return std::unexpected(ok.error());
  const std::string content = "Human task intervention " + task->id + ": " + r.note +
                              "; checks=" + task->acceptance.check_status +
                              ", acceptance=" + task->acceptance.review_status;
  std::optional<std::string_view> meeting;
  if (task->meeting_id) meeting = *task->meeting_id;
  if (auto ok = audit(store, team->id, meeting, std::nullopt, std::nullopt, "verification", content, at); !ok) {
    return std::unexpected(ok.error());
  }
  return store::to_json(*task);
}

std::expected<Value, std::string> cancel_task(Store& store, const requests::CancelTask& r) {
  const std::uint64_t at = now();
  auto task = store.get<OfficeTask>("task", r.task_id);
  if (!task) return std::unexpected(task.error());
  auto jobs = task_jobs(store, *task);
  if (!jobs) return std::unexpected(jobs.error());
  // Neither the task's status nor the team's state is tested first, so work of an archived team
  // can be cancelled, and a repeated call adds another audit record.
  for (const Job& job : *jobs) {
    if (auto ok = cancel_job(store, job.id, "Task cancelled by CEO", at); !ok) return std::unexpected(ok.error());
  }
  task->status = "cancelled";
  task->updated_at = at;
  // The store takes the status as an argument of its own beside the object, so this literal must
  // match the field set above.
  if (auto ok = store.put("task", task->id, task->team_id, "cancelled", task->created_at, task->id, *task); !ok) {
    return std::unexpected(ok.error());
  }
  std::optional<std::string_view> meeting;
  if (task->meeting_id) meeting = *task->meeting_id;
  if (auto ok = audit(store, task->team_id, meeting, std::nullopt, std::nullopt, "cancellation",
                      "CEO cancelled the task; previously submitted effects remain recorded", at);
      !ok) {
    return std::unexpected(ok.error());
  }
  return store::to_json(*task);
}

}  // namespace server::office
