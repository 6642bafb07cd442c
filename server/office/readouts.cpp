/*
 * Turns rows of the office store into JSON answers: a cursor-driven feed, a full dump of one team,
 * a compaction pass and a summary of a day's work. Each call reads its rows first and passes a
 * store error straight up, so a caller gets a whole document or an error text, never a partial
 * one. The compaction tests its guards before it opens its transaction, and the marker text it
 * writes is also what later runs look for to skip handled content. The summary counts over
 * complete lists and applies its caps only to the details it shows. Nothing is kept in memory
 * between calls.
 */
#include "server/office/readouts.h"

#include <algorithm>
#include <vector>

#include "common/office/team.h"
#include "common/office/work.h"
#include "common/unicode.h"
#include "server/office/actions.h"

namespace server::office::operations {

namespace {

using common::json::Value;
using common::office::Approval;
using common::office::Job;
using common::office::Meeting;
using common::office::OfficeTask;
using common::office::Record;
using common::office::Source;
using common::office::Team;
using store::kAll;
using store::parse_unsigned;

constexpr std::uint64_t kFeedPageLimit = 200;
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::size_t kDetailLimit = 64;
constexpr std::size_t kUsageTextLimit = 1000;
// Dissent is the one input of the report read through a window instead of in full, so the report
// gives no total for it. The 200 is repeated in words in details_note and has to change there too.
constexpr std::size_t kDissentWindow = 200;

// Common start of both retention markers. A job result that begins with it counts as already
// compacted, so any new wording of kJobRetentionMarker must keep this prefix or each run would
// rewrite the same jobs.
constexpr std::string_view kRetentionPrefix = "[Retention gap:";

// Columns arrive as text. One that does not parse as an unsigned number becomes JSON null, so a
// single odd value does not fail the whole feed page.
Value number_or_null(std::string_view text) {
  const auto n = parse_unsigned(text);
  return n ? Value(*n) : Value();
}

// Gives the time before which content counts as old. The product is widened to 64 bits first,
// since 50 days already exceed 32 bits (4,320,000,000 ms). A span longer than now gives 0 instead
// of wrapping round to a huge cutoff, and no unsigned time is below 0, so nothing is then old.
std::uint64_t cutoff(std::uint64_t now, std::uint32_t days) {
  const std::uint64_t span = static_cast<std::uint64_t>(days) * kDayMs;
  return span > now ? 0 : now - span;
}

// A refusal is a normal result, not an error: callers tell it from a finished run by the "reason"
// key and the lack of "evidence_retained".
Value refusal() {
  Value out = Value::object();
  out.add("pruned", Value(0));
  out.add("reason", Value("Unfinished work or pending review protects team evidence"));
  return out;
}

// Copies at most cap leading elements and keeps their order. The min keeps the end iterator inside
// a shorter list, and an empty list gives an empty copy.
template <class R>
std::vector<R> first(const std::vector<R>& all, std::size_t cap) {
  return std::vector<R>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(cap, all.size())));
}

}  // namespace

