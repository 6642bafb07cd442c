#include "server/office/runs.h"

#include <vector>

#include "common/file_io.h"
#include "common/profile_library.h"
#include "common/unicode.h"
#include "server/office/actions.h"
#include "server/office/coordinator_work.h"
#include "server/office/lineage.h"
#include "server/office/redaction.h"
#include "server/office/rules.h"

namespace server::office::runs {

namespace {

using common::json::Value;
using common::office::Job;

constexpr const char* kSaveRevoked = "Result rejected: authorization or ownership lease was revoked";
constexpr const char* kFailRevoked = "Late failure ignored after ownership or authorization revocation";

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }
Value optional_number(const std::optional<std::uint64_t>& n) { return n ? Value(*n) : Value(); }

std::optional<std::uint64_t> duration(const Job& job, std::uint64_t now) {
  if (!job.started_at) return std::nullopt;
  return *job.started_at > now ? 0 : now - *job.started_at;
}

// The stored job when it is still this run's to end; none when it moved on (nothing to do) or
// when the run lost its lease or authority (then it has been cancelled with `revoked`).
enum class Fence { Act, Leave };
std::expected<std::pair<Fence, Job>, std::string> fence(const Context& ctx, const Job& given, std::uint64_t now,
                                                        std::string_view revoked) {
  auto stored = ctx.store.get<Job>("job", given.id);
  if (!stored) return std::unexpected(stored.error());
  if (stored->status != "running" || stored->lease_id != given.lease_id) return std::pair{Fence::Leave, *stored};
  auto authorized = authorized_run(ctx, *stored, now);
  if (!authorized) return std::unexpected(authorized.error());
  if (!*authorized || stored->lease_until <= now) {
    if (auto cancelled = cancel_job(ctx.store, stored->id, revoked, now); !cancelled)
      return std::unexpected(cancelled.error());
    return std::pair{Fence::Leave, *stored};
  }
  return std::pair{Fence::Act, *stored};
}

Value attempt_payload(const Job& job, std::uint64_t now, std::string_view outcome,
                      const std::optional<std::string>& usage, const std::optional<std::string>& reason) {
  Value v = Value::object();
  v.add("attempt", Value(job.attempts));
  v.add("duration_ms", optional_number(job.duration_ms));
  v.add("finished_at", Value(now));
  v.add("outcome", Value(std::string(outcome)));
  v.add("ownership_fence", optional_text(job.lease_id));
  v.add("raw_usage", optional_text(usage));
  if (reason) v.add("reason", Value(*reason));
  v.add("run_id", Value(job.id));
  v.add("started_at", optional_number(job.started_at));
  return v;
}

std::expected<void, std::string> put_attempt(store::Store& store, const Job& job, std::string_view status,
                                             std::uint64_t now, const Value& payload) {
  const std::string id = job.id + ":" + std::to_string(job.attempts);
  return store.put_value("attempt", id, job.team_id, status, now, id, payload);
}

// The owner key, then `credentials`: what the durable ends scrub from a run's texts.
std::vector<std::string> with_owner_key(const Context& ctx, std::span<const std::string> credentials) {
  std::vector<std::string> secrets;
  if (!ctx.owner_key.empty()) secrets.push_back(ctx.owner_key);
  secrets.insert(secrets.end(), credentials.begin(), credentials.end());
  return secrets;
}

}  // namespace

std::expected<bool, std::string> authorized_run(const Context& ctx, const Job& job, std::uint64_t now) {
  auto valid = operations::valid_run(ctx.store, job, now);
  if (!valid) return std::unexpected(valid.error());
  if (!*valid) return false;
  if (!job.profile_revision) return true;
  auto team = ctx.store.get<common::office::Team>("team", job.team_id);
  if (!team) return std::unexpected(team.error());
  std::string profile_path;
  if (job.member_id.starts_with("guest:")) {
    auto guest = operations::guest_member(ctx.store, *team, job.member_id,
                                          job.meeting_id ? std::optional<std::string_view>(*job.meeting_id)
                                                         : std::nullopt,
                                          now);
    if (!guest) return std::unexpected(guest.error());
    profile_path = guest->member.profile_path;
  } else {
    auto person = member(team->members, job.member_id);
    if (!person) return std::unexpected(person.error());
    profile_path = person->profile_path;
  }
  auto resolved = ctx.profile_path(profile_path);
  if (!resolved) return false;
  auto bytes = common::file_io::read_file(*resolved, 1 << 20);
  if (!bytes) return false;
  return common::profile_library::digest(*bytes) == *job.profile_revision;
}

