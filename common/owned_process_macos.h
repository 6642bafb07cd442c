#pragma once

// Parent side of the supervised provider launch. The parent starts a second copy of its own
// executable with "--mac-owned-provider-supervisor", hands it the launch record over a socket
// that the supervisor finds as descriptor 3, and learns the provider's start and end from 8-byte
// status records on the same socket. The supervisor confines the provider; its loop lives with
// the agent backends and meets the wire below.
//
// Wire, all integers unsigned 32-bit in native byte order:
//   parent -> supervisor, once: length L (1 to 262144), then L bytes of the compact `LaunchRecord` JSON;
//     afterwards the parent only shuts down its write half (or closes its end), which tells the
//     supervisor to finish.
//   supervisor -> parent: {kind, value} records: {1, 0} provider started (first, exactly once);
//     {2, raw wait status} provider ended (at most once); {3, 0} cleanup done (last).

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "common/containment.h"
#include "common/owned_process.h"
#include "common/process.h"

namespace common::owned_process_macos {

using process::Command;
using process::IoError;

/// The only argument of the supervising copy of the program.
inline constexpr std::string_view supervisor_flag = "--mac-owned-provider-supervisor";
/// The largest launch record, in bytes.
inline constexpr std::size_t kMaxLaunchRecord = 262144;
/// Read and write time-out of the parent's socket end, and the limit of `Owner::stop`.
inline constexpr std::chrono::seconds kSocketTimeout{5};

inline constexpr std::uint32_t message_started = 1;
inline constexpr std::uint32_t message_exited = 2;
inline constexpr std::uint32_t message_finished = 3;

/// The launch record: what the supervisor runs, with exactly these variables and no others.
struct LaunchRecord {
  /// Canonical absolute path of the provider executable.
  std::string program;
  std::vector<std::string> args;
  /// The variables that the command set explicitly, in ascending name order.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> directory;
  /// Largest resident memory in bytes; `owned_process::spawn` never sets it.
  std::optional<std::uint64_t> resident_limit;

  /// Builds the record from a command: an absolute program, canonicalized; UTF-8 everywhere; the
  /// program must pass `profile`.
  static std::expected<LaunchRecord, IoError> from_command(const Command& command,
                                                   std::optional<std::uint64_t> resident_limit);

  /// The sandbox profile text for `program`: it may execute only itself, may not fork, signal
  /// other processes or write into the private provider images folder. Refuses anything but a
  /// native executable of this machine and a path holding a control character.
  static std::expected<std::string, IoError> profile(const std::string& program);

  /// The record as compact JSON, keys in the order program, args, env, directory, resident_limit.
  std::string to_json() const;

  /// Reads a record strictly, as the supervisor does: one object with "program" (an absolute
  /// path), "args" and "env" ([name, value] pairs) required, "directory" and "resident_limit"
  /// optional or null, no other or repeated key, only whitespace after it. Any failure is
  /// "Invalid native launch record.".
  static std::expected<LaunchRecord, IoError> from_json(std::string_view text);

  friend bool operator==(const LaunchRecord&, const LaunchRecord&) = default;
};

/// What one lock of the `Owner` guards.
struct State {
  int supervisor_pid = -1;
  /// The supervisor's own status once it was collected.
  std::optional<process::ExitStatus> supervisor_status;
  /// The provider's raw wait status, once a record of kind 2 arrived.
  std::optional<std::uint32_t> exit_status;
  /// The parent's end of the socket.
  process::Fd socket;
  /// Set when a {3, 0} record arrived during stop.
  bool cleanup_confirmed = false;
  bool stopped = false;
};

/// The parent's handle on a running supervisor, shared by the `Child` and its guard.
class Owner : public process::Supervision {
 public:
  Owner(int supervisor_pid, process::Fd socket);
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  /// A supervisor that was not collected yet is handed to the background reaper (never signalled).
  ~Owner() override;

  /// Lets go of the launch: shuts down the write half, reads records for up to 5 seconds (kind 2
  /// keeps the provider's status, {3, 0} confirms the cleanup) and waits, until the same
  /// deadline, for the supervisor to exit. Returns whether the cleanup was confirmed; a second
  /// call returns the first answer.
  bool stop() override;

