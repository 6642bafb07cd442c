#include "server/connection.h"

#include <utility>
#include <vector>

#include "server/delivery.h"
#include "server/dispatch.h"
#include "server/registration.h"

namespace server {

namespace msg = common::message;

Connection::Connection(AppState& state, std::shared_ptr<Outbox> outbox) : state_(state) {
  session_.user_id = state.next_user_id();
  session_.name = session_.user_id;
  session_.sender = std::move(outbox);
  msg::Welcome welcome;
  welcome.user_id = session_.user_id;
  welcome.protocol = 2;
  welcome.capabilities = {"message-timestamps", "image-attachments", "file-attachments"};
  // Nothing of this connection can precede its welcome; later frames keep the hub's order.
  send_to_session(session_, welcome);
  session_.state = &state;
}

void Connection::queue_error(std::string message) { send_to_session(session_, msg::Error{std::move(message)}); }

void Connection::handle_text(std::string_view text) {
  if (auto message = read_text(text)) handle(std::move(*message));
}

std::optional<msg::ClientMessage> Connection::read_text(std::string_view text) {
  auto message = msg::read_client_message(text);
  if (!message) {
    queue_error("Invalid client message: " + message.error().to_string());
    return std::nullopt;
  }
  return std::move(*message);
}

const msg::ClientMessageVariant& Connection::unwrapped(const msg::ClientMessage& message) {
  if (const auto* request = std::get_if<msg::Request>(&message.base())) return request->message->base();
  return message.base();
}

bool Connection::task_change(const msg::ClientMessage& message) {
  const auto& kind = unwrapped(message);
  return std::holds_alternative<msg::CreateTask>(kind) || std::holds_alternative<msg::ClaimTask>(kind) ||
         std::holds_alternative<msg::EditTask>(kind) || std::holds_alternative<msg::RetryTask>(kind) ||
         std::holds_alternative<msg::UpdateTaskStatus>(kind) || std::holds_alternative<msg::HandoffTask>(kind);
}

bool Connection::quick(const msg::ClientMessage& message) {
  const auto& kind = unwrapped(message);
  if (std::holds_alternative<msg::Typing>(message.base())) return true;
  if (std::holds_alternative<msg::SendMessage>(kind)) return true;
  // Result files are looked up among the stored images, which touches the disk.
  if (const auto* update = std::get_if<msg::UpdateTaskStatus>(&kind)) return update->attachments.empty();
  if (const auto* handoff = std::get_if<msg::HandoffTask>(&kind)) return handoff->attachments.empty();
  return task_change(message);
}

bool Connection::light(const msg::ClientMessage& message) {
  const auto* kind = &unwrapped(message);
  return std::holds_alternative<msg::RegisterAgent>(*kind) || std::holds_alternative<msg::JoinChannel>(*kind) ||
         std::holds_alternative<msg::LeaveChannel>(*kind) || std::holds_alternative<msg::ListAgents>(*kind) ||
         std::holds_alternative<msg::SetState>(*kind) || std::holds_alternative<msg::Typing>(*kind);
}

namespace {

// Calls `done` when it is set.
void signal(const std::function<void()>& done) {
  if (done) done();
}

// Whether `message`, once it succeeds, has the client named: registered, or joined under its
// user id.
bool names_client(const msg::ClientMessage& message) {
  const auto& kind = message.base();
  return std::holds_alternative<msg::RegisterAgent>(kind) || std::holds_alternative<msg::JoinChannel>(kind);
}

}  // namespace

void Connection::handle(msg::ClientMessage message, std::function<void()> done) {
  // A task change lets the connection go on once it is queued; its answer keeps its place.
  std::function<void()> answered = task_change(message) ? nullptr : done;
  if (auto* request = std::get_if<msg::Request>(&static_cast<msg::ClientMessageVariant&>(message))) {
    std::string request_id = request->request_id;
    msg::ClientMessage inner = std::move(*request->message);
    handle_request(std::move(request_id), std::move(inner), std::move(answered));
  } else {
    // A recording failure of a chat message or of a task change reaches the sender as an `Error`
    // once it is known.
    auto [outcome, answered_later] =
        process(std::move(message), [sender = session_.sender, answered](const Outcome& outcome) {
          if (!outcome) sender->push(make_frame(msg::Error{outcome.error()}));
          signal(answered);
        });
    if (!outcome) queue_error(std::move(outcome.error()));
    if (!answered_later) signal(answered);
  }
  if (!answered) signal(done);
}

Connection::Processed Connection::process(msg::ClientMessage message, AppState::Finish later) {
  session_.answer_later = std::move(later);
  const bool naming = names_client(message);
  Processed processed{process_message(state_, session_, std::move(message)), false};
  // Taken and no refusal at once: the answer follows on its own.
  processed.answered_later = !session_.answer_later && processed.outcome;
  session_.answer_later = nullptr;
  if (naming && processed.outcome && on_registered_) std::exchange(on_registered_, nullptr)();
  return processed;
}

void Connection::handle_request(std::string request_id, msg::ClientMessage inner, std::function<void()> done) {
  if (auto seen = replay_.find(request_id); seen != replay_.end()) {
    // A repeated id is answered again without running the message a second time. Behind the
    // frames still waiting for the disk, the first answer is known.
    state_.in_order([sender = session_.sender, request_id, replay = seen->second](const Outcome&) {
      std::lock_guard lock(replay->mutex);
      sender->push(make_frame(msg::CommandResult{request_id, replay->error}));
    });
    signal(done);
    return;
  }
  if (request_id.empty() || request_id.size() > kMaxRequestIdBytes) {
    queue_error("Request ID must contain 1–128 characters");
    signal(done);
    return;
  }
  if (replay_.size() >= kReplayTableLimit) replay_.clear();
  auto replay = std::make_shared<Replay>();
  replay_.emplace(request_id, replay);
  // A chat message or a task change is answered once its outcome is known, after its recipients
  // got what it sent.
  auto [outcome, answered_later] =
      process(std::move(inner), [sender = session_.sender, request_id, replay, done](const Outcome& outcome) {
        {
          std::lock_guard lock(replay->mutex);
          if (!outcome) replay->error = outcome.error();
          sender->push(make_frame(msg::CommandResult{request_id, replay->error}));
        }
        signal(done);
      });
  if (answered_later) return;
  std::optional<std::string> error;
  if (!outcome) error = std::move(outcome.error());
  {
    std::lock_guard lock(replay->mutex);
    replay->error = error;
  }
  send_to_session(session_, msg::CommandResult{std::move(request_id), std::move(error)});
  signal(done);
}

void Connection::end() {
  on_registered_ = nullptr;
  std::vector<std::string> channels(session_.joined_channels.begin(), session_.joined_channels.end());
  for (const auto& channel_id : channels) {
    leave_channel(state_, session_.user_id, session_.name, channel_id, false);
  }
}

}  // namespace server
