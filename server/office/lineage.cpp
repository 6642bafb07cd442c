/*
 * Limits how many jobs can grow out of one run, and changes stored team state for reassignments,
 * approved operations and failed runs. begin_follow_up takes a reading before a change and
 * finish_follow_up measures the change against it, so both must bracket the body within one
 * transaction; task_from, meeting_from and leader_reassign get that by passing their writes to
 * children. The lineage entity stored under a new job's id is what begin_follow_up loads when that
 * job later proposes work itself. execute_internal and record_failure bypass this accounting and
 * open no transaction of their own, so undoing their earlier writes after a late error is up to
 * the caller.
 */
#include "server/office/lineage.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/json.h"
#include "common/unicode.h"
#include "server/office/actions.h"
#include "server/office/clock.h"
#include "server/office/coordinator_work.h"
#include "server/office/rules.h"

namespace server::office::operations {

namespace {

namespace json = common::json;
using common::office::Meeting;

// One statement serves both the first write of a key and every later overwrite, so record_failure
// need not know whether the row exists.
constexpr const char* kUpsertMeta =
    "INSERT INTO metadata(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// An absent counter and one that does not parse as unsigned both read as 0, so a root's first
// follow-up needs no row prepared for it.
std::uint64_t stored_count(const std::optional<std::string>& text) {
  if (!text) return 0;
  return store::parse_unsigned(*text).value_or(0);
}

// Accepts both integer kinds because a whole number may be held as Int or UInt. A missing member
// (null pointer), a negative number or any other kind gives nullopt and leaves the fallback to the
// caller.
std::optional<std::uint64_t> non_negative(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() == json::Kind::UInt) return v->as_uint();
  if (v->kind() == json::Kind::Int && v->as_int() >= 0) return static_cast<std::uint64_t>(v->as_int());
  return std::nullopt;
}

// The result points into the caller's string, so that optional must outlive the view and stay
// unmodified while it is in use.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

// A job without a lineage entity is its own root and its follow-ups get depth 1; otherwise the
// root is inherited and the depth is one more than the job's own. With max_followup_depth 2, root
// R creates C at depth 1, C creates G at depth 2, and G is refused because its follow-ups would be
// at depth 3.
std::expected<FollowUp, std::string> begin_follow_up(Store& store, const Job& job, const Team& team) {
  auto lineage = store.maybe<json::Value>("lineage", job.id);
  if (!lineage) return std::unexpected(std::move(lineage.error()));
  FollowUp follow_up;
  follow_up.root_job_id = job.id;
  follow_up.depth = 1;
  if (*lineage) {
    const json::Value* root = (*lineage)->find("root_job_id");
    // A damaged entry is an error and not a new root: falling back to job.id would hand the chain
    // a fresh allowance.
    if (root == nullptr || !root->is_string()) return std::unexpected(std::string("Invalid run lineage"));
    follow_up.root_job_id = root->as_string();
    // A depth that is not a non-negative integer restarts the count at 1.
    if (const auto depth = non_negative((*lineage)->find("depth"))) {
      // Saturates at the top, since adding 1 to UINT64_MAX would wrap to 0 and slip under the
      // depth limit.
      follow_up.depth = *depth == UINT64_MAX ? *depth : *depth + 1;
    }
  }
  if (follow_up.depth > team.policy.max_followup_depth) {
    return std::unexpected(std::string("Descendant delegation depth reached; human review is required"));
  }
  // The counter is keyed by team and root, not by parent, so siblings and later generations draw
  // on the same allowance.
  auto used = store.meta("descendants:" + team.id + ":" + follow_up.root_job_id);
  if (!used) return std::unexpected(std::move(used.error()));
  follow_up.used = stored_count(*used);
  // A used-up allowance refuses the follow-up before its body runs, even if that body would have
  // created no job.
  if (follow_up.used >= team.policy.max_child_jobs) {
    return std::unexpected(std::string("Initiating run's descendant work allowance reached"));
  }
  // The highest rowid marks the state before the body; rows inserted afterwards get larger ones,
  // which is how finish_follow_up recognizes them. COALESCE makes an empty table give 0.
  auto mark = store.db().query("SELECT COALESCE(MAX(rowid),0) FROM entities");
  if (!mark) return std::unexpected(std::move(mark.error()));
  follow_up.mark = mark->empty() || mark->front().empty() ? "0" : mark->front().front();
  return follow_up;
}

std::expected<void, std::string> finish_follow_up(Store& store, const Job& job, const Team& team,
                                                  const FollowUp& follow_up) {
  // Only rows of kind 'job' for this team count, so tasks, meetings and the lineage entities
  // written below use up no allowance.
  auto created =
      store.db().query("SELECT id FROM entities WHERE kind='job' AND team_id=? AND rowid>?", {team.id, follow_up.mark});
  if (!created) return std::unexpected(std::move(created.error()));
  const std::uint64_t total = follow_up.used + created->size();
  // Reaching the limit exactly is allowed. With max_child_jobs 10 and 8 used, two new jobs give 10
  // and pass, while three give 11 and are refused; after the 10, begin_follow_up turns the next
  // follow-up away.
  if (total > team.policy.max_child_jobs) {
    return std::unexpected(std::string("Proposed work exceeds the initiating run's descendant allowance"));
  }
  for (const auto& row : *created) {
    const std::string& child = row.at(0);
    json::Value link = json::Value::object();
    link.add("depth", json::Value(follow_up.depth));
    link.add("initiating_team_id", json::Value(team.id));
    link.add("parent_job_id", json::Value(job.id));
    link.add("root_job_id", json::Value(follow_up.root_job_id));
    // Stored under the child job's id, the same key begin_follow_up looks up by job.id, so the
    // child's own follow-ups continue this chain.
    if (auto stored = store.put_value("lineage", child, team.id, "linked", now(), child, link); !stored) {
      return std::unexpected(std::move(stored.error()));
    }
  }
  // Writes the new total, not an increment, which is right only because used was read in the same
  // transaction.
  return store.set_meta("descendants:" + team.id + ":" + follow_up.root_job_id, std::to_string(total));
}

// Checks the evidence, then looks for an equal unfinished task, and only then enters children. A
// carryover therefore succeeds even when the depth or the allowance is exhausted, as it creates no
// job.
std::expected<OfficeTask, std::string> task_from(Store& store, const Team& team, const Job& job,
                                                 const Assignment& assignment, std::uint64_t now,
                                                 std::string_view occurrence_key) {
  if (auto scoped = evidence(store, team.id, assignment.evidence_ids); !scoped) {
    return std::unexpected(std::move(scoped.error()));
  }
  auto tasks = store.task_context(team.id, 1000);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  for (auto& task : *tasks) {
    const bool unfinished = task.status == "open" || task.status == "in_progress" || task.status == "blocked";
    // Equality means the same member and exactly the same title and instruction. Due date,
    // dependencies and criteria are not compared, and those of the new assignment are dropped when
    // the existing task is kept.
    if (unfinished && task.member_id == assignment.member_id && task.title == assignment.title &&
        task.instruction == assignment.instruction) {
      auto logged = audit(
          store, team.id, view(job.meeting_id), job.member_id, job.id, "carryover",
          fmt::format("Existing unfinished task {} retained; duplicate assignment was not created", task.id), now);
      if (!logged) return std::unexpected(std::move(logged.error()));
      return std::move(task);
    }
  }
  return children(store, job, team, [&](Store& s) -> std::expected<OfficeTask, std::string> {
    // The task is created before its dependencies and criteria are checked, since
    // validate_dependencies needs the task itself. Each error return below makes children undo the
    // creation.
    auto task = create_task(s, team, assignment.member_id, assignment.title, assignment.instruction, assignment.due_at,
                            job.meeting_id, job.workday_id, now, occurrence_key);
    if (!task) return task;
    if (auto sound = validate_dependencies(s, *task, assignment.dependencies); !sound) {
      return std::unexpected(std::move(sound.error()));
    }
    const auto& criteria = assignment.acceptance_criteria;
    // At most 16 criteria of length 1 to 1000 each; an empty list passes. The size is tested
    // first, so an oversized list is rejected without looking at its entries.
    const bool criteria_ok = criteria.size() <= 16 && std::all_of(criteria.begin(), criteria.end(), [](const auto& c) {
                               return bool(bounded(c, 1, 1000, "Acceptance criterion"));
                             });
    if (!criteria_ok) return std::unexpected(std::string("Invalid assignment acceptance criteria"));
    task->dependencies = assignment.dependencies;
    task->acceptance.criteria = criteria;
    task->acceptance.evidence_ids = assignment.evidence_ids;
    // create_task was not given the dependencies, criteria or evidence, so the task is stored
    // again once they are filled in.
    if (auto stored = put_task(s, *task); !stored) return std::unexpected(std::move(stored.error()));
    return task;
  });
}

// The body moves draft and workday_id out, so it can run only once; children calls it a single
// time, after the limits were checked.
std::expected<Meeting, std::string> meeting_from(Store& store, const Team& team, common::office::MeetingDraft draft,
                                                 std::optional<std::string> workday_id, const Actor& actor,
                                                 std::uint64_t now, const Job& job) {
  return children(store, job, team, [&](Store& s) {
    return create_meeting(s, team, std::move(draft), std::move(workday_id), actor, now);
  });
}

// All refusals specific to reassignment come before children, so they leave the store untouched.
// Inside it, the order is to cancel the old jobs, rewrite the task, queue the new job and journal
// the handoff.
std::expected<void, std::string> leader_reassign(Store& store, const Team& team, const Job& job,
                                                 std::string_view task_id, std::string_view member_id,
                                                 std::string_view reason, std::uint64_t now) {
  if (auto ok = bounded(reason, 1, 4000, "Reassignment reason"); !ok) return std::unexpected(std::move(ok.error()));
  // Guests are refused by their id prefix alone, before the team's member list is consulted.
  if (member_id.starts_with("guest:") || !member(team.members, member_id)) {
    return std::unexpected(std::string(kNotEnabledMember));
  }
  auto task = store.get<OfficeTask>("task", task_id);
  if (!task) return std::unexpected(std::move(task.error()));
  // Unfinished here means neither verified nor cancelled, so a task reported done but not yet
  // accepted can still be moved.
  if (task->team_id != team.id || task->verified || task->status == "cancelled") {
    return std::unexpected(std::string("Reassignment target is not unfinished scoped work"));
  }
  if (task->meeting_id) {
    auto meeting = store.get<Meeting>("meeting", *task->meeting_id);
    if (!meeting) return std::unexpected(std::move(meeting.error()));
    const auto& attendees = meeting->draft.attendees;
    // The new owner gets the task's instruction, so for a restricted meeting they must have been
    // among its attendees.
    if (meeting->draft.restricted && std::find(attendees.begin(), attendees.end(), member_id) == attendees.end()) {
      return std::unexpected(std::string("Reassignment would disclose restricted context"));
    }
  }
  auto all = store.list<Job>("job", team.id, store::kAll);
  if (!all) return std::unexpected(std::move(all.error()));
  std::vector<Job> jobs;
  std::uint64_t attempts = 0;
  for (auto& candidate : *all) {
    if (candidate.task_id != task->id) continue;
    // Attempts are summed over all jobs of the task, so earlier owners' tries still count and
    // moving the task does not reset them. With task_attempts 3, jobs with 1 and 2 attempts
    // already block the move. The sum saturates instead of wrapping to a small number.
    attempts = attempts > UINT64_MAX - candidate.attempts ? UINT64_MAX : attempts + candidate.attempts;
    jobs.push_back(std::move(candidate));
  }
  const auto any = [&](std::initializer_list<std::string_view> statuses) {
    return std::any_of(jobs.begin(), jobs.end(), [&](const Job& j) {
      return std::find(statuses.begin(), statuses.end(), j.status) != statuses.end();
    });
  };
  if (any({"uncertain"}) || attempts >= team.policy.task_attempts) {
    return std::unexpected(
        std::string("Uncertain or repeatedly failed work needs human reconciliation before reassignment"));
  }
  // A run in progress, or one whose response is saved, could still deliver for the old owner, so
  // the move is refused instead of cancelling it.
  if (any({"running", "response_saved"})) {
    return std::unexpected(std::string("Task is still executing; a leader cannot replace its current owner"));
  }

  return children(store, job, team, [&](Store& s) -> std::expected<void, std::string> {
    for (const auto& old : jobs) {
      if (auto cancelled = cancel_job(s, old.id, "Leader reassigned unfinished work", now); !cancelled) {
        return cancelled;
      }
    }
    // cancel_job blocked the task; it is read back so its own write is the one replaced.
    auto current = s.get<OfficeTask>("task", task->id);
    if (!current) return std::unexpected(std::move(current.error()));
    current->member_id = std::string(member_id);
    current->status = "open";
    current->updated_at = now;
    if (auto stored = put_task(s, *current); !stored) return stored;
    // Created inside the body, this job lies above the rowid mark: it gets its lineage link and
    // counts against the root's allowance like any other child.
    auto queued = queue_job(s, team, member_id, "task", current->meeting_id, current->id, job.workday_id, 0,
                            current->instruction, now, id("leader-reassignment"), now);
    if (!queued) return std::unexpected(std::move(queued.error()));
    return audit(s, team.id, view(current->meeting_id), job.member_id, job.id, "handoff",
                 fmt::format("Existing task {} reassigned to {}: {}", current->id, member_id, reason), now);
  });
}

// Handles three operation names and refuses every other one before a task is loaded.
// share_direction returns early; the other two share the loading and team check of the target and
// the final put_task.
std::expected<void, std::string> execute_internal(const std::filesystem::path& office_dir, Store& store,
                                                  const Team& team, const common::office::Approval& approval,
                                                  std::string_view decider, std::uint64_t now) {
  const json::Value& payload = approval.payload;
  if (approval.operation == "share_direction") {
    const json::Value* content = payload.find("content");
    if (content == nullptr || !content->is_string()) {
      return std::unexpected(std::string("Exact direction content required"));
    }
    if (auto ok = bounded(content->as_string(), 1, 12000, "Direction"); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (auto logged = audit(store, team.id, std::nullopt, std::nullopt, std::nullopt, "direction",
                            "CEO-approved direction: " + content->as_string(), now);
        !logged) {
      return logged;
    }
    return coordinator::request_leader_review(store, team, std::nullopt, "CEO approved a direction", now);
  }
  if (approval.operation != "accept_task" && approval.operation != "reprioritize_task") {
    return std::unexpected(std::string("External and financial action execution is not implemented"));
  }
  const json::Value* target = payload.find("task_id");
  if (target == nullptr || !target->is_string()) return std::unexpected(std::string("Exact task target required"));
  auto task = store.get<OfficeTask>("task", target->as_string());
  if (!task) return std::unexpected(std::move(task.error()));
  // The task id comes from the approval's payload, so the task's team is compared with the
  // approving team before anything changes.
  if (task->team_id != team.id) return std::unexpected(std::string("Approved target belongs to another team"));

  if (approval.operation == "accept_task") {
    // Runs before the test below, so check_status is judged as it stands after the check. A
    // refusal there returns before put_task and leaves the approval fields unset.
    if (auto checked = check_task(office_dir, store, *task); !checked) return checked;
    if (task->status != "reported_done" || task->acceptance.check_status == "failed") {
      return std::unexpected(std::string("Target is not an acceptable submission"));
    }
    task->verified = true;
    task->acceptance.review_status = "human_accepted";
    task->acceptance.reviewer = std::string(decider);
    task->acceptance.reviewed_at = now;
  } else {
    const json::Value* priority = payload.find("priority");
    // Each integer kind is read through its own accessor, and only the signed one needs the lower
    // bound. 0 and 5 pass; 6, -1 and the string "3" are refused. The narrowing cast below
    // therefore never loses digits.
    const bool exact = priority != nullptr && priority->is_integer() &&
                       (priority->kind() == json::Kind::UInt ? priority->as_uint() <= 5
                                                             : priority->as_int() >= 0 && priority->as_int() <= 5);
    if (!exact) return std::unexpected(std::string("Exact priority 0\u20135 required"));
    task->priority =
        static_cast<std::uint32_t>(priority->kind() == json::Kind::UInt ? priority->as_uint() : priority->as_int());
  }
  task->updated_at = now;
  return put_task(store, *task);
}

// Raises the day's counter first and returns early while it is below the threshold; otherwise it
// sets the circuit flag, journals the cause and requests the report, in that order.
std::expected<void, std::string> record_failure(Store& store, const Job& job, std::string_view reason,
                                                std::uint64_t now) {
  auto team = store.get<Team>("team", job.team_id);
  if (!team) return std::unexpected(std::move(team.error()));
  // The day is derived from the run as well as from now, and both keys below use it, so the
  // counter and the circuit always refer to the same day.
  auto day = coordinator::run_budget_date(store, *team, job, now);
  if (!day) return std::unexpected(std::move(day.error()));
  const std::string key = "failures:" + team->id + ":" + *day;
  auto stored = store.meta(key);
  if (!stored) return std::unexpected(std::move(stored.error()));
  // Starts at 1 for this failure; a missing or unparsable counter, or one already at UINT64_MAX,
  // leaves it there.
  std::uint64_t count = 1;
  if (*stored) {
    if (auto parsed = store::parse_unsigned(**stored); parsed && *parsed < UINT64_MAX) count = *parsed + 1;
  }
  if (auto written = store.db().exec(kUpsertMeta, {key, std::to_string(count)}); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // With a threshold of 3, the first two failures of a day end here and the third goes on. As
  // count is at least 1, a threshold of 0 behaves like 1.
  if (count < team->policy.failure_threshold) return {};
  // The key contains the day, so the flag does not carry over to the next one; repeated failures
  // just write the same value again.
  if (auto opened = store.db().exec(kUpsertMeta, {"circuit:" + team->id + ":" + *day, "open"}); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  // The reason is cut to 1000 before it enters the journal text, which keeps a long provider
  // message from filling the entry.
  const std::string cause(common::unicode::cut(reason, 1000));
  if (auto logged =
          audit(store, team->id, view(job.meeting_id), job.member_id, job.id, "circuit",
                fmt::format("Automatic work blocked after {} provider/unsafe-output failures: {}", count, cause), now);
      !logged) {
    return logged;
  }
  return coordinator::fallback_report(store, team->id, view(job.workday_id), "Failure circuit breaker opened", now);
}

}  // namespace server::office::operations
