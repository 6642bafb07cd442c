/*
 * Turns a worker's saved reply into office records. apply_response first cleans the stored copies
 * of the reply in one transaction, then runs apply_steps in a second, where an Applying value
 * carries the job, its team and one time through the steps in a fixed order. Content refused by an
 * office rule mostly becomes a policy or failure record, and the steps go on. A Halt undoes the
 * second transaction; if marked set_aside, a third one blocks the job and keeps the reply in a
 * review, otherwise the error goes back to the caller. Jobs not in status response_saved are left
 * alone.
 */
#include "server/office/apply.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unicode.h"
#include "server/office/actions.h"
#include "server/office/approvals.h"
#include "server/office/coordinator_work.h"
#include "server/office/execute.h"
#include "server/office/lineage.h"
#include "server/office/meeting.h"
#include "server/office/publish.h"
#include "server/office/readouts.h"
#include "server/office/redaction.h"
#include "server/office/rules.h"
#include "server/office/runs.h"
#include "server/office/runtime_output.h"
#include "server/office/runtime_prompt.h"

namespace server::office::runs {

namespace {

namespace fs = std::filesystem;
using common::json::Value;
using common::office::Job;
using common::office::Meeting;
using common::office::OfficeTask;
using common::office::Review;
using common::office::Team;
using store::Store;

constexpr std::string_view kRevoked =
    "Saved result retained for review; current authority was revoked before effects were applied";
constexpr std::string_view kUnsafeSmoke = "Readiness smoke proposed forbidden descendant work; nothing was executed";
constexpr std::string_view kNotLeader =
    "Follow-up commands rejected: this worker is not the appointed leader acting in planning, meeting synthesis, a "
    "leader check-in or a leader assignment";
constexpr std::string_view kRestrictedMeeting =
    "Meeting request rejected: restricted context cannot be passed to uninvited employees";
constexpr std::string_view kRestrictedAssignment = "Restricted meeting assignment rejected: employee was not invited";
constexpr std::string_view kOutOfScope = "AI review target is outside scope or would be self-review";
constexpr std::string_view kNulCharacter =
    "Structured office output holds a NUL character (\\u0000), which the office cannot store";
constexpr std::string_view kForeignArtifact =
    "Unattended workers can register only files published for their own run; use the validated files field";

// Why applying stopped: a fault of the reply or of the records it names sets the job aside
// (its savepoint undone, the tick goes on); anything else is a store failure that fails the tick.
struct Halt {
  std::string message;
  bool set_aside = false;
};
using Step = std::expected<void, Halt>;

std::unexpected<Halt> store_failure(std::string message) { return std::unexpected(Halt{std::move(message), false}); }
std::unexpected<Halt> set_aside(std::string message) { return std::unexpected(Halt{std::move(message), true}); }

// Turns any error into a store failure, which fails the tick. A step whose error comes from the
// reply must call set_aside or record the refusal instead, as bounded_entries and decisions do.
Step lift(std::expected<void, std::string> done) {
  if (!done) return store_failure(std::move(done.error()));
  return {};
}

// The view borrows the text of the argument, so the optional passed in must outlive the call that
// uses the view.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// One run's application: the job, its team and the office it writes to.
struct Applying {
  const Context& ctx;
  Store& store;
  // The run's own copy. Steps change it in memory, and the store sees a change at the next put.
  Job job;
  Team team;
  std::uint64_t now;

  Step record(std::string_view kind, std::string_view content, bool with_meeting = true) {
    return lift(audit(store, job.team_id, with_meeting ? view(job.meeting_id) : std::nullopt, job.member_id, job.id,
                      kind, content, now));
  }
  Step policy(std::string_view content, bool with_meeting = true) { return record("policy", content, with_meeting); }

  // Callers build the id from the job id, and from the entry's position where a reply can hold
  // several, so the reviews of one reply do not collide. Passing false for with_meeting clears the
  // meeting that job_review took from the job.
  Step review(std::string id, std::string kind, std::string title, std::string content, bool with_meeting = true) {
    Review r = job_review(job, std::move(id), std::move(kind), std::move(title), std::move(content), now);
    if (!with_meeting) r.meeting_id = std::nullopt;
    return lift(put_review(store, r));
  }

