/*
 * Creates and cancels the office's jobs, tasks and meetings, builds reviews, and holds the small
 * checks that go with them. A new job takes one path: its member is vetted, its occurrence key is
 * looked up, and it is stored as queued. Cancelling runs downward from team to meeting to job, and
 * cancelling a job also blocks its task and writes an audit event. Errors travel as text and stop
 * a function at the first failure; writes made before that are not undone here, so a caller who
 * needs all or nothing must arrange it.
 */
#include "server/office/actions.h"

#include <openssl/rand.h>

#include <cstdlib>

#include <fmt/format.h>

#include "common/unicode.h"
#include "server/office/calendar.h"

namespace server::office {

namespace {

using common::json::Value;

constexpr std::uint64_t kAuditContentLimit = 64000;

// cancel_team searches for these same three statuses. A status added here but not there would
// leave such jobs running on when their team is cancelled.
bool cancellable(std::string_view status) {
  return status == "queued" || status == "running" || status == "response_saved";
}

// The new job of queue_job and queue_guest_job, once the member has been vetted.
std::expected<Job, std::string> queue_vetted(Store& store, const Team& team, std::string member_id,
                                             std::string_view kind, std::optional<std::string> meeting_id,
                                             std::optional<std::string> task_id,
                                             std::optional<std::string> workday_id, std::uint64_t ordinal,
                                             std::string_view instruction, std::uint64_t due_at,
                                             std::string_view occurrence_key, std::uint64_t created_at) {
  // The occurrence key is what makes a job happen once. The job id is freshly random on each call,
  // so it could not reveal a repeat, and the lookup has to come before the new job is stored.
  auto taken = store.occurrence("job", occurrence_key);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken) return std::unexpected(kOccurrenceExists);
  Job job;
  job.id = id("job");
  job.occurrence_key = std::string(occurrence_key);
  job.team_id = team.id;
  job.member_id = std::move(member_id);
  job.workday_id = std::move(workday_id);
  job.meeting_id = std::move(meeting_id);
  job.task_id = std::move(task_id);
  job.kind = std::string(kind);
  job.ordinal = ordinal;
  job.instruction = std::string(instruction);
  job.status = "queued";
  job.due_at = due_at;
  job.created_at = created_at;
  job.lease_until = 0;
  // cancel_job reads zero attempts as a job that was not started and then writes no attempt
  // record.
  job.attempts = 0;
  if (auto stored = put_job(store, job); !stored) return std::unexpected(std::move(stored.error()));
  return job;
}

Value optional_number(const std::optional<std::uint64_t>& n) { return n ? Value(*n) : Value(); }
Value optional_text(const std::optional<std::string>& s) { return s ? Value(*s) : Value(); }

// The job a review is about, from its id when it names none: "output-review:JOB",
// "decision:JOB:REST" or "artifact-review:JOB:REST".
std::optional<std::string> review_job_id(const Review& review) {
  // An explicit job id wins; the review's own id is parsed only when there is none.
  if (review.job_id) return review.job_id;
  const std::string_view id = review.id;
  if (id.starts_with("output-review:")) return std::string(id.substr(std::string_view("output-review:").size()));
  for (std::string_view prefix : {std::string_view("decision:"), std::string_view("artifact-review:")}) {
    if (!id.starts_with(prefix)) continue;
    const std::string_view rest = id.substr(prefix.size());
    // Splitting at the last colon lets the job part contain colons but not the rest:
    // "decision:job-7:a" gives "job-7", and "decision:x:y:z" gives "x:y". Without a second colon
    // no job is named.
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(0, colon));
  }
  return std::nullopt;
}

// The office window of `day` contains `at`; a window that cannot be formed contains nothing.
bool window_holds(const Team& team, calendar::Date day, calendar::Instant at) {
  auto w = calendar::window(team.schedule, day);
  // The window is half open: with hours from 09:00 to 17:00, 09:00 is inside and 17:00 is not. The
  // first test covers an error, the second a day without a window.
  return w && *w && (*w)->starts_at <= at && at < (*w)->closes_at;
}

}  // namespace

// Team "t1" and member "m2" give "guest:t1:m2". queue_job and create_task refuse ids with this
// prefix, so its spelling must match theirs.
std::string guest_token(std::string_view team_id, std::string_view member_id) {
  return fmt::format("guest:{}:{}", team_id, member_id);
}

