/*
 * Starts plain children and implements the movable handle that both kinds of child share. A plain
 * handle holds a pid and waits through its pidfd, or with a short timer when there is none. A
 * supervised handle holds a shared owner instead and polls it for the supervisor's receipt. A
 * plain child's status is stored once collected, and from then on the pid is neither asked nor
 * signalled again.
 */
#include "common/owned_process.h"

#include <signal.h>

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace common::owned_process {

namespace asio = boost::asio;

namespace {

// An absent descriptor becomes an absent stream. Otherwise the stream becomes the owner, so the Fd
// has to let go of the number or it would be closed twice.
std::optional<Child::Stream> as_stream(const asio::any_io_executor& executor, process::Fd fd) {
  if (!fd) return std::nullopt;
  return Child::Stream(executor, fd.release());
}

// The interval of the polling waits: a plain child without a pidfd, and the supervisor's receipts.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

}  // namespace

// A moved-from optional still holds a moved-from stream, so the source's streams are reset
// explicitly. Its pid becomes -1 so that its destructor does not kill the process that now belongs
// here.
Child::Child(Child&& other) noexcept
    : standard_input(std::move(other.standard_input)),
      standard_output(std::move(other.standard_output)),
      standard_error(std::move(other.standard_error)),
      executor_(other.executor_),
      pid_(std::exchange(other.pid_, -1)),
      status_(std::move(other.status_)),
      exit_watch_(std::move(other.exit_watch_)),
      owner_(std::move(other.owner_)) {
  other.standard_input.reset();
  other.standard_output.reset();
  other.standard_error.reset();
  other.exit_watch_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended or let go first, since its pid is about to be overwritten.
    release();
    standard_input = std::move(other.standard_input);
    standard_output = std::move(other.standard_output);
    standard_error = std::move(other.standard_error);
    executor_ = other.executor_;
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::move(other.status_);
    exit_watch_ = std::move(other.exit_watch_);
    owner_ = std::move(other.owner_);
    other.standard_input.reset();
    other.standard_output.reset();
    other.standard_error.reset();
    other.exit_watch_.reset();
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  standard_input.reset();
  standard_output.reset();
  standard_error.reset();
  owner_.reset();
  process::Fd watch;
  if (exit_watch_) {
    // Asio gives the pidfd back as a bare descriptor, which can then be handed to the reaper.
    watch.reset(exit_watch_->release());
    exit_watch_.reset();
  }
  // Once a status was collected the pid is free for reuse by the system, so it must not be
  // signalled or waited for again.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    process::reap_in_background(pid_, std::move(watch));
  }
  pid_ = -1;
}

Child Child::macos(std::shared_ptr<Supervision> owner, process::Fd standard_input,
                   process::Fd standard_output, process::Fd standard_error,
                   const asio::any_io_executor& executor) {
  // The pid stays -1 for a supervised child: the owner collects the supervisor, so `release`
  // signals nothing and `id` gives nothing.
  Child child(executor);
  child.owner_ = std::move(owner);
  child.standard_input = as_stream(executor, std::move(standard_input));
  child.standard_output = as_stream(executor, std::move(standard_output));
  child.standard_error = as_stream(executor, std::move(standard_error));
  return child;
}

std::optional<int> Child::id() const {
  if (pid_ > 0) return pid_;
  return std::nullopt;
}

std::expected<std::optional<ExitStatus>, IoError> Child::try_wait() {
  if (status_) return status_;
  // A supervised child has no pid here and gets ECHILD; its end is learned through `wait`.
  if (pid_ <= 0) return std::unexpected(IoError::from_errno(ECHILD));
  auto status = process::try_wait(pid_);
  if (!status) return std::unexpected(status.error());
  // While the process runs status_ stays empty, and the return below then reports nothing.
  if (*status) status_ = **status;
  return status_;
}

asio::awaitable<std::expected<ExitStatus, IoError>> Child::wait() {
  if (owner_) {
    // The owner's lock is held only inside `poll_receipt`, never across the sleep, so that the
    // guard's stop on another thread can take it between two polls.
    std::shared_ptr<Supervision> owner = owner_;
    asio::steady_timer timer(executor_);
    while (true) {
      auto receipt = owner->poll_receipt();
      if (!receipt) co_return std::unexpected(receipt.error());
      if (*receipt) co_return ExitStatus(static_cast<int>(**receipt));
      timer.expires_after(kPollInterval);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  if (status_) co_return *status_;
  if (pid_ <= 0) co_return std::unexpected(IoError::from_errno(ECHILD));
  std::optional<asio::steady_timer> timer;
  // The status is asked before the first sleep, so a child that has already ended is collected at
  // once. Readiness of the pidfd merely wakes the loop; the status itself comes from the next
  // `try_wait`.
  while (true) {
    auto status = process::try_wait(pid_);
    if (!status) co_return std::unexpected(status.error());
    if (*status) {
      status_ = **status;
      co_return *status_;
    }
    if (exit_watch_) {
      boost::system::error_code ec;
      co_await exit_watch_->async_wait(Stream::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(IoError::from_errno(ec.value()));
    } else {
      if (!timer) timer.emplace(executor_);
      timer->expires_after(kPollInterval);
      co_await timer->async_wait(asio::use_awaitable);
    }
  }
}

std::expected<std::pair<Child, ProcessTreeGuard>, IoError> spawn_plain(const asio::any_io_executor& executor,
                                                                       const Command& command) {
  // The caller's command is const, so the process group is set on a copy.
  Command owned = command;
  owned.new_process_group(true);
  auto started = process::spawn(owned);
  if (!started) return std::unexpected(started.error());

  Child child(executor);
  child.pid_ = started->pid;
  child.standard_input = as_stream(executor, std::move(started->standard_input));
  child.standard_output = as_stream(executor, std::move(started->standard_output));
  child.standard_error = as_stream(executor, std::move(started->standard_error));
  child.exit_watch_ = as_stream(executor, std::move(started->exit_watch));
  // The child leads its own group, so its process id is also the group to kill.
  return std::pair<Child, ProcessTreeGuard>(std::move(child), ProcessTreeGuard::for_process_group(started->pid));
}

}  // namespace common::owned_process
