#pragma once

// Taking the office's data out: one team's export, the retention compaction of its history, a
// self-checking backup of the whole office (database copy, archived artifacts, manifest), and the
// offline restore of such a backup into the office folder of a fresh data directory.
//
// Uses: the office engine's operation routing (export, retain, backup, with the store locked) and
// the server's "--office-restore" start-up (restore, before anything serves). A backup never holds
// the owner key, provider logins or profile files; a restored office comes up paused with every
// schedule off and its pending approvals revoked.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "server/office/store.h"

namespace server::office {

/// The team's whole history as one document (receipts and profile revisions left out).
std::expected<common::json::Value, std::string> export_team(store::Store& store, std::string_view team_id);

/// Applies the team's retention policy now; a refusal is the read-out's answer.
std::expected<common::json::Value, std::string> retain(store::Store& store, std::string_view team_id);

/// Writes a new backup folder under OFFICE_DIR/backups and answers {"path", "manifest"}. The
/// manifest is written last (to a temporary name, synced, then renamed), so a folder holding one
/// is complete; a failed backup leaves its unfinished folder without a manifest.
std::expected<common::json::Value, std::string> backup(store::Store& store, const std::filesystem::path& office_dir);

/// The manifest's text: two-space indented, keys sorted, no final newline.
std::string manifest_text(const common::json::Value& manifest);

/// Verifies the backup folder against its manifest, builds the office in a staging folder of
/// `data_dir`, pauses and revokes everything that could run, and publishes it as
/// DATA_DIR/office without ever replacing an existing one. Answers the published folder. The
/// caller opens the office there (a new owner key) and reads its dashboard.
std::expected<std::filesystem::path, std::string> restore_folder(const std::filesystem::path& backup_dir,
                                                                 const std::filesystem::path& data_dir);

/// The answer of a finished restore, around the restored office's dashboard "teams".
common::json::Value restore_answer(const std::filesystem::path& office_dir, common::json::Value teams);

/// The whole offline restore: `restore_folder`, then the office opened there (a new owner key and
/// principal) and its dashboard's teams in the answer.
std::expected<common::json::Value, std::string> restore_office(const std::filesystem::path& backup_dir,
                                                               const std::filesystem::path& data_dir);

}  // namespace server::office
