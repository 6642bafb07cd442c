#pragma once

// Sources: snapshots of input material the owner approves for a team, with their provenance. The
// office never fetches a source's reference; it only checks that the reference carries no
// credentials, and it strips credentials from the snapshot before storing it.
//
// Uses: the owner's `source` command, inside the caller's store transaction.

#include <expected>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/office/request.h"
#include "server/office/store.h"

namespace server::office {

/// What the source command needs from the office that runs it.
struct SourceScope {
  store::Store& store;
  std::string owner_key;  // its text never reaches a stored snapshot
};

/// Whether `uri` may be stored as a source reference: at most 2000 bytes, "https://" or "http://",
/// no "@", and none of the secret parameter names anywhere (ASCII case-blind).
bool acceptable_reference(std::string_view uri);

/// Approves a new source for the team, its snapshot stripped of the values of secret-named
/// environment variables and of the owner key (replacing `supersedes` in its approved list), raises the
/// team's revision and asks for a leader check-in; answers the source's JSON.
std::expected<common::json::Value, std::string> source(SourceScope& scope, const common::office::requests::Source& r);

}  // namespace server::office
