/*
 * Moves each team's calendar along, one tick at a time. `Office::schedule` marks days skipped
 * since the last tick, passes yesterday, today and tomorrow through `DayPlan`, and then lets
 * `step_open_workdays` update the phase of open days or close them. `Office::advance_meetings`
 * separately ends meetings that cannot go on. Nothing is kept in memory between ticks: progress
 * lives in workday rows, in jobs with fixed occurrence keys and in metadata marks. Repeating a
 * tick therefore finds the earlier work instead of creating it again. A failed store call is
 * returned at once and stops the tick.
 */
#include "server/office/workday.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "server/office/actions.h"
#include "server/office/calendar.h"
#include "server/office/coordinator_clock.h"
#include "server/office/coordinator_work.h"
#include "server/office/job_dispatch.h"
#include "server/office/office.h"
#include "server/office/rules.h"

namespace server::office {

namespace {

using common::office::Workday;
using Error = std::unexpected<std::string>;

constexpr std::uint64_t kMinute = 60000;
// Bounds the catch-up after a long stop: however large the gap, one tick makes at most 366 replay
// passes.
constexpr std::int64_t kMaxReplayedDays = 367;

// Adds without wrapping round. A wrapped sum would be a small number, and a deadline far in the
// future would look as if it had already passed.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Turns minutes into milliseconds, stopping at the largest value instead of overflowing. For
// example, 30 gives 1,800,000.
std::uint64_t minutes(std::uint64_t n) {
  return n > std::numeric_limits<std::uint64_t>::max() / kMinute ? std::numeric_limits<std::uint64_t>::max()
                                                                 : n * kMinute;
}

bool live_meeting(std::string_view status) {
  return status == "queued" || status == "in_progress" || status == "summarizing";
}

// Workday writes here all go through this helper, so the status and start time passed beside the
// record agree with those inside it.
std::expected<void, std::string> put_workday(Store& store, const Workday& day) {
  return store.put("workday", day.id, day.team_id, day.status, day.starts_at, day.id, day);
}

std::expected<void, std::string> note(Store& store, const Team& team, std::string_view kind, std::string_view text,
                                      std::uint64_t now, std::optional<std::string_view> member = std::nullopt,
                                      std::optional<std::string_view> job = std::nullopt) {
  return audit(store, team.id, std::nullopt, member, job, kind, text, now);
}

// Going through a day count makes month and year ends come out right: 2027-01-31 plus 1 is
// 2027-02-01.
calendar::Date shifted(calendar::Date day, int days) { return calendar::Date{date::sys_days(day) + date::days{days}}; }

// ---- one calendar day ---------------------------------------------------------------------------

class DayPlan {
 public:
  DayPlan(Store& store, const Team& team, calendar::Date date, std::uint64_t now)
      : store_(store), team_(team), date_(date), text_(calendar::format_date(date)), now_(now) {}

  std::expected<void, std::string> run(bool live);

 private:
  std::expected<void, std::string> open_or_wait();
  std::expected<void, std::string> plan();
  std::expected<void, std::string> stale_templates();
  std::expected<void, std::string> planning_job(const std::string& leader);
  std::expected<void, std::string> templates();
  std::expected<bool, std::string> unfinished(const common::office::WorkTemplate& item);

