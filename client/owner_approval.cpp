/*
 * Decides whether work may be handed to other agents, and words the refusal when it may not.
 * `permit` passes desktop work straight through; otherwise it queues a question that holds a reply
 * slot, waits on the slot's other end for at most the gate's timeout, and maps the outcome to the
 * origin or a `Refusal`. `display` turns such a refusal into the text for the agent.
 */
#include "client/owner_approval.h"

#include <boost/asio/this_coro.hpp>

#include "common/unicode.h"

namespace client::owner_approval {

std::string_view debug_name(Refusal refusal) {
  switch (refusal) {
    case Refusal::Denied: return "Denied";
    case Refusal::Expired: return "Expired";
    case Refusal::Unavailable: return "Unavailable";
    case Refusal::TimedOut: return "TimedOut";
  }
  return "Unavailable";
}

namespace {
std::string_view reason(Refusal refusal) {
  switch (refusal) {
    case Refusal::Denied: return "the owner declined it on their phone";
    case Refusal::Expired: return "the owner did not approve it on their phone in time";
    case Refusal::Unavailable: return "the owner's phone could not be asked for approval";
    case Refusal::TimedOut: return "no answer to the approval request arrived in time";
  }
  return "the owner's phone could not be asked for approval";
}
}  // namespace

std::string display(Refusal refusal) {
  std::string text = "Not delegated: ";
  text += reason(refusal);
  text +=
      ". This request came from the owner's phone, and the agent it is for can act on this computer in ways "
      "that need the owner's approval there. Nothing was sent to the team. Tell the owner exactly this; do not "
      "try again or use another tool to get around it unless the owner asks.";
  return text;
}

boost::asio::awaitable<std::expected<MessageOrigin, Refusal>> Gate::permit(std::vector<std::string> targets,
                                                                           std::string_view summary,
                                                                           Delegation action) {
  // Taken once, before the first suspension, so an origin that changes during the wait cannot
  // alter the result.
  const MessageOrigin origin = origin_.get();
  if (origin == MessageOrigin::Desktop || targets.empty()) co_return origin;
  auto [slot, wait] = make_request<ConfirmationOutcome>(co_await boost::asio::this_coro::executor);
  auto question = std::make_shared<Question>(
      Question{action, std::move(targets), std::string(common::unicode::cut(summary, kSummaryLimit)), std::move(slot)});
  // When the queue does not take the question nobody can answer it, so the call fails at once
  // instead of running into the timeout.
  if (!questions_.send_now(std::move(question))) co_return std::unexpected(Refusal::Unavailable);
  auto answer = co_await wait.receive(timeout_);
  if (!answer) {
    // A reply slot dropped without an answer also ends the wait; that counts as Unavailable, and
    // TimedOut is kept for a limit that ran out.
    co_return std::unexpected(
        answer.error() == AnswerWait<ConfirmationOutcome>::Missed::TimedOut ? Refusal::TimedOut : Refusal::Unavailable);
  }
  switch (*answer) {
    case ConfirmationOutcome::NotNeeded:
    case ConfirmationOutcome::Approved: co_return origin;
    case ConfirmationOutcome::Denied: co_return std::unexpected(Refusal::Denied);
    case ConfirmationOutcome::Expired: co_return std::unexpected(Refusal::Expired);
    case ConfirmationOutcome::Unavailable: break;
  }
  // Approval needs one of the two outcomes above; anything else, even a value outside the enum,
  // ends in a refusal.
  co_return std::unexpected(Refusal::Unavailable);
}

}  // namespace client::owner_approval