// The caller pages by passing the returned cursor back as after. Since the query takes seq
// strictly above it, the last event of one page is not repeated on the next.
std::expected<Value, std::string> events(common::sqlite::Db& db, std::uint64_t after, std::uint64_t limit) {
  // A limit of 0 becomes 1, so a page can always make progress when events are waiting, and 1000
  // becomes 200.
  limit = std::clamp<std::uint64_t>(limit, 1, kFeedPageLimit);
  auto rows = db.query("SELECT seq,team_id,kind,entity_id,at FROM outbox WHERE seq>? ORDER BY seq LIMIT ?",
                       {std::to_string(after), std::to_string(limit)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The highest position is read from the whole outbox, not from this page, so a reader can see
  // how far behind it is. COALESCE turns the NULL of an empty table into 0, which keeps a fresh
  // store from failing the parse below.
  auto top = db.query("SELECT COALESCE(MAX(seq),0) FROM outbox");
  if (!top) return std::unexpected(std::move(top.error()));
  const auto high = !top->empty() && !top->front().empty() ? parse_unsigned(top->front().front()) : std::nullopt;
  if (!high) return std::unexpected("Invalid event cursor");

  Value list = Value::array();
  // Starts at the caller's position, so an empty page hands the same cursor back instead of
  // sending the reader to the beginning.
  std::uint64_t cursor = after;
  for (const auto& row : *rows) {
    Value event = Value::object();
    event.add("entity_id", Value(row.at(3)));
    event.add("kind", Value(row.at(2)));
    event.add("sequence", number_or_null(row.at(0)));
    event.add("team_id", Value(row.at(1)));
    event.add("timestamp", number_or_null(row.at(4)));
    list.push_back(std::move(event));
  }
  if (!rows->empty()) {
    if (const auto last = parse_unsigned(rows->back().at(0))) cursor = *last;
  }
  Value page = Value::object();
  page.add("cursor", Value(cursor));
  page.add("events", std::move(list));
  page.add("high_watermark", Value(*high));
  // True when the reader's position lies beyond the newest event, as with after 900 and a highest
  // seq of 250. Paging on from there would return nothing until seq passed 900, so the reader is
  // told to reload. A reader exactly at the end is up to date and gets false.
  page.add("refresh_required", Value(*high < after));
  return page;
}

std::expected<Value, std::string> export_team(store::Store& store, std::string_view team_id) {
  // The team itself is not used. The lookup makes an unknown id an error, where the queries below
  // would just produce an empty export.
  if (auto team = store.get<Team>("team", team_id); !team) return std::unexpected(std::move(team.error()));
  const std::string team_text(team_id);
  // Ordering by kind, time and then id gives entities with equal times a fixed place, so an
  // unchanged team exports in the same order.
  auto rows = store.db().query(
      "SELECT kind,id,payload FROM entities WHERE team_id=? AND kind NOT IN ('receipt','profile_revision') "
      "ORDER BY kind,at,id",
      {team_text});
  if (!rows) return std::unexpected(std::move(rows.error()));
  Value entities = Value::array();
  entities.as_array().reserve(rows->size());
  for (const auto& row : *rows) {
    // The payload is decoded to a generic value, so entities of any kind pass through without
    // their own type here. One payload that does not parse ends the export with an error instead
    // of being left out.
    auto record = store::decode_row<Value>(row.at(0), row.at(1), row.at(2));
    if (!record) return std::unexpected(std::move(record.error()));
    Value entry = Value::object();
    entry.add("kind", Value(row.at(0)));
    entry.add("record", std::move(*record));
    entities.push_back(std::move(entry));
  }
  auto journal = store.db().query(
      "SELECT seq,id,meeting_id,member_id,job_id,kind,at,content FROM records WHERE team_id=? ORDER BY seq",
      {team_text});
  if (!journal) return std::unexpected(std::move(journal.error()));
  Value records = Value::array();
  records.as_array().reserve(journal->size());
  // Each journal row becomes a plain array of strings in the column order of the SELECT, numbers
  // included. Readers depend on position, so adding or moving a column changes the export format.
  for (auto& row : *journal) {
    Value texts = Value::array();
    for (auto& column : row) texts.push_back(Value(std::move(column)));
    records.push_back(std::move(texts));
  }
  Value doc = Value::object();
  doc.add("credentials_included", Value(false));
  doc.add("entities", std::move(entities));
  doc.add("exported_at", Value(now()));
  doc.add("note",
          Value("No owner key, provider login or raw profile credential material is included. Treat source "
                "content and generated results as potentially sensitive."));
  doc.add("records", std::move(records));
  doc.add("schema", Value(store::kSchemaVersion));
  doc.add("team_id", Value(team_text));
  return doc;
}

std::expected<Value, std::string> retain(store::Store& store, std::string_view team_id, std::uint64_t now) {
  auto team = store.get<Team>("team", team_id);
  if (!team) return std::unexpected(std::move(team.error()));
  auto tasks = store.list<OfficeTask>("task", team_id, kAll);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  for (const OfficeTask& task : *tasks) {
    // Only cancelled or verified tasks let the run go on. A task reported done but not yet
    // verified still blocks it, because its evidence may be needed to judge it.
    if (task.status != "cancelled" && !task.verified) return refusal();
  }
  const std::string team_text(team_id);
  // One pending row is enough to refuse, hence LIMIT 1. The check reads the status column and
  // decodes no payload.
  auto pending = store.db().query(
      "SELECT id FROM entities WHERE team_id=? AND kind IN ('review','approval') AND status='pending' LIMIT 1",
      {team_text});
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!pending->empty()) return refusal();

  const auto& retention = team->policy.retention;
  const std::uint64_t activity_cutoff = cutoff(now, retention.activity_days);
  const std::uint64_t work_cutoff = cutoff(now, retention.completed_work_days);
  std::int64_t pruned = 0;
  std::uint64_t compacted = 0;
  // The record update, the job rewrites and the audit entry belong to one transaction, so the
  // entry's counts describe the changes stored with it.
  auto done = store.transaction([&](store::Store& s) -> std::expected<void, std::string> {
    // The literal repeats kRecordRetentionMarker word for word and the two must change together.
    // Rows stay in place with their kind and time; only the content is replaced. The NOT LIKE test
    // keeps marked rows out of the update, and so out of the pruned count.
    auto changed = s.db().exec(
        "UPDATE records SET content='[Retention gap: routine diagnostic content was removed by the configured "
        "activity policy.]' WHERE team_id=? AND at<? AND kind IN ('progress','attempt') AND content NOT LIKE "
        "'[Retention gap:%'",
        {team_text, std::to_string(activity_cutoff)});
    if (!changed) return std::unexpected(std::move(changed.error()));
    pruned = *changed;
    auto jobs = s.list<Job>("job", team_id, kAll);
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    for (Job& job : *jobs) {
      const bool terminal = job.status == "completed" || job.status == "failed" || job.status == "cancelled";
      // The limit is strict: a job finished exactly at the cutoff keeps its result. A terminal job
      // without a finish time is kept too, as its age is unknown.
      if (!terminal || !job.finished_at || *job.finished_at >= work_cutoff) continue;
      // An absent result has nothing to remove, but an empty string is still a result and gets the
      // marker.
      if (!job.result || job.result->starts_with(kRetentionPrefix)) continue;
      job.result = std::string(kJobRetentionMarker);
      if (auto stored = put_job(s, job); !stored) return stored;
      ++compacted;
    }
    // Written even when both counts are 0, so each run that passes the guards leaves a trace. Its
    // kind "retention" is not among the pruned kinds, so later runs keep these entries.
    return audit(s, team_id, std::nullopt, std::nullopt, std::nullopt, "retention",
                 "Routine diagnostics pruned: " + std::to_string(pruned) +
                     "; terminal run response copies compacted: " + std::to_string(compacted) +
                     "; evidence, task history, approvals, sources and artifacts retained",
                 now);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  Value out = Value::object();
  out.add("evidence_retained", Value(true));
  out.add("note", Value("Configured routine diagnostics and redundant terminal responses were compacted. Original "
                        "evidence and review records are preserved."));
  out.add("pruned", Value(pruned));
  out.add("terminal_copies_compacted", Value(compacted));
  return out;
}

// Reads everything first, narrows meetings and jobs to the workday if one is given, then counts
// and lists. Unlike export_team it does not look the team up, so an id without rows gives zero
// counts instead of an error.
std::expected<Value, std::string> report_facts(store::Store& store, std::string_view team_id,
                                               std::optional<std::string_view> workday_id) {
  auto tasks = store.list<OfficeTask>("task", team_id, kAll);
  if (!tasks) return std::unexpected(std::move(tasks.error()));
  auto meetings = store.list<Meeting>("meeting", team_id, kAll);
  if (!meetings) return std::unexpected(std::move(meetings.error()));
  auto jobs = store.list<Job>("job", team_id, kAll);
  if (!jobs) return std::unexpected(std::move(jobs.error()));
  auto approvals = store.list<Approval>("approval", team_id, kAll);
  if (!approvals) return std::unexpected(std::move(approvals.error()));
  auto sources = store.list<Source>("source", team_id, kDetailLimit);
  if (!sources) return std::unexpected(std::move(sources.error()));
  // The window covers the whole team and is taken before any narrowing by workday. For a past day,
  // only dissent still among the latest 200 events can appear.
  auto dissent = store.records_filtered(team_id, std::nullopt, "dissent", "", std::nullopt, kDissentWindow);
  if (!dissent) return std::unexpected(std::move(dissent.error()));

  if (workday_id) {
    // Jobs and meetings without a workday belong to no day, so they drop out of a day's report and
    // appear only in the team-wide one.
    const auto of_day = [&](const std::optional<std::string>& day) { return day && *day == *workday_id; };
    std::erase_if(*meetings, [&](const Meeting& m) { return !of_day(m.workday_id); });
    std::erase_if(*jobs, [&](const Job& j) { return !of_day(j.workday_id); });
  }
  std::vector<std::string> day_job_ids;
  day_job_ids.reserve(jobs->size());
  for (const Job& job : *jobs) day_job_ids.push_back(job.id);

  std::vector<Approval> pending;
  for (const Approval& a : *approvals) {
    if (a.status == "pending") pending.push_back(a);
  }
  std::vector<Job> failures;
  Value usage = Value::array();
  std::uint64_t attempts = 0, completed = 0;
  bool worked = false;
  for (const Job& job : *jobs) {
    attempts += job.attempts;
    if (job.attempts != 0) worked = true;
    if (job.status == "completed") ++completed;
    // Failure means a recorded error, whatever the status: a completed job that carries an error
    // counts both as completed and as a failure.
    if (job.error) failures.push_back(job);
    // The cap stops only the usage entries; the counters above still cover every job.
    if (job.usage && usage.size() < kDetailLimit) {
      Value entry = Value::object();
      entry.add("attempt", Value(job.attempts));
      entry.add("cumulative_session", Value(false));
      entry.add("provenance", Value("provider"));
      entry.add("reported", Value(std::string(common::unicode::cut(*job.usage, kUsageTextLimit))));
      entry.add("run_id", Value(job.id));
      usage.push_back(std::move(entry));
    }
  }
  std::uint64_t accepted = 0, unverified = 0, blockers = 0;
  for (const OfficeTask& task : *tasks) {
    // An or, so a task that is both verified and accepted by a person counts once. The three
    // counters are not a partition: a task may raise none of them, or more than one.
    if (task.verified || task.acceptance.review_status == "human_accepted") ++accepted;
    if (task.status == "reported_done" && !task.verified) ++unverified;
    if (task.status == "blocked") ++blockers;
  }

  Value approval_list = Value::array();
  // The list keeps the store's order, newest first, so the cap drops the oldest approvals. The
  // count below uses the full vector.
  for (const Approval& a : first(pending, kDetailLimit)) approval_list.push_back(common::office::approval_facts(a));
  Value source_list = Value::array();
  for (const Source& s : *sources) source_list.push_back(common::office::source_facts(s));
  const std::span<const std::string> day_ids(day_job_ids);

  Value scope = Value::object();
  scope.add("task_counts", Value("current team inventory, including carryover"));
  scope.add("team_id", Value(std::string(team_id)));
  scope.add("workday_id", workday_id ? Value(std::string(*workday_id)) : Value());

  Value usage_block = Value::object();
  usage_block.add("currency", Value());
  usage_block.add("monetary_cost", Value());
  usage_block.add("note", Value("Unknown cost is not zero. Fresh sessions avoid counting earlier session totals; raw "
                                "measured tokens are separate from execution ceilings. Full usage is retained on "
                                "each run."));
  usage_block.add("raw", std::move(usage));

  Value facts = Value::object();
  facts.add("accepted", Value(accepted));
  facts.add("attempts", Value(attempts));
  facts.add("blockers", Value(blockers));
  facts.add("completed_runs", Value(completed));
  facts.add("derived_from", Value("durable Office records"));
  facts.add("detail_limit", Value(kDetailLimit));
  facts.add("details_note",
            Value("Counts use all matching records. Lists are bounded recent highlights; inspect Work, Meetings, "
                  "sources and paginated Activity for full records and original evidence. Dissent excerpts are "
                  "from the latest 200 dissent events, never proof of consensus."));
  // With a workday, only the ids of that day's jobs are passed as a filter. Without one the filter
  // is absent, which differs from an empty set of ids: a day with no jobs must not show the whole
  // team's dissent.
  facts.add("dissent", common::office::dissent_facts(
                           *dissent, workday_id ? std::optional(day_ids) : std::nullopt, kDetailLimit));
  facts.add("failure_count", Value(failures.size()));
  facts.add("failures", common::office::failure_facts(failures, kDetailLimit));
  facts.add("meeting_count", Value(meetings->size()));
  facts.add("meetings", common::office::meeting_facts(*meetings, kDetailLimit));
  facts.add("no_results_completed", Value(completed == 0));
  // Rests on attempts, not on the presence of jobs: a day with queued jobs that were never tried
  // still reports that no work occurred.
  facts.add("no_work_occurred", Value(!worked));
  facts.add("pending_approval_count", Value(pending.size()));
  facts.add("pending_approvals", std::move(approval_list));
  facts.add("runs", Value(jobs->size()));
  facts.add("scope", std::move(scope));
  facts.add("sources", std::move(source_list));
  facts.add("submitted_unverified", Value(unverified));
  facts.add("task_count", Value(tasks->size()));
  facts.add("tasks", common::office::task_facts(*tasks, kDetailLimit));
  facts.add("usage", std::move(usage_block));
  return facts;
}

}  // namespace server::office::operations