  Store& store_;
  const Team& team_;
  calendar::Date date_;
  std::string text_;
  std::uint64_t now_;
  Workday day_;
};

// Decides what the date needs: nothing, a missed mark, an opening, or just its jobs. With `live`
// false it can mark the day missed but neither opens it nor queues work, which is how skipped days
// are replayed without running their old standups.
std::expected<void, std::string> DayPlan::run(bool live) {
  const std::string id = automation::workday_id(team_.id, text_);
  auto stored = store_.maybe<Workday>("workday", id);
  if (!stored) return Error(std::move(stored.error()));
  auto window = calendar::window(team_.schedule, date_);
  if (!window) {
    // An unusable schedule is recorded once. When a row exists already, the day is left as it is
    // and the error is not noted again on the next tick.
    if (*stored) return {};
    Workday missed;
    missed.id = id;
    missed.team_id = team_.id;
    missed.local_date = text_;
    missed.schedule_revision = team_.revision;
    missed.status = "missed";
    missed.phase = "missed";
    if (auto put = put_workday(store_, missed); !put) return put;
    return note(store_, team_, "missed", window.error(), now_);
  }
  // The schedule gives this date no hours, so no row is written for it.
  if (!*window) return {};
  auto starts = calendar::record_from_instant((*window)->starts_at);
  auto closes = calendar::record_from_instant((*window)->closes_at);
  auto reports = calendar::record_from_instant((*window)->reports_at);
  if (!starts || !closes || !reports) return Error(std::string("Invalid timestamp"));
  // A day that closed before the team was created is not its concern. Without this, a team created
  // today would have yesterday marked missed by its first tick.
  if (*closes < team_.created_at) return {};
  if (*stored) {
    day_ = std::move(**stored);
  } else {
    day_.id = id;
    day_.team_id = team_.id;
    day_.local_date = text_;
    day_.schedule_revision = team_.revision;
    day_.status = "pending";
    day_.phase = common::office::opening_phase();
    day_.starts_at = *starts;
    day_.closes_at = *closes;
    day_.reports_at = *reports;
  }
  // A changed schedule moves the hours of a day that is still pending. Once open, the day keeps
  // the boundaries it opened with.
  if (day_.status == "pending" && day_.schedule_revision != team_.revision) {
    day_.starts_at = *starts;
    day_.closes_at = *closes;
    day_.reports_at = *reports;
    day_.schedule_revision = team_.revision;
  }

  // Closed and missed are final. Later ticks pass the same dates again and must not reopen them.
  if (day_.status == "closed" || day_.status == "missed") return {};
  if (day_.status == "pending" && now_ >= day_.closes_at) {
    day_.status = "missed";
    if (auto put = put_workday(store_, day_); !put) return put;
    return note(store_, team_, "missed", "Workday " + text_ + " missed; past standups were not replayed", now_);
  }
  if (!live) return {};
  // A pending day whose start has come must first pass the opening rules. The others, tomorrow's
  // for instance, are stored and get their jobs ahead of time, each with its own due time.
  if (day_.status == "pending" && day_.starts_at <= now_) return open_or_wait();
  if (auto put = put_workday(store_, day_); !put) return put;
  return plan();
}

// Opens the day, leaves it for a later tick, or marks it missed, depending on how late it is and
// whether another workday is still running.
std::expected<void, std::string> DayPlan::open_or_wait() {
  const Schedule& schedule = team_.schedule;
  // Cannot go below zero, because `run` calls this once the start has been reached.
  const std::uint64_t late = now_ - day_.starts_at;
  auto recent = store_.list<Workday>("workday", team_.id, 20);
  if (!recent) return Error(std::move(recent.error()));
  // An open day past its closing time is no overlap, even if its row has not been closed yet.
  const bool overlap = std::any_of(recent->begin(), recent->end(), [&](const Workday& other) {
    return other.id != day_.id && other.status == "open" && other.closes_at > now_;
  });
  const bool queue = schedule.overlap_policy == "queue";
  // Up to one minute late counts as on time under any policy. Beyond that it takes "catch_up_once"
  // and the grace period: with a 09:00 start and 30 minutes of grace, a tick at 09:20 still opens
  // the day and one at 09:31 does not.
  const bool on_time =
      late <= kMinute || (schedule.missed_run_policy == "catch_up_once" && late <= minutes(schedule.grace_minutes));
  bool open = false;
  // Nothing is written, so the day is still pending and the next tick tries again. If its closing
  // time comes first, `run` marks it missed.
  if (overlap && queue) return {};
  if (on_time && !overlap) open = true;

  if (open) {
    day_.status = "open";
    std::string text = "Workday " + text_ + " opened in " + schedule.timezone;
    if (late > kMinute) text += " with one late-start catch-up";
    if (auto recorded = note(store_, team_, "workday", text, now_); !recorded) return recorded;
    if (auto put = put_workday(store_, day_); !put) return put;
    return plan();
  }
  day_.status = "missed";
  day_.phase = "missed";
  if (auto put = put_workday(store_, day_); !put) return put;
  if (auto recorded = note(store_, team_, "missed",
                           "Workday " + text_ +
                               " opening skipped by configured late-start, grace-window or overlap policy; no "
                               "historic model work was replayed",
                           now_);
      !recorded) {
    return recorded;
  }
  // This policy gives the owner a report in place of the skipped opening; no plan job is queued.
  if (schedule.missed_run_policy == "recovery_briefing")
    return coordinator::fallback_report(store_, team_.id, day_.id, "Missed opening: deterministic recovery briefing",
                                        now_);
  return {};
}

// Sets up the day's jobs in order: outdated template jobs go first, then come the plan, the report
// and the templates. It runs again on later ticks for the same day, so each step looks for its
// earlier result under a fixed key before creating anything.
std::expected<void, std::string> DayPlan::plan() {
  auto leader = operations::appointed_leader(team_);
  if (!leader) {
    day_.status = "blocked";
    day_.phase = "blocked";
    if (auto put = put_workday(store_, day_); !put) return put;
    return coordinator::fallback_report(store_, team_.id, day_.id, leader.error(), now_);
  }
  if (auto done = stale_templates(); !done) return done;
  if (auto done = planning_job(*leader); !done) return done;

  const std::string report_key = day_.id + ":report";
  auto report = store_.occurrence("job", report_key);
  if (!report) return Error(std::move(report.error()));
  // The key is the workday id plus ":report", which allows one report per day. An existing job is
  // handed the current report time and leader instead of being queued a second time.
  if (*report) {
    if (auto done = coordinator::recalculate(store_, report_key, day_.reports_at, *leader, std::nullopt,
                                             std::nullopt, std::nullopt);
        !done) {
      return done;
    }
  } else {
    auto queued = queue_job(store_, team_, *leader, "report", std::nullopt, std::nullopt, day_.id, 0,
                            automation::kReportInstruction, day_.reports_at, report_key, now_);
    if (!queued) return Error(std::move(queued.error()));
  }
  return templates();
}

// Cancels template jobs that the team's present templates no longer place on this day, for example
// after a template was deleted or moved outside the hours.
std::expected<void, std::string> DayPlan::stale_templates() {
  const std::string prefix = day_.id + ":template:";
  auto jobs = store_.occurrence_prefix<Job>("job", prefix);
  if (!jobs) return Error(std::move(jobs.error()));
  for (const Job& job : *jobs) {
    // Work that has been attempted, or is no longer queued, is left alone even if its template is
    // gone.
    if (job.status != "queued" || job.attempts != 0) continue;
    bool placed = false;
    for (const auto& item : team_.work_templates) {
      if (prefix + item.id != job.occurrence_key) continue;
      auto due = coordinator::template_due(team_, day_, date_, item);
      // Both an error and a plain "not due" leave the job unplaced, so either one leads to its
      // cancellation.
      if (due && due->first) placed = true;
    }
    if (placed) continue;
    if (auto cancelled = cancel_job(store_, job.id, "Recurring work was removed or moved outside office hours", now_);
        !cancelled) {
      return cancelled;
    }
  }
  return {};
}

// Makes sure the day has one opening job. A standup the owner asked for takes the place of the
// planned one; otherwise the plan job is queued or brought up to date.
std::expected<void, std::string> DayPlan::planning_job(const std::string& leader) {
  const std::string manual_key = "manual-opening:" + team_.id + ":" + text_;
  auto manual = store_.occurrence_prefix<Job>("job", manual_key);
  if (!manual) return Error(std::move(manual.error()));
  for (Job& job : *manual) {
    // The search is by prefix and may return longer keys, so the full key is compared.
    if (job.occurrence_key != manual_key) continue;
    // The manual job was tied to a workday on an earlier tick. Returning here keeps the note below
    // from being written again and the plan job from being queued beside it.
    if (job.workday_id) return {};
    job.workday_id = day_.id;
    if (auto put = put_job(store_, job); !put) return put;
    return note(store_, team_, "workday",
                "Manual opening reused for this workday; no second scheduled standup was dispatched", now_,
                std::nullopt, job.id);
  }
  const std::string plan_key = day_.id + ":plan";
  auto exists = store_.occurrence("job", plan_key);
  if (!exists) return Error(std::move(exists.error()));
  if (*exists)
    return coordinator::recalculate(store_, plan_key, day_.starts_at, leader, std::nullopt, std::nullopt,
                                    std::nullopt);
  auto queued = queue_job(store_, team_, leader, "plan", std::nullopt, std::nullopt, day_.id, 0,
                          automation::kPlanInstruction, day_.starts_at, plan_key, now_);
  if (!queued) return Error(std::move(queued.error()));
  return {};
}

// Tells whether the template's earlier task is still unfinished. Tasks are matched by member,
// title and instruction, so after any of these is edited in the template the old task no longer
// counts and a new one can be created.
std::expected<bool, std::string> DayPlan::unfinished(const common::office::WorkTemplate& item) {
  auto tasks = store_.task_context(team_.id, 1000);
  if (!tasks) return Error(std::move(tasks.error()));
  return std::any_of(tasks->begin(), tasks->end(), [&](const OfficeTask& task) {
    return (task.status == "open" || task.status == "blocked" || task.status == "in_progress") &&
           task.member_id == item.member_id && task.title == item.title && task.instruction == item.prompt;
  });
}

// Gives each template due on this day a task and a job, once. A template ends in one of four ways:
// skipped with a note, its job updated, carried over from unfinished work, or newly created.
std::expected<void, std::string> DayPlan::templates() {
  for (const auto& item : team_.work_templates) {
    auto due = coordinator::template_due(team_, day_, date_, item);
    if (!due) {
      const std::string key = "missed-template:" + day_.id + ":" + item.id;
      auto seen = store_.meta(key);
      if (!seen) return Error(std::move(seen.error()));
      // The mark's presence is what counts, not its text. It limits the note to one per template
      // and day, although the same error comes back on every tick.
      if (*seen) continue;
      if (auto recorded = note(store_, team_, "missed",
                               "Recurring work " + item.title + " on " + text_ + " was skipped: " + due.error(), now_,
                               item.member_id);
          !recorded) {
        return recorded;
      }
      if (auto set = store_.set_meta(key, "recorded"); !set) return set;
      continue;
    }
    if (!due->first) continue;
    const std::string key = day_.id + ":template:" + item.id;
    auto exists = store_.occurrence("job", key);
    if (!exists) return Error(std::move(exists.error()));
    // The job was created on an earlier tick; its due time, member and wording follow the template
    // as it is now.
    if (*exists) {
      if (auto done = coordinator::recalculate(store_, key, due->second, item.member_id, item.title, item.prompt,
                                               day_.closes_at);
          !done) {
        return done;
      }
      continue;
    }
    const std::string carry = "carry:" + key;
    auto carried = store_.meta(carry);
    if (!carried) return Error(std::move(carried.error()));
    // Carrying over is decided once for the day. If yesterday's task is finished this afternoon,
    // today still gets no new copy.
    if (*carried) continue;
    auto open = unfinished(item);
    if (!open) return Error(std::move(open.error()));
    if (*open) {
      if (auto recorded = note(store_, team_, "carryover",
                               "Unfinished recurring responsibility " + item.title + " retained without cloning", now_,
                               item.member_id);
          !recorded) {
        return recorded;
      }
      if (auto set = store_.set_meta(carry, "retained"); !set) return set;
      continue;
    }
    auto task = create_task(store_, team_, item.member_id, item.title, item.prompt, day_.closes_at, std::nullopt,
                            day_.id, now_, key);
    if (!task) return Error(std::move(task.error()));
    // `create_task` also stores a job under `key`. It is fetched here by that key so that its due
    // time can be set to the template's; the task itself was given the day's closing time.
    auto rows = store_.db().query("SELECT id,payload FROM entities WHERE kind='job' AND occurrence=?", {key});
    if (!rows) return Error(std::move(rows.error()));
    if (rows->empty()) return Error(std::string("job not found"));
    auto job = store::decode_row<Job>("job", rows->front().at(0), rows->front().at(1));
    if (!job) return Error(std::move(job.error()));
    job->due_at = due->second;
    if (auto put = put_job(store_, *job); !put) return put;
  }
  return {};
}

// ---- open workdays ------------------------------------------------------------------------------

std::expected<void, std::string> close_workday(Store& store, const Team& team, Workday day, std::uint64_t now) {
  day.phase = "closing";
  if (auto put = put_workday(store, day); !put) return put;
  auto queued = store.statuses<Job>("job", "queued");
  if (!queued) return Error(std::move(queued.error()));
  for (const Job& job : *queued) {
    if (job.workday_id != day.id) continue;
    if (auto cancelled = cancel_job(store, job.id, "Workday closed; unfinished work checkpointed", now); !cancelled)
      return cancelled;
  }
  // The "cancel" policy has no grace, so both stages happen in the same call.
  const std::uint64_t grace =
      team.policy.shift_end_policy == "cancel" ? 0 : minutes(team.limits.closing_grace_minutes);
  // The status is still "open" at this point, which is what makes `step_open_workdays` call this
  // again on the next tick.
  if (now < saturating_add(day.closes_at, grace)) return {};

  auto running = store.statuses<Job>("job", "running");
  if (!running) return Error(std::move(running.error()));
  for (const Job& job : *running) {
    if (job.team_id != team.id) continue;
    // Catches work that started within the hours without being linked to this workday. The start
    // is included and the closing time is not, so a job started exactly at closing is left alone
    // unless it is linked.
    const bool inside = job.started_at && day.starts_at <= *job.started_at && *job.started_at < day.closes_at;
    if (job.workday_id != day.id && !inside) continue;
    auto exception = store.meta("exception:" + job.id);
    if (!exception) return Error(std::move(exception.error()));
    // A stored exception lets the job run on after hours. The meeting check below does the same
    // for the jobs of a meeting held after hours.
    if (*exception) continue;
    if (job.meeting_id) {
      auto meeting = store.get<Meeting>("meeting", *job.meeting_id);
      if (!meeting) return Error(std::move(meeting.error()));
      if (meeting->draft.after_hours) continue;
    }
    if (auto cancelled = cancel_job(store, job.id, "Closing grace period ended; check external effects before retry",
                                    now);
        !cancelled) {
      return cancelled;
    }
  }
  auto meetings = store.list<Meeting>("meeting", team.id, 200);
  if (!meetings) return Error(std::move(meetings.error()));
  for (const Meeting& meeting : *meetings) {
    if (!live_meeting(meeting.status) || meeting.draft.after_hours) continue;
    const std::uint64_t at = meeting.draft.scheduled_for.value_or(meeting.created_at);
    // A meeting counts as this day's if it is linked to it or was due before closing. One
    // scheduled for tomorrow with no link to this day stays.
    if (meeting.workday_id != day.id && !(at < day.closes_at)) continue;
    if (auto cancelled = cancel_meeting(store, meeting.id, "Office closed", now); !cancelled) return cancelled;
  }
  // Set after the cancellations, since a closed day is not visited again and anything still
  // running would be left behind.
  day.status = "closed";
  day.phase = "closed";
  if (auto put = put_workday(store, day); !put) return put;
  if (auto report = coordinator::fallback_report(store, team.id, day.id, "End-of-day checkpoint", now); !report)
    return report;
  return note(store, team, "workday", "Workday " + day.local_date + " closed; unfinished work remains recorded", now);
}

// Goes through the team's open days, closing those whose time is up and working out the phase of
// the others from their jobs and meetings.
std::expected<void, std::string> step_open_workdays(Store& store, const Team& team, std::uint64_t now) {
  auto days = store.list<Workday>("workday", team.id, 50);
  if (!days) return Error(std::move(days.error()));
  for (Workday& day : *days) {
    if (day.status != "open") continue;
    if (now >= day.closes_at) {
      if (auto closed = close_workday(store, team, std::move(day), now); !closed) return closed;
      continue;
    }
    auto jobs = store.occurrence_prefix<Job>("job", day.id + ":");
    if (!jobs) return Error(std::move(jobs.error()));
    auto meetings = store.list<Meeting>("meeting", team.id, 200);
    if (!meetings) return Error(std::move(meetings.error()));
    // A plan whose response is saved still counts as pending, so the day stays in its opening
    // phase until the job moves on from there.
    const bool plan_pending = std::any_of(jobs->begin(), jobs->end(), [](const Job& job) {
      return job.kind == "plan" &&
             (job.status == "queued" || job.status == "running" || job.status == "response_saved");
    });
    const bool standup_live = std::any_of(meetings->begin(), meetings->end(), [&](const Meeting& meeting) {
      return meeting.workday_id == day.id && meeting.draft.kind == "standup" && live_meeting(meeting.status);
    });
    const std::string phase = automation::phase_before_close(now, day.reports_at, plan_pending, standup_live);
    // Without this check every tick would write the same phase and note again.
    if (phase == day.phase) continue;
    day.phase = phase;
    if (auto put = put_workday(store, day); !put) return put;
    if (auto recorded = note(store, team, "workday",
                             "Workday entered " + phase + "; operational idle/blocked state is shown separately", now);
        !recorded) {
      return recorded;
    }
  }
  return {};
}

// ---- meetings -----------------------------------------------------------------------------------

std::expected<void, std::string> end_meeting(Store& store, const Team& team, Meeting meeting,
                                             const std::vector<Job>& jobs, std::string_view status,
                                             std::optional<std::string> minutes, std::string_view reason,
                                             std::optional<std::pair<std::string_view, std::string_view>> record,
                                             std::uint64_t now) {
  meeting.status = std::string(status);
  if (minutes) meeting.minutes = std::move(minutes);
  meeting.partial = true;
  meeting.finished_at = now;
  if (auto put = put_meeting(store, meeting); !put) return put;
  if (!reason.empty()) {
    for (const Job& job : jobs) {
      if (job.status != "queued" && job.status != "running") continue;
      if (auto cancelled = cancel_job(store, job.id, reason, now); !cancelled) return cancelled;
    }
  }
  if (!record) return {};
  return audit(store, team.id, meeting.id, std::nullopt, std::nullopt, record->first, record->second, now);
}

}  // namespace

namespace automation {

std::string workday_id(std::string_view team_id, std::string_view local_date) {
  return "day:" + std::string(team_id) + ":" + std::string(local_date);
}

// The first match wins. From the report time on the phase is "closing" even if a plan is still
// pending, and a pending plan hides a standup that is under way. The phase comes from present
// facts alone, so it can also go back, for instance from "working" to "standup".
std::string phase_before_close(std::uint64_t now, std::uint64_t reports_at, bool plan_pending, bool standup_live) {
  if (now >= reports_at) return "closing";
  if (plan_pending) return "opening";
  if (standup_live) return "standup";
  return "working";
}

}  // namespace automation

std::expected<void, std::string> Office::workday(Store& store, const Team& team, calendar::Date day, std::uint64_t now,
                                                 bool live) {
  return DayPlan(store, team, day, now).run(live);
}

// Runs one calendar tick for a team. The order matters: the previous tick and date are read before
// being replaced, skipped days are dealt with before current ones, and phases come last so that a
// day opened in this tick is included.
std::expected<void, std::string> Office::schedule(Store& store, const Team& team, std::uint64_t now) {
  auto instant = calendar::instant_from_record(now);
  if (!instant) return Error(std::move(instant.error()));
  auto today = calendar::local_date_in(team.schedule.timezone, *instant);
  if (!today) return Error(std::move(today.error()));

  const std::string tick_key = "last-tick:" + team.id;
  auto last_tick = store.meta(tick_key);
  if (!last_tick) return Error(std::move(last_tick.error()));
  if (*last_tick) {
    const auto previous = store::parse_unsigned(**last_tick);
    // The clock went back. The mark contains the previous tick's time, so the same jump is noted
    // once. If the last tick was 1000 and it is now 900, the note is filed under 1000 and 900
    // becomes the new last tick.
    if (previous && now < *previous) {
      const std::string mark = "clock-backward:" + team.id + ":" + std::to_string(*previous);
      auto marked = store.meta(mark);
      if (!marked) return Error(std::move(marked.error()));
      if (!*marked) {
        if (auto recorded = note(store, team, "clock",
                                 "Wall clock moved backwards; durable occurrences and existing UTC workday "
                                 "boundaries were preserved",
                                 now);
            !recorded) {
          return recorded;
        }
        if (auto set = store.set_meta(mark, "recorded"); !set) return set;
      }
    }
  }
  if (auto set = store.set_meta(tick_key, std::to_string(now)); !set) return set;

  const std::string date_key = "last-date:" + team.id;
  auto last_date = store.meta(date_key);
  if (!last_date) return Error(std::move(last_date.error()));
  if (*last_date) {
    auto last = calendar::date(**last_date);
    // On a first run there is no stored date, and an unreadable one is ignored; in both cases no
    // skipped days are looked for.
    if (last) {
      const std::int64_t days = (date::sys_days(*today) - date::sys_days(*last)).count();
      // A gap of one day is the normal change of date. If the last tick was on 2027-01-11 and
      // today is 2027-01-15, the gap is 4 and three passes cover the 12th to the 14th, with `live`
      // false.
      if (days >= 2) {
        const std::int64_t passes = std::min(days, kMaxReplayedDays) - 1;
        for (std::int64_t d = 1; d <= passes; ++d) {
          if (auto done = workday(store, team, shifted(*last, static_cast<int>(d)), now, false); !done) return done;
        }
        if (days > kMaxReplayedDays) {
          if (auto recorded = note(store, team, "missed",
                                   std::to_string(days - kMaxReplayedDays) +
                                       " earlier calendar days were missed; no backlog was replayed",
                                   now);
              !recorded) {
            return recorded;
          }
        }
      }
    }
  }
  // Yesterday is included because its hours may run past midnight, and tomorrow so that its jobs
  // are queued ahead. The dates are local to the team's time zone.
  for (int offset : {-1, 0, 1}) {
    if (auto done = workday(store, team, shifted(*today, offset), now, true); !done) return done;
  }
  // Saved once the days above have succeeded, because the next tick measures its gap from this
  // date.
  if (auto set = store.set_meta(date_key, calendar::format_date(*today)); !set) return set;
  return step_open_workdays(store, team, now);
}

// Ends live meetings that can no longer go on. Three causes are tested in order: someone cannot
// attend or the wait to start was too long, the time allowance is used up, or all its jobs have
// finished without completing the meeting.
std::expected<void, std::string> Office::advance_meetings(Store& store, const Team& team, std::uint64_t now) {
  // The team's meetings are collected from all three statuses before any is changed, so ending one
  // does not disturb the lists being read.
  std::vector<Meeting> live;
  for (std::string_view status : {"queued", "in_progress", "summarizing"}) {
    auto meetings = store.statuses<Meeting>("meeting", status);
    if (!meetings) return Error(std::move(meetings.error()));
    for (Meeting& meeting : *meetings) {
      if (meeting.team_id == team.id) live.push_back(std::move(meeting));
    }
  }
  for (Meeting& meeting : live) {
    auto related = store.related<Job>("job", meeting.id);
    if (!related) return Error(std::move(related.error()));
    std::vector<Job> jobs;
    for (Job& job : *related) {
      if ((job.kind == "meeting_turn" || job.kind == "summary") && job.meeting_id == meeting.id)
        jobs.push_back(std::move(job));
    }
    bool expired = false;
    // The waiting limit applies until the meeting starts. It counts from the scheduled time, or
    // from creation if none was set.
    if (!meeting.started_at) {
      const std::uint64_t start = meeting.draft.scheduled_for.value_or(meeting.created_at);
      expired = now >= saturating_add(start, minutes(team.policy.meeting_wait_minutes));
    }
    bool attended = true;
    for (const std::string& person : coordinator::participants(meeting)) {
      // One participant without capacity is enough to end the meeting as blocked, and this is
      // checked after it has started as well.
      if (!operations::capacity_key(store, team, person, meeting.id, now)) {
        attended = false;
        break;
      }
    }
    // Starts out as success, so a meeting that matches none of the cases below is left as it is
    // and the loop goes on.
    std::expected<void, std::string> done;
    if (!attended || expired) {
      done = end_meeting(store, team, std::move(meeting), jobs, "blocked", std::string(automation::kNoQuorum),
                         "Meeting quorum/attendance could not be established",
                         std::pair<std::string_view, std::string_view>("attendance", automation::kNoQuorum), now);
    } else if (meeting.deadline && now >= *meeting.deadline) {
      // Counted before the remaining jobs are cancelled, so the minutes say how far the meeting
      // got, for example "3 of 5".
      const auto completed = std::count_if(jobs.begin(), jobs.end(), [](const Job& j) { return j.status == "completed"; });
      std::string minutes_text = "Meeting ended at its time allowance. " + std::to_string(completed) + " of " +
                                 std::to_string(jobs.size()) +
                                 " contributions completed; see the transcript for the actual evidence. No synthesis "
                                 "or verification is implied.";
      done = end_meeting(store, team, std::move(meeting), jobs, "partial", std::move(minutes_text),
                         "Meeting time allowance reached",
                         std::pair<std::string_view, std::string_view>(
                             "budget", "Meeting time allowance reached; remaining workers stopped"),
                         now);
    } else if (std::all_of(jobs.begin(), jobs.end(), [](const Job& j) { return coordinator::terminal(j.status); })) {
      std::optional<std::string> minutes_text;
      if (!meeting.minutes) minutes_text = std::string(automation::kNoSummary);
      done = end_meeting(store, team, std::move(meeting), jobs, "blocked", std::move(minutes_text), "", std::nullopt,
                         now);
    }
    if (!done) return done;
  }
  return {};
}

}  // namespace server::office
