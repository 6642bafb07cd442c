/*
 * Chooses which queued jobs may start now and marks them running in the store. `dispatch` makes
 * one `Dispatch` object per call; it first learns which people and teams are busy, then orders the
 * queue so that teams take turns, and passes the jobs one by one to `consider`. A job that may not
 * start is left queued, postponed, blocked or cancelled. One that may start goes to `write_start`,
 * and `start` then updates the counts in memory, so later jobs in the same pass see it.
 * `start_job` uses the same writes without the admission checks.
 */
#include "server/office/job_dispatch.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/json.h"
#include "server/office/actions.h"
#include "server/office/coordinator_clock.h"
#include "server/office/coordinator_work.h"
#include "server/office/rules.h"

namespace server::office::coordinator {

namespace {

using common::json::Value;
using common::office::Meeting;
using common::office::OfficeTask;
using Error = std::unexpected<std::string>;

// These sentences are stored in a blocked job's `error`. Two go further: the daily allowance text
// is also handed to `fallback_report`, and the missing opening is also written to the audit.
constexpr std::string_view kAttemptAllowance = "Task attempt allowance reached; human review required";
constexpr std::string_view kCircuitOpen = "Failure circuit breaker is open; human correction and retry required";
constexpr std::string_view kMemberAllowance = "Member execution allowance reached";
constexpr std::string_view kDailyAllowance = "Daily turn allowance reached";
constexpr std::string_view kGuestUnavailable = "Guest team's capacity, hours or execution allowance is unavailable";
constexpr std::string_view kNoOpening =
    "No office opening found in the next 32 days. Review working days and exceptions before retrying.";

// These kinds go ahead of a team's other jobs in `ordered_queue`, even when the others have been
// due for longer.
bool priority_kind(std::string_view kind) {
  return kind == "plan" || kind == "report" || kind == "summary" || kind == "leader_review";
}

// Looks at the kind only. Other kinds can carry a `meeting_id` too, and one of these may lack it,
// so callers that need the meeting test both.
bool meeting_work(const Job& job) { return job.kind == "summary" || job.kind == "meeting_turn"; }

// Stays at the largest value instead of wrapping to zero, which would make a used-up allowance
// look untouched.
std::uint64_t plus_one(std::uint64_t n) { return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1; }

// The result points into `text`, so the optional must outlive it and must not be moved from while
// the view is in use.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The lowercase hyphenated UUID version 4 part of a fresh identifier.
std::string fresh_uuid() { return id("u").substr(2); }

// The daily counters of one team that a start raises: the team's and the started capacity key's,
// as read before the start.
struct Budget {
  // The keys travel with the counts so that `write_start` can store count plus one under the very
  // key that was read.
  std::string team_key;
  std::uint64_t team_count = 0;
  std::string member_key;
  std::uint64_t member_count = 0;
};

// A key that is not there counts as zero through `counter`; only a failed read of the store is an
// error.
std::expected<std::uint64_t, std::string> meta_counter(Store& store, const std::string& key) {
  auto value = store.meta(key);
  if (!value) return Error(std::move(value.error()));
  return counter(*value);
}

// The counters of `team_id` for `capacity` on budget date `date`, read.
std::expected<Budget, std::string> read_budget(Store& store, const std::string& team_id, const std::string& capacity,
                                               const std::string& date) {
  Budget budget;
  // Team `a`, capacity `k` and date `d` give `member-budget:a:k:d` and `budget:a:d`. The date is
  // part of the key, so a new date starts from zero without a reset.
  budget.member_key = "member-budget:" + team_id + ":" + capacity + ":" + date;
  budget.team_key = "budget:" + team_id + ":" + date;
  auto member = meta_counter(store, budget.member_key);
  if (!member) return Error(std::move(member.error()));
  auto team = meta_counter(store, budget.team_key);
  if (!team) return Error(std::move(team.error()));
  budget.member_count = *member;
  budget.team_count = *team;
  return budget;
}

// What a start stored beside the job: the meeting it moved on, when it is meeting work.
struct Started {
  Job job;
  std::optional<Meeting> meeting;
};

// The stored writes of one start, in their order: the job leased, its stop key, the attempt
// entity, the member counter, a guest's home counters, the team counter, the meeting, the task,
// the "attempt" audit record and the last served team.
std::expected<Started, std::string> write_start(Store& store, std::string_view host_id, Job job, const Team& team,
                                                const Budget& own, const std::optional<std::pair<std::string, Budget>>& home,
                                                std::uint64_t now) {
  job.status = "running";
  job.started_at = now;
  // A job that ran before may still carry the finish time of its earlier attempt.
  job.finished_at.reset();
  // Raised before the job is stored and before `run_key` is built, so the job, the attempt entity
  // and the audit text agree on the number.
  job.attempts = plus_one(job.attempts);
  // The fresh UUID makes the lease differ from one start to the next, even for the same job on the
  // same host. The attempt entity records it as its ownership fence.
  job.lease_id = std::string(host_id) + ":" + fresh_uuid();
  job.lease_until = now + kLeaseMs;
  if (auto stored = put_job(store, job); !stored) return Error(std::move(stored.error()));
  if (auto stored = store.set_meta("stopped:" + job.id, ""); !stored) return Error(std::move(stored.error()));

  Value attempt = Value::object();
  attempt.add("attempt", Value(job.attempts));
  attempt.add("member_id", Value(job.member_id));
  attempt.add("outcome", Value("running; not evidence of completion"));
  attempt.add("ownership_fence", Value(*job.lease_id));
  attempt.add("purpose", Value(job.kind));
  attempt.add("run_id", Value(job.id));
  attempt.add("started_at", Value(now));
  attempt.add("team_id", Value(job.team_id));
  // Job `j` on its third attempt gives `j:3`, so a retry adds an entity and leaves the record of
  // the earlier attempt in place.
  const std::string run_key = job.id + ":" + std::to_string(job.attempts);
  if (auto stored = store.put_value("attempt", run_key, job.team_id, "running", now, run_key, attempt); !stored)
    return Error(std::move(stored.error()));

  // The counters are written from the values in `own` and `home`, not read again here. Both must
  // have been read after the previous start was stored, or that start's increment would be lost.
  if (auto stored = store.set_meta(own.member_key, std::to_string(plus_one(own.member_count))); !stored)
    return Error(std::move(stored.error()));
  // A guest's turn is charged twice: to the team it works for and, under the same capacity key, to
  // its home team.
  if (home) {
    const Budget& budget = home->second;
    if (auto stored = store.set_meta(budget.team_key, std::to_string(plus_one(budget.team_count))); !stored)
      return Error(std::move(stored.error()));
    if (auto stored = store.set_meta(budget.member_key, std::to_string(plus_one(budget.member_count))); !stored)
      return Error(std::move(stored.error()));
  }
  if (auto stored = store.set_meta(own.team_key, std::to_string(plus_one(own.team_count))); !stored)
    return Error(std::move(stored.error()));

  Started out;
  if (meeting_work(job) && job.meeting_id) {
    auto meeting = store.get<Meeting>("meeting", *job.meeting_id);
    if (!meeting) return Error(std::move(meeting.error()));
    meeting->status = job.kind == "summary" ? "summarizing" : "in_progress";
    // Start time and deadline are set by the first start only, so later turns neither move the
    // start nor extend the meeting.
    if (!meeting->started_at) meeting->started_at = now;
    if (!meeting->deadline) {
      const std::uint64_t minutes = team.limits.meeting_minutes;
      // The limit is tested by division, because `minutes * 60000` could itself overflow. Thirty
      // minutes give 1,800,000 ms; a limit too large for the remaining range sets the deadline to
      // the largest value.
      const std::uint64_t span = minutes > (std::numeric_limits<std::uint64_t>::max() - now) / 60000
                                     ? std::numeric_limits<std::uint64_t>::max() - now
                                     : minutes * 60000;
      meeting->deadline = now + span;
    }
    if (auto stored = put_meeting(store, *meeting); !stored) return Error(std::move(stored.error()));
    out.meeting = std::move(*meeting);
  }
  if (job.task_id) {
    auto task = store.get<OfficeTask>("task", *job.task_id);
    if (!task) return Error(std::move(task.error()));
    task->status = "in_progress";
    task->updated_at = now;
    if (auto stored = put_task(store, *task); !stored) return Error(std::move(stored.error()));
  }
  // Reads several fields of `job`, so it has to come before the job is moved into the result.
  if (auto recorded = audit(store, team.id, view(job.meeting_id), job.member_id, job.id, "attempt",
                            "Started " + job.kind + " attempt " + std::to_string(job.attempts) +
                                " using a durable employee reservation",
                            now);
      !recorded) {
    return Error(std::move(recorded.error()));
  }
  // `ordered_queue` reads this in the next pass and begins after this team. With several starts in
  // one pass, the last one decides.
  if (auto stored = store.set_meta("last_dispatch_team", team.id); !stored) return Error(std::move(stored.error()));
  out.job = std::move(job);
  return out;
}

// Everything dispatch learns while it runs; nothing of it is stored.
class Dispatch {
 public:
  // Keeps a reference to the store and a view of the host id, so both must outlive the object.
  // `now` is fixed for the whole pass, so every job is judged at the same moment.
  Dispatch(Store& store, std::string_view host_id, std::uint64_t now) : store_(store), host_id_(host_id), now_(now) {}

