#include "server/roster.h"

#include <algorithm>

#include "common/unicode.h"

namespace server {

namespace msg = common::message;

std::vector<msg::AgentInfo> list_agents(AppState& state, const std::string& channel_id) {
  std::vector<msg::AgentInfo> roster;
  {
    auto participants = state.lock_participants();
    auto channel = participants->find(channel_id);
    if (channel != participants->end()) {
      roster.reserve(channel->second.size());
      for (const auto& [user_id, member] : channel->second) {
        msg::AgentInfo info;
        info.user_id = user_id;
        info.name = member.name;
        info.is_human = member.kind == ParticipantKind::human;
        info.is_companion = member.kind == ParticipantKind::companion;
        info.role = member.role;
        info.state = member.state;
        info.capability = member.capability;
        info.used = member.used;
        info.max = member.max;
        roster.push_back(std::move(info));
      }
    }
  }
  // Sorted after the lock is released: lower-casing is full Unicode and not free.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(roster.size());
  for (std::size_t i = 0; i < roster.size(); ++i) keys.emplace_back(common::unicode::to_lower(roster[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<msg::AgentInfo> sorted;
  sorted.reserve(roster.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(roster[index]));
  return sorted;
}

}  // namespace server
