#include "client/host_requests.h"

namespace client {

bool HostRequests::take_answer(const common::message::ClientInput& input) {
  if (input.confirmation) {
    confirm.answer(input.confirmation->request_id, input.confirmation->outcome);
    return true;
  }
  if (input.schedule) {
    schedule.answer(input.schedule->request_id, input.schedule->outcome);
    return true;
  }
  if (input.agents) {
    agents.answer(input.agents->request_id, input.agents->agents);
    return true;
  }
  // A block request goes to the companion's team link, which this session does not run.
  if (input.task_block) return true;
  if (input.spend) {
    spend.answer(input.spend->request_id, input.spend->outcome);
    return true;
  }
  return false;
}

}  // namespace client
