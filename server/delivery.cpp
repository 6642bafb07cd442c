#include "server/delivery.h"

#include <iostream>
#include <memory>
#include <vector>

namespace server {

namespace msg = common::message;

namespace {

// The sender of a chat `Message`, or nothing for other kinds.
std::optional<std::string> message_sender(const msg::ServerMessage& message) {
  if (const auto* chat = std::get_if<msg::Message>(&message.base())) return chat->user_id;
  return std::nullopt;
}

}  // namespace

Frame make_frame(const msg::ServerMessage& message) {
  // Recorded frames live as long as the history keeps them: without spare capacity.
  return keep_text(msg::write(message));
}

void send_to_session(const Session& session, const msg::ServerMessage& message) {
  session.sender->push(make_frame(message));
}

Outcome route_message(AppState& state, const std::string& channel_id, const std::optional<std::string>& recipient_id,
                      const msg::ServerMessage& message, std::function<void(const std::string&)> on_failure) {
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
  // Pushed in history order, once the frame is durable; nobody receives a frame that failed.
  const bool wait = !on_failure;
  return state.record(
      channel_id, message, frame,
      [frame, recipients = std::move(recipients), on_failure = std::move(on_failure)](
          const std::expected<void, std::string>& outcome) {
        if (!outcome) {
          if (on_failure) on_failure(outcome.error());
          return;
        }
        for (const auto& queue : recipients) queue->push(frame);
      },
      wait);
}

std::vector<std::shared_ptr<Outbox>> channel_members(AppState& state, const std::string& channel_id) {
  std::vector<std::shared_ptr<Outbox>> recipients;
  auto participants = state.lock_participants();
  if (auto channel = participants->find(channel_id); channel != participants->end()) {
    recipients.reserve(channel->second.size());
    for (const auto& [user_id, member] : channel->second) recipients.push_back(member.sender);
  }
  return recipients;
}

AppState::Finish broadcast_finish(AppState& state, std::string channel_id, Frame frame) {
  return [&state, channel_id = std::move(channel_id), frame = std::move(frame)](
             const std::expected<void, std::string>& outcome) {
    // The members as they are once the outcome is known, as when recording took no time.
    const auto recipients = channel_members(state, channel_id);
    if (!outcome) {
      std::cerr << outcome.error() << '\n' << std::flush;
      Frame error = make_frame(msg::Error{outcome.error()});
      for (const auto& queue : recipients) queue->push(error);
    }
    for (const auto& queue : recipients) queue->push(frame);
  };
}

void broadcast(AppState& state, const std::string& channel_id, const msg::ServerMessage& message) {
  Frame frame = make_frame(message);
  const auto& kind = message.base();
  const bool recorded = std::holds_alternative<msg::Message>(kind) || std::holds_alternative<msg::UserJoined>(kind) ||
                        std::holds_alternative<msg::UserLeft>(kind) || std::holds_alternative<msg::TaskUpdated>(kind);
  if (!recorded) {
    // Nothing to record (a roster frame): it goes to the members of now, as when no frame waits
    // for the disk, and only keeps its place behind the frames that do. A member who joins
    // meanwhile gets a roster of its own.
    auto recipients = channel_members(state, channel_id);
    (void)state.record(channel_id, message, frame, [frame, recipients = std::move(recipients)](const Outcome&) {
      for (const auto& queue : recipients) queue->push(frame);
    });
    return;
  }
  // A recording failure goes to the members as an Error, and the event still goes out.
  (void)state.record(channel_id, message, frame, broadcast_finish(state, channel_id, frame));
}

}  // namespace server