  std::expected<std::vector<Job>, std::string> run();

 private:
  // `Skip` ends the job's turn in this pass. The job may still be queued or may just have been
  // cancelled.
  enum class Next { Go, Skip };

  std::expected<const Team*, std::string> team(const std::string& id);
  std::expected<void, std::string> bookkeeping();
  std::expected<std::vector<Job>, std::string> ordered_queue();
  std::expected<void, std::string> consider(Job job);
  std::expected<Next, std::string> meeting_order(const Team& team, const Job& job);
  std::expected<std::uint64_t, std::string> task_attempts(const Team& team, const std::string& task_id);
  std::expected<void, std::string> block(Job job, std::string_view error);
  std::expected<void, std::string> block_task(const Job& job);
  void reserve_participants(const Team& team, const Meeting& meeting);

  std::expected<void, std::string> start(Job job, const Team& team, const std::string& capacity, const Budget& own,
                                         const std::optional<std::pair<std::string, Budget>>& home);
  std::expected<void, std::string> outside_hours(Job job, const Team& team);

  Store& store_;
  std::string_view host_id_;
  std::uint64_t now_;

  std::unordered_map<std::string, Team> teams_;  // teams read in this dispatch, by id
  // Capacity keys taken by running jobs, including those started in this pass. One key carries one
  // job at a time.
  std::unordered_set<std::string> running_keys_;
  std::unordered_map<std::string, std::string> meeting_keys_;  // capacity key -> meeting id
  // Running jobs per team. A guest's job counts for the team it works for and for its home team.
  std::unordered_map<std::string, std::uint64_t> team_runs_;
  // Jobs already running when the pass began. It is not raised by a start, so the host check adds
  // the size of `started_`.
  std::size_t running_count_ = 0;
  // Teams with at least one queued job, in the order they are served. Its size also decides
  // whether a team is held to one start per pass.
  std::vector<std::string> team_order_;
  std::set<std::string> started_teams_;
  std::vector<Job> started_;
  // Attempts per task of one team, summed over all the team's jobs once and kept current as jobs
  // start: team id -> task id -> attempts.
  std::unordered_map<std::string, std::unordered_map<std::string, std::uint64_t>> attempts_;
};

// Returns a pointer into `teams_`. It stays valid while other teams are added, because an
// `unordered_map` does not move its elements when it grows. A failed read is not remembered.
std::expected<const Team*, std::string> Dispatch::team(const std::string& id) {
  if (auto found = teams_.find(id); found != teams_.end()) return &found->second;
  auto read = store_.get<Team>("team", id);
  if (!read) return Error(std::move(read.error()));
  return &teams_.emplace(id, std::move(*read)).first->second;
}

// Rebuilds from the store who is busy. It has to run before the first job is considered, since
// `consider` only looks these facts up.
std::expected<void, std::string> Dispatch::bookkeeping() {
  auto running = store_.statuses<Job>("job", "running");
  if (!running) return Error(std::move(running.error()));
  running_count_ = running->size();
  for (const Job& job : *running) {
    auto owner = team(job.team_id);
    if (!owner) return Error(std::move(owner.error()));
    auto key = operations::capacity_key(store_, **owner, job.member_id, view(job.meeting_id), now_);
    if (!key) return Error(std::move(key.error()));
    running_keys_.insert(std::move(*key));
  }
  // A meeting under way holds its participants between turns as well, when none of its jobs is
  // running.
  for (std::string_view status : {"in_progress", "summarizing"}) {
    auto meetings = store_.statuses<Meeting>("meeting", status);
    if (!meetings) return Error(std::move(meetings.error()));
    for (const Meeting& meeting : *meetings) {
      auto owner = team(meeting.team_id);
      if (!owner) return Error(std::move(owner.error()));
      reserve_participants(**owner, meeting);
    }
  }
  for (const Job& job : *running) {
    ++team_runs_[job.team_id];
    if (!job.member_id.starts_with("guest:")) continue;
    auto owner = team(job.team_id);
    if (!owner) return Error(std::move(owner.error()));
    auto guest = operations::guest_member(store_, **owner, job.member_id, view(job.meeting_id), now_);
    // If the guest cannot be resolved, the run still counts for the team it works for, and the
    // pass goes on.
    if (guest) ++team_runs_[guest->home.id];
  }
  return {};
}

void Dispatch::reserve_participants(const Team& team, const Meeting& meeting) {
  for (const std::string& person : participants(meeting)) {
    auto key = operations::capacity_key(store_, team, person, meeting.id, now_);
    // A participant without a usable capacity key is passed over. When two meetings name the same
    // person, the one handled last holds the reservation.
    if (key) meeting_keys_[std::move(*key)] = meeting.id;
  }
}

std::expected<std::vector<Job>, std::string> Dispatch::ordered_queue() {
  auto queued = store_.statuses<Job>("job", "queued");
  if (!queued) return Error(std::move(queued.error()));
  // The set gives each team once and in sorted order, so the rotation below means the same thing
  // from one pass to the next.
  std::set<std::string> distinct;
  for (const Job& job : *queued) distinct.insert(job.team_id);
  team_order_.assign(distinct.begin(), distinct.end());
  auto last = store_.meta("last_dispatch_team");
  if (!last) return Error(std::move(last.error()));
  if (*last) {
    auto found = std::find(team_order_.begin(), team_order_.end(), **last);
    if (found != team_order_.end()) {
      // Begins with the team after the one served last. For `a`, `b`, `c` and last `b` the shift
      // is 2 and the order becomes `c`, `a`, `b`; for last `c` the shift is 3 % 3 = 0 and `a`
      // leads. If the last team has nothing queued, the sorted order stands.
      const auto shift = static_cast<std::size_t>(found - team_order_.begin() + 1) % team_order_.size();
      std::rotate(team_order_.begin(), team_order_.begin() + static_cast<std::ptrdiff_t>(shift), team_order_.end());
    }
  }
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < team_order_.size(); ++i) position[team_order_[i]] = i;
  std::stable_sort(queued->begin(), queued->end(), [&](const Job& a, const Job& b) {
    // Compares the team's place first, then priority, due time and ordinal. The kind test is
    // negated because `false` sorts before `true`. Full ties keep the order in which the store
    // returned them.
    return std::tuple(position[a.team_id], !priority_kind(a.kind), a.due_at, a.ordinal) <
           std::tuple(position[b.team_id], !priority_kind(b.kind), b.due_at, b.ordinal);
  });
  return std::move(*queued);
}

std::expected<std::vector<Job>, std::string> Dispatch::run() {
  if (auto built = bookkeeping(); !built) return Error(std::move(built.error()));
  auto queue = ordered_queue();
  if (!queue) return Error(std::move(queue.error()));
  // Jobs are taken strictly in order, since each start changes what the next one may do. An error
  // ends the pass, while a job that merely cannot start does not.
  for (Job& job : *queue) {
    if (auto done = consider(std::move(job)); !done) return Error(std::move(done.error()));
  }
  return std::move(started_);
}

// Takes the job by value and gives nothing back, so a caller that needs its fields afterwards
// copies the job first.
std::expected<void, std::string> Dispatch::block(Job job, std::string_view error) {
  job.status = "blocked";
  job.error = std::string(error);
  return put_job(store_, job);
}

std::expected<void, std::string> Dispatch::block_task(const Job& job) {
  // A job without a task is a success here, so callers need not test for one.
  if (!job.task_id) return {};
  auto task = store_.get<OfficeTask>("task", *job.task_id);
  if (!task) return Error(std::move(task.error()));
  task->status = "blocked";
  task->updated_at = now_;
  return put_task(store_, *task);
}

// Decides whether a meeting's job may take its turn. The caller must have checked that
// `meeting_id` is set, as it is dereferenced at once.
std::expected<Dispatch::Next, std::string> Dispatch::meeting_order(const Team& team, const Job& job) {
  auto meeting = store_.get<Meeting>("meeting", *job.meeting_id);
  if (!meeting) return Error(std::move(meeting.error()));
  if (terminal(meeting->status) || meeting->status == "partial") {
    if (auto cancelled = cancel_job(store_, job.id, "Meeting already stopped", now_); !cancelled)
      return Error(std::move(cancelled.error()));
    return Next::Skip;
  }
  auto jobs = store_.related<Job>("job", meeting->id);
  if (!jobs) return Error(std::move(jobs.error()));
  for (const Job& other : *jobs) {
    // Turns run one after another: the job with ordinal 5 waits as long as one with ordinal 4 in
    // the same meeting has not reached a terminal status.
    if (meeting_work(other) && other.ordinal < job.ordinal && !terminal(other.status)) return Next::Skip;
  }
  // The first turn needs the whole group: no participant may be running a job or be held by
  // another meeting. After that the reservations keep them free, so the test is not repeated.
  if (!meeting->started_at) {
    for (const std::string& person : participants(*meeting)) {
      auto key = operations::capacity_key(store_, team, person, meeting->id, now_);
      if (!key || running_keys_.contains(*key)) return Next::Skip;
      auto reserved = meeting_keys_.find(*key);
      if (reserved != meeting_keys_.end() && reserved->second != meeting->id) return Next::Skip;
    }
  }
  return Next::Go;
}

// Attempts count per task and not per job, so a new job for the same task does not get a fresh
// allowance. The first question about a team sums its jobs; later ones are answered from
// `attempts_`.
std::expected<std::uint64_t, std::string> Dispatch::task_attempts(const Team& team, const std::string& task_id) {
  auto cached = attempts_.find(team.id);
  if (cached == attempts_.end()) {
    auto jobs = store_.list<Job>("job", team.id, store::kAll);
    if (!jobs) return Error(std::move(jobs.error()));
    std::unordered_map<std::string, std::uint64_t> sums;
    for (const Job& job : *jobs) {
      if (job.task_id) sums[*job.task_id] += job.attempts;
    }
    cached = attempts_.emplace(team.id, std::move(sums)).first;
  }
  auto found = cached->second.find(task_id);
  return found == cached->second.end() ? 0 : found->second;
}

// Puts one job through the admission checks, and the first that fails decides its fate. An empty
// return means only that the pass may go on: the job may have started, been blocked or cancelled,
// or simply stayed queued for a later pass.
std::expected<void, std::string> Dispatch::consider(Job job) {
  if (job.due_at > now_) return {};
  if (running_count_ + started_.size() > kHostRunBound) return {};
  // With two or more teams waiting, a team starts at most one job per pass. A team that waits
  // alone may start several.
  if (team_order_.size() >= 2 && started_teams_.contains(job.team_id)) return {};
  auto read = team(job.team_id);
  if (!read) return Error(std::move(read.error()));
  const Team& team = **read;
  if (team.state != "active") return {};

  if (job.kind == "leader_review") {
    auto leader = operations::appointed_leader(team);
    // A review meant for a former leader is cancelled and requested anew. The queue has already
    // been read, so the new request waits for a later pass.
    if (leader && *leader != job.member_id) {
      if (auto cancelled = cancel_job(store_, job.id, "Appointed leader changed", now_); !cancelled) return cancelled;
      return request_leader_review(store_, team, view(job.meeting_id), "CEO appointed a new leader", now_);
    }
  }

  auto capacity = operations::capacity_key(store_, team, job.member_id, view(job.meeting_id), now_);
  // Without a capacity key nothing could be reserved or charged, so the job is blocked with the
  // reason instead of failing the pass.
  if (!capacity) return block(std::move(job), capacity.error());
  if (running_keys_.contains(*capacity)) return {};
  if (auto reserved = meeting_keys_.find(*capacity); reserved != meeting_keys_.end()) {
    // A person held by a meeting may still do that meeting's own turns and summary, and nothing
    // else.
    if (!(meeting_work(job) && job.meeting_id && *job.meeting_id == reserved->second)) return {};
  }

  const std::uint64_t runs = team_runs_.contains(team.id) ? team_runs_[team.id] : 0;
  const std::uint64_t slots = team.limits.max_workers;
  if (!(runs < slots)) return {};
  // Keeps the last slot for the leader. With three slots, other members start while 0 or 1 jobs
  // run, and the leader also at 2. A team with a single slot reserves nothing.
  if (slots >= 2 && job.member_id != team.leader_id && !(runs < slots - 1)) return {};

  if (meeting_work(job) && job.meeting_id) {
    auto order = meeting_order(team, job);
    if (!order) return Error(std::move(order.error()));
    if (*order == Next::Skip) return {};
  }

  auto exception = store_.meta("exception:" + job.id);
  if (!exception) return Error(std::move(exception.error()));
  // The mere presence of the key lifts the hours limit for this job; its value is not looked at.
  // Otherwise the meeting's `after_hours` setting decides.
  bool allowed = exception->has_value();
  if (!allowed && job.meeting_id) {
    auto meeting = store_.get<Meeting>("meeting", *job.meeting_id);
    if (!meeting) return Error(std::move(meeting.error()));
    allowed = meeting->draft.after_hours;
  }
  auto hours = in_hours(team, now_);
  if (!hours) return Error(std::move(hours.error()));
  if (!allowed && !*hours) return outside_hours(std::move(job), team);

  if (job.workday_id && !team.schedule.enabled)
    return cancel_job(store_, job.id, "Automatic scheduling was disabled", now_);

  if (job.task_id) {
    auto task = store_.get<OfficeTask>("task", *job.task_id);
    if (!task) return Error(std::move(task.error()));
    for (const std::string& dependency : task->dependencies) {
      auto needed = store_.maybe<OfficeTask>("task", dependency);
      // A dependency that is missing, unreadable, owned by another team or not verified leaves the
      // job queued. A finished but unverified task is therefore not enough.
      if (!needed || !*needed || (*needed)->team_id != task->team_id || !(*needed)->verified) return {};
    }
    auto attempts = task_attempts(team, *job.task_id);
    if (!attempts) return Error(std::move(attempts.error()));
    // With an allowance of 3, two attempts by one job and one by another block the task's next
    // start. Only the job is blocked here, not the task.
    if (*attempts >= team.policy.task_attempts) return block(std::move(job), kAttemptAllowance);
  }

  auto date = run_budget_date(store_, team, job, now_);
  if (!date) return Error(std::move(date.error()));

  // Smoke jobs start even while the circuit is open. The circuit is kept per team and budget date,
  // so another date has its own key.
  if (job.kind != "smoke") {
    auto circuit = store_.meta("circuit:" + team.id + ":" + *date);
    if (!circuit) return Error(std::move(circuit.error()));
    if (*circuit && **circuit == "open") {
      // Copied because `block` consumes the job, while the report fallback still needs its kind
      // and workday.
      const Job blocked = job;
      if (auto done = block(std::move(job), kCircuitOpen); !done) return done;
      if (blocked.kind == "report")
        return fallback_report(store_, team.id, view(blocked.workday_id), "Provider/unsafe-output circuit breaker",
                               now_);
      return {};
    }
  }

  // Read anew for each job, so the counts include starts that this pass has already stored.
  auto read_own = read_budget(store_, team.id, *capacity, *date);
  if (!read_own) return Error(std::move(read_own.error()));
  const Budget& own = *read_own;
  // Counts are taken before the start: with a limit of 10, a count of 9 starts the tenth turn and
  // a count of 10 blocks. The member's limit blocks the job alone, while the team's limit below
  // also marks the task and the meeting.
  if (own.member_count >= team.policy.member_daily_turns) return block(std::move(job), kMemberAllowance);
  if (own.team_count >= team.limits.daily_turns) {
    const Job blocked = job;
    if (auto done = block(std::move(job), kDailyAllowance); !done) return done;
    if (auto done = block_task(blocked); !done) return done;
    if (blocked.meeting_id) {
      auto meeting = store_.get<Meeting>("meeting", *blocked.meeting_id);
      if (!meeting) return Error(std::move(meeting.error()));
      // Sets the flag and leaves the meeting's status alone. `meeting_order` looks at the status,
      // so the flag by itself does not cancel the remaining turns.
      meeting->partial = true;
      if (auto stored = put_meeting(store_, *meeting); !stored) return stored;
    }
    if (auto recorded = audit(store_, team.id, view(blocked.meeting_id), blocked.member_id, blocked.id, "budget",
                              "Daily turn allowance reached; work waits for CEO review", now_);
        !recorded) {
      return recorded;
    }
    if (blocked.kind == "report")
      return fallback_report(store_, team.id, view(blocked.workday_id), kDailyAllowance, now_);
    return {};
  }

  // Filled only for guests, whose home team must have room as well. An empty value tells
  // `write_start` that there is no second team to charge.
  std::optional<std::pair<std::string, Budget>> home_budget;
  if (job.member_id.starts_with("guest:")) {
    auto guest = operations::guest_member(store_, team, job.member_id, view(job.meeting_id), now_);
    if (!guest) return Error(std::move(guest.error()));
    const Team& home = guest->home;
    // The home team's own budget date is used, which need not be the date of the team the guest
    // works for.
    auto home_date = budget_date(home, now_);
    if (!home_date) return Error(std::move(home_date.error()));
    auto read_home = read_budget(store_, home.id, *capacity, *home_date);
    if (!read_home) return Error(std::move(read_home.error()));
    Budget& budget = *read_home;
    // Leave to work outside hours, once granted to the job or its meeting, covers the home team's
    // hours too.
    bool open = allowed;
    if (!open) {
      auto home_hours = in_hours(home, now_);
      if (!home_hours) return Error(std::move(home_hours.error()));
      open = *home_hours;
    }
    if (!(budget.team_count < home.limits.daily_turns && budget.member_count < home.policy.member_daily_turns &&
          open)) {
      return block(std::move(job), kGuestUnavailable);
    }
    // The worker limit comes from a fresh read of the home team, while the daily limits above come
    // from `guest->home`. A failed read or a full home team leaves the job queued, since a slot
    // may free up; used-up allowances block it.
    auto reread = store_.get<Team>("team", home.id);
    const std::uint64_t home_runs = team_runs_.contains(home.id) ? team_runs_[home.id] : 0;
    if (!reread || home_runs >= reread->limits.max_workers) return {};
    home_budget.emplace(home.id, std::move(budget));
  }
  return start(std::move(job), team, *capacity, own, home_budget);
}

std::expected<void, std::string> Dispatch::outside_hours(Job job, const Team& team) {
  // Work tied to a workday loses its purpose when the hours end, so it is cancelled and not moved
  // to the next opening.
  if (job.workday_id) return cancel_job(store_, job.id, "Office hours ended before work could start", now_);
  auto opening = next_open(team, now_);
  if (!opening) return Error(std::move(opening.error()));
  if (*opening) {
    // The status stays as it was, so the job remains queued and the due time check passes over it
    // until the office opens.
    job.due_at = **opening;
    return put_job(store_, job);
  }
  const Job blocked = job;
  if (auto done = block(std::move(job), kNoOpening); !done) return done;
  if (auto done = block_task(blocked); !done) return done;
  return audit(store_, team.id, view(blocked.meeting_id), blocked.member_id, blocked.id, "failure", kNoOpening, now_);
}

std::expected<void, std::string> Dispatch::start(Job job, const Team& team, const std::string& capacity,
                                                 const Budget& own,
                                                 const std::optional<std::pair<std::string, Budget>>& home) {
  // The store is written before the memory of this pass, so a failed write leaves the counts and
  // reservations unchanged.
  auto written = write_start(store_, host_id_, std::move(job), team, own, home, now_);
  if (!written) return Error(std::move(written.error()));
  if (home) ++team_runs_[home->first];
  // Reserves the participants at once, so a later job in this pass cannot take someone away from a
  // meeting that has just begun.
  if (written->meeting) reserve_participants(team, *written->meeting);
  // Relies on `consider` having called `task_attempts` for a job with a task. Without the team's
  // sums loaded, this would create an entry holding only the current start.
  if (written->job.task_id) ++attempts_[team.id][*written->job.task_id];
  running_keys_.insert(capacity);
  ++team_runs_[team.id];
  started_teams_.insert(team.id);
  // Moves the job away, so it comes after the last use of its fields.
  started_.push_back(std::move(written->job));
  return {};
}

}  // namespace

