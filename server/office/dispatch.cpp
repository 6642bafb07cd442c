// Command routing of the `Office` handle (server/office/office.h): the dashboard, the schedule and
// host controls, and the hand-over of every other action to the owner command handlers.

#include <sys/stat.h>

#include <concepts>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/office/request.h"
#include "common/office/team.h"
#include "common/office/work.h"
#include "common/sqlite.h"
#include "server/office/actions.h"
#include "server/office/calendar.h"
#include "server/office/office.h"
#include "server/office/owner_commands.h"
#include "server/office/preview.h"
#include "server/office/readouts.h"

namespace server::office {

namespace {

using common::json::Value;
using common::office::ActionKind;
using common::office::Artifact;
using common::office::OfficeRequest;

// Given both for a stale revision and for a differing hash, so the owner gets the same advice in
// either case.
constexpr const char* kPreviewChanged = "Schedule preview changed; review it again before activation";
constexpr const char* kSmokeInstruction =
    "Reply with exactly {\"summary\":\"Tool-free provider readiness smoke completed; no financial transaction or "
    "research performed\"}. Do not use tools or propose work.";

// Plain values are moved out wholesale, which is why the parameter is not const: the caller's
// vector must not be read afterwards. Typed records are converted one by one and stay intact.
template <class R>
Value values(std::vector<R>& records) {
  if constexpr (std::same_as<R, Value>) {
    return Value(std::move(records));
  } else {
    Value out = Value::array();
    for (const auto& record : records) out.push_back(common::office::to_value(record));
    return out;
  }
}

// [opens, closes, reports] of the first of the next nine office days that closes after `at`.
Value upcoming_window(const Team& team, std::uint64_t at) {
  // The search starts from the team's own local date, which can differ from the UTC date at the
  // same instant. If no local date can be worked out, the answer is null.
  auto today = calendar::local_date_in(team.schedule.timezone, static_cast<calendar::Instant>(at));
  if (!today) return Value();
  const date::sys_days first{*today};
  // Offsets 0 to 8 cover today and the eight days after it. A day without a window, or one whose
  // window cannot be computed, is passed over and does not end the search.
  for (int offset = 0; offset < 9; ++offset) {
    const calendar::Date day{first + date::days{offset}};
    auto window = calendar::window(team.schedule, day);
    if (!window || !*window) continue;
    // A window already open still counts, because only its close must lie ahead. One that closes
    // exactly at this instant is over.
    if ((*window)->closes_at > static_cast<calendar::Instant>(at)) {
      Value entry = Value::array();
      entry.push_back(Value(static_cast<long long>((*window)->starts_at)));
      entry.push_back(Value(static_cast<long long>((*window)->closes_at)));
      entry.push_back(Value(static_cast<long long>((*window)->reports_at)));
      return entry;
    }
  }
  return Value();
}

// Gathers the whole office into one answer. A failed store read fails the dashboard, while an
// unreadable database file size or heartbeat text only leaves its own field at zero or null. The
// lists are converted at the very end, after the loops and latest_progress have used them.
std::expected<Value, std::string> dashboard(const Context& context) {
  store::Store& store = context.store;
  auto teams = store.list<Team>("team", std::nullopt, 1000);
  if (!teams) return std::unexpected(std::move(teams.error()));
  // Running jobs are decoded because latest_progress needs typed jobs, unlike the queued ones
  // below.
  auto running = store.statuses<Job>("job", "running");
  if (!running) return std::unexpected(std::move(running.error()));
  auto progress = latest_progress(store, *running);
  if (!progress) return std::unexpected(std::move(progress.error()));
  // Lists shown as they are stored are read as plain values: no typed decoding and re-encoding.
  auto queued = store.statuses<Value>("job", "queued");
  if (!queued) return std::unexpected(std::move(queued.error()));
  auto reviews = store.statuses<Value>("review", "pending");
  if (!reviews) return std::unexpected(std::move(reviews.error()));

  // One reading of the clock serves every team, so all the windows are measured from the same
  // instant.
  const std::uint64_t at = context.now();
  Value upcoming = Value::array();
  for (const Team& team : *teams) {
    // Teams that are not active or have their schedule off get no entry at all. A listed team can
    // still have a null window when none is found within the nine days.
    if (team.state != "active" || !team.schedule.enabled) continue;
    Value entry = Value::object();
    entry.add("team_id", team.id);
    entry.add("window", upcoming_window(team, at));
    upcoming.push_back(std::move(entry));
  }

  auto approvals = store.list<Value>("approval", std::nullopt, 500);
  if (!approvals) return std::unexpected(std::move(approvals.error()));
  std::uint64_t storage_bytes = 0;
  struct stat info {};
  // A failed stat leaves the database's share at zero; the artifact sizes are still added below.
  if (::stat((context.office_dir / "office.sqlite3").c_str(), &info) == 0) {
    storage_bytes = static_cast<std::uint64_t>(info.st_size);
  }
  // Summed in SQL: every artifact's size, without decoding a payload per artifact.
  auto sizes = store.db().query(
      "SELECT COALESCE(SUM(CAST(json_extract(payload,'$.bytes') AS INTEGER)),0) FROM entities WHERE kind='artifact'",
      {});
  if (!sizes) return std::unexpected(store.unreadable_or("artifact", "1", {}, std::move(sizes.error())));
  if (!sizes->empty()) {
    if (auto total = store::parse_unsigned(sizes->front().at(0))) storage_bytes += *total;
  }

  Value warnings = Value::array();
  for (const Team& team : *teams) {
    const std::uint64_t mib = team.policy.retention.storage_warning_mib;
    // The product is taken in 128 bits because a limit of 2^44 MiB or more would overflow 64 bits
    // and wrap to a small number, raising a false warning. The office's whole total is compared
    // with each team's own limit, so one total can warn several teams. A limit of 2 MiB is 2097152
    // bytes: a total of exactly that is quiet, one byte more warns.
    const unsigned __int128 limit = static_cast<unsigned __int128>(mib) * 1'048'576u;
    if (limit < storage_bytes) warnings.push_back(Value(team.id));
  }

  auto heartbeat = store.meta("heartbeat");
  if (!heartbeat) return std::unexpected(std::move(heartbeat.error()));
  // Stays null when no heartbeat is stored or its text does not parse.
  Value host;
  if (*heartbeat) {
    if (auto parsed = common::json::parse(**heartbeat, {.keep_source = false, .one_member_per_key = true})) {
      host = std::move(*parsed);
    }
  }
  auto paused = store.meta("host_paused");
  if (!paused) return std::unexpected(std::move(paused.error()));

  Value answer = Value::object();
  answer.add("approvals", values(*approvals));
  answer.add("execution_host", "local CLI host; remote runner not configured");
  answer.add("host", std::move(host));
  // Only the exact text "true", as host_switch writes it, counts as paused; a missing value means
  // not paused.
  answer.add("host_paused", *paused && **paused == "true");
  answer.add("progress", std::move(*progress));
  answer.add("protocol", 2);
  answer.add("queued", values(*queued));
  answer.add("reviews", values(*reviews));
  answer.add("running", values(*running));
  answer.add("sqlite_version", common::sqlite::Db::version());
  answer.add("storage", invocation_path(context.office_dir));
  answer.add("storage_bytes", storage_bytes);
  answer.add("storage_warnings", std::move(warnings));
  answer.add("teams", values(*teams));
  answer.add("upcoming", std::move(upcoming));
  answer.add("usage_note",
             "Execution ceilings and runtime are measured. Reported tokens have provider provenance. Monetary cost "
             "is unknown, not zero; no monetary cap is claimed.");
  return answer;
}

// Queues one readiness job for a member, or returns the one already waiting or running. The checks
// and the writes share one transaction, so the search for an existing job and the queuing of a new
// one belong together. The team must be active, the member must belong to it and the schedule must
// be off.
std::expected<Value, std::string> provider_smoke(const Context& context, const OfficeRequest::ProviderSmoke& request) {
  return context.store.transaction([&](store::Store& store) -> std::expected<Value, std::string> {
    auto team = store.get<Team>("team", request.team_id);
    if (!team) return std::unexpected(std::move(team.error()));
    if (auto ok = active(*team); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = member(team->members, request.member_id); !ok) return std::unexpected(std::move(ok.error()));
    if (team->schedule.enabled) {
      return std::unexpected(std::string(
          "Pause the schedule before a readiness smoke; readiness probes do not enable production automation"));
    }
    // Asking twice gives the same job back and writes no second audit record. Team, member and
    // kind must all match, so a smoke for another member does not stand in the way. Finished jobs
    // are not searched, so a new smoke can follow an old one.
    for (std::string_view status : {"queued", "running"}) {
      auto jobs = store.statuses<Job>("job", status);
      if (!jobs) return std::unexpected(std::move(jobs.error()));
      for (const Job& job : *jobs) {
        if (job.team_id == request.team_id && job.member_id == request.member_id && job.kind == "smoke") {
          return common::office::to_value(job);
        }
      }
    }
    // The job and its audit record share this one reading of the clock.
    const std::uint64_t at = context.now();
    auto job = queue_job(store, *team, request.member_id, "smoke", std::nullopt, std::nullopt, std::nullopt, 0,
                         kSmokeInstruction, at, id("provider-smoke"), at);
    if (!job) return std::unexpected(std::move(job.error()));
    // The mark's key contains the job's id, so it can be written only after the job has been
    // queued.
    if (auto set = store.set_meta("exception:" + job->id, "true"); !set) return std::unexpected(std::move(set.error()));
    if (auto wrote = audit(store, request.team_id, std::nullopt, std::nullopt, job->id, "owner",
                           "Human explicitly requested one bounded tool-free provider smoke; schedule remains disabled",
                           at);
        !wrote) {
      return std::unexpected(std::move(wrote.error()));
    }
    return common::office::to_value(*job);
  });
}

// Switches a schedule on only if the owner has seen its present form. Two checks guard this: the
// team's revision must equal the one in the request, and a preview computed afresh from the stored
// schedule must give the same hash. Only after both are the changes written.
std::expected<Value, std::string> activate_schedule(const Context& context,
                                                    const OfficeRequest::ActivateSchedule& request) {
  store::Store& store = context.store;
  auto team = store.get<Team>("team", request.team_id);
  if (!team) return std::unexpected(std::move(team.error()));
  if (auto ok = active(*team); !ok) return std::unexpected(std::move(ok.error()));
  // Any change that raises the revision makes an earlier request stale. If the owner saw revision
  // 4 and the team is now at 5, the request is refused before a preview is computed.
  if (request.revision != team->revision) return std::unexpected(std::string(kPreviewChanged));
  const std::uint64_t at = context.now();
  // The hash is taken with the schedule switched off, so the schedule the owner previewed is the
  // one activated whether it was previewed on or off.
  auto preview = operations::preview(team->schedule, static_cast<calendar::Instant>(at));
  if (!preview) return std::unexpected(std::move(preview.error()));
  const Value* hash = preview->find("configuration_hash");
  // A missing hash, or one that is not a string, is handled like a differing one, so activation
  // never goes ahead without a match.
  if (!hash || !hash->is_string() || hash->as_string() != request.preview_hash) {
    return std::unexpected(std::string(kPreviewChanged));
  }
  return store.transaction([&](store::Store& s) -> std::expected<Value, std::string> {
    team->schedule.enabled = true;
    // Raising the revision also stops a repeat of the same request: activating at 4 stores 5, and
    // a second request naming 4 is then refused.
    team->revision += 1;
    team->updated_at = at;
    if (auto put = put_team(s, *team); !put) return std::unexpected(std::move(put.error()));
    if (auto wrote = audit(s, team->id, std::nullopt, std::nullopt, std::nullopt, "activation",
                           "Human owner explicitly activated the previewed schedule", at);
        !wrote) {
      return std::unexpected(std::move(wrote.error()));
    }
    return common::office::to_value(*team);
  });
}

// Switches the schedule off and cancels the queued jobs that belong to a workday, in one
// transaction. Unlike activation, it does not require the team to be active or the request to name
// a revision.
std::expected<Value, std::string> pause_schedule(const Context& context, const OfficeRequest::PauseSchedule& request) {
  return context.store.transaction([&](store::Store& store) -> std::expected<Value, std::string> {
    auto team = store.get<Team>("team", request.team_id);
    if (!team) return std::unexpected(std::move(team.error()));
    const std::uint64_t at = context.now();
    team->schedule.enabled = false;
    // Raised even when the schedule was already off, so an activation based on an earlier revision
    // has to be previewed again.
    team->revision += 1;
    team->updated_at = at;
    if (auto put = put_team(store, *team); !put) return std::unexpected(std::move(put.error()));
    // Only the team's queued workday jobs are cancelled; they are picked out in SQL so that a
    // pause does not decode every queued job of the office (thousands on a busy one).
    auto queued = store.db().query(
        "SELECT id FROM entities WHERE kind='job' AND status='queued' AND team_id=? "
        "AND json_extract(payload,'$.workday_id') IS NOT NULL ORDER BY at,rowid",
        {request.team_id});
    if (!queued) return std::unexpected(store.unreadable_or("job", "status='queued' AND team_id=?", {request.team_id},
                                                           std::move(queued.error())));
    // The ids were all fetched before the first cancellation, so changing a job's status cannot
    // disturb the list being walked.
    for (const auto& row : *queued) {
      if (auto cancelled = cancel_job(store, row.at(0), "Schedule paused by CEO", at); !cancelled) {
        return std::unexpected(std::move(cancelled.error()));
      }
    }
    if (auto wrote = audit(store, request.team_id, std::nullopt, std::nullopt, std::nullopt, "owner",
                           "Schedule paused; automatic running work is checkpointed/cancelled; manual controls "
                           "remain available",
                           at);
        !wrote) {
      return std::unexpected(std::move(wrote.error()));
    }
    return common::office::to_value(*team);
  });
}

// Serves both Stop All and resume. Stopping sets the flag, then cancels and audits each listed
// team. Resuming only changes the flag and writes the audit records: it neither brings back
// cancelled work nor switches a paused schedule on.
std::expected<Value, std::string> host_switch(const Context& context, bool stop) {
  return context.store.transaction([&](store::Store& store) -> std::expected<Value, std::string> {
    // Stored before the teams are read, so the switch takes effect even in an office with no
    // teams. The dashboard reads the same key.
    if (auto set = store.set_meta("host_paused", stop ? "true" : "false"); !set) {
      return std::unexpected(std::move(set.error()));
    }
    auto teams = store.list<Team>("team", std::nullopt, 1000);
    if (!teams) return std::unexpected(std::move(teams.error()));
    const std::uint64_t at = context.now();
    for (const Team& team : *teams) {
      if (stop) {
        if (auto cancelled =
                cancel_team(store, team.id, "CEO Stop All: dispatch revoked; process trees are being stopped", at);
            !cancelled) {
          return std::unexpected(std::move(cancelled.error()));
        }
      }
      const char* content =
          stop ? "CEO Stop All" : "CEO resumed host dispatch; team and schedule pauses remain authoritative";
      // Written for each team in both directions, so each team's log shows the switch, and after
      // the cancellation when stopping.
      if (auto wrote = audit(store, team.id, std::nullopt, std::nullopt, std::nullopt, "owner", content, at); !wrote) {
        return std::unexpected(std::move(wrote.error()));
      }
    }
    Value answer = Value::object();
    answer.add("cancellation", "requested; verify running jobs and host heartbeat");
    answer.add("host_paused", stop);
    return answer;
  });
}

// An empty answer from owner_command means that it does not handle this request, and becomes the
// unsupported operation error.
std::expected<Value, std::string> handed_over(const Context& context, const OfficeRequest& request) {
  if (auto answer = owner_command(context, request)) return std::move(*answer);
  return std::unexpected(std::string(kUnsupportedOperation));
}

}  // namespace

// Sorts requests into three routes: the dashboard, the operations and the owner commands. A kind
// not named here goes to the owner commands. A kind added to the operation list also needs a case
// in operation, or it ends there as unsupported.
std::expected<Value, std::string> Office::dispatch(store::Store& store, const OfficeRequest& request) const {
  const Context context = this->context(store);
  switch (request.kind()) {
    case ActionKind::Dashboard:
      return dashboard(context);
    case ActionKind::SchedulePreview:
    case ActionKind::Readiness:
    case ActionKind::ProviderSmoke:
    case ActionKind::ActivateSchedule:
    case ActionKind::PauseSchedule:
    case ActionKind::StopAll:
    case ActionKind::ResumeHost:
    case ActionKind::Events:
    case ActionKind::Source:
    case ActionKind::TaskDetail:
    case ActionKind::TaskUpdate:
    case ActionKind::CancelTask:
    case ActionKind::ApprovalRequest:
    case ActionKind::ApprovalDecision:
    case ActionKind::ExportTeam:
    case ActionKind::Backup:
    case ActionKind::Retain:
      return operation(store, request);
    default:
      return handed_over(context, request);
  }
}

// Runs the schedule and host controls directly and hands the other named kinds to the owner
// commands, where the default branch of dispatch also leads. Each std::get must name the type that
// belongs to its case, since it throws on any other.
std::expected<Value, std::string> Office::operation(store::Store& store, const OfficeRequest& request) const {
  const Context context = this->context(store);
  switch (request.kind()) {
    case ActionKind::SchedulePreview:
      // The schedule previewed is the one in the request, not the team's stored one. Activation
      // computes its hash from the stored schedule, so a draft must be saved to the team before
      // its preview can be activated.
      return operations::preview(std::get<OfficeRequest::SchedulePreview>(request).schedule,
                                 static_cast<calendar::Instant>(context.now()));
    case ActionKind::ProviderSmoke:
      return provider_smoke(context, std::get<OfficeRequest::ProviderSmoke>(request));
    case ActionKind::ActivateSchedule:
      return activate_schedule(context, std::get<OfficeRequest::ActivateSchedule>(request));
    case ActionKind::PauseSchedule:
      return pause_schedule(context, std::get<OfficeRequest::PauseSchedule>(request));
    case ActionKind::StopAll:
      // The same function serves both directions; true stops the host and false, in the next case,
      // resumes it.
      return host_switch(context, true);
    case ActionKind::ResumeHost:
      return host_switch(context, false);
    case ActionKind::Events: {
      const auto& events = std::get<OfficeRequest::Events>(request);
      return operations::events(store.db(), events.after, events.limit);
    }
    case ActionKind::Source:
    case ActionKind::TaskDetail:
    case ActionKind::TaskUpdate:
    case ActionKind::CancelTask:
    case ActionKind::ApprovalRequest:
    case ActionKind::ApprovalDecision:
    case ActionKind::ExportTeam:
    case ActionKind::Backup:
    case ActionKind::Retain:
      return handed_over(context, request);
    default:
      // Readiness is answered by the gateway before any dispatch; the rest are not operations.
      return std::unexpected(std::string(kUnsupportedOperation));
  }
}

}  // namespace server::office