std::expected<Job, std::string> queue_job(Store& store, const Team& team, std::string_view member_id,
                                          std::string_view kind, std::optional<std::string> meeting_id,
                                          std::optional<std::string> task_id,
                                          std::optional<std::string> workday_id, std::uint64_t ordinal,
                                          std::string_view instruction, std::uint64_t due_at,
                                          std::string_view occurrence_key, std::uint64_t created_at) {
  // A guest id is never taken on its word: only queue_guest_job, given a verified guest, queues one.
  if (member_id.starts_with("guest:")) return std::unexpected(kNotEnabledMember);
  // The lookup accepts enabled members of this team only, and nothing has been written when it
  // fails.
  if (auto found = member(team.members, member_id); !found) return std::unexpected(std::move(found.error()));
  return queue_vetted(store, team, std::string(member_id), kind, std::move(meeting_id), std::move(task_id),
                      std::move(workday_id), ordinal, instruction, due_at, occurrence_key, created_at);
}

// The job belongs to the host team, but its member id is a token built from the guest's home team.
// The guest is not looked up in the host's members, so the caller must have verified it. A guest
// job needs a meeting and carries no task.
std::expected<Job, std::string> queue_guest_job(Store& store, const Team& team, const Guest& guest,
                                                std::string_view kind, std::string meeting_id,
                                                std::optional<std::string> workday_id, std::uint64_t ordinal,
                                                std::string_view instruction, std::uint64_t due_at,
                                                std::string_view occurrence_key, std::uint64_t created_at) {
  return queue_vetted(store, team, guest_token(guest.home.id, guest.member.id), kind, std::move(meeting_id),
                      std::nullopt, std::move(workday_id), ordinal, instruction, due_at, occurrence_key,
                      created_at);
}

