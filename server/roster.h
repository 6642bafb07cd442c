// Channel rosters: who is in a channel, as clients see it. Reads the hub state only.
#pragma once

#include <string>
#include <vector>

#include "common/message.h"
#include "server/app_state.h"

namespace server {

/// The channel's members as roster entries, sorted by their lower-cased names; empty for a
/// channel nobody is in.
std::vector<common::message::AgentInfo> list_agents(AppState& state, const std::string& channel_id);

/// The same for members the caller holds (under the participants lock).
std::vector<common::message::AgentInfo> roster_of(const std::unordered_map<std::string, Participant>& members);

/// The members the caller holds as roster entries in no particular order, for what does not
/// depend on it (why a task waits), without the cost of sorting.
std::vector<common::message::AgentInfo> roster_entries(const std::unordered_map<std::string, Participant>& members);

/// Roster entries in the roster's order: by their lower-cased names.
std::vector<common::message::AgentInfo> sorted_roster(std::vector<common::message::AgentInfo> roster);

}  // namespace server
