#pragma once

// The step that brings a schema-2 office file to schema 3: under schema 2 a team's schedule ran
// by itself; schema 3 revokes that authority so the owner previews the hours again and passes an
// explicit provider smoke run before turning the schedule back on.

#include <expected>
#include <string>

namespace server::office {

namespace store {
class Store;
}

/// Disables the schedule of every team that has it enabled (revision + 1, a new revision
/// snapshot), cancels that team's open work, interrupts its open and pending workdays and writes
/// one "migration" audit record. Runs inside the open transaction of the store's opening, so its
/// writes commit with it or not at all. The first failing write's text is returned.
std::expected<void, std::string> upgrade_automatic_teams(store::Store& store);

}  // namespace server::office
