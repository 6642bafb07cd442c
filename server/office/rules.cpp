/*
 * Answers questions about office work from the team it is handed and the records in the store,
 * with a value or an error text. The run check and the capacity key both send member ids starting
 * with "guest:" through the guest check, which finds the invitation by rebuilding its token; other
 * ids go to the plain member lookup. The acceptance check reuses the evidence check, then looks at
 * sources and archived files, and gathers what it finds into one note on the task. No state is
 * kept between calls, so an answer holds only for the store contents and the time it was worked
 * out from.
 */
#include "server/office/rules.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <unordered_set>
#include <vector>

#include "common/digest.h"
#include "common/office_transport.h"
#include "common/storage_security.h"

namespace server::office::operations {

namespace {

namespace fs = std::filesystem;
using common::json::Value;
using common::office::Artifact;
using common::office::GuestGrant;
using common::office::Meeting;
using common::office::Source;

// Callers receive these texts as the error value and the tests compare them word for word, so a
// new wording has to be made in both places.
constexpr const char* kNoLeader = "The appointed leader is unavailable and no permitted acting leader is configured";
constexpr const char* kPolicyLimits = "Office policy limits are outside the supported range";
constexpr const char* kPolicyLists = "Invalid sources, grants or retention policy";

// The first grant in `grants` for (team, member) that is current at `now`.
const GuestGrant* current_grant(const std::vector<GuestGrant>& grants, std::string_view team_id,
                                std::string_view member_id, std::uint64_t now) {
  // Being current is part of the match, so an expired grant is passed over and a later one for the
  // same pair can still be found. The pointer leads into `grants` and is good only while that
  // vector is left unchanged.
  for (const auto& grant : grants) {
    if (grant.team_id == team_id && grant.member_id == member_id && grant.current(now)) return &grant;
  }
  return nullptr;
}

// A disabled member gives the same answer as an unknown id.
bool has_enabled(const Team& team, std::string_view id) {
  return std::any_of(team.members.begin(), team.members.end(),
                     [&](const common::office::Member& m) { return m.enabled && m.id == id; });
}

// An identity shared by members of two teams gives both the same key, so their work adds up under
// one count. Without one the key is per team, such as "a:a-lead".
std::string key_of(const Team& team, const common::office::Member& member) {
  if (!member.identity_id.empty()) return member.identity_id;
  return team.id + ":" + member.id;
}

// A stored integer member that is a non-negative JSON integer.
std::optional<std::uint64_t> non_negative(const Value* v) {
  // Both integer kinds are accepted, so 5 counts whether it is held as signed or unsigned. An
  // absent value, -5, 5.0 and "5" all give none.
  if (v == nullptr) return std::nullopt;
  if (v->kind() == common::json::Kind::UInt) return v->as_uint();
  if (v->kind() == common::json::Kind::Int && v->as_int() >= 0) return static_cast<std::uint64_t>(v->as_int());
  return std::nullopt;
}

// Hashes the archived copy of an artifact: OFFICE_DIR/artifacts/NAME, where NAME must be a digest
// (stored data steers this path, so nothing else may reach the file system), opened without
// following a link anywhere on the path and read as a stream. None when it cannot be read.
std::optional<std::string> archived_digest(const fs::path& office_dir, std::string_view name) {
  // This has to come before the path is built: a stored name such as "../x" stops here and never
  // becomes part of a path.
  if (!common::digest::is_sha256_hex(name)) return std::nullopt;
  std::error_code ec;
  // Making the path absolute resolves no links, so a link in it is still there for the open below
  // to refuse.
  const fs::path absolute = fs::absolute(office_dir, ec);
  if (ec) return std::nullopt;
  auto file = common::storage_security::private_::open_regular(absolute / "artifacts" / std::string(name));
  if (!file) return std::nullopt;
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so the file checked is the very one
  // that is read.
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  // The owning pointer frees the context on each early return below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  // Reading in blocks of 65536 bytes keeps memory use the same however large the artifact is.
  std::array<char, 1 << 16> buffer{};
  while (true) {
    const ssize_t n = ::read(file->get(), buffer.data(), buffer.size());
    // A read interrupted by a signal has taken no bytes, so it can be repeated. Another error
    // gives none, because a digest of half a file would be wrong.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> raw{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), raw.data(), &length) != 1) return std::nullopt;
  // The buffer has room for the largest digest; only the first `length` bytes are set, 32 for
  // SHA-256, which become 64 hex digits.
  return common::office_transport::hex(std::string_view(reinterpret_cast<const char*>(raw.data()), length));
}

}  // namespace

// The full qualification is needed: a plain `guest_token` here would find this function again and
// recurse.
std::string guest_token(std::string_view team_id, std::string_view member_id) {
  return server::office::guest_token(team_id, member_id);
}

std::expected<Guest, std::string> guest_member(Store& store, const Team& host, std::string_view token,
                                               std::optional<std::string_view> meeting_id, std::uint64_t now) {
  // Refused before the store is read at all.
  if (!meeting_id) return std::unexpected(std::string("Guest execution needs an approved meeting"));
  auto meeting = store.get<Meeting>("meeting", *meeting_id);
  if (!meeting) return std::unexpected(std::move(meeting.error()));
  if (meeting->team_id != host.id) return std::unexpected(std::string("Guest meeting belongs to another team"));

  // Points into `meeting`, which therefore has to stay alive and unchanged while the invitation is
  // in use.
  const common::office::GuestInvitation* invitation = nullptr;
  for (const auto& guest : meeting->draft.guests) {
    // The token is rebuilt from each invitation and compared whole, so it never has to be split
    // into team and member.
    if (guest_token(guest.team_id, guest.member_id) == token) {
      invitation = &guest;
      break;
    }
  }
  if (invitation == nullptr) return std::unexpected(std::string("Guest was not invited"));

  const GuestGrant* grant = current_grant(host.policy.guest_grants, invitation->team_id, invitation->member_id, now);
  if (grant == nullptr) {
    return std::unexpected(std::string("Cross-team invitation permission is missing, expired or revoked"));
  }
  const auto& approved = host.policy.source_ids;
  // Each source of the grant has to be approved. A grant without sources passes, as the loop then
  // has nothing to refuse.
  for (const auto& source : grant->source_ids) {
    if (std::find(approved.begin(), approved.end(), source) == approved.end()) {
      return std::unexpected(std::string("Guest grant contains an unapproved source"));
    }
  }

  // The home team is read from the store, while the host is used just as the caller passed it. An
  // unsaved change to the home team has no effect here.
  auto home = store.get<Team>("team", invitation->team_id);
  if (!home) return std::unexpected(std::move(home.error()));
  if (auto ok = active(*home); !ok) return std::unexpected(std::move(ok.error()));
  auto person = member(home->members, invitation->member_id);
  if (!person) return std::unexpected(std::move(person.error()));
  // The same lookup the other way round. For member "g-a" of team "g" visiting "h", the host needs
  // a grant for ("g", "g-a") and the home team one for ("h", "g-a").
  if (current_grant(home->policy.guest_grants, host.id, invitation->member_id, now) == nullptr) {
    return std::unexpected(std::string("The guest team has not authorized this employee's participation"));
  }
  return Guest{std::move(*home), std::move(*person)};
}

std::expected<std::string, std::string> capacity_key(Store& store, const Team& team, std::string_view member_id,
                                                     std::optional<std::string_view> meeting_id, std::uint64_t now) {
  // A guest is fully verified before a key is given. The key is then built from the home team, so
  // "guest:g:g-a" without an identity gives "g:g-a", the same key as that member's work at home.
  if (member_id.starts_with("guest:")) {
    auto guest = guest_member(store, team, member_id, meeting_id, now);
    if (!guest) return std::unexpected(std::move(guest.error()));
    return key_of(guest->home, guest->member);
  }
  auto person = member(team.members, member_id);
  if (!person) return std::unexpected(std::move(person.error()));
  return key_of(team, *person);
}

std::expected<std::string, std::string> appointed_leader(const Team& team) {
  // Worked out anew on each call, so the appointed leader takes over again once enabled, even with
  // an acting leader still configured.
  if (has_enabled(team, team.leader_id)) return team.leader_id;
  const auto& acting = team.policy.acting_leader_id;
  if (acting && has_enabled(team, *acting)) return *acting;
  return std::unexpected(std::string(kNoLeader));
}

std::expected<bool, std::string> valid_run(Store& store, const Job& job, std::uint64_t now) {
  // A missing team is a plain no, so the lookup that tolerates absence is used; only a failing
  // store is an error.
  auto found = store.maybe<Team>("team", job.team_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return false;
  const Team& team = **found;
  if (team.state != "active") return false;

  auto tombstone = store.meta("tombstone:" + team.id);
  if (!tombstone) return std::unexpected(std::move(tombstone.error()));
  // The presence of the entry decides, not its text: an empty value counts as removed too.
  if (*tombstone) return false;
  auto paused = store.meta("host_paused");
  if (!paused) return std::unexpected(std::move(paused.error()));
  // Only the exact text "true" pauses the host; an absent entry or "false" lets the job go on.
  if (*paused && **paused == "true") return false;

  if (job.workday_id && !team.schedule.enabled) return false;

  // The key holds the attempt number, such as "job-1:0", so each attempt is tied to its own
  // snapshot. Without a snapshot the revision is not compared.
  auto snapshot = store.maybe<Value>("run_snapshot", job.id + ":" + std::to_string(job.attempts));
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  if (*snapshot) {
    const auto revision = non_negative((*snapshot)->find("team_revision"));
    // A snapshot whose revision is absent or not a non-negative integer is treated like one from
    // another revision.
    if (!revision || *revision != team.revision) return false;
  }

  if (job.member_id.starts_with("guest:")) {
    const std::optional<std::string_view> meeting =
        job.meeting_id ? std::optional<std::string_view>(*job.meeting_id) : std::nullopt;
    // Whatever error the guest check gives becomes a plain false, and its text is dropped.
    if (!guest_member(store, team, job.member_id, meeting, now)) return false;
  } else if (!member(team.members, job.member_id)) {
    return false;
  }

  if (!job.meeting_id) return true;
  // Unlike a missing team, a missing meeting is an error here, not a false.
  auto meeting = store.get<Meeting>("meeting", *job.meeting_id);
  if (!meeting) return std::unexpected(std::move(meeting.error()));
  const auto& status = meeting->status;
  // Only these three statuses stop the job, so a "completed" meeting still lets it run.
  return status != "blocked" && status != "partial" && status != "cancelled";
}

std::expected<void, std::string> evidence(Store& store, std::string_view team_id, std::span<const std::string> ids) {
  // Counted before the first query: 64 references are looked up, 65 cost no lookup. Repeated ids
  // count each time.
  if (ids.size() > kMaxEvidence) return std::unexpected(std::string("Too many evidence references"));
  for (const auto& id : ids) {
    // The number starts after the 6 characters of the prefix. A bare "event:" leaves empty text,
    // which matches no record, while "event" without the colon goes on to the entity lookup.
    if (id.size() >= 6 && id.starts_with("event:")) {
      auto rows =
          store.db().query("SELECT seq FROM records WHERE seq=? AND team_id=?", {id.substr(6), std::string(team_id)});
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (rows->empty()) return std::unexpected(std::string("Evidence event is missing or belongs to another team"));
      continue;
    }
    // The list of kinds is part of the rule: a job of the same team is refused because its kind is
    // not in it.
    auto rows = store.db().query(
        "SELECT id FROM entities WHERE id=? AND team_id=? AND kind IN ('source','task','artifact','meeting','review')",
        {id, std::string(team_id)});
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::unexpected(fmt::format("Evidence {} is missing or outside team scope", id));
  }
  return {};
}

std::expected<void, std::string> validate_policy(const Team& team) {
  const auto& p = team.policy;
  // Both ends belong to the range, so 1 and 200 child jobs pass while 0 and 201 do not.
  const auto within = [](std::uint64_t v, std::uint64_t low, std::uint64_t high) { return low <= v && v <= high; };
  const bool limits = p.max_followup_depth <= 8 && within(p.max_child_jobs, 1, 200) &&
                      within(p.member_daily_turns, 1, 500) && within(p.task_attempts, 1, 3) &&
                      within(p.failure_threshold, 1, 10) && within(p.meeting_wait_minutes, 1, 240) &&
                      (p.shift_end_policy == "cancel" || p.shift_end_policy == "bounded_finish");
  // The limits are judged before the lists, so a policy that breaks both gets this text.
  if (!limits) return std::unexpected(std::string(kPolicyLimits));
  const bool lists = p.source_ids.size() <= 64 && p.guest_grants.size() <= 24 && p.retention.activity_days != 0 &&
                     p.retention.completed_work_days != 0 && p.retention.storage_warning_mib != 0;
  if (!lists) return std::unexpected(std::string(kPolicyLists));
  // Members are looked up last, and the first one who fails gives the error.
  for (const auto& reviewer : p.required_reviewer_ids) {
    if (auto found = member(team.members, reviewer); !found) return std::unexpected(std::move(found.error()));
  }
  if (p.acting_leader_id) {
    if (auto found = member(team.members, *p.acting_leader_id); !found) {
      return std::unexpected(std::move(found.error()));
    }
  }
  return {};
}

std::expected<void, std::string> check_task(const fs::path& office_dir, Store& store, OfficeTask& task) {
  std::vector<std::string> reasons;

  auto jobs = store.list<Job>("job", task.team_id, store::kAll);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  // Points into `jobs`, so that list must not change while `latest` is in use.
  const Job* latest = nullptr;
  for (const auto& job : *jobs) {
    if (job.task_id != task.id) continue;
    // Ties keep the later job of the listing, so >= replaces an equal earlier pick.
    if (latest == nullptr || std::pair(job.created_at, job.finished_at.value_or(0)) >=
                                 std::pair(latest->created_at, latest->finished_at.value_or(0))) {
      latest = &job;
    }
  }
  // Only the latest job counts, so a new submission leaves an older failure behind. A task without
  // jobs skips this check.
  if (latest != nullptr) {
    auto rows =
        store.db().query("SELECT seq FROM records WHERE team_id=? AND job_id=? AND kind='artifact_failure' LIMIT 1",
                         {task.team_id, latest->id});
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (!rows->empty()) {
      reasons.emplace_back(
          "The current submission has a failed artifact publication; resolve or resubmit before acceptance");
    }
  }

  const auto& ids = task.acceptance.evidence_ids;
  // This check stops at its first bad id and so adds at most one reason; the loop below still goes
  // through all ids.
  if (auto scoped = evidence(store, task.team_id, ids); !scoped) reasons.push_back(std::move(scoped.error()));

  for (const auto& id : ids) {
    // An id does not say its kind, so each is tried as a source and as an artifact. One that is
    // neither adds no reason here.
    auto source = store.maybe<Source>("source", id);
    if (!source) return std::unexpected(std::move(source.error()));
    // A source is already stale at the moment it names: at time 5000, 5000 is stale and 5001 is
    // not.
    if (*source && (*source)->valid_until && server::office::now() >= *(*source)->valid_until) {
      reasons.push_back(fmt::format("Source {} is stale", id));
    }
    auto artifact = store.maybe<Artifact>("artifact", id);
    if (!artifact) return std::unexpected(std::move(artifact.error()));
    if (*artifact) {
      // The digest is both the file's name and its expected content, so a missing and an edited
      // file end in the same reason.
      const auto digest = archived_digest(office_dir, (*artifact)->sha256);
      if (!digest || *digest != (*artifact)->sha256)
        reasons.push_back(fmt::format("Artifact {} is missing or changed", id));
    }
  }

  // The task is first written to here, after the store reads, so an early return above leaves its
  // status and note alone.
  if (!reasons.empty()) {
    task.acceptance.check_status = "failed";
    std::string note;
    for (const auto& reason : reasons) {
      if (!note.empty()) note += "; ";
      note += reason;
    }
    task.acceptance.note = std::move(note);
  } else {
    // The earlier note is kept when nothing failed.
    task.acceptance.check_status = ids.empty() ? "not_checked" : "deterministic_checks_passed";
  }
  return {};
}

std::expected<void, std::string> validate_dependencies(Store& store, const OfficeTask& task,
                                                       std::span<const std::string> ids) {
  if (ids.size() > kMaxDependencies) return std::unexpected(std::string("A task supports at most 16 dependencies"));
  // The walk keeps its own stack, so a long chain does not deepen the call stack.
  std::vector<std::string> stack(ids.begin(), ids.end());
  std::unordered_set<std::string> visited;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    // The starting ids pass through here too, which catches a task that names itself.
    if (id == task.id) return std::unexpected(std::string("Task dependencies form a cycle"));
    // Skipping known ids ends the walk when other tasks form a loop among themselves that never
    // reaches this task.
    if (visited.contains(id)) continue;
    visited.insert(id);
    auto dependency = store.get<OfficeTask>("task", id);
    if (!dependency) return std::unexpected(std::move(dependency.error()));
    if (dependency->team_id != task.team_id) return std::unexpected(std::string("Dependency belongs to another team"));
    stack.insert(stack.end(), dependency->dependencies.begin(), dependency->dependencies.end());
    // Tested after the insertion, so 1000 distinct tasks pass and the 1001st is refused.
    if (visited.size() > kMaxDependencyWalk) return std::unexpected(std::string("Dependency graph is too large"));
  }
  return {};
}

}  // namespace server::office::operations
