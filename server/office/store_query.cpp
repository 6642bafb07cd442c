// The read side of the office store that is not generic over record types: occurrence checks, a
// team's task context and the journal search.

#include <algorithm>

#include "server/office/store.h"

namespace server::office::store {

namespace {

// LIKE's own characters match themselves: backslashes first, so the escapes added after are not
// escaped again.
std::string like_pattern(std::string_view search) {
  // An empty search gives `%%`, which matches all content text, so callers need no separate
  // unfiltered query.
  std::string pattern = "%";
  pattern.reserve(search.size() + 2);
  // One pass over the input, so a backslash added here is never looked at again: `5%_` becomes
  // `%5\%\_%`. The escape character must stay the one named in the ESCAPE clause of
  // `records_filtered`.
  for (char c : search) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// NULL and empty columns both end up absent. The text is moved out of the row, so each column may
// be taken only once.
std::optional<std::string> optional_column(std::string& text) {
  if (text.empty()) return std::nullopt;
  return std::move(text);
}

}  // namespace

// Matches the whole key within one kind, not a prefix; a failed query stays distinct from false.
std::expected<bool, std::string> Store::occurrence(std::string_view kind, std::string_view key) {
  auto rows = db_.query("SELECT id FROM entities WHERE kind=? AND occurrence=?", {std::string(kind), std::string(key)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  return !rows->empty();
}

std::expected<std::vector<common::office::OfficeTask>, std::string> Store::task_context(std::string_view team_id,
                                                                                        std::uint64_t limit) {
  // Unfinished tasks come first, oldest first. For the rest the second CASE is NULL, so they tie
  // there and fall through to newest first; equal times go by descending id in both groups. The
  // limit cuts after this ordering, so finished tasks are dropped first.
  return decoded<common::office::OfficeTask>(
      "task",
      "SELECT id,payload FROM entities WHERE kind='task' AND team_id=? ORDER BY CASE WHEN status IN "
      "('open','in_progress','blocked') THEN 0 ELSE 1 END,CASE WHEN status IN ('open','in_progress','blocked') "
      "THEN at END,at DESC,id DESC LIMIT ?",
      {std::string(team_id), std::to_string(limit)});
}

std::expected<std::vector<Record>, std::string> Store::records_filtered(std::string_view team_id,
                                                                        std::optional<std::string_view> meeting_id,
                                                                        std::optional<std::string_view> kind,
                                                                        std::string_view search,
                                                                        std::optional<std::uint64_t> before,
                                                                        std::uint64_t limit) {
  // An empty text switches its filter off, so absent and "" mean the same. Each value is bound
  // twice, once for the `?=''` test and once for the comparison.
  const std::string meeting(meeting_id.value_or(""));
  const std::string kind_text(kind.value_or(""));
  // A limit of 0 still returns one row, and 500 returns at most 200.
  limit = std::clamp<std::uint64_t>(limit, 1, 200);
  // `before` is exclusive: passing the lowest seq of one page gives the next older page. The
  // column order here is what the `row.at(n)` calls below rely on.
  auto rows = db_.query(
      "SELECT seq,id,team_id,meeting_id,member_id,job_id,kind,at,content FROM records WHERE team_id=? AND "
      "(?='' OR meeting_id=?) AND (?='' OR kind=?) AND content LIKE ? ESCAPE '\\' AND seq<? ORDER BY seq DESC "
      "LIMIT ?",
      {std::string(team_id), meeting, meeting, kind_text, kind_text, like_pattern(search),
       std::to_string(before.value_or(kAll)), std::to_string(limit)});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<Record> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    Record record;
    // Unlike the time, a sequence is required, since callers page by it; a bad one fails the whole
    // search.
    const auto seq = parse_unsigned(row.at(0));
    if (!seq) return std::unexpected("Invalid record sequence");
    record.seq = *seq;
    record.id = std::move(row.at(1));
    record.team_id = std::move(row.at(2));
    record.meeting_id = optional_column(row.at(3));
    record.member_id = optional_column(row.at(4));
    record.job_id = optional_column(row.at(5));
    record.kind = std::move(row.at(6));
    record.timestamp = parse_unsigned(row.at(7));  // an unreadable time is simply absent
    record.content = std::move(row.at(8));
    // One more lookup per record. A record without a stored attribution is kept with the field
    // empty; only a failed read ends the search.
    auto attribution = maybe<Value>("record_attribution", record.id);
    if (!attribution) return std::unexpected(std::move(attribution.error()));
    record.attribution = std::move(*attribution);
    out.push_back(std::move(record));
  }
  return out;
}

std::string Store::unreadable_or(std::string_view kind, std::string_view filter,
                                 const std::vector<std::string>& params, std::string error) {
  // Only the rows the failing statement read: another team's broken row says nothing of this one.
  std::vector<std::string> bound;
  // The kind's placeholder comes first in the statement, so its value must be bound before the
  // filter's.
  bound.reserve(params.size() + 1);
  bound.emplace_back(kind);
  bound.insert(bound.end(), params.begin(), params.end());
  // The parentheses keep an OR inside the filter from reaching rows of another kind.
  auto rows = db_.query("SELECT id,payload FROM entities WHERE kind=? AND (" + std::string(filter) +
                            ") AND NOT json_valid(payload) ORDER BY rowid",
                        bound);
  // If this lookup fails too, the caller still gets the error it started with.
  if (!rows) return error;
  for (const auto& row : *rows) {
    if (auto read = decode_row<Value>(kind, row.at(0), row.at(1)); !read) return std::move(read.error());
  }
  return error;
}

std::expected<std::vector<Record>, std::string> Store::meeting_responses(std::string_view team_id,
                                                                         std::string_view meeting_id) {
  // The search returns newest first, so the limit keeps the latest 200; reversing afterwards gives
  // reading order without changing which ones were kept. An empty meeting id would lift the
  // meeting filter.
  auto records = records_filtered(team_id, meeting_id, "response", "", std::nullopt, 200);
  if (records) std::reverse(records->begin(), records->end());
  return records;
}

}  // namespace server::office::store