std::expected<void, std::string> save_response(const Context& ctx, const Job& job, std::string_view reply,
                                               std::optional<std::string> usage,
                                               std::span<const std::string> credentials, std::uint64_t now) {
  const std::vector<std::string> secrets = with_owner_key(ctx, credentials);
  return ctx.store.transaction([&](store::Store& store) -> std::expected<void, std::string> {
    auto fenced = fence(ctx, job, now, kSaveRevoked);
    if (!fenced) return std::unexpected(fenced.error());
    if (fenced->first == Fence::Leave) return {};
    if (reply.size() > kMaxReplyBytes)
      return std::unexpected(std::string("Worker response exceeds the Office output limit"));
    const std::string kept = runtime::redact_whole(runtime::storable(reply), secrets);
    std::optional<std::string> kept_usage;
    if (usage) kept_usage = runtime::redact_whole(runtime::storable(*usage), secrets);
    Job stored = std::move(fenced->second);
    stored.result = kept;
    stored.status = "response_saved";
    stored.finished_at = now;
    stored.duration_ms = duration(stored, now);
    stored.usage = kept_usage;
    if (auto put = put_job(store, stored); !put) return put;
    if (auto put = put_attempt(store, stored, "response_saved", now,
                               attempt_payload(stored, now, "response_saved; not yet validated or accepted", kept_usage,
                                               std::nullopt));
        !put)
      return put;
    common::office::Record record;
    record.id = "response:" + stored.id;
    record.team_id = stored.team_id;
    record.meeting_id = stored.meeting_id;
    record.member_id = stored.member_id;
    record.job_id = stored.id;
    record.kind = "response";
    record.timestamp = now;
    record.content = kept;
    return store.append(record);
  });
}

std::expected<void, std::string> fail_job(const Context& ctx, const Job& job, std::string_view failure,
                                          std::span<const std::string> credentials, std::uint64_t now) {
  const std::string text = runtime::redact(runtime::storable(failure), with_owner_key(ctx, credentials));
  return ctx.store.transaction([&](store::Store& store) -> std::expected<void, std::string> {
    auto fenced = fence(ctx, job, now, kFailRevoked);
    if (!fenced) return std::unexpected(fenced.error());
    if (fenced->first == Fence::Leave) return {};
    Job stored = std::move(fenced->second);
    const std::string reason(common::unicode::cut(text, kMaxErrorChars));
    stored.status = "blocked";
    stored.error = reason;
    stored.finished_at = now;
    stored.duration_ms = duration(stored, now);
    if (auto put = put_job(store, stored); !put) return put;
    if (auto put = put_attempt(store, stored, "blocked", now,
                               attempt_payload(stored, now, "blocked", std::nullopt, reason));
        !put)
      return put;
    if (stored.meeting_id) {
      auto meeting = store.get<common::office::Meeting>("meeting", *stored.meeting_id);
      if (!meeting) return std::unexpected(meeting.error());
      meeting->partial = true;
      if (auto put = put_meeting(store, *meeting); !put) return put;
    }
    if (stored.task_id) {
      auto task = store.get<common::office::OfficeTask>("task", *stored.task_id);
      if (!task) return std::unexpected(task.error());
      task->status = "blocked";
      task->result = text;
      task->updated_at = now;
      if (auto put = put_task(store, *task); !put) return put;
    }
    std::optional<std::string_view> meeting_id;
    if (stored.meeting_id) meeting_id = *stored.meeting_id;
    if (auto ok = audit(store, stored.team_id, meeting_id, stored.member_id, stored.id, "failure", text, now); !ok)
      return ok;
    if (stored.kind == "report") {
      std::optional<std::string_view> workday;
      if (stored.workday_id) workday = *stored.workday_id;
      if (auto ok = coordinator::fallback_report(store, stored.team_id, workday, text, now); !ok) return ok;
    }
    if (auto ok = operations::record_failure(store, stored, text, now); !ok) return ok;
    if (stored.kind == "task") {
      auto team = store.get<common::office::Team>("team", stored.team_id);
      if (!team) return std::unexpected(team.error());
      if (stored.member_id != team->leader_id)
        return coordinator::request_leader_review(store, *team, meeting_id, "Employee assignment is blocked", now);
    }
    return {};
  });
}

}  // namespace server::office::runs
