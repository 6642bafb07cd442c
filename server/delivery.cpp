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
  return std::make_shared<const std::string>(msg::write(message));
}

void send_to_session(const Session& session, const msg::ServerMessage& message) {
  session.sender->push(make_frame(message));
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
