/*
 * Builds the JSON answers to the owner's read requests from stored entities, log records and meta
 * values. Each view reads its parts in turn and stops at the first error, so a caller gets a whole
 * answer or an error text. The two paged views share one rule: next_before describes the last row
 * returned, goes back in as the next request's before, and is null only on an empty page. Nothing
 * is kept between calls, so the cursor carries all the state that paging needs.
 */
#include "server/office/detail_views.h"

#include "server/office/actions.h"
#include "server/office/readouts.h"
#include "server/office/team_commands.h"

namespace server::office {

using common::json::Value;
using common::office::Record;

namespace {

std::expected<Value, std::string> listed(Store& store, std::string_view kind, std::string_view team_id,
                                         std::uint64_t cap) {
  auto rows = store.list<Value>(kind, team_id, cap);
  if (!rows) return std::unexpected(rows.error());
  Value out = Value::array();
  for (auto& row : *rows) out.push_back(std::move(row));
  return out;
}

template <class R>
Value values(const std::vector<R>& rows) {
  Value out = Value::array();
  for (const R& row : rows) out.push_back(store::to_json(row));
  return out;
}

}  // namespace

bool hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The backslash is escaped along with the two wildcards, or it would act on the character after
// it. For example, "50%_x" becomes "%50\%\_x%", and an empty text becomes "%%", which matches
// every payload. The result is right only in a query that says ESCAPE '\', as the one in items
// does.
std::string like_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out + "%";
}

std::expected<Value, std::string> team_detail(Store& store, const requests::TeamDetail& r) {
  auto team = store.get<Value>("team", r.team_id);
  if (!team) return std::unexpected(team.error());
  auto tomb = store.meta(tombstone_key(r.team_id));
  if (!tomb) return std::unexpected(tomb.error());
  Value out = Value::object();
  out.add("team", std::move(*team));
  // Only the presence of the tombstone counts, not its value. A revoked team is still shown in
  // full.
  out.add("revoked", tomb->has_value());
  struct Part {
    const char* key;
    const char* kind;
    std::uint64_t cap;
  };
  // Answer keys are plural and stored kinds singular: "workdays" reads kind "workday", at most 60
  // rows. A list cut by its cap carries no mark of it in the answer.
  static constexpr Part parts[] = {{"workdays", "workday", 60}, {"meetings", "meeting", 200},
                                   {"jobs", "job", 200},        {"tasks", "task", 500},
                                   {"reviews", "review", 200},  {"artifacts", "artifact", 200},
                                   {"sources", "source", 100},  {"approvals", "approval", 100}};
  for (const Part& p : parts) {
    auto list = listed(store, p.kind, r.team_id, p.cap);
    if (!list) return std::unexpected(list.error());
    out.add(p.key, std::move(*list));
  }
  auto facts = operations::report_facts(store, r.team_id, std::nullopt);
  if (!facts) return std::unexpected(facts.error());
  out.add("facts", std::move(*facts));
  return out;
}

std::expected<Value, std::string> meeting_detail(Store& store, const requests::MeetingDetail& r) {
  auto meeting = store.get<Meeting>("meeting", r.meeting_id);
  if (!meeting) return std::unexpected(meeting.error());
  // Jobs are decoded to Job because latest_progress works on typed jobs; tasks and reviews pass
  // through as plain values.
  auto jobs = store.related<Job>("job", r.meeting_id);
  if (!jobs) return std::unexpected(jobs.error());
  auto progress = latest_progress(store, *jobs);
  if (!progress) return std::unexpected(progress.error());
  auto tasks = store.related<Value>("task", r.meeting_id);
  if (!tasks) return std::unexpected(tasks.error());
  auto reviews = store.related<Value>("review", r.meeting_id);
  if (!reviews) return std::unexpected(reviews.error());
  Value out = Value::object();
  out.add("meeting", store::to_json(*meeting));
  out.add("jobs", values(*jobs));
  out.add("progress", std::move(*progress));
  out.add("tasks", values(*tasks));
  out.add("reviews", values(*reviews));
  return out;
}