// Text that is not an unsigned number counts as zero, the same as no text.
std::uint64_t counter(const std::optional<std::string>& text) {
  if (!text) return 0;
  return store::parse_unsigned(*text).value_or(0);
}

// Guests are turned into tokens so that attendees and guests can go through the same
// `capacity_key` call.
std::vector<std::string> participants(const Meeting& meeting) {
  std::vector<std::string> out = meeting.draft.attendees;
  for (const auto& guest : meeting.draft.guests) out.push_back(operations::guest_token(guest.team_id, guest.member_id));
  return out;
}

// A new object for each call: what one pass learns is gone afterwards, and only the store carries
// over to the next.
std::expected<std::vector<Job>, std::string> dispatch(Store& store, std::string_view host_id, std::uint64_t now) {
  return Dispatch(store, host_id, now).run();
}

// Starts a job that the caller has already chosen. Budgets are read so that the counters can be
// raised, but they are not compared with any limit, and hours, slots, reservations and meeting
// order are not tested either.
std::expected<Job, std::string> start_job(Store& store, std::string_view host_id, Job job, std::uint64_t now) {
  auto team = store.get<Team>("team", job.team_id);
  if (!team) return Error(std::move(team.error()));
  auto capacity = operations::capacity_key(store, *team, job.member_id, view(job.meeting_id), now);
  if (!capacity) return Error(std::move(capacity.error()));
  auto date = run_budget_date(store, *team, job, now);
  if (!date) return Error(std::move(date.error()));
  auto own = read_budget(store, team->id, *capacity, *date);
  if (!own) return Error(std::move(own.error()));
  std::optional<std::pair<std::string, Budget>> home;
  if (job.member_id.starts_with("guest:")) {
    auto guest = operations::guest_member(store, *team, job.member_id, view(job.meeting_id), now);
    // Unlike `consider`, which blocks or postpones some jobs, this returns each failure to the
    // caller and leaves the job unwritten up to this point.
    if (!guest) return Error(std::move(guest.error()));
    auto home_date = budget_date(guest->home, now);
    if (!home_date) return Error(std::move(home_date.error()));
    auto budget = read_budget(store, guest->home.id, *capacity, *home_date);
    if (!budget) return Error(std::move(budget.error()));
    home.emplace(guest->home.id, std::move(*budget));
  }
  auto written = write_start(store, host_id, std::move(job), *team, *own, home, now);
  if (!written) return Error(std::move(written.error()));
  return std::move(written->job);
}

}  // namespace server::office::coordinator
