#pragma once

// The worker process of an HTTP provider agent ("client --http-provider-worker"): one turn per
// process, one `WorkerInput` read from standard input, one `WorkerOutput` line written to
// standard output, or one sentence on standard error and status 1. The turn runs on a
// single-threaded runtime of its own thread while the main thread waits.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace client::backend::http_worker {

/// The worker mode. False unless `args` (the arguments after the program name) are exactly
/// "--http-provider-worker". Otherwise it runs one turn: the reply on standard output and true;
/// on failure the sentence on standard error and the process ends with status 1.
bool worker_main(const std::vector<std::string>& args);

/// The worker's turn on the bytes of its standard input, without the process around it: the
/// reply line (without its line feed) or the sentence. The caller wipes `input`.
std::expected<std::string, std::string> run_worker(std::string_view input);

}  // namespace client::backend::http_worker