// Stores an open task and queues the job that carries it out. Member, title and instructions are
// all checked before the first write. The task goes in before its job so that the job can refer to
// it, and an error from queue_job, such as a repeated occurrence key, comes back after the task
// was written.
std::expected<OfficeTask, std::string> create_task(Store& store, const Team& team, std::string_view member_id,
                                                   std::string_view title, std::string_view instruction,
                                                   std::optional<std::uint64_t> due_at,
                                                   std::optional<std::string> meeting_id,
                                                   std::optional<std::string> workday_id, std::uint64_t now,
                                                   std::string_view occurrence_key) {
  if (member_id.starts_with("guest:")) return std::unexpected(kNotEnabledMember);
  if (auto found = member(team.members, member_id); !found) return std::unexpected(std::move(found.error()));
  if (auto ok = bounded(title, 1, 160, "Assignment title"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = bounded(instruction, 1, 16000, "Assignment instructions"); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  OfficeTask task;
  task.id = id("task");
  task.team_id = team.id;
  task.title = std::string(title);
  task.instruction = std::string(instruction);
  task.member_id = std::string(member_id);
  task.due_at = due_at;
  // Copied rather than moved, because both ids are still handed on to queue_job.
  task.meeting_id = meeting_id;
  task.workday_id = workday_id;
  task.status = "open";
  task.verified = false;
  task.created_at = now;
  task.updated_at = now;
  task.priority = 2;
  if (auto stored = put_task(store, task); !stored) return std::unexpected(std::move(stored.error()));
  // The job is due at once; the assignment's own due_at is kept on the task alone.
  auto job = queue_job(store, team, member_id, "task", std::move(meeting_id), task.id, std::move(workday_id), 0,
                       instruction, now, occurrence_key, now);
  if (!job) return std::unexpected(std::move(job.error()));
  return task;
}

// A job that has already ended is left as it is and counts as success, so cancel_meeting and
// cancel_team can pass over jobs without checking them first.
std::expected<void, std::string> cancel_job(Store& store, std::string_view job_id, std::string_view reason,
                                            std::uint64_t now) {
  auto job = store.get<Job>("job", job_id);
  if (!job) return std::unexpected(std::move(job.error()));
  if (!cancellable(job->status)) return {};
  job->status = "cancelled";
  job->finished_at = now;
  job->error = std::string(reason);
  if (auto stored = put_job(store, *job); !stored) return stored;

  // Only a job that was started has an attempt to close. Cancelling does not undo what that
  // attempt already did, and the outcome text says so.
  if (job->attempts != 0) {
    Value attempt = Value::object();
    attempt.add("run_id", Value(job->id));
    attempt.add("attempt", Value(job->attempts));
    attempt.add("ownership_fence", optional_text(job->lease_id));
    attempt.add("started_at", optional_number(job->started_at));
    attempt.add("finished_at", Value(now));
    attempt.add("outcome", Value("cancelled; previously submitted effects remain recorded"));
    attempt.add("reason", Value(std::string(reason)));
    attempt.add("raw_usage", optional_text(job->usage));
    // Job id and attempt number together, as in "job-7:2" for the second attempt, give each
    // attempt its own row.
    const std::string attempt_id = job->id + ":" + std::to_string(job->attempts);
    if (auto stored = store.put_value("attempt", attempt_id, job->team_id, "cancelled", now, attempt_id, attempt);
        !stored) {
      return stored;
    }
  }
  if (job->task_id) {
    auto task = store.get<OfficeTask>("task", *job->task_id);
    if (!task) return std::unexpected(std::move(task.error()));
    // The task outlives its job: it is marked blocked, not cancelled.
    task->status = "blocked";
    task->updated_at = now;
    if (auto stored = put_task(store, *task); !stored) return stored;
  }
  std::optional<std::string_view> meeting;
  if (job->meeting_id) meeting = *job->meeting_id;
  return audit(store, job->team_id, meeting, job->member_id, job->id, "cancellation", reason, now);
}

std::expected<void, std::string> cancel_meeting(Store& store, std::string_view meeting_id,
                                                std::string_view reason, std::uint64_t now) {
  auto meeting = store.get<Meeting>("meeting", meeting_id);
  if (!meeting) return std::unexpected(std::move(meeting.error()));
  // This lists the ended statuses, so a meeting in some other status is cancelled, the reverse of
  // how cancellable() treats an unfamiliar job status.
  if (meeting->status == "partial" || meeting->status == "completed" || meeting->status == "cancelled") return {};
  meeting->status = "cancelled";
  meeting->finished_at = now;
  // The reason takes the place of the minutes.
  meeting->minutes = std::string(reason);
  if (auto stored = put_meeting(store, *meeting); !stored) return stored;
  auto jobs = store.related<Job>("job", meeting->id);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  for (const Job& job : *jobs) {
    if (auto cancelled = cancel_job(store, job.id, reason, now); !cancelled) return cancelled;
  }
  return {};
}

// Jobs go first, including those without a meeting, so cancel_meeting then finds the team's jobs
// already ended and passes over them. The status searches cover all teams, hence the filter on
// team_id. Only ids are handed on, and each job or meeting is read afresh before it is changed.
std::expected<void, std::string> cancel_team(Store& store, std::string_view team_id, std::string_view reason,
                                             std::uint64_t now) {
  for (std::string_view status : {"queued", "running", "response_saved"}) {
    auto jobs = store.statuses<Job>("job", status);
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    for (const Job& job : *jobs) {
      if (job.team_id != team_id) continue;
      if (auto cancelled = cancel_job(store, job.id, reason, now); !cancelled) return cancelled;
    }
  }
  for (std::string_view status : {"queued", "in_progress", "summarizing"}) {
    auto meetings = store.statuses<Meeting>("meeting", status);
    if (!meetings) return std::unexpected(std::move(meetings.error()));
    for (const Meeting& meeting : *meetings) {
      if (meeting.team_id != team_id) continue;
      if (auto cancelled = cancel_meeting(store, meeting.id, reason, now); !cancelled) return cancelled;
    }
  }
  return {};
}

// Jobs are filed under due_at and their occurrence key, which queue_vetted looks up; tasks,
// meetings and reviews use created_at and their own id. The status is passed beside the record as
// well as inside it, so changes should go through these helpers to keep the two equal.
std::expected<void, std::string> put_job(Store& store, const Job& job) {
  return store.put("job", job.id, job.team_id, job.status, job.due_at, job.occurrence_key, job);
}

std::expected<void, std::string> put_task(Store& store, const OfficeTask& task) {
  return store.put("task", task.id, task.team_id, task.status, task.created_at, task.id, task);
}

std::expected<void, std::string> put_meeting(Store& store, const Meeting& meeting) {
  return store.put("meeting", meeting.id, meeting.team_id, meeting.status, meeting.created_at, meeting.id, meeting);
}

std::expected<void, std::string> put_review(Store& store, const Review& review) {
  return store.put("review", review.id, review.team_id, review.status, review.created_at, review.id, review);
}

// Only builds the pending review; the caller stores it with put_review. Since job_id is set,
// review_job_id need not parse the id.
Review job_review(const Job& job, std::string id, std::string kind, std::string title, std::string content,
                  std::uint64_t now) {
  Review r;
  r.id = std::move(id);
  r.team_id = job.team_id;
  r.meeting_id = job.meeting_id;
  r.workday_id = job.workday_id;
  r.job_id = job.id;
  r.kind = std::move(kind);
  r.title = std::move(title);
  r.content = std::move(content);
  r.status = "pending";
  r.created_at = now;
  return r;
}

std::expected<void, std::string> audit(Store& store, std::string_view team_id,
                                       std::optional<std::string_view> meeting_id,
                                       std::optional<std::string_view> member_id,
                                       std::optional<std::string_view> job_id, std::string_view kind,
                                       std::string_view content, std::uint64_t at) {
  auto text = [](std::optional<std::string_view> v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return std::string(*v);
  };
  common::office::Record record;
  record.seq = 0;
  record.id = id("event");
  record.team_id = std::string(team_id);
  record.meeting_id = text(meeting_id);
  record.member_id = text(member_id);
  record.job_id = text(job_id);
  record.kind = std::string(kind);
  record.timestamp = at;
  // Overlong content is shortened, not refused, so the length of a reason cannot make a
  // cancellation fail.
  record.content = std::string(common::unicode::cut(content, kAuditContentLimit));
  return store.append(record);
}

// Returns the prefix, a hyphen and a random UUID, 36 characters of lower-case hexadecimal and
// hyphens. It adds no colon, which leaves the colon free as a separator in attempt and review ids.
std::string id(std::string_view prefix) {
  unsigned char bytes[16];
  // Without the system's random source no identifier can be trusted to be unique; the office
  // cannot go on safely.
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  // The top four bits become 4 and the rest stay random: 0xab turns into 0x4b. In byte 8 the top
  // two bits become binary 10, so 0xff turns into 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out(prefix);
  out += '-';
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

// Counts Unicode scalar values after trimming, so "  ab " counts as 2 and blank text as 0, and a
// two-byte letter counts once. Trimming serves the count alone; create_task stores the text as
// given. A NUL anywhere is refused with the same message as a wrong length.
std::expected<void, std::string> bounded(std::string_view text, std::uint64_t minimum, std::uint64_t maximum,
                                         std::string_view label) {
  const std::uint64_t count = common::unicode::scalar_count(common::unicode::trim(text));
  if (count < minimum || count > maximum || text.find('\0') != std::string_view::npos) {
    return std::unexpected(fmt::format("{} must contain {}\u2013{} characters", label, minimum, maximum));
  }
  return {};
}

std::expected<void, std::string> active(const Team& team) {
  if (team.state == "active") return {};
  return std::unexpected("Team is " + team.state);
}

// Returns a copy. An unknown id and a disabled member give the same error, so callers cannot tell
// them apart.
std::expected<Member, std::string> member(std::span<const Member> members, std::string_view member_id) {
  for (const Member& m : members) {
    if (m.id == member_id && m.enabled) return m;
  }
  return std::unexpected(kNotEnabledMember);
}

// Works on the team's local date and also tries the day before, since a window may run past
// midnight. With hours from 22:00 to 02:00, 01:00 on Tuesday lies outside Tuesday's window but
// inside Monday's. A bad instant or time zone is an error, while a window that cannot be formed
// counts as closed.
std::expected<bool, std::string> in_hours(const Team& team, std::uint64_t at) {
  auto instant = calendar::instant_from_record(at);
  if (!instant) return std::unexpected(std::move(instant.error()));
  auto day = calendar::local_date_in(team.schedule.timezone, *instant);
  if (!day) return std::unexpected(std::move(day.error()));
  if (window_holds(team, *day, *instant)) return true;
  // Going through sys_days makes the step correct across month and year ends: the day before 1
  // January is 31 December.
  const calendar::Date before{date::sys_days(*day) - date::days{1}};
  return window_holds(team, before, *instant);
}

// A report is for the CEO alone, and so is a review of a report job. A review that names no job is
// not, but one whose job can no longer be found is, so a lost job gives the stricter answer.
std::expected<bool, std::string> ceo_only_review(Store& store, const Review& review) {
  if (review.kind == "report") return true;
  const auto job_id = review_job_id(review);
  if (!job_id) return false;
  auto job = store.maybe<Job>("job", *job_id);
  if (!job) return std::unexpected(std::move(job.error()));
  return !*job || (*job)->kind == "report";
}

// Maps job ids to their newest progress, where newest means the highest seq, not the latest time.
// Jobs that are not running or have no progress yet are left out, so readers must expect absent
// keys. Each running job costs one query.
std::expected<Value, std::string> latest_progress(Store& store, std::span<const Job> jobs) {
  Value out = Value::object();
  for (const Job& job : jobs) {
    if (job.status != "running") continue;
    auto rows = store.db().query(
        "SELECT at,content FROM records WHERE job_id=? AND kind='progress' ORDER BY seq DESC LIMIT 1", {job.id});
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) continue;
    Value progress = Value::object();
    progress.add("message", Value(rows->front().at(1)));
    // Before "::" the name store means the namespace, not the parameter. A time that does not
    // parse leaves a default value under the key.
    const auto at = store::parse_unsigned(rows->front().at(0));
    progress.add("timestamp", at ? Value(*at) : Value());
    out.add(job.id, std::move(progress));
  }
  return out;
}

// A native path may hold bytes that are not UTF-8. The result is valid text, but for such a path
// it may no longer name the same file.
std::string invocation_path(const std::filesystem::path& path) {
  return common::unicode::to_valid_utf8(path.native());
}

}  // namespace server::office
