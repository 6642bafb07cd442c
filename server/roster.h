// Channel rosters and departures.
#pragma once

#include <string>
#include <vector>

#include "common/message.h"
#include "server/app_state.h"

namespace server {

/// The channel's members as roster entries, sorted by their lower-cased names; empty for a
/// channel nobody is in.
std::vector<common::message::AgentInfo> list_agents(AppState& state, const std::string& channel_id);

/// Sends `AgentList` and then `TaskList` to every member of the channel.
void push_roster(AppState& state, const std::string& channel_id);

/// Takes a participant out of a channel: removes it (and the channel once empty), reopens the
/// tasks it still holds there, tells the others with `UserLeft` and pushes the new roster.
/// Never fails.
void leave_channel(AppState& state, const std::string& user_id, const std::string& name,
                   const std::string& channel_id);

}  // namespace server
