#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/config.h"
#include "client/work.h"
#include "common/message.h"

// Small rules of the channel session: whether a chat message is addressed to this agent, which
// work it becomes, the shared context in front of a prompt, finding a participant by name or
// role, the ids of new conversations, tasks and console lines, and the reading of a task reply.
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

/// Whether a channel message is for this agent: a direct message exactly when it is to
/// `own_id`; else, when it mentions someone, when one mention is "team", the agent's name or its
/// role (ASCII case ignored); else when the sender is human or the conversation is a debate.
bool chat_is_addressed(const Config& config, std::string_view own_id, const std::optional<std::string>& recipient_id,
                       bool sender_is_human, bool debate, std::string_view content);

/// The work a message without an attachment becomes: a chat answer, or a screenshot request
/// (with a refusal text as its target where the request cannot be served as asked).
WorkKind chat_work_kind(std::string conversation_id, std::optional<std::string> reply_to, bool counted,
                        std::string_view content, const std::vector<std::string>& recent_site_urls,
                        bool images_supported, bool sender_is_human);

/// The prompt with the shared conversation context in front of it, when the context is usable
/// (not blank and valid); otherwise the prompt unchanged.
std::string continuation_prompt(std::string_view prompt, const std::optional<std::string>& context);

namespace task {

/// A reply to task work with no action line.
struct Plain {
  std::string text;
  bool operator==(const Plain&) const = default;
};
/// A reply ending "STATUS: done".
struct Done {
  std::string text;
  bool operator==(const Done&) const = default;
};
/// A reply ending "HANDOFF: role | note".
struct Handoff {
  std::string text;
  std::string role;
  std::optional<std::string> note;
  bool operator==(const Handoff&) const = default;
};
using TaskAction = std::variant<Plain, Done, Handoff>;

/// Reads the last non-blank line of a task reply for a status or handoff line.
TaskAction extract_task_action(std::string_view reply);

/// The lines before an action line, joined and trimmed; the whole reply trimmed when that is
/// empty.
std::string join_visible(const std::vector<std::string_view>& lines, std::string_view reply);

}  // namespace task

}  // namespace client
