/*
 * Turns the owner's requests about work, from calling a standup to purging a removed team, into
 * store changes, and answers with JSON: the stored object or a small result object. A command
 * reads what it needs, refuses with a sentence when a rule fails, and otherwise writes. Some
 * checks come after the first write and nothing here undoes one, so a caller has to run each
 * command in a transaction that rolls back on an error. Each command reads the clock once, so the
 * times it stamps agree with each other.
 */
#include "server/office/work_commands.h"

#include "server/office/actions.h"
#include "server/office/clock.h"
#include "server/office/coordinator_clock.h"
#include "server/office/coordinator_work.h"
#include "server/office/meeting.h"
#include "server/office/rules.h"

namespace server::office {

using common::json::Value;

namespace {

// The answer for commands that have no single stored object to return.
Value flag(const char* key) {
  Value out = Value::object();
  out.add(key, true);
  return out;
}

// The view borrows the string inside the optional, so that optional has to outlive it. Callers
// pass fields of objects they hold until the command ends.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The gate for commands that start or restart work. Commands that only record the owner's word,
// such as direction and review, read the team without it and so also accept a team that is not
// active.
std::expected<Team, std::string> active_team(Store& store, std::string_view team_id) {
  auto team = store.get<Team>("team", team_id);
  if (!team) return std::unexpected(team.error());
  if (auto ok = active(*team); !ok) return std::unexpected(ok.error());
  return team;
}

// The job whose occurrence key is exactly `key`, if any.
std::expected<std::optional<Job>, std::string> job_with_key(Store& store, const std::string& key) {
  // A prefix search can return longer keys too: looking for "a:plan" also finds "a:plan-2". The
  // comparison below keeps only the exact key.
  auto jobs = store.occurrence_prefix<Job>("job", key);
  if (!jobs) return std::unexpected(jobs.error());
  for (auto& job : *jobs) {
    if (job.occurrence_key == key) return std::optional<Job>(std::move(job));
  }
  // Finding no job is a normal outcome, so it is an empty optional and not an error.
  return std::optional<Job>();
}

}  // namespace

// The meeting's own rules are left to create_meeting, whose refusal is passed on unchanged.
std::expected<Value, std::string> meeting(Store& store, const requests::Meeting& r) {
  auto team = active_team(store, r.team_id);
  if (!team) return std::unexpected(team.error());
  auto made = create_meeting(store, *team, r.meeting, std::nullopt, Actor::owner(), now());
  if (!made) return std::unexpected(made.error());
  return store::to_json(*made);
}

// Queues an opening job for the leader, or returns the one the team already has for that date. For
// team t1 on 2027-01-15 the keys tried are "day:t1:2027-01-15:plan" and then
// "manual-opening:t1:2027-01-15". Repeating the request thus gives the same job and adds no second
// audit record.
std::expected<Value, std::string> standup(Store& store, const requests::Standup& r) {
  const std::uint64_t at = now();
  auto team = active_team(store, r.team_id);
  if (!team) return std::unexpected(team.error());
  // This comes before the search for an existing job, so outside office hours even a repeated
  // request needs the exception.
  if (!r.after_hours) {
    auto open = in_hours(*team, at);
    if (!open) return std::unexpected(open.error());
    if (!*open) return std::unexpected("Outside office hours. Select an explicit after-hours exception.");
  }
  auto date = coordinator::budget_date(*team, at);
  if (!date) return std::unexpected(date.error());
  const std::string manual = "manual-opening:" + team->id + ":" + *date;
  for (const std::string& key : {"day:" + team->id + ":" + *date + ":plan", manual}) {
    auto existing = job_with_key(store, key);
    if (!existing) return std::unexpected(existing.error());
    // The job's status is not looked at here: a finished or stopped one is returned as well, and
    // no new job is queued. The first star opens the expected, the second the optional.
    if (*existing) return store::to_json(**existing);
  }
  auto leader = operations::appointed_leader(*team);
  if (!leader) return std::unexpected(leader.error());
  // The manual key goes in with the job, which is how the search above finds it when the request
  // is repeated.
  auto job = queue_job(store, *team, *leader, "plan", std::nullopt, std::nullopt, std::nullopt, 0, kStandupInstruction,
                       at, manual, at);
  if (!job) return std::unexpected(job.error());
  const char* content =
      r.after_hours ? "CEO requested a standup with an after-hours exception" : "CEO requested a standup";
  if (auto ok = audit(store, team->id, std::nullopt, *leader, job->id, "owner", content, at); !ok) {
    return std::unexpected(ok.error());
  }
  // The mark is named after the job id, so it can only be written once the job is queued. A job
  // that already existed was returned earlier and gets no mark.
  if (r.after_hours) {
    if (auto ok = store.set_meta("exception:" + job->id, "true"); !ok) return std::unexpected(ok.error());
  }
  return store::to_json(*job);
}

std::expected<Value, std::string> meeting_message(Store& store, const requests::MeetingMessage& r) {
  if (auto ok = bounded(r.content, 1, 12000, "Meeting message"); !ok) return std::unexpected(ok.error());
  auto m = store.get<Meeting>("meeting", r.meeting_id);
  if (!m) return std::unexpected(m.error());
  auto team = store.get<Team>("team", m->team_id);
  if (!team) return std::unexpected(team.error());
  // A meeting takes messages until it leaves these three states. The team check refuses only
  // archived and deleted teams, so a paused team's open meeting can still be written to.
  const bool open = m->status == "queued" || m->status == "in_progress" || m->status == "summarizing";
  if (!open || team->state == "archived" || team->state == "deleted") {
    return std::unexpected("This meeting is closed; create an explicit follow-up to continue");
  }
  // The message is saved as a record of the meeting and nothing is queued for it, which is what
  // the delivery text in the answer tells the owner.
  if (auto ok = audit(store, team->id, m->id, std::nullopt, std::nullopt, "meeting_message", r.content, now()); !ok) {
    return std::unexpected(ok.error());
  }
  Value out = Value::object();
  out.add("delivery",
          "Available to the next queued member/chair turn. Running turns retain their existing snapshots; no extra "
          "model call was created.");
  out.add("saved", true);
  out.add("scope", "meeting; cross-team guests receive only their explicitly approved context");
  return out;
}

std::expected<Value, std::string> assign(Store& store, const requests::Assign& r) {
  const std::uint64_t at = now();
  auto team = active_team(store, r.team_id);
  if (!team) return std::unexpected(team.error());
  // The last argument comes from id() and contains nothing of the request, unlike the fixed key of
  // a standup. Sending the same assignment again is therefore not matched to the earlier task by
  // its content.
  auto task = create_task(store, *team, r.member_id, r.title, r.instruction, r.due_at, std::nullopt, std::nullopt, at,
                          id("manual-assignment"));
  if (!task) return std::unexpected(task.error());
  if (auto ok = audit(store, team->id, std::nullopt, r.member_id, std::nullopt, "owner", "CEO assigned work", at);
      !ok) {
    return std::unexpected(ok.error());
  }
  return store::to_json(*task);
}

// Stores the decision, records it and asks for a leader review. A review that was already decided
// can be decided again; the new status, feedback and time replace the old ones.
std::expected<Value, std::string> review(Store& store, const requests::Review& r) {
  const std::uint64_t at = now();
  const std::string& d = r.decision;
  if (d != "approved" && d != "rejected" && d != "acknowledged" && d != "changes_requested") {
    return std::unexpected("Invalid review decision");
  }
  if (auto ok = bounded(r.feedback, 0, 12000, "Feedback"); !ok) return std::unexpected(ok.error());
  auto rv = store.get<Review>("review", r.review_id);
  if (!rv) return std::unexpected(rv.error());
  rv->status = d;
  rv->feedback = r.feedback;
  rv->reviewed_at = at;
  // Status is passed beside the object as well as inside it, so both have to be set before this
  // call or they would disagree.
  if (auto ok = store.put("review", rv->id, rv->team_id, rv->status, rv->created_at, rv->id, *rv); !ok) {
    return std::unexpected(ok.error());
  }
  // Decides only the kind of the audit record below; the decision itself is already stored.
  auto owner_only = ceo_only_review(store, *rv);
  if (!owner_only) return std::unexpected(owner_only.error());
  const std::string content = "CEO " + d + " review " + rv->id + ": " + r.feedback +
                              ". This is review of the proposal, not authority to change tool permissions or execute "
                              "trades.";
  if (auto ok = audit(store, rv->team_id, view(rv->meeting_id), std::nullopt, std::nullopt,
                      *owner_only ? "leader_direction" : "direction", content, at);
      !ok) {
    return std::unexpected(ok.error());
  }
  // Read after two writes, so a missing team fails the command late and the caller's rollback has
  // to undo them.
  auto team = store.get<Team>("team", rv->team_id);
  if (!team) return std::unexpected(team.error());
  if (auto ok = coordinator::request_leader_review(store, *team, view(rv->meeting_id), "CEO reviewed a proposal", at);
      !ok) {
    return std::unexpected(ok.error());
  }
  return store::to_json(*rv);
}

// The limit of 12000 applies to the owner's text alone; the stored record is 15 characters longer
// because of its "CEO direction: " prefix.
std::expected<Value, std::string> direction(Store& store, const requests::Direction& r) {
  const std::uint64_t at = now();
  auto team = store.get<Team>("team", r.team_id);
  if (!team) return std::unexpected(team.error());
  if (auto ok = bounded(r.content, 1, 12000, "Direction"); !ok) return std::unexpected(ok.error());
  if (auto ok = audit(store, team->id, std::nullopt, std::nullopt, std::nullopt, "direction",
                      "CEO direction: " + r.content, at);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = coordinator::request_leader_review(store, *team, std::nullopt, "CEO gave a new direction", at); !ok) {
    return std::unexpected(ok.error());
  }
  return flag("saved");
}

// Either id may be absent. With both, the job is cancelled first, and a failure on the meeting
// leaves that change to the rollback. With neither, nothing is written and the answer is the same.
std::expected<Value, std::string> cancel(Store& store, const requests::Cancel& r) {
  const std::uint64_t at = now();
  if (r.job_id) {
    if (auto ok = cancel_job(store, *r.job_id, "Cancelled by CEO", at); !ok) return std::unexpected(ok.error());
  }
  if (r.meeting_id) {
    if (auto ok = cancel_meeting(store, *r.meeting_id, "Cancelled by CEO", at); !ok) return std::unexpected(ok.error());
  }
  return flag("cancelled");
}

// Puts a stopped job back in the queue, due at once, and reopens its meeting if it has one.
std::expected<Value, std::string> retry(Store& store, const requests::Retry& r) {
  const std::uint64_t at = now();
  auto job = store.get<Job>("job", r.job_id);
  if (!job) return std::unexpected(job.error());
  auto team = active_team(store, job->team_id);
  if (!team) return std::unexpected(team.error());
  // Refers to the job's own field, so it is read only before the status is overwritten below. The
  // same goes for ms and the meeting.
  const std::string& s = job->status;
  if (s != "failed" && s != "uncertain" && s != "cancelled" && s != "blocked") {
    return std::unexpected("Only stopped work can be retried");
  }
  if (job->result) return std::unexpected("A stored response is not replayed; create a new assignment");
  // Attempts are not reset by a retry: with 2 behind it a job may run a third time, with 3 it is
  // refused.
  if (job->attempts > 2) {
    return std::unexpected("The three-attempt limit is reached; create new work after correcting the cause");
  }
  if (job->meeting_id) {
    auto m = store.get<Meeting>("meeting", *job->meeting_id);
    if (!m) return std::unexpected(m.error());
    const std::string& ms = m->status;
    if (ms != "failed" && ms != "queued" && ms != "blocked" && ms != "cancelled" && ms != "in_progress") {
      return std::unexpected("Create a new meeting to revisit a completed discussion");
    }
    // The old end and deadline belong to the interrupted run, so they are cleared before the
    // meeting is queued again.
    m->status = "queued";
    m->finished_at.reset();
    m->deadline.reset();
    if (auto ok = put_meeting(store, *m); !ok) return std::unexpected(ok.error());
  }
  job->status = "queued";
  job->error.reset();
  // The old lease is dropped along with the error, so the queued job no longer carries the claim
  // of its former run.
  job->lease_id.reset();
  job->lease_until = 0;
  job->due_at = at;
  if (auto ok = put_job(store, *job); !ok) return std::unexpected(ok.error());
  // The keys hold the team and the date but no job id. Retrying one job therefore closes the
  // circuit and zeroes the failure count for the team's whole date.
  auto date = coordinator::run_budget_date(store, *team, *job, at);
  if (!date) return std::unexpected(date.error());
  if (auto ok = store.set_meta("circuit:" + team->id + ":" + *date, "closed"); !ok) return std::unexpected(ok.error());
  if (auto ok = store.set_meta("failures:" + team->id + ":" + *date, "0"); !ok) return std::unexpected(ok.error());
  if (auto ok =
          audit(store, team->id, view(job->meeting_id), job->member_id, job->id, "owner",
                "CEO explicitly retried interrupted work; external side effects must be checked before retry", at);
      !ok) {
    return std::unexpected(ok.error());
  }
  return store::to_json(*job);
}

// Records the owner's verdict on a task. Accepting needs a reported completion and checks that did
// not fail; withholding acceptance is possible in any status and despite failed checks.
std::expected<Value, std::string> verify_task(WorkScope& scope, const requests::VerifyTask& r) {
  Store& store = scope.store;
  const std::uint64_t at = now();
  if (auto ok = bounded(r.note, 1, 4000, "Verification note"); !ok) return std::unexpected(ok.error());
  auto task = store.get<OfficeTask>("task", r.task_id);
  if (!task) return std::unexpected(task.error());
  if (r.verified && task->status != "reported_done") {
    return std::unexpected("Only a reported completion can be verified");
  }
  // Must run before the check status is read, so that the verdict rests on this check and not on
  // an earlier one.
  if (auto ok = operations::check_task(scope.office_dir, store, *task); !ok) return std::unexpected(ok.error());
  if (r.verified && task->acceptance.check_status == "failed") {
    return std::unexpected("Deterministic evidence checks failed; resolve them before human acceptance");
  }
  // review_status and verified express the same verdict and have to change together.
  task->acceptance.review_status = r.verified ? "human_accepted" : "awaiting_review";
  task->verified = r.verified;
  // The name comes from the scope, not from the request, so a request cannot choose who is
  // recorded as reviewer.
  task->acceptance.reviewer = scope.principal;
  task->acceptance.note = r.note;
  task->acceptance.reviewed_at = at;
  task->updated_at = at;
  if (auto ok = put_task(store, *task); !ok) return std::unexpected(ok.error());
  if (auto ok = audit(store, task->team_id, view(task->meeting_id), std::nullopt, std::nullopt, "verification",
                      "CEO verification of " + task->id + ": " + (r.verified ? "true" : "false") + ". " + r.note, at);
      !ok) {
    return std::unexpected(ok.error());
  }
  return store::to_json(*task);
}

// Deletes a removed team's rows once no worker can still be writing to them. The name must match
// exactly, including upper and lower case.
std::expected<Value, std::string> purge(Store& store, const requests::Purge& r) {
  const std::uint64_t at = now();
  auto team = store.get<Team>("team", r.team_id);
  if (!team) return std::unexpected(team.error());
  if (team->state != "deleted" || r.confirmation != team->name) {
    return std::unexpected("Remove the team first, then confirm its exact name to purge records");
  }
  auto running = store.statuses<Job>("job", "running");
  if (!running) return std::unexpected(running.error());
  for (const Job& job : *running) {
    if (job.team_id == team->id) return std::unexpected("Wait until workers have stopped before purging");
  }
  auto jobs = store.list<Job>("job", team->id, store::kAll);
  if (!jobs) return std::unexpected(jobs.error());
  for (const Job& job : *jobs) {
    // A job that is no longer running may still have a worker until its lease ends. With at =
    // 1000, a lease until 1000 is over and passes, while one until 1500 needs a stop mark.
    if (!job.started_at || job.lease_until <= at) continue;
    auto stopped = store.meta("stopped:" + job.id);
    if (!stopped) return std::unexpected(stopped.error());
    // A missing mark or one that is not an unsigned number counts as still stopping. The number is
    // not compared with anything; it only has to parse.
    if (!*stopped || !store::parse_unsigned(**stopped)) {
      return std::unexpected("Workers are stopping. Wait for the next host update before purging records");
    }
  }
  // These two statements cover records and entities only. Marks kept in the metadata table, such
  // as a removed team's tombstone, are not deleted here.
  if (auto ok = store.db().exec("DELETE FROM records WHERE team_id=?", {team->id}); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = store.db().exec("DELETE FROM entities WHERE team_id=?", {team->id}); !ok) {
    return std::unexpected(ok.error());
  }
  Value out = Value::object();
  out.add("archive_retained", "Content snapshots are retained; no unrelated workspace files are removed.");
  out.add("purged", true);
  out.add("workspace_untouched", true);
  return out;
}

}  // namespace server::office
