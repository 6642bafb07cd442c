// The hub commands with which a connection says who it is, enters and leaves channels, asks who
// is there and reports its state.
#pragma once

#include "common/message.h"
#include "server/dispatch.h"

namespace server {

Outcome register_agent(AppState& state, Session& session, const common::message::RegisterAgent& command);
Outcome join_channel(AppState& state, Session& session, const common::message::JoinChannel& command);
Outcome leave_channel_command(AppState& state, Session& session, const common::message::LeaveChannel& command);
Outcome list_agents_command(AppState& state, Session& session, const common::message::ListAgents& command);
Outcome set_state(AppState& state, Session& session, const common::message::SetState& command);

/// Checks a channel id: not blank, at most 128 characters, no control character.
Outcome validate_channel_id(std::string_view channel_id);

}  // namespace server
