#include "server/dispatch.h"

#include <iostream>
#include <type_traits>
#include <variant>

#include "server/registration.h"
#include "server/roster.h"
#include "server/wire.h"

namespace server {

namespace msg = common::message;

namespace {

// Commands whose handlers are not part of this hub yet are refused plainly.
Outcome not_available() {
  return std::unexpected(std::string("This command is not available on this server yet."));
}

}  // namespace

Frame make_frame(const msg::ServerMessage& message) {
  return std::make_shared<const std::string>(write_server_frame(message));
}

void send_to_session(const Session& session, const msg::ServerMessage& message) {
  session.sender->push(make_frame(message));
}

Outcome process_message(AppState& state, Session& session, msg::ClientMessage message) {
  return std::visit(
      [&](auto& command) -> Outcome {
        using Kind = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<Kind, msg::Request>) {
          return std::unexpected(std::string("Nested requests are not allowed."));
        } else if constexpr (std::is_same_v<Kind, msg::RegisterAgent>) {
          return register_agent(state, session, command);
        } else if constexpr (std::is_same_v<Kind, msg::JoinChannel>) {
          return join_channel(state, session, command);
        } else if constexpr (std::is_same_v<Kind, msg::LeaveChannel>) {
          return leave_channel_command(state, session, command);
        } else if constexpr (std::is_same_v<Kind, msg::ListAgents>) {
          return list_agents_command(state, session, command);
        } else if constexpr (std::is_same_v<Kind, msg::Typing>) {
          return {};  // neither relayed nor recorded
        } else if constexpr (std::is_same_v<Kind, msg::SetState>) {
          return set_state(state, session, command);
        } else {
          // Chat messages, media, history and tasks: the channel check comes first.
          if (auto joined = session.require_channel(command.channel_id); !joined) return joined;
          return not_available();
        }
      },
      client_variant(message));
}

Outcome route_message(AppState& state, const std::string& channel_id, const std::optional<std::string>& recipient_id,
                      const msg::ServerMessage& message) {
  std::vector<std::shared_ptr<Outbox>> recipients;
  {
    auto participants = state.lock_participants();
    auto channel = participants->find(channel_id);
    if (channel == participants->end()) return std::unexpected(std::string("Channel does not exist."));
    auto& members = channel->second;
    if (recipient_id) {
      auto recipient = members.find(*recipient_id);
      if (recipient == members.end()) return std::unexpected(std::string("Recipient is not in this channel."));
      recipients.push_back(recipient->second.sender);
      if (auto sender_id = message_sender(message); sender_id && *sender_id != *recipient_id) {
        if (auto sender = members.find(*sender_id); sender != members.end()) recipients.push_back(sender->second.sender);
      }
    } else {
      recipients.reserve(members.size());
      for (const auto& [user_id, member] : members) recipients.push_back(member.sender);
    }
  }
  Frame frame = make_frame(message);
  if (auto recorded = state.record(channel_id, message, *frame); !recorded) return recorded;
  for (const auto& queue : recipients) queue->push(frame);
  return {};
}

void broadcast(AppState& state, const std::string& channel_id, const msg::ServerMessage& message) {
  Frame frame = make_frame(message);
  if (auto recorded = state.record(channel_id, message, *frame); !recorded) {
    std::cerr << recorded.error() << '\n' << std::flush;
    Frame error = make_frame(msg::Error{recorded.error()});
    auto participants = state.lock_participants();
    if (auto channel = participants->find(channel_id); channel != participants->end()) {
      for (const auto& [user_id, member] : channel->second) member.sender->push(error);
    }
  }
  std::vector<std::shared_ptr<Outbox>> recipients;
  {
    auto participants = state.lock_participants();
    if (auto channel = participants->find(channel_id); channel != participants->end()) {
      recipients.reserve(channel->second.size());
      for (const auto& [user_id, member] : channel->second) recipients.push_back(member.sender);
    }
  }
  for (const auto& queue : recipients) queue->push(frame);
}

}  // namespace server
