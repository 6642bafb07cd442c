#include "server/registration.h"

#include "common/unicode.h"
#include "server/roster.h"
#include "server/task_commands.h"
#include "server/task_rules.h"

namespace server {

namespace msg = common::message;

namespace {

bool ascii_case_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void push_roster(AppState& state, const std::string& channel_id, bool wait) {
  auto tasks = std::make_shared<TaskTexts>();
  state.look_in_order(
      [tasks, channel_id](Store& store, const Outcome&) { *tasks = task_texts(store, channel_id); },
      [&state, tasks, channel_id](const Outcome&) {
        // The roster is read when it is delivered, under the lock that also gives its recipients,
        // and its places are taken before that lock is let go: a channel's rosters then reach its
        // members in the order the channel changed, each one current. Read earlier, a roster could
        // pass a newer one on its way and leave every member with a list that misses someone who
        // joined. The task list beside it likewise: taken in its place, annotated for that roster,
        // so that it is never older than an announcement its members got before it. A member gets
        // only the newest of them: each takes the place of the older one still unsent.
        auto roster_frame = std::make_shared<LaterFrame>();
        auto list_frame = std::make_shared<LaterFrame>();
        std::vector<msg::AgentInfo> roster;
        {
          auto participants = state.lock_participants();
          const auto channel = participants->find(channel_id);
          if (channel == participants->end()) return;
          roster = roster_entries(channel->second);
          for (const auto& [user_id, member] : channel->second) {
            roster_frame->queue_in(member.sender, snapshot_key("AgentList", channel_id, member.membership));
            list_frame->queue_in(member.sender, snapshot_key("TaskList", channel_id, member.membership));
          }
        }
        // Both texts are made off the workspace writer, once for every member; a frame whose
        // places all went to newer ones is not made at all.
        state.build_view([roster_frame, list_frame, tasks, channel_id, roster = std::move(roster)]() mutable {
          if (roster_frame->wanted()) {
            roster_frame->give(make_frame(msg::AgentList{channel_id, sorted_roster(roster)}));
          }
          if (list_frame->wanted()) list_frame->give(keep_text(task_list_frame(channel_id, *tasks, roster)));
        });
      },
      wait);
}

void leave_channel(AppState& state, const std::string& user_id, const std::string& name,
                   const std::string& channel_id, bool wait) {
  {
    auto participants = state.lock_participants();
    auto channel = participants->find(channel_id);
    if (channel != participants->end()) {
      channel->second.erase(user_id);
      if (channel->second.empty()) participants->erase(channel);
    }
  }
  requeue_departed(state, user_id, channel_id, wait);
  broadcast(state, channel_id, msg::UserLeft{channel_id, user_id, name}, wait);
  push_roster(state, channel_id, wait);
}

Outcome validate_channel_id(std::string_view channel_id) {
  if (common::unicode::is_blank(channel_id) || common::unicode::scalar_count(channel_id) > 128 ||
      common::unicode::has_control(channel_id)) {
    return std::unexpected(std::string("Channel must contain 1–128 printable characters."));
  }
  return {};
}

Outcome register_agent(AppState&, Session& session, const msg::RegisterAgent& command) {
  if (!session.joined_channels.empty()) return std::unexpected(std::string("Names cannot change after joining."));
  ParticipantKind kind = ParticipantKind::agent;
  if (command.is_human) {
    if (command.is_companion) return std::unexpected(std::string("A companion cannot register as a human."));
    kind = ParticipantKind::human;
  } else if (command.is_companion) {
    if (command.role) {
      return std::unexpected(std::string("The companion delegates work and cannot hold a team role."));
    }
    kind = ParticipantKind::companion;
  }
  std::string_view name = common::unicode::trim(command.name);
  if (name.empty() || common::unicode::scalar_count(name) > 64) {
    return std::unexpected(std::string("Name must contain 1–64 characters."));
  }
  if (command.role) {
    if (auto valid = validate_handle(*command.role); !valid) return valid;
  }
  session.name = std::string(name);
  session.role = command.role;
  session.kind = kind;
  session.capability = command.capability;
  return {};
}

Outcome join_channel(AppState& state, Session& session, const msg::JoinChannel& command) {
  const std::string& channel_id = command.channel_id;
  if (auto valid = validate_channel_id(channel_id); !valid) return valid;
  // Nothing here can fail on the disk: a connection goes on while the frames wait for it.
  const bool waits = !session.answer_later;
  if (!session.joined_channels.contains(channel_id)) {
    Participant member;
    member.name = session.name;
    member.role = session.role;
    member.sender = session.sender;
    member.kind = session.kind;
    member.state = session.kind == ParticipantKind::human ? msg::AgentState::Ready : msg::AgentState::Connecting;
    member.membership = state.membership_counter.fetch_add(1);
    {
      auto participants = state.lock_participants();
      auto& members = (*participants)[channel_id];
      for (const auto& [user_id, other] : members) {
        if (user_id != session.user_id && ascii_case_equal(other.name, member.name)) {
          return std::unexpected("'" + session.name + "' is already in '" + channel_id + "'.");
        }
      }
      if (member.kind == ParticipantKind::companion) {
        for (const auto& [user_id, other] : members) {
          if (user_id != session.user_id && other.kind == ParticipantKind::companion) {
            return std::unexpected("A companion is already in '" + channel_id +
                                   "'. Only one companion can manage a channel.");
          }
        }
      }
      members.insert_or_assign(session.user_id, std::move(member));
    }
    broadcast(state, channel_id,
              msg::UserJoined{channel_id, session.user_id, session.name, session.kind == ParticipantKind::human},
              waits);
    session.joined_channels.insert(channel_id);
    send_to_session(session, msg::ChannelJoined{channel_id, session.user_id});
  }
  push_roster(state, channel_id, waits);
  return {};
}

Outcome leave_channel_command(AppState& state, Session& session, const msg::LeaveChannel& command) {
  if (auto joined = session.require_channel(command.channel_id); !joined) return joined;
  leave_channel(state, session.user_id, session.name, command.channel_id, !session.answer_later);
  session.joined_channels.erase(command.channel_id);
  return {};
}

Outcome list_agents_command(AppState& state, Session& session, const msg::ListAgents& command) {
  if (auto joined = session.require_channel(command.channel_id); !joined) return joined;
  send_to_session(session, msg::AgentList{command.channel_id, list_agents(state, command.channel_id)});
  return {};
}

Outcome set_state(AppState& state, Session& session, const msg::SetState& command) {
  for (const auto& channel_id : session.joined_channels) {
    {
      auto participants = state.lock_participants();
      auto channel = participants->find(channel_id);
      if (channel != participants->end()) {
        auto member = channel->second.find(session.user_id);
        if (member != channel->second.end()) {
          member->second.state = command.state;
          member->second.used = command.used;
          member->second.max = command.max;
          member->second.capability = session.capability;
        }
      }
    }
    push_roster(state, channel_id, !session.answer_later);
  }
  return {};
}

}  // namespace server
