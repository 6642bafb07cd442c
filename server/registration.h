// Registration: the hub commands with which a connection says who it is, enters and leaves
// channels, asks who is there and reports its state, and the departure of a connection.
#pragma once

#include <string>
#include <string_view>

#include "common/message.h"
#include "server/delivery.h"

namespace server {

Outcome register_agent(AppState& state, Session& session, const common::message::RegisterAgent& command);
Outcome join_channel(AppState& state, Session& session, const common::message::JoinChannel& command);
Outcome leave_channel_command(AppState& state, Session& session, const common::message::LeaveChannel& command);
Outcome list_agents_command(AppState& state, Session& session, const common::message::ListAgents& command);
Outcome set_state(AppState& state, Session& session, const common::message::SetState& command);

/// Sends `AgentList` and then `TaskList` to every member of the channel, behind the frames that
/// wait for the disk; in a member's queue that still holds the channel's older ones unsent, they
/// take those places instead. With `wait` false it returns without waiting for them.
void push_roster(AppState& state, const std::string& channel_id, bool wait = true);

/// Takes a participant out of a channel: removes it (and the channel once empty), reopens the
/// tasks it still holds there, tells the others with `UserLeft` and pushes the new roster.
/// Never fails. With `wait` false it returns without waiting for the disk; the frames follow.
void leave_channel(AppState& state, const std::string& user_id, const std::string& name,
                   const std::string& channel_id, bool wait = true);

/// Checks a channel id: not blank, at most 128 characters, no control character.
Outcome validate_channel_id(std::string_view channel_id);

}  // namespace server
