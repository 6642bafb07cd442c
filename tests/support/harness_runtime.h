#pragma once

// The runtime of a test harness program: one multi-threaded io_context, as the client has, that
// runs the harness's body and ends the process with its status.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace qm_testing {

/// Runs `body` on a runtime of four threads and exits with its status (1 if it threw). The
/// runtime is never destroyed: work the body started may still hold it when the process exits.
inline int run_on_runtime(std::function<boost::asio::awaitable<int>()> body) {
  static boost::asio::io_context* const runtime = new boost::asio::io_context(4);
  int status = 1;
  boost::asio::co_spawn(*runtime, body(), [&](std::exception_ptr failure, int result) {
    status = failure ? 1 : result;
    runtime->stop();
  });
  std::vector<std::thread> workers;
  for (int i = 1; i < 4; ++i) workers.emplace_back([&] { runtime->run(); });
  runtime->run();
  for (auto& worker : workers) worker.join();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace qm_testing
