#pragma once

// The owner's read views: one team with everything attached to it, one meeting with its work, a
// searchable page of one kind of entity, a searchable page of the activity log, one log record,
// one archived artifact and one stored profile revision.
//
// Uses: the office engine's command dispatch, with the store locked. None of them writes; every
// value reaches SQLite as a bound parameter.

#include <expected>
#include <filesystem>
#include <string>

#include "common/json.h"
#include "common/office/request.h"
#include "server/office/store.h"

namespace server::office {

namespace requests = common::office::requests;

/// {"team", "revoked", "workdays", "meetings", "jobs", "tasks", "reviews", "artifacts", "sources",
/// "approvals", "facts"}; lists newest first, each under its own cap.
std::expected<common::json::Value, std::string> team_detail(store::Store& store, const requests::TeamDetail& r);

/// {"meeting", "jobs", "progress", "tasks", "reviews"} of one meeting.
std::expected<common::json::Value, std::string> meeting_detail(store::Store& store, const requests::MeetingDetail& r);

/// {"items", "next_before"}: a page of one kind of the team's entities whose payload holds the
/// query literally, newest first, after the cursor "<at>|<id>".
std::expected<common::json::Value, std::string> items(store::Store& store, const requests::Items& r);

/// {"records", "next_before"}: a page of the team's log, newest first, below a sequence number.
std::expected<common::json::Value, std::string> records(store::Store& store, const requests::Records& r);

/// The log record with this sequence number.
std::expected<common::json::Value, std::string> record_detail(store::Store& store, const requests::RecordDetail& r);

/// {"artifact", "archive_path"}: the artifact and where its archived copy lies in the office folder.
std::expected<common::json::Value, std::string> artifact(store::Store& store, const std::filesystem::path& office_dir,
                                                         const requests::Artifact& r);

/// The stored payload of a profile revision, by team and digest or by the digest alone.
std::expected<common::json::Value, std::string> profile_revision(store::Store& store,
                                                                 const requests::ProfileRevision& r);

/// Whether `text` is exactly 64 hexadecimal digits (either case).
bool hex_digest(std::string_view text);

/// `text` as a LIKE pattern matching it literally anywhere, with "\" as the escape character.
std::string like_pattern(std::string_view text);

}  // namespace server::office