  /// One pass of the supervised wait: the provider's raw status once known, nothing while it
  /// runs, or the failure that ends the wait.
  std::expected<std::optional<std::uint32_t>, IoError> poll_receipt() override;

 private:
  std::expected<bool, IoError> supervisor_exited();  // requires lock_

  std::mutex lock_;  // guards state_
  State state_;
};

/// The parent's hold on a supervisor between its spawn and a successful start. Destroying a
/// `Startup` that still holds the process shuts down the socket's write half and waits up to 5
/// seconds for the supervisor to exit; after that a thread collects it in the background.
class Startup {
 public:
  Startup(process::Spawned supervisor, process::Fd socket)
      : supervisor_(std::move(supervisor)), socket_(std::move(socket)) {}
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;
  ~Startup();

  /// Moves the supervisor out after a successful start.
  process::Spawned take() { return std::exchange(supervisor_, process::Spawned{}); }

 private:
  process::Spawned supervisor_;
  process::Fd socket_;  // a duplicate of the parent's end
};

/// Starts `command` under the supervising copy of the running executable.
std::expected<std::pair<owned_process::Child, process::ProcessTreeGuard>, IoError> spawn_inner(
    const boost::asio::any_io_executor& executor, const Command& command,
    std::optional<std::uint64_t> resident_limit);

/// `spawn_inner` with an explicit supervisor executable instead of the running one; the shipped
/// programs always pass their own executable.
std::expected<std::pair<owned_process::Child, process::ProcessTreeGuard>, IoError> spawn_with_supervisor(
    const boost::asio::any_io_executor& executor, const std::string& supervisor_program, const Command& command,
    std::optional<std::uint64_t> resident_limit);

// ---- The supervisor: the second copy of the program, started with `supervisor_flag` ----

/// Runs the supervisor and ends the process when `args` (the arguments after the program name)
/// are exactly `supervisor_flag`: exit status 0 when supervision ended normally, 1 when it
/// failed, nothing printed either way. Returns at once for any other arguments.
void entrypoint(const std::vector<std::string>& args);

/// What belongs to `supervise` below.
struct supervise {
  /// Owns the started provider. Dropping it kills (SIGKILL) and reaps a provider that was not
  /// reaped yet, ignoring errors of both, so that no provider outlives a failed supervisor.
  class Held {
   public:
    explicit Held(int pid) : pid_(pid) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

    int pid() const { return pid_; }
    bool reaped() const { return reaped_; }
    /// A look without blocking: the raw wait status once the provider ended, nothing while it runs.
    std::expected<std::optional<std::uint32_t>, IoError> try_wait();
    /// Kills the provider (SIGKILL) and waits for it: its raw wait status.
    std::expected<std::uint32_t, IoError> kill_and_wait();

   private:
    int pid_;
    bool reaped_ = false;
  };
};

/// The supervisor's whole work over descriptor 3: reads the launch record (5-second reads),
/// starts the confined provider with exactly the record's environment, reports {1, 0}, watches
/// it every 10 ms (its end, its resident limit, the parent letting go) and finishes with
/// {2, status} and {3, 0}. Any error only selects the exit status. `layers` switched off count as
/// missing from the kernel (tests).
std::expected<void, IoError> supervise(const containment::Layers& layers = {});

/// The resident memory of process `pid` in bytes (resident pages of /proc/<pid>/statm times the
/// page size), nothing when it cannot be read.
std::optional<std::uint64_t> resident_bytes(int pid);

/// Reads one 8-byte status record: (kind, value).
std::expected<std::pair<std::uint32_t, std::uint32_t>, IoError> read_message(int fd);
/// Writes one 8-byte status record.
std::expected<void, IoError> write_message(int fd, std::uint32_t kind, std::uint32_t value);
/// Writes the 4-byte length and the record, then overwrites `record` with zeros whatever happened.
std::expected<void, IoError> write_launch_record(int fd, std::string& record);
/// Reads the length and the record bytes as the supervisor does: a length outside 1 to 262144
/// fails with "Invalid native launch record.".
std::expected<std::string, IoError> read_launch_record(int fd);

}  // namespace common::owned_process_macos
