#pragma once

// Owned child processes: a provider process (an outside agent, its version probe, the HTTP
// provider worker) never outlives the part of the system that started it. `spawn` hands back the
// `Child`, through which the caller feeds, reads and waits for the process, and the
// `ProcessTreeGuard`, whose destruction takes the whole process tree down.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/process.h"

namespace common::owned_process {

using process::Command;
using process::ExitStatus;
using process::IoError;
using process::ProcessTreeGuard;
using process::Stdio;
using process::Supervision;

/// A plain child runs directly in a process group of its own; a supervised one runs under a
/// supervising copy of the running program that reports on descriptor 3.
enum class Kind { plain, supervised };

/// One owned child. The three streams are present exactly when the command asked for a pipe
/// (plain kind) or always (supervised kind, whose streams are the supervisor's pipes, passed on to
/// the provider). Take them out to feed and read the process; reset `standard_input` to close it.
class Child {
 public:
  using Stream = boost::asio::posix::stream_descriptor;

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  /// A plain child that was not waited for to its end is killed (SIGKILL) and reaped in the
  /// background; a supervised child only lets go of its share of the launch.
  ~Child();

  /// Builds a supervised child from a started launch and the supervisor's three pipe ends. Only
  /// the supervised launch calls it.
  static Child macos(std::shared_ptr<Supervision> owner, process::Fd standard_input,
                     process::Fd standard_output, process::Fd standard_error,
                     const boost::asio::any_io_executor& executor);

  Kind kind() const { return owner_ ? Kind::supervised : Kind::plain; }
  /// The process id of a plain child.
  std::optional<int> id() const;

  /// Waits for the process to end and returns its exit status; once collected, the same status
  /// is returned again. Waiting does not close `standard_input`. For a supervised child the
  /// status is the raw wait status that the supervisor reported.
  boost::asio::awaitable<std::expected<ExitStatus, IoError>> wait();

  /// Asks, without waiting, whether a plain child has ended: its status once it has (collected
  /// then, and returned again by later calls and by `wait`), nothing while it runs.
  std::expected<std::optional<ExitStatus>, IoError> try_wait();

  std::optional<Stream> standard_input;
  std::optional<Stream> standard_output;
  std::optional<Stream> standard_error;

 private:
  friend std::expected<std::pair<Child, ProcessTreeGuard>, IoError> spawn_plain(const boost::asio::any_io_executor&,
                                                                                const Command&);
  explicit Child(const boost::asio::any_io_executor& executor) : executor_(executor) {}
  void release();

  boost::asio::any_io_executor executor_;
  int pid_ = -1;
  std::optional<ExitStatus> status_;
  std::optional<Stream> exit_watch_;  // the child's pidfd, readable once it ends
  std::shared_ptr<Supervision> owner_;
};

/// Starts `command` as an owned child whose streams live on `executor`. Plain: the child leads a
/// new process group and the guard kills that whole group. Supervised: the launch goes through
/// the supervising copy of the running program (no resident-memory limit); its errors are
/// returned unchanged. A spawn failure is the system's error. (Defined with the supervised launch,
/// common/owned_process_macos.cpp, which builds on this module.)
std::expected<std::pair<Child, ProcessTreeGuard>, IoError> spawn(const boost::asio::any_io_executor& executor,
                                                                 const Command& command, bool supervised);

/// The plain kind of `spawn`.
std::expected<std::pair<Child, ProcessTreeGuard>, IoError> spawn_plain(const boost::asio::any_io_executor& executor,
                                                                       const Command& command);

/// The agent backends' entry for provider launches; the same as `spawn`.
std::expected<std::pair<Child, ProcessTreeGuard>, IoError> spawn_provider(
    const boost::asio::any_io_executor& executor, const Command& command, bool supervised);

}  // namespace common::owned_process
