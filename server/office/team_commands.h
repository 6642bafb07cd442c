#pragma once

// The owner's team commands: saving a team (creating it or editing a stored one, with every
// member's agent profile checked against the client configuration rules) and changing its life
// state, plus the resolver that keeps profile paths inside the agent profiles folder.
//
// Uses: the office engine's command dispatch, which runs each command inside one store transaction
// with the store locked; nothing here opens a transaction, so a refusal undoes every write made
// before it. Times come from the office clock (`office::now`).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/office/team.h"
#include "server/office/store.h"

namespace server::office {

/// What a team command needs from the office that runs it.
struct TeamScope {
  store::Store& store;
  std::filesystem::path office_dir;    // the private office folder
  std::filesystem::path profiles_dir;  // the data directory's "agent-profiles"
  bool fixture = false;                // test providers: a new team may be saved scheduled
};

/// Whether `inner` equals `outer` or lies inside it, compared component by component.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer);

/// Saves `requested`: checks it, fills generated ids, the canonical workspace and the stored
/// state, cancels workday work a schedule change makes stale, raises the revision, stores it and
/// writes the owner record. The answer is the team as saved.
std::expected<common::office::Team, std::string> save_team(TeamScope& scope, common::office::Team requested);

/// Sets a team's life state (the same state again counts as a change), cancelling its unfinished
/// work for every state but "active" and marking a removal with a tombstone.
std::expected<common::office::Team, std::string> team_state(store::Store& store, std::string_view team_id,
                                                            std::string_view state);

/// The metadata key that marks a removed team.
std::string tombstone_key(std::string_view team_id);

}  // namespace server::office