  // A record the reply's job names: gone is the reply's problem, unreadable the store's.
  template <class R>
  std::expected<R, Halt> named(std::string_view kind, const std::string& id) {
    auto found = store.maybe<R>(kind, id);
    if (!found) return store_failure(std::move(found.error()));
    if (!*found) return set_aside(std::string(kind) + " not found");
    return std::move(**found);
  }

  Step put(const Job& j) { return lift(put_job(store, j)); }

  Step unreadable(const std::string& error, const std::string& reply);
  Step smoke(const runtime::Output& out);
  Step task_result(const runtime::Output& out);
  Step minutes(const runtime::Output& out);
  Step report(const runtime::Output& out);
  Step decisions(const runtime::Output& out);
  Step follow_ups(const runtime::Output& out, bool leadership);
  Step bounded_entries(const std::vector<std::string>& entries, std::string_view label, std::string_view kind);
  Step ai_reviews(const runtime::Output& out);
  Step approvals(const runtime::Output& out);
  Step reassignments(const runtime::Output& out);
  Step files(const runtime::Output& out);
  Step artifacts(const runtime::Output& out);
  Step complete();
  bool leadership_work();
};

// Handles a reply that could not be parsed: the job, its meeting and its task are blocked, and the
// reply is kept in a review. It returns success once its writes succeed, so the caller's
// transaction commits them; a Halt for the bad reply would undo the very records that explain it.
Step Applying::unreadable(const std::string& error, const std::string& reply) {
  if (auto r = record("failure", error); !r) return r;
  if (auto r = review("output-review:" + job.id, "blocked_output", "Worker output needs review", error + "\n\n" + reply);
      !r)
    return r;
  if (auto r = lift(operations::record_failure(store, job, error, now)); !r) return r;
  job.status = "blocked";
  job.error = error;
  if (auto r = put(job); !r) return r;
  if (job.meeting_id) {
    auto meeting = named<Meeting>("meeting", *job.meeting_id);
    if (!meeting) return std::unexpected(meeting.error());
    // The flag outlasts the blocked status: if a summary is applied to this meeting later,
    // minutes() ends it as partial and not as completed.
    meeting->partial = true;
    meeting->status = "blocked";
    meeting->finished_at = now;
    if (auto r = lift(put_meeting(store, *meeting)); !r) return r;
  }
  if (job.task_id) {
    auto task = named<OfficeTask>("task", *job.task_id);
    if (!task) return std::unexpected(task.error());
    task->status = "blocked";
    task->result = reply;
    task->updated_at = now;
    if (auto r = lift(put_task(store, *task)); !r) return r;
  }
  // The report() step is not reached on this path, so a fallback report is requested here with the
  // error.
  if (job.kind == "report") {
    return lift(coordinator::fallback_report(store, job.team_id, view(job.workday_id), error, now));
  }
  return {};
}

// None of the proposed work is carried out in either branch; the lists only decide between blocked
// and completed. apply_steps returns straight after this call, so the ordinary steps do not run
// for a smoke job.
Step Applying::smoke(const runtime::Output& out) {
  const bool unsafe = !out.assignments.empty() || !out.meetings.empty() || !out.standup_attendees.empty() ||
                      !out.approvals.empty() || !out.files.empty() || !out.artifacts.empty() ||
                      !out.reassignments.empty();
  if (unsafe) {
    job.status = "blocked";
    job.error = std::string(kUnsafeSmoke);
    if (auto r = lift(operations::record_failure(store, job, "Unsafe smoke output", now)); !r) return r;
  } else {
    job.status = "completed";
  }
  return put(job);
}

Step Applying::task_result(const runtime::Output& out) {
  if (!job.task_id) return {};
  auto task = named<OfficeTask>("task", *job.task_id);
  if (!task) return std::unexpected(task.error());
  // A status other than reported_done, an unknown word included, blocks the task.
  task->status = out.status == "reported_done" ? "reported_done" : "blocked";
  task->result = out.summary;
  // A new result starts unjudged, so verdicts on an earlier result do not carry over to it. An
  // opinion applied later by ai_reviews can raise review_status to ai_reviewed.
  task->acceptance.check_status = "not_checked";
  task->acceptance.review_status = "awaiting_review";
  task->verified = false;
  task->updated_at = now;
  return lift(put_task(store, *task));
}

Step Applying::minutes(const runtime::Output& out) {
  if (job.kind != "summary" || !job.meeting_id) return {};
  auto meeting = named<Meeting>("meeting", *job.meeting_id);
  if (!meeting) return std::unexpected(meeting.error());
  meeting->minutes = out.summary;
  meeting->finished_at = now;
  meeting->status = meeting->partial ? "partial" : "completed";
  return lift(put_meeting(store, *meeting));
}

Step Applying::report(const runtime::Output& out) {
  if (job.kind != "report") return {};
  // The facts are read from the store and placed beside the worker's summary, so the reader of the
  // review can compare the claim with the records.
  auto facts = operations::report_facts(store, job.team_id, view(job.workday_id));
  if (!facts) return store_failure(std::move(facts.error()));
  std::string content = out.summary + "\n\nAuthoritative record facts:\n```json\n" +
                        common::json::write_pretty(*facts) + "\n```";
  if (!common::unicode::trim(out.public_summary).empty()) {
    content += "\n\nProposed team summary \xE2\x80\x94 review and use Give direction to share explicitly:\n" +
               out.public_summary;
  }
  // The last argument leaves the meeting out of the review, even when the job has one.
  return review("report:" + job.id, "report", team.name + " daily report", std::move(content), false);
}

// A refused decision does not stop the others. One with a title or proposal out of range is
// skipped without a record, while one with bad evidence leaves a policy record.
Step Applying::decisions(const runtime::Output& out) {
  for (std::size_t index = 0; index < out.decisions.size(); ++index) {
    const auto& decision = out.decisions[index];
    if (!bounded(decision.title, 1, 160, "Decision title") || !bounded(decision.proposal, 1, 12000, "Proposal")) continue;
    if (auto checked = operations::evidence(store, job.team_id, decision.evidence); !checked) {
      if (auto r = policy("Decision evidence rejected: " + checked.error()); !r) return r;
      continue;
    }
    // The index is the place in the reply, counting refused entries: if the first decision is
    // refused and the second kept, the kept one gets the id decision:JOB:1.
    if (auto r = review("decision:" + job.id + ":" + std::to_string(index), "decision", decision.title,
                        decision.proposal + "\nEvidence: " + joined(decision.evidence, ", "));
        !r)
      return r;
  }
  return {};
}

// Three things must hold: the member is the appointed leader, the job is of one of the four kinds
// below, and the team is active. A leader's report or meeting_turn job therefore gives no right to
// hand out work.
bool Applying::leadership_work() {
  auto leader = operations::appointed_leader(team);
  if (!leader || *leader != job.member_id) return false;
  const bool kind = job.kind == "plan" || job.kind == "task" || job.kind == "summary" || job.kind == "leader_review";
  return kind && team.state == "active";
}

Step Applying::follow_ups(const runtime::Output& out, bool leadership) {
  if (!leadership) {
    // A worker without leadership who asked for nothing leaves no trace; one who did ask gets a
    // single policy record, however many entries were dropped.
    if (out.meetings.empty() && out.assignments.empty() && out.standup_attendees.empty()) return {};
    return policy(kNotLeader);
  }
  if (job.kind == "plan" && !out.standup_attendees.empty()) {
    // A stored exception for this plan job changes two things together: the standup is marked as
    // after hours, and it is requested in the owner's name instead of the member's. The presence
    // of the key counts; its value is not looked at.
    auto exception = store.meta("exception:" + job.id);
    if (!exception) return store_failure(std::move(exception.error()));
    common::office::MeetingDraft draft = common::office::MeetingDraft::default_();
    draft.kind = "standup";
    draft.title = team.name + " standup";
    draft.agenda = out.summary;
    draft.attendees = out.standup_attendees;
    draft.invitation_reason = "Leader selected these employees from the mission and outstanding work";
    draft.after_hours = exception->has_value();
    const Actor actor = exception->has_value() ? Actor::owner() : Actor::member(job.member_id);
    auto meeting = operations::meeting_from(store, team, std::move(draft), job.workday_id, actor, now, job);
    if (!meeting) {
      if (auto r = policy("Standup request rejected: " + meeting.error(), false); !r) return r;
    }
  }
  std::optional<Meeting> own;
  // Loads the job's own meeting at most once, when the first meeting or assignment needs it, and
  // both loops share it. For a job without a meeting, own stays empty and the restriction tests
  // below do not apply.
  auto own_meeting = [&]() -> Step {
    if (own || !job.meeting_id) return {};
    auto meeting = named<Meeting>("meeting", *job.meeting_id);
    if (!meeting) return std::unexpected(meeting.error());
    own = std::move(*meeting);
    return {};
  };
  for (const auto& requested : out.meetings) {
    if (auto r = own_meeting(); !r) return r;
    if (own && own->draft.restricted) {
      // A request out of a restricted meeting must itself be restricted and name invited people
      // alone. With m1 and m2 invited, a restricted request for m1 passes this test, one for m1
      // and m3 is refused, and an unrestricted one for m1 is refused too.
      bool invited = requested.restricted;
      for (const auto& attendee : requested.attendees) invited = invited && contains(own->draft.attendees, attendee);
      if (!invited) {
        if (auto r = policy(kRestrictedMeeting); !r) return r;
        continue;
      }
    }
    auto meeting = operations::meeting_from(store, team, requested, job.workday_id, Actor::member(job.member_id), now, job);
    if (!meeting) {
      if (auto r = policy("Meeting request rejected: " + meeting.error()); !r) return r;
    }
  }
  for (std::size_t index = 0; index < out.assignments.size(); ++index) {
    const auto& assignment = out.assignments[index];
    if (auto r = own_meeting(); !r) return r;
    if (own && own->draft.restricted && !contains(own->draft.attendees, assignment.member_id)) {
      if (auto r = policy(kRestrictedAssignment); !r) return r;
      continue;
    }
    // The key depends on the job and the place in the reply alone, so an assignment gets the same
    // key whenever the reply is applied: the third one of job-7 is job-7:assignment:2. Refused
    // entries use up their number as well.
    const std::string occurrence = job.id + ":assignment:" + std::to_string(index);
    auto task = operations::task_from(store, team, job, assignment, now, occurrence);
    if (!task) {
      if (auto r = policy("Assignment rejected: " + task.error()); !r) return r;
    }
  }
  return {};
}

// Unlike a bad decision or assignment, one bad entry here stops the whole application: a blank
// dissent counts 0 characters, sets the job aside and undoes what earlier steps wrote. Good
// entries are recorded untrimmed.
Step Applying::bounded_entries(const std::vector<std::string>& entries, std::string_view label, std::string_view kind) {
  for (const auto& entry : entries) {
    if (auto ok = bounded(entry, 1, 4000, label); !ok) return set_aside(std::move(ok.error()));
    if (auto r = record(kind, entry); !r) return r;
  }
  return {};
}

Step Applying::ai_reviews(const runtime::Output& out) {
  for (std::size_t index = 0; index < out.reviews.size(); ++index) {
    const auto& opinion = out.reviews[index];
    // Each opinion gets its own nested transaction, so a refusal halfway undoes that opinion's
    // writes and not those of earlier steps. The refusal is recorded after it has ended, otherwise
    // the policy record would be undone as well.
    auto done = store.transaction([&](Store& s) -> std::expected<void, std::string> {
      auto task = s.get<OfficeTask>("task", opinion.task_id);
      if (!task) return std::unexpected(task.error());
      // A worker may judge tasks of its own team, but not one assigned to itself.
      if (task->team_id != job.team_id || task->member_id == job.member_id)
        return std::unexpected(std::string(kOutOfScope));
      auto seen = runtime::visible(s, view(task->meeting_id), job);
      if (!seen) return std::unexpected(seen.error());
      if (!*seen) return std::unexpected(std::string(kOutOfScope));
      if (auto ok = bounded(opinion.conclusion, 1, 4000, "AI review"); !ok) return ok;
      if (auto ok = operations::evidence(s, job.team_id, opinion.evidence_ids); !ok) return ok;
      const std::string id = "ai-review:" + job.id + ":" + std::to_string(index);
      Value evidence = Value::array();
      for (const auto& e : opinion.evidence_ids) evidence.push_back(Value(e));
      Value entity = Value::object();
      entity.add("conclusion", opinion.conclusion);
      entity.add("created_at", Value(now));
      entity.add("evidence_ids", std::move(evidence));
      entity.add("id", id);
      entity.add("kind", "ai_review; opinion, not proof");
      entity.add("reviewer_id", job.member_id);
      entity.add("run_id", job.id);
      entity.add("task_id", task->id);
      entity.add("team_id", job.team_id);
      if (auto put = s.put_value("task_ai_review", id, job.team_id, "ai_reviewed", now, id, entity); !put) return put;
      // A verified task keeps its review status, though the opinion is still stored and audited.
      // On an unverified task the opinion moves review_status but does not set verified.
      if (!task->verified) {
        task->acceptance.review_status = "ai_reviewed";
        task->updated_at = now;
        if (auto put = put_task(s, *task); !put) return put;
      }
      return audit(s, job.team_id, view(job.meeting_id), job.member_id, job.id, "ai_review",
                   "AI opinion for " + task->id + ": " + opinion.conclusion +
                       ". This is not acceptance or deterministic proof.",
                   now);
    });
    if (!done) {
      if (auto r = policy("AI review rejected: " + done.error()); !r) return r;
    }
  }
  return {};
}

// Workers without leadership reach this step too, since apply_steps does not tie it to leadership.
// A refused proposal is undone on its own and recorded, and the next one is tried.
Step Applying::approvals(const runtime::Output& out) {
  for (const auto& proposal : out.approvals) {
    auto proposed = store.transaction([&](Store& s) -> std::expected<Value, std::string> {
      return propose_approval(s, job.team_id, job.id, proposal.operation, proposal.payload, proposal.rationale,
                              proposal.evidence_ids, proposal.expires_at, now);
    });
    if (!proposed) {
      if (auto r = policy("Approval proposal rejected: " + proposed.error()); !r) return r;
    }
  }
  return {};
}

// apply_steps calls this for leadership work alone; from other workers the list is passed over.
Step Applying::reassignments(const runtime::Output& out) {
  for (const auto& move : out.reassignments) {
    auto moved = operations::leader_reassign(store, team, job, move.task_id, move.member_id, move.reason, now);
    if (!moved) {
      if (auto r = policy("Reassignment rejected: " + moved.error()); !r) return r;
    }
  }
  return {};
}

Step Applying::files(const runtime::Output& out) {
  for (std::size_t index = 0; index < out.files.size(); ++index) {
    const auto& file = out.files[index];
    // A failed publication undoes its own store writes, then leaves both a record and a review,
    // and the next file is tried. The job itself still completes, and the review says that the
    // submission cannot be accepted yet.
    auto published = store.transaction(
        [&](Store& s) { return publish_text_file(ctx.office_dir, s, team, job, file, now); });
    if (published) continue;
    if (auto r = record("artifact_failure", published.error()); !r) return r;
    if (auto r = review("file-review:" + job.id + ":" + std::to_string(index), "artifact_failure",
                        "Generated file could not be published",
                        "Filename: " + file.name + "\n" + published.error() +
                            "\nThe worker's submission is unverified and cannot be accepted until the failed "
                            "publication is resolved.");
        !r)
      return r;
  }
  return {};
}

// Whether `path` lies in the run's own published-output folder, by whole components.
bool own_output(std::string_view path, const Job& job) {
  const fs::path given{std::string(path)};
  const std::vector<std::string> want = {std::string(kOutputFolder), job.team_id, job.id};
  auto part = given.begin();
  // The first three parts must match one to one, so each expected item has to be a single path
  // component. For job-1 of team-1, a path of kOutputFolder, team-1, job-1 and a file name passes,
  // while one with job-10 fails, which a comparison of text prefixes would let through. A leading
  // slash or dot is a part of its own and fails the match.
  for (const auto& expected : want) {
    if (part == given.end() || part->string() != expected) return false;
    ++part;
  }
  return true;
}

Step Applying::artifacts(const runtime::Output& out) {
  for (std::size_t index = 0; index < out.artifacts.size(); ++index) {
    const std::string& path = out.artifacts[index];
    // Starts out as the refusal and is replaced only when archiving is tried, so a foreign path
    // ends in the same failure handling as an archive error. A fixture context lifts the folder
    // rule.
    std::expected<void, std::string> archived = std::unexpected(std::string(kForeignArtifact));
    if (ctx.fixture || own_output(path, job)) {
      archived = store.transaction(
          [&](Store& s) { return archive_artifact(ctx.office_dir, s, team, job, path, now); });
    }
    if (archived) continue;
    if (auto r = record("artifact_failure", archived.error()); !r) return r;
    if (auto r = review("artifact-review:" + job.id + ":" + std::to_string(index), "artifact_failure",
                        "Output file could not be archived",
                        "Claimed path: " + path + "\n" + archived.error() +
                            "\nCheck the worker's reported result and workspace before verifying this assignment.");
        !r)
      return r;
  }
  return {};
}

Step Applying::complete() {
  job.status = "completed";
  if (auto r = put(job); !r) return r;
  // The leader's own tasks are left out, since the leader would otherwise be asked to review its
  // own work.
  if (job.kind == "task" && job.member_id != team.leader_id) {
    return lift(coordinator::request_leader_review(store, team, view(job.meeting_id),
                                                   "Employee assignment has a new result", now));
  }
  return {};
}

Step apply_steps(const Context& ctx, Store& store, const Job& given, std::uint64_t now) {
  if (given.status != "response_saved") return {};
  auto team = store.maybe<Team>("team", given.team_id);
  if (!team) return store_failure(std::move(team.error()));
  if (!*team) return set_aside("team not found");
  Applying run{ctx, store, given, std::move(**team), now};
  // The records the job names must still be there; the run check below would otherwise fail on
  // them as if the store had.
  if (given.meeting_id) {
    if (auto meeting = run.named<Meeting>("meeting", *given.meeting_id); !meeting)
      return std::unexpected(meeting.error());
  }
  if (given.task_id) {
    if (auto task = run.named<OfficeTask>("task", *given.task_id); !task) return std::unexpected(task.error());
  }

  auto authorized = authorized_run(ctx, run.job, now);
  if (!authorized) return store_failure(std::move(authorized.error()));
  if (!*authorized) {
    // Returning success commits the cancelled status. The job keeps its result, so the reply is
    // not lost, but none of its effects are applied.
    run.job.status = "cancelled";
    run.job.error = std::string(kRevoked);
    return run.put(run.job);
  }

  const std::string reply = run.job.result.value_or("");
  // A meeting turn is not parsed: its reply stays as the job's result, and the steps below do not
  // run.
  if (run.job.kind == "meeting_turn") {
    run.job.status = "completed";
    return run.put(run.job);
  }
  auto out = runtime::parse_output(reply);
  // The reader's sentence quotes what it could not read, a NUL character of the reply included.
  if (!out) return run.unreadable(runtime::storable(out.error()), reply);
  if (runtime::holds_nul(reply)) return set_aside(std::string(kNulCharacter));
  if (run.job.kind == "smoke") return run.smoke(*out);

  // Decided once, before the first step, and used for both follow-ups and reassignments, so the
  // two cannot disagree.
  const bool leadership = run.leadership_work();
  for (auto step : {&Applying::task_result, &Applying::minutes, &Applying::report, &Applying::decisions}) {
    if (auto r = (run.*step)(*out); !r) return r;
  }
  if (auto r = run.follow_ups(*out, leadership); !r) return r;
  if (auto r = run.bounded_entries(out->dissent, "Dissent", "dissent"); !r) return r;
  if (auto r = run.ai_reviews(*out); !r) return r;
  if (auto r = run.bounded_entries(out->blockers, "Blocker", "blocker"); !r) return r;
  if (auto r = run.approvals(*out); !r) return r;
  if (leadership) {
    if (auto r = run.reassignments(*out); !r) return r;
  }
  if (auto r = run.files(*out); !r) return r;
  if (auto r = run.artifacts(*out); !r) return r;
  return run.complete();
}

// The job of a reply that cannot be applied, set aside with its reply kept for the owner.
std::expected<void, std::string> set_job_aside(const Context& ctx, const Job& given, const std::string& error,
                                               std::uint64_t now) {
  // The failed transaction has been undone, so this one starts from the cleaned job as stored. The
  // job's task and meeting are not changed here, unlike in unreadable(), since one of them being
  // gone may be the reason for the Halt.
  return ctx.store.transaction([&](Store& store) -> std::expected<void, std::string> {
    auto stored = store.get<Job>("job", given.id);
    if (!stored) return std::unexpected(stored.error());
    Job job = std::move(*stored);
    const std::string reply = job.result.value_or("");
    job.status = "blocked";
    job.error = std::string(common::unicode::cut(error, kMaxErrorChars));
    if (auto put = put_job(store, job); !put) return put;
    // The id and kind are those unreadable() uses, so both failures reach the owner in the same
    // form.
    const Review r = job_review(job, "output-review:" + job.id, "blocked_output", "Worker output needs review",
                                error + "\n\n" + reply, now);
    if (auto put = put_review(store, r); !put) return put;
    return audit(store, job.team_id, view(job.meeting_id), job.member_id, job.id, "failure",
                 "Saved output could not be applied: " + error, now);
  });
}

// A reply saved by an earlier build may hold what today's run redaction removes (a credential
// escaped where that build looked only at the reply's JSON, a secret-named variable it did not
// list). Every stored copy of it, the job's result and usage, the "response" record and the
// attempt's raw usage, is cleaned before anything of the reply is read, outside the savepoint of
// its application, so that it stays cleaned whatever applying does. A reply that today's
// redaction leaves as it is writes nothing.
std::expected<Job, std::string> clean_saved(const Context& ctx, Job job, std::uint64_t now) {
  const std::vector<std::string> secrets = redaction_list(ctx.owner_key);
  // Cleans the text in place and tells whether it changed, so that the writes below happen for
  // real changes alone.
  auto clean = [&](std::string& text) {
    std::string cleaned = runtime::redact_whole(runtime::storable(text), secrets);
    if (cleaned == text) return false;
    text = std::move(cleaned);
    return true;
  };
  return ctx.store.transaction([&](Store& store) -> std::expected<Job, std::string> {
    bool changed = false;
    for (std::optional<std::string>* text : {&job.result, &job.usage}) {
      if (*text && clean(**text)) changed = true;
    }
    if (changed) {
      if (auto put = put_job(store, job); !put) return std::unexpected(std::move(put.error()));
    }
    const std::string record_id = "response:" + job.id;
    auto response = store.record_content(record_id);
    if (!response) return std::unexpected(std::move(response.error()));
    if (*response && clean(**response)) {
      if (auto rewritten = store.rewrite_content(record_id, **response); !rewritten)
        return std::unexpected(std::move(rewritten.error()));
    }
    // Names the job's current attempt, such as job-7:2 when attempts is 2; earlier attempts are
    // not touched.
    const std::string attempt_id = job.id + ":" + std::to_string(job.attempts);
    auto attempt = store.maybe<Value>("attempt", attempt_id);
    if (!attempt) return std::unexpected(std::move(attempt.error()));
    if (!*attempt) return job;
    Value payload = std::move(**attempt);
    Value* usage = payload.find("raw_usage");
    // The cleaning works on the string inside payload, so the other fields are written back as
    // they were read. Usage that is missing or not text leaves the attempt alone.
    if (!usage || !usage->is_string() || !clean(usage->as_string())) return job;
    // The job's finish time goes into the at column, and now stands in when none is set. Using now
    // throughout would make an old attempt look new.
    if (auto put = store.put_value("attempt", attempt_id, job.team_id, "response_saved", job.finished_at.value_or(now),
                                   attempt_id, payload);
        !put)
      return std::unexpected(std::move(put.error()));
    return job;
  });
}

}  // namespace

std::expected<void, std::string> apply_response(const Context& ctx, Job job, std::uint64_t now) {
  // Makes a repeated call a no-op: a reply applied once leaves its job completed, blocked or
  // cancelled.
  if (job.status != "response_saved") return {};
  auto cleaned = clean_saved(ctx, std::move(job), now);
  if (!cleaned) return std::unexpected(std::move(cleaned.error()));
  job = std::move(*cleaned);
  // Kept outside the lambda because the transaction hands back plain text, which would lose the
  // mark that tells a bad reply from a store failure.
  std::optional<Halt> halted;
  auto applied = ctx.store.transaction([&](Store& store) -> std::expected<void, std::string> {
    auto done = apply_steps(ctx, store, job, now);
    if (done) return {};
    halted = done.error();
    return std::unexpected(done.error().message);
  });
  if (applied) return {};
  // A failure without a Halt means that the transaction itself failed, for example at its commit.
  // It goes back to the caller like a store failure, with the job still response_saved, so the
  // reply can be applied again.
  if (!halted || !halted->set_aside) return applied;
  return set_job_aside(ctx, job, halted->message, now);
}

}  // namespace server::office::runs
