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
  Frame frame = make_frame(message);
  if (!session.state) {
    session.sender->push(std::move(frame));
    return;
  }
  // Behind the frames of earlier messages that still wait for the disk.
  session.state->in_order([sender = session.sender, frame = std::move(frame)](const Outcome&) { sender->push(frame); });
}

Outcome route_message(AppState& state, const std::string& channel_id, const std::optional<std::string>& recipient_id,
                      const msg::ServerMessage& message, std::function<void(const Outcome&)> on_outcome) {
  Outbox::Audience recipients;
  std::shared_ptr<Outbox> sender;
  {
    auto participants = state.lock_participants();
    auto channel = participants->find(channel_id);
    if (channel == participants->end()) return std::unexpected(std::string("Channel does not exist."));
    auto& members = channel->second;
    const auto sender_id = message_sender(message);
    if (sender_id) {
      if (auto member = members.find(*sender_id); member != members.end()) sender = member->second.sender;
    }
    if (recipient_id) {
      auto recipient = members.find(*recipient_id);
      if (recipient == members.end()) return std::unexpected(std::string("Recipient is not in this channel."));
      recipients.push_back(recipient->second.sender);
      if (sender && *sender_id != *recipient_id) recipients.push_back(sender);
    } else {
      recipients.reserve(members.size());
      for (const auto& [user_id, member] : members) recipients.push_back(member.sender);
    }
  }
  Frame frame = make_frame(message);
  // The sender's reader looks at these queues, and at what still waits for the disk, before it
  // reads the sender's next frame.
  const std::size_t size = frame->size();
  if (sender) {
    sender->set_audience(recipients);
    sender->begin_delivery(size);
  }
  // Pushed in history order, once the frame is durable; nobody receives a frame that failed.
  const bool wait = !on_outcome;
  return state.record(
      channel_id, message, frame,
      [frame, recipients = std::move(recipients), sender = std::move(sender), size,
       on_outcome = std::move(on_outcome)](const Outcome& outcome) {
        if (outcome) {
          for (const auto& queue : recipients) queue->push(frame);
        }
        if (sender) sender->end_delivery(size);
        if (on_outcome) on_outcome(outcome);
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

void broadcast(AppState& state, const std::string& channel_id, const msg::ServerMessage& message, bool wait) {
  Frame frame = make_frame(message);
  // A recording failure goes to the members as an Error, and the event still goes out.
  (void)state.record(channel_id, message, frame, broadcast_finish(state, channel_id, frame), wait);
}

}  // namespace server