std::expected<Value, std::string> items(Store& store, const requests::Items& r) {
  static constexpr std::string_view kinds[] = {"job",     "task",    "review",   "source",
                                               "meeting", "workday", "artifact", "approval"};
  bool known = false;
  // The match is exact, so "task" passes and "tasks" is refused instead of giving an empty page.
  for (auto k : kinds) known = known || r.kind == k;
  if (!known) return std::unexpected("Unsupported record category");
  if (auto ok = bounded(r.query, 0, 200, "Search"); !ok) return std::unexpected(ok.error());
  // Without a cursor the page starts at the largest signed 64-bit time, with an id that sorts
  // after ASCII letters and digits.
  std::string cursor_at = "9223372036854775807";
  std::string cursor_id = "~";
  if (r.before) {
    // The split is at the first bar, so an id may itself contain one. Without a bar both defaults
    // stay.
    if (auto bar = r.before->find('|'); bar != std::string::npos) {
      cursor_at = r.before->substr(0, bar);
      cursor_id = r.before->substr(bar + 1);
    }
  }
  const std::size_t size = r.limit == 0 ? 1 : std::min<std::size_t>(r.limit, 100);
  // The condition on (at, id) mirrors the sort order, so rows sharing a time are neither skipped
  // nor repeated. After "101|t3" the next page may hold t2 at 101 and anything older, but not t3
  // again. Changing the order means changing the condition and the cursor too.
  auto rows = store.db().query(
      "SELECT at,id,payload FROM entities WHERE kind=? AND team_id=? AND payload LIKE ? ESCAPE '\\' "
      "AND (at<? OR (at=? AND id<?)) ORDER BY at DESC,id DESC LIMIT ?",
      {r.kind, r.team_id, like_pattern(r.query), cursor_at, cursor_at, cursor_id, std::to_string(size)});
  if (!rows) return std::unexpected(rows.error());
  Value list = Value::array();
  for (const auto& row : *rows) {
    auto parsed = store::decode_row<Value>(r.kind, row.at(1), row.at(2));
    if (!parsed) return std::unexpected(parsed.error());
    list.push_back(std::move(*parsed));
  }
  Value out = Value::object();
  out.add("items", std::move(list));
  // A short page still gets a cursor, so a reader learns of the end from one more, empty page.
  out.add("next_before", rows->empty() ? Value() : Value(rows->back().at(0) + "|" + rows->back().at(1)));
  return out;
}

std::expected<Value, std::string> records(Store& store, const requests::Records& r) {
  if (auto ok = bounded(r.query, 0, 200, "Search"); !ok) return std::unexpected(ok.error());
  // This view borrows the text held by r, which outlives the call.
  std::optional<std::string_view> meeting;
  if (r.meeting_id) meeting = *r.meeting_id;
  auto page = store.records_filtered(r.team_id, meeting, std::nullopt, r.query, r.before, r.limit);
  if (!page) return std::unexpected(page.error());
  Value out = Value::object();
  out.add("records", values(*page));
  out.add("next_before", page->empty() ? Value() : Value(page->back().seq));
  return out;
}

std::expected<Value, std::string> record_detail(Store& store, const requests::RecordDetail& r) {
  // The filtered read needs a team, so the record's own team is looked up first.
  auto rows = store.db().query("SELECT team_id FROM records WHERE seq=?", {std::to_string(r.sequence)});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected("Source event not found");
  // The bound is exclusive, so asking for one record below 8 yields record 7. The largest value is
  // left as it is because adding one would wrap to zero.
  const std::uint64_t before = r.sequence == UINT64_MAX ? r.sequence : r.sequence + 1;
  auto page = store.records_filtered(rows->front().at(0), std::nullopt, std::nullopt, "", before, 1);
  if (!page) return std::unexpected(page.error());
  for (const Record& record : *page) {
    // The newest record below the bound could be an older one, so its number is checked before it
    // is returned.
    if (record.seq == r.sequence) return store::to_json(record);
  }
  return std::unexpected("Source event not found");
}

std::expected<Value, std::string> artifact(Store& store, const std::filesystem::path& office_dir,
                                           const requests::Artifact& r) {
  auto found = store.get<common::office::Artifact>("artifact", r.artifact_id);
  if (!found) return std::unexpected(found.error());
  Value out = Value::object();
  out.add("artifact", store::to_json(*found));
  // The path is composed from the stored digest; the disk is not looked at here.
  out.add("archive_path", invocation_path(office_dir / "artifacts" / found->sha256));
  return out;
}

std::expected<Value, std::string> profile_revision(Store& store, const requests::ProfileRevision& r) {
  if (!hex_digest(r.sha256)) return std::unexpected("Invalid profile revision");
  auto scoped = store.maybe<Value>("profile_revision", r.team_id + ":" + r.sha256);
  if (!scoped) return std::unexpected(scoped.error());
  auto bare = store.maybe<Value>("profile_revision", r.sha256);
  if (!bare) return std::unexpected(bare.error());
  // The key made of team and digest wins over the digest alone. Both reads have succeeded by now,
  // so an error in either one fails the request.
  if (*scoped) return std::move(**scoped);
  if (*bare) return std::move(**bare);
  return std::unexpected("Profile revision not found");
}

}  // namespace server::office
