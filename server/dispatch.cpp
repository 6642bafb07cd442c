#include "server/dispatch.h"

#include <iostream>
#include <type_traits>
#include <variant>

#include "server/chat_commands.h"
#include "server/registration.h"
#include "server/roster.h"
#include "server/task_commands.h"
#include "server/wire.h"

namespace server {

namespace msg = common::message;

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
          if constexpr (std::is_same_v<Kind, msg::SendMessage>) {
            return send_message(state, session, command);
          } else if constexpr (std::is_same_v<Kind, msg::SendImage>) {
            return send_image(state, session, command);
          } else if constexpr (std::is_same_v<Kind, msg::SendAttachment>) {
            return send_attachment(state, session, command);
          } else if constexpr (std::is_same_v<Kind, msg::ListHistory>) {
            return list_history(state, session, command);
          } else if constexpr (std::is_same_v<Kind, msg::CreateTask>) {
            return create_task(state, session, command);
          } else if constexpr (std::is_same_v<Kind, msg::ClaimTask>) {
            return claim_task(state, session, command);
          } else if constexpr (std::is_same_v<Kind, msg::EditTask>) {
            return edit_task(state, session, command);
          } else if constexpr (std::is_same_v<Kind, msg::RetryTask>) {
            return retry_task(state, session, command);
          } else if constexpr (std::is_same_v<Kind, msg::UpdateTaskStatus>) {
            return update_task_status(state, session, command);
          } else if constexpr (std::is_same_v<Kind, msg::HandoffTask>) {
            return handoff_task(state, session, command);
          } else {
            static_assert(std::is_same_v<Kind, msg::ListTasks>, "every client kind has a branch");
            return list_tasks_command(state, session, command);
          }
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
