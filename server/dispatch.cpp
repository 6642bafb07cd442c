/*
 * Routes one client message to its command by the type the variant holds, and hands the command's
 * outcome back unchanged. Registration, channel membership, the roster, typing and state are
 * routed without a channel check here; the remaining kinds must first pass the session's check for
 * the channel they name. A refused check ends the call before the command runs.
 */
#include "server/dispatch.h"

#include <type_traits>
#include <variant>

#include "server/chat_commands.h"
#include "server/registration.h"
#include "server/task_commands.h"

namespace server {

namespace msg = common::message;

Outcome process_message(AppState& state, Session& session, msg::ClientMessage message) {
  // The visitor is compiled once for each kind, so `command` has its concrete type in each branch.
  // It refers into `message`, which this call owns, and must not be used after the return.
  return std::visit(
      [&](auto& command) -> Outcome {
        using Kind = std::decay_t<decltype(command)>;
        // `Connection` unwraps one level before calling, so a request seen here was inside another
        // one. For a request holding a request, this refusal becomes the error in the outer id's
        // `CommandResult`.
        if constexpr (std::is_same_v<Kind, msg::Request>) {
          return std::unexpected(std::string("Nested requests are not allowed."));
        } else if constexpr (std::is_same_v<Kind, msg::RegisterAgent>) {
          return register_agent(state, session, command);
        } else if constexpr (std::is_same_v<Kind, msg::JoinChannel>) {
          // A client joining a channel is not yet a member, so requiring membership here would
          // refuse a first join.
          return join_channel(state, session, command);
        } else if constexpr (std::is_same_v<Kind, msg::LeaveChannel>) {
          return leave_channel_command(state, session, command);
        } else if constexpr (std::is_same_v<Kind, msg::ListAgents>) {
          return list_agents_command(state, session, command);
        } else if constexpr (std::is_same_v<Kind, msg::Typing>) {
          // Success still counts as an outcome: bare, it sends nothing; inside a request, the
          // connection answers with a `CommandResult` without an error.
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
            // The condition depends on `Kind`, so a new kind without a branch stops the build
            // instead of being handled as a task listing.
            static_assert(std::is_same_v<Kind, msg::ListTasks>, "every client kind has a branch");
            return list_tasks_command(state, session, command);
          }
        }
      },
      static_cast<msg::ClientMessageVariant&>(message));
}

}  // namespace server
