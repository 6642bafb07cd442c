/*
 * Turns the participants map into roster entries by copying each member, then ordering the copies
 * by lower-cased name. Copying needs the participants lock; sorting works on the copies alone, so
 * a caller can release the lock in between.
 */
#include "server/roster.h"

#include <algorithm>

#include "common/unicode.h"

namespace server {

namespace msg = common::message;

namespace {

// An agent is the kind with both flags false.
msg::AgentInfo entry_of(const std::string& user_id, const Participant& member) {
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
  return info;
}

}  // namespace

std::vector<msg::AgentInfo> sorted_roster(std::vector<msg::AgentInfo> roster) {
  // Each name is lower-cased once, not at every comparison. Names bob, Alice, carol give (bob,0),
  // (alice,1), (carol,2), sorted to indexes 1, 0, 2.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(roster.size());
  for (std::size_t i = 0; i < roster.size(); ++i) keys.emplace_back(common::unicode::to_lower(roster[i].name), i);
  // Equal keys keep their input order, which for entries from the unordered map is unspecified.
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<msg::AgentInfo> out;
  out.reserve(roster.size());
  // Each index occurs once, so no entry is moved from twice.
  for (const auto& [key, index] : keys) out.push_back(std::move(roster[index]));
  return out;
}

std::vector<msg::AgentInfo> roster_entries(const std::unordered_map<std::string, Participant>& members) {
  std::vector<msg::AgentInfo> roster;
  roster.reserve(members.size());
  for (const auto& [user_id, member] : members) roster.push_back(entry_of(user_id, member));
  return roster;
}

std::vector<msg::AgentInfo> list_agents(AppState& state, const std::string& channel_id) {
  std::vector<msg::AgentInfo> roster;
  {
    auto participants = state.lock_participants();
    // Looking up with find keeps a query from creating an empty channel.
    if (const auto channel = participants->find(channel_id); channel != participants->end()) {
      roster = roster_entries(channel->second);
    }
  }
  // Sorted after the lock is released: lower-casing is full Unicode and not free.
  return sorted_roster(std::move(roster));
}

// Sorts while the caller still holds the lock, unlike list_agents.
std::vector<msg::AgentInfo> roster_of(const std::unordered_map<std::string, Participant>& members) {
  return sorted_roster(roster_entries(members));
}

}  // namespace server
