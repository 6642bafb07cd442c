#pragma once

// The office store's read-outs for the owner: the event feed over the outbox, one team's export,
// the retention compaction of a team's routine history, and the facts of a team's working day.
//
// Each takes the store (or its connection) locked by the caller and returns a JSON value whose
// keys come out sorted when written, or an error text. Only `retain` writes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/sqlite.h"
#include "server/office/store.h"

namespace server::office::operations {

/// Marker that replaces a compacted record's content.
inline constexpr std::string_view kRecordRetentionMarker =
    "[Retention gap: routine diagnostic content was removed by the configured activity policy.]";
/// Marker that replaces a compacted job's result.
inline constexpr std::string_view kJobRetentionMarker =
    "[Retention gap: terminal run response copy was removed; the original observable response/evidence "
    "remains in Activity.]";

/// One page of the event feed after position `after`: {"events", "cursor", "high_watermark",
/// "refresh_required"}, with `limit` clamped to 1..200. Every team's changes, oldest first.
std::expected<common::json::Value, std::string> events(common::sqlite::Db& db, std::uint64_t after,
                                                       std::uint64_t limit);

/// The export of one team: its entities (receipts and profile revisions left out) and its whole
/// journal in one document. For the owner's command answer only; it may hold sensitive results.
std::expected<common::json::Value, std::string> export_team(store::Store& store, std::string_view team_id);

/// Compacts the team's routine diagnostics older than its activity days and the result copies of
/// terminal jobs older than its completed-work days, unless unfinished work or a pending review
/// or approval protects its evidence (a refusal result, nothing written).
std::expected<common::json::Value, std::string> retain(store::Store& store, std::string_view team_id,
                                                       std::uint64_t now);

/// The facts of the team's day (of one workday when given; tasks, approvals and sources always
/// cover the whole team): exact counts and bounded lists of recent highlights.
std::expected<common::json::Value, std::string> report_facts(store::Store& store, std::string_view team_id,
                                                             std::optional<std::string_view> workday_id);

}  // namespace server::office::operations
