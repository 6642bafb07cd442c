#include "client/backend/http_worker.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "client/backend/generation.h"
#include "client/backend/http_provider.h"
#include "client/backend/skill_client.h"

namespace client::backend::http_worker {

using http_provider::WorkerOutput;

namespace {

constexpr std::string_view kWorkerFlag = "--http-provider-worker";
// Standard input holds at most 24 MiB; one byte more is read to tell a longer input apart.
constexpr std::size_t kInputLimit = 25'165'824;
constexpr std::string_view kInputTooLarge = "Provider input exceeded its limit.";
constexpr std::string_view kInvalidInput = "Invalid provider worker input.";
constexpr std::string_view kUnsafeEnd = "The provider worker could not complete safely.";

}  // namespace

std::expected<std::string, std::string> run_worker(std::string_view bytes) {
  if (bytes.size() > kInputLimit) return std::unexpected(std::string(kInputTooLarge));
  auto input = http_provider::read_worker_input(bytes);
  if (!input) return std::unexpected(std::string(kInvalidInput));
  auto endpoints = skill_client::Endpoint::from_environment();
  if (!endpoints) return std::unexpected(std::move(endpoints.error()));

  // The turn runs as one task on a runtime of this thread alone.
  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& failure) {
    return std::unexpected(std::string(failure.what()));
  }
  std::optional<std::expected<WorkerOutput, std::string>> result;
  std::exception_ptr crashed;
  boost::asio::co_spawn(*runtime, generation::generate(std::move(*input), std::move(*endpoints)),
                        [&](std::exception_ptr failure, std::expected<WorkerOutput, std::string> outcome) {
                          crashed = failure;
                          if (!failure) result = std::move(outcome);
                        });
  runtime->run();
  if (crashed) std::rethrow_exception(crashed);
  if (!result) return std::unexpected(std::string(kUnsafeEnd));
  if (!*result) return std::unexpected(std::move(result->error()));
  return http_provider::write_worker_output(**result);
}

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

// Standard input of the worker: room for one byte past the limit, allocated without being
// written, so that only the pages the input fills are touched; the bytes read are wiped when it
// goes.
class InputBuffer {
 public:
  InputBuffer() : data_(std::make_unique_for_overwrite<char[]>(kInputLimit + 1)) {}
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  ~InputBuffer() { OPENSSL_cleanse(data_.get(), size_); }

  std::string_view view() const { return {data_.get(), size_}; }

  // Reads standard input to its end (at most one byte past the limit); the system's
  // description of a read error.
  std::expected<void, std::string> read_all() {
    while (size_ < kInputLimit + 1) {
      const ssize_t got = ::read(STDIN_FILENO, data_.get() + size_, kInputLimit + 1 - size_);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(std::string(std::strerror(errno)));
      if (got == 0) break;
      size_ += static_cast<std::size_t>(got);
    }
    return {};
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace

bool worker_main(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] != kWorkerFlag) return false;
  std::promise<std::expected<std::string, std::string>> promise;
  auto future = promise.get_future();
  std::thread reader([&promise] {
    try {
      InputBuffer input;
      auto read = input.read_all();
      if (!read) {
        promise.set_value(std::unexpected(std::move(read.error())));
        return;
      }
      promise.set_value(run_worker(input.view()));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  reader.join();
  std::expected<std::string, std::string> outcome;
  try {
    outcome = future.get();
  } catch (...) {
    outcome = std::unexpected(std::string(kUnsafeEnd));
  }
  if (outcome) {
    outcome->push_back('\n');
    write_all(STDOUT_FILENO, *outcome);
    return true;
  }
  write_all(STDERR_FILENO, outcome.error() + "\n");
  std::_Exit(1);
}

}  // namespace client::backend::http_worker
