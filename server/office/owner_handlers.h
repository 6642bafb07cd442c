#pragma once

// The one entry from an office request to its owner handler: team saving and state, meetings,
// work commands and purge, the detail views, task operations, approvals, sources, export, backup
// and retention. Handlers that write run inside one store transaction (nested in the caller's, if
// any), so every refusal leaves the store as it was; the views and the backup write nothing there.
//
// Uses: the office engine's dispatch, which holds the store lock for the whole call and passes
// what it knows of the office.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/office/request.h"
#include "server/office/context.h"
#include "server/office/store.h"

namespace server::office {

/// What the owner handlers need from the office that runs them.
struct OwnerScope {
  store::Store& store;
  std::filesystem::path office_dir;    // the office folder: database, artifacts, backups
  std::filesystem::path profiles_dir;  // the data directory's "agent-profiles"
  std::string principal;               // the owner principal decisions are recorded as
  std::string owner_key;               // kept out of stored source snapshots
  bool fixture = false;                // test providers: teams may be saved scheduled
};

/// The scope of one command of the office behind `context`.
OwnerScope owner_scope(const Context& context);

/// The answer of the owner handler of `request`'s action, or none for the actions the engine
/// serves itself (dashboard, schedules, readiness, host controls, events).
std::optional<std::expected<common::json::Value, std::string>> owner_request(
    OwnerScope& scope, const common::office::OfficeRequest& request);

}  // namespace server::office
