#include "client/chat_work.h"

#include <chrono>

#include <fmt/format.h>

#include "common/unicode.h"

namespace client {

const common::message::AgentInfo* find_agent(const Roster& roster, std::string_view handle) {
  for (const auto& [id, agent] : roster) {
    if (common::unicode::ascii_iequals(agent.name, handle)) return &agent;
    if (agent.role && common::unicode::ascii_iequals(*agent.role, handle)) return &agent;
  }
  return nullptr;
}

std::string next_conversation_id(std::string_view user_id, std::uint64_t& counter) {
  return fmt::format("{}-{}", user_id, counter++);
}

std::string next_task_id(std::string_view user_id, std::uint64_t& counter) {
  return fmt::format("task-{}-{}", user_id, counter++);
}

std::string timestamp_id() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return std::to_string(nanos < 0 ? 0 : nanos);
}

}  // namespace client
