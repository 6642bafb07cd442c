#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/async.h"
#include "client/host_requests.h"
#include "common/host_protocol.h"
#include "common/message.h"

// The owner's approval of a delegation. While the companion works on something that did not come
// from the owner at the desktop (a message from the phone, a scheduled item), work it hands to an
// agent that can act on this computer waits for the owner's approval, which the session asks the
// desktop application for.
namespace client::owner_approval {

using common::message::ConfirmationOutcome;
using common::message::Delegation;
using common::message::MessageOrigin;

/// Why a delegation was not made.
enum class Refusal { Denied, Expired, Unavailable, TimedOut };

/// "Denied", "Expired", "Unavailable", "TimedOut".
std::string_view debug_name(Refusal refusal);
/// The sentence the agent receives: what happened, that nothing was sent, and what to tell the
/// owner.
std::string display(Refusal refusal);

/// One approval question on its way to the session, which answers through `reply`.
struct Question {
  Delegation action = Delegation::Task;
  std::vector<std::string> targets;
  std::string summary;  ///< the caller's description, cut to 300 characters
  AnswerSlot<ConfirmationOutcome> reply;
};

using QuestionQueue = async::Queue<std::shared_ptr<Question>>;

/// The gate of one companion session.
class Gate {
 public:
  Gate(async::Watch<MessageOrigin>::Receiver origin, QuestionQueue::Sender questions, std::chrono::milliseconds timeout)
      : origin_(std::move(origin)), questions_(std::move(questions)), timeout_(timeout) {}

  /// Waits until the delegation may go ahead and returns the origin of the current work as it
  /// stood when the call began; Desktop work and an empty target list go ahead without asking.
  boost::asio::awaitable<std::expected<MessageOrigin, Refusal>> permit(std::vector<std::string> targets,
                                                                       std::string_view summary, Delegation action);

 private:
  async::Watch<MessageOrigin>::Receiver origin_;
  QuestionQueue::Sender questions_;
  std::chrono::milliseconds timeout_;
};

/// The session's wait for the owner's answer.
inline constexpr std::chrono::seconds kApprovalLimit{360};
/// The longest summary a question carries, in characters.
inline constexpr std::size_t kSummaryLimit = 300;

}  // namespace client::owner_approval
