#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/message.h"

// Small rules of the channel session: finding a participant by name or role, and the ids of new
// conversations, tasks and console lines.
namespace client {

/// The roster of the channel, keyed by user id.
using Roster = std::map<std::string, common::message::AgentInfo>;

/// The first participant whose name, or whose role when it has one, equals `handle` without
/// regard to ASCII letter case; null when nobody matches.
const common::message::AgentInfo* find_agent(const Roster& roster, std::string_view handle);

/// "{user_id}-{counter}"; advances the counter.
std::string next_conversation_id(std::string_view user_id, std::uint64_t& counter);

/// "task-{user_id}-{counter}"; advances the counter.
std::string next_task_id(std::string_view user_id, std::uint64_t& counter);

/// Nanoseconds since the Unix epoch (0 before it), in decimal.
std::string timestamp_id();

}  // namespace client
