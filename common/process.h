#pragma once

// Process primitives shared by every part that starts outside programs: the command record, the
// exit status, a raw spawn in the POSIX way, the background reaper and the guard that takes a
// whole process tree down.

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/unique_fd.h"

namespace common::process {

/// A failure of an operating-system call, or one of our own sentences where a launch is refused.
/// `code` carries the system's error kind (empty for our own sentences) so that callers can tell,
/// for example, an argument list that is too long from a missing program.
struct IoError {
  std::error_code code;
  std::string message;

  /// The system's error text for `err` (errno), unchanged.
  static IoError from_errno(int err);
  /// A sentence of our own, with no system error kind.
  static IoError sentence(std::string text);
};

using Fd = common::UniqueFd;

/// The exit status of a child in the system's raw wait form.
class ExitStatus {
 public:
  explicit ExitStatus(int raw) : raw_(raw) {}
  int raw() const { return raw_; }
  bool success() const { return code() == 0; }
  /// The exit code of a normal exit.
  std::optional<int> code() const;
  /// The signal that ended the process.
  std::optional<int> signal() const;
  /// "exit status: 3", or "signal: 9 (SIGKILL)" with " (core dumped)" where it applies.
  std::string to_string() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

 private:
  int raw_;
};

/// How one standard stream of a child is connected.
enum class Stdio { inherit, null, pipe };

/// A prepared command: program, arguments, environment changes, working directory and the
/// standard streams. Only what the caller set explicitly is recorded, so the supervised launch can
/// hand exactly those variables on.
class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  /// Sets one variable for the child.
  Command& env(std::string name, std::string value);
  /// Removes one variable from what the child inherits.
  Command& env_remove(std::string name);
  /// The child inherits no variable; only the ones set afterwards (or before) are passed.
  Command& env_clear();
  Command& current_dir(std::string directory);
  Command& standard_input(Stdio how);
  Command& standard_output(Stdio how);
  Command& standard_error(Stdio how);
  /// The child leads a new process group of its own (its group id is its process id).
  Command& new_process_group(bool on = true);
  /// The child starts a new session, and so a new process group, of its own: it has no
  /// controlling terminal, so it cannot open one to ask for input. Implies new_process_group.
  Command& new_session(bool on = true);
  /// The child finds `parent_fd` as descriptor `child_fd`, without the close-on-exec mark.
  /// `parent_fd` must stay open until the spawn returns.
  Command& pass_descriptor(int parent_fd, int child_fd);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  /// Explicit changes in ascending name order: a value to set, or nothing for a removal.
  const std::map<std::string, std::optional<std::string>>& env_changes() const { return env_; }
  bool env_cleared() const { return env_clear_; }
  const std::optional<std::string>& directory() const { return directory_; }
  Stdio stdin_mode() const { return stdin_; }
  Stdio stdout_mode() const { return stdout_; }
  Stdio stderr_mode() const { return stderr_; }
  bool leads_new_group() const { return new_group_ || new_session_; }
  bool leads_new_session() const { return new_session_; }
  const std::vector<std::pair<int, int>>& passed_descriptors() const { return passed_; }

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::map<std::string, std::optional<std::string>> env_;
  bool env_clear_ = false;
  std::optional<std::string> directory_;
  Stdio stdin_ = Stdio::inherit;
  Stdio stdout_ = Stdio::inherit;
  Stdio stderr_ = Stdio::inherit;
  bool new_group_ = false;
  bool new_session_ = false;
  std::vector<std::pair<int, int>> passed_;
};

/// A started child with the parent's ends of the pipes that the command asked for.
struct Spawned {
  int pid = -1;
  Fd standard_input;
  Fd standard_output;
  Fd standard_error;
  /// A descriptor that becomes readable when the child ends (pidfd), when the system offers one.
  Fd exit_watch;
};

/// Starts `command`. In the child SIGPIPE is back to its default action, the signal mask is empty
/// and every inherited descriptor other than the standard streams and the passed ones is closed on
/// exec. A failure before or at exec (missing program, bad working directory) is returned as the
/// system's error and leaves no process and no descriptor behind.
std::expected<Spawned, IoError> spawn(const Command& command);

/// Non-blocking status query of a child of ours: the status once it has ended (it is then reaped),
/// nothing while it runs.
std::expected<std::optional<ExitStatus>, IoError> try_wait(int pid);

/// Hands a child that nobody will wait for to the background reaper, which collects its status
/// once it ends so that no zombie stays behind. `exit_watch` may be empty.
void reap_in_background(int pid, Fd exit_watch);

/// The programs ignore SIGPIPE, so that writing to a child that closed its input gives an error
/// instead of ending the program; children get the default back (see `spawn`).
void ignore_sigpipe();

/// A shared one-byte cell that the guard sets to 4 once a supervised cleanup was confirmed.
using CleanupWitness = std::shared_ptr<std::atomic<std::uint8_t>>;

/// The parent's hold on a supervised launch, implemented by the supervised launch's owner
/// (common/owned_process_macos). Dropping the last hold lets go of the launch.
class Supervision {
 public:
  virtual ~Supervision() = default;
  /// Lets go of the launch and returns whether the supervisor confirmed the cleanup.
  virtual bool stop() = 0;
  /// One pass of the supervised wait: the provider's raw status once known, nothing while it
  /// runs, or the failure that ends the wait.
  virtual std::expected<std::optional<std::uint32_t>, IoError> poll_receipt() = 0;
};

/// Owner of a child's process tree. Destroying it takes the tree down: a supervised launch is told
/// to stop (and the witnesses get 4 once the supervisor confirms); otherwise the whole process
/// group is killed with SIGKILL. A guard never signals group 0 or a negative id: kill(0) would hit
/// our own group.
class ProcessTreeGuard {
 public:
  ProcessTreeGuard() = default;
  /// A guard over the process group `group` (a child started as the leader of its own group).
  static ProcessTreeGuard for_process_group(std::int32_t group);
  /// A guard over a supervised launch.
  static ProcessTreeGuard for_supervisor(std::shared_ptr<Supervision> owner);

  ProcessTreeGuard(ProcessTreeGuard&& other) noexcept;
  ProcessTreeGuard& operator=(ProcessTreeGuard&& other) noexcept;
  ProcessTreeGuard(const ProcessTreeGuard&) = delete;
  ProcessTreeGuard& operator=(const ProcessTreeGuard&) = delete;
  ~ProcessTreeGuard() { cleanup(); }

  /// Forgets the process group, so that letting go of the guard kills nothing.
  void disarm() { process_group_.reset(); }
  void add_witness(CleanupWitness witness) { witnesses_.push_back(std::move(witness)); }

  const std::optional<std::int32_t>& process_group() const { return process_group_; }
  const std::vector<CleanupWitness>& witnesses() const { return witnesses_; }
  bool supervised() const { return owner_ != nullptr; }

 private:
  void cleanup();

  std::vector<CleanupWitness> witnesses_;
  std::optional<std::int32_t> process_group_;
  std::shared_ptr<Supervision> owner_;
};

}  // namespace common::process
