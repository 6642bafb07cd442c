#include "client/worker.h"

#include "client/backend/launch_gate.h"

namespace client {

boost::asio::awaitable<WorkerStarted> start_worker(Config config) {
  WorkerStarted started;
  if (auto allowed = backend::require_launch_authority(config); !allowed) started.error = allowed.error();
  co_return started;
}

}  // namespace client
