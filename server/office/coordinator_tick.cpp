/*
 * Runs one coordinator pass as a single database transaction and returns the jobs whose workers
 * should start. `tick` first tests the stored heartbeat with `held_by_other`, then writes its own
 * and hands over to `settle_and_dispatch`. That helper goes through running jobs, saved replies,
 * the host pause, the teams and dispatch in that order, since each step builds on the state the
 * earlier ones left in the store. Running jobs whose lease ran out go to `recover`. Every store
 * failure is returned at once, so that the transaction can undo what was already written.
 */
#include "server/office/coordinator_tick.h"

#include <unistd.h>

#include "common/json.h"
#include "server/office/actions.h"
#include "server/office/coordinator_work.h"
#include "server/office/job_dispatch.h"
#include "server/office/office.h"

namespace server::office::coordinator {

namespace {

using common::json::Value;
using common::office::Meeting;
using common::office::OfficeTask;
using common::office::Review;
using Error = std::unexpected<std::string>;

// The heartbeat is one metadata row: the first tick inserts it and later ticks overwrite its
// value.
constexpr std::string_view kUpsert =
    "INSERT INTO metadata(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// An absent text becomes an explicit JSON null, so an attempt record has the same keys for every
// run.
Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// The returned view borrows the text, so the optional must outlive the call it is passed to;
// `recover` passes fields of its own `job`.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Steps of the tick after the lease: running jobs, saved replies, host pause, team phases,
// dispatch.
std::expected<std::vector<Job>, std::string> settle_and_dispatch(const Context& ctx, std::uint64_t now,
                                                                 const std::set<std::string>& active,
                                                                 const AuthorizeRun& authorize,
                                                                 const ApplyReply& apply) {
  Store& store = ctx.store;
  auto running = store.statuses<Job>("job", "running");
  if (!running) return Error(std::move(running.error()));
  for (Job& job : *running) {
    // Authority is checked before the lease, so a revoked run is cancelled whether its lease is
    // live or expired, and is neither renewed nor recovered.
    auto allowed = authorize(ctx, job, now);
    if (!allowed) return Error(std::move(allowed.error()));
    if (!*allowed) {
      if (auto cancelled = cancel_job(store, job.id, kRevokedRun, now); !cancelled)
        return Error(std::move(cancelled.error()));
      continue;
    }
    // Renewal needs both a lease that begins with this host's id and a live worker here. A job of
    // this host without a worker falls through and waits for its lease to run out.
    if (job.lease_id && job.lease_id->starts_with(ctx.host_id) && active.contains(job.id)) {
      job.lease_until = now + kLeaseMs;
      if (auto stored = put_job(store, job); !stored) return Error(std::move(stored.error()));
      continue;
    }
    // The end is exclusive: with `lease_until` 1000, a tick at 999 leaves the job alone and a tick
    // at 1000 recovers it.
    if (now < job.lease_until) continue;
    if (auto recovered = recover(store, std::move(job), now); !recovered) return Error(std::move(recovered.error()));
  }

  auto saved = store.statuses<Job>("job", "response_saved");
  if (!saved) return Error(std::move(saved.error()));
  for (Job& job : *saved) {
    if (auto applied = apply(ctx, std::move(job), now); !applied) return Error(std::move(applied.error()));
  }

  auto paused = store.meta("host_paused");
  if (!paused) return Error(std::move(paused.error()));
  // Only the exact text "true" pauses; a missing value does not. The empty list is a success, so
  // the heartbeat and everything settled above are kept.
  if (*paused && **paused == "true") return std::vector<Job>{};

  auto teams = store.list<Team>("team", std::nullopt, 1000);
  if (!teams) return Error(std::move(teams.error()));
  for (const Team& team : *teams) {
    if (team.state != "active") continue;
    // A disabled schedule skips only the calendar step; the team's meetings still move on.
    if (team.schedule.enabled) {
      if (auto done = Office::schedule(store, team, now); !done) return Error(std::move(done.error()));
    }
    if (auto done = Office::advance_meetings(store, team, now); !done) return Error(std::move(done.error()));
  }
  // Dispatch comes last so that it sees the jobs which the steps above queued, cancelled or
  // recovered in this same tick.
  return dispatch(store, ctx.host_id, now);
}

}  // namespace

std::string heartbeat(std::string_view host_id, std::uint64_t now, std::uint64_t process_id, bool synthetic) {
  Value lease = Value::object();
  lease.add("at", Value(now));
  lease.add("execution_host", Value("local"));
  lease.add("host_id", Value(host_id));
  // `held_by_other` decides from `lease_until` and `host_id` alone; it does not read the other
  // keys.
  lease.add("lease_until", Value(now + kLeaseMs));
  lease.add("process_id", Value(process_id));
  lease.add("synthetic", Value(synthetic));
  return common::json::write_compact(lease);
}

bool held_by_other(std::string_view heartbeat_text, std::string_view host_id, std::uint64_t now) {
  auto parsed = common::json::parse(heartbeat_text, {.keep_source = false, .one_member_per_key = true});
  // Unreadable text counts as no lease, so the tick replaces it instead of being blocked by it for
  // good.
  if (!parsed) return false;
  const Value* holder = parsed->find("host_id");
  if (holder && holder->is_string() && holder->as_string() == host_id) return false;
  const Value* until = parsed->find("lease_until");
  if (!until || !until->is_integer()) return false;
  // Negative integers are turned away before `as_uint`, which is meant for non-negative values.
  if (until->kind() == common::json::Kind::Int && until->as_int() < 0) return false;
  return until->as_uint() > now;
}

// Writes several entities one after another and stops at the first failure. It has no rollback of
// its own, so it must run inside the caller's transaction.
std::expected<void, std::string> recover(Store& store, Job job, std::uint64_t now) {
  job.status = "uncertain";
  job.finished_at = now;
  job.error = std::string(kLeaseExpired);
  if (auto stored = put_job(store, job); !stored) return stored;

  // The attempt number is part of the key, as in "lost:1", so a later attempt of the same job gets
  // its own attempt record and review instead of overwriting these.
  const std::string run_key = job.id + ":" + std::to_string(job.attempts);
  Value attempt = Value::object();
  attempt.add("attempt", Value(job.attempts));
  attempt.add("finished_at", Value(now));
  attempt.add("outcome", Value("uncertain; effects require reconciliation"));
  attempt.add("ownership_fence", optional_text(job.lease_id));
  attempt.add("raw_usage", optional_text(job.usage));
  attempt.add("run_id", Value(job.id));
  attempt.add("started_at", job.started_at ? Value(*job.started_at) : Value(nullptr));
  if (auto stored = store.put_value("attempt", run_key, job.team_id, "uncertain", now, run_key, attempt); !stored)
    return stored;

  const Review review = job_review(
      job, "recovery-review:" + run_key, "recovery", "Interrupted run requires reconciliation",
      "Run " + job.id + " / attempt " + std::to_string(job.attempts) +
          " lost its execution lease. No automatic replay or completion was recorded. Inspect saved output, "
          "artifacts and Activity before explicitly retrying; an unknown external outcome cannot be presumed "
          "successful or safe to repeat.",
      now);
  if (auto stored = put_review(store, review); !stored) return stored;

  if (auto recorded = audit(store, job.team_id, view(job.meeting_id), job.member_id, job.id, "recovery",
                            "Interrupted worker recorded as uncertain; no automatic replay", now);
      !recorded) {
    return recorded;
  }
  if (job.task_id) {
    auto task = store.get<OfficeTask>("task", *job.task_id);
    if (!task) return Error(std::move(task.error()));
    task->status = "blocked";
    task->updated_at = now;
    if (auto stored = put_task(store, *task); !stored) return stored;
  }
  if (job.meeting_id) {
    auto meeting = store.get<Meeting>("meeting", *job.meeting_id);
    if (!meeting) return Error(std::move(meeting.error()));
    meeting->partial = true;
    if (auto stored = put_meeting(store, *meeting); !stored) return stored;
  }
  // Only an interrupted "task" job of an employee asks for the leader's check-in. The leader's own
  // lost run leaves just the recovery review and the audit record.
  if (job.kind == "task") {
    auto team = store.get<Team>("team", job.team_id);
    if (!team) return Error(std::move(team.error()));
    if (job.member_id != team->leader_id) {
      return request_leader_review(store, *team, view(job.meeting_id),
                                   "Employee assignment was interrupted; do not replay uncertain effects", now);
    }
  }
  return {};
}

std::expected<std::vector<Job>, std::string> tick(const Context& ctx, std::uint64_t now,
                                                  const std::set<std::string>& active, const AuthorizeRun& authorize,
                                                  const ApplyReply& apply) {
  return ctx.store.transaction([&](Store& store) -> std::expected<std::vector<Job>, std::string> {
    auto stored = store.meta("heartbeat");
    if (!stored) return Error(std::move(stored.error()));
    // Refusing before the first write leaves the other host's heartbeat exactly as it was.
    if (*stored && held_by_other(**stored, ctx.host_id, now)) return Error(std::string(kOtherCoordinator));
    const std::string lease = heartbeat(ctx.host_id, now, static_cast<std::uint64_t>(::getpid()), ctx.fixture);
    if (auto written = store.db().exec(kUpsert, {"heartbeat", lease}); !written)
      return Error(std::move(written.error()));
    return settle_and_dispatch(ctx, now, active, authorize, apply);
  });
}

}  // namespace server::office::coordinator
