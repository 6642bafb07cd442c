#pragma once

// Confinement of a supervised provider on Linux, carried out by the supervisor in the child
// between fork and exec, with no_new_privs set:
//   - no fork: a seccomp filter fails fork, vfork and clone without CLONE_THREAD with EPERM and
//     clone3 with ENOSYS (so that thread creation falls back to clone);
//   - exec only the program: a Landlock ruleset handles the execute right and grants it on the
//     program and the ELF interpreter it names, nothing else;
//   - no signals to others: the same filter lets kill, tgkill, rt_sigqueueinfo and
//     rt_tgsigqueueinfo through only for the provider's own process id, and refuses tkill and
//     pidfd_send_signal; a descriptor's owner (who gets SIGIO and SIGURG) may only be set to the
//     provider itself;
//   - no writes under the images folder: a private mount namespace inside an unprivileged user
//     namespace (user and group mapped to themselves) binds that folder read-only onto itself.
// Every layer is required: a kernel without one of them confines nothing and starts nothing.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.h"

namespace common::containment {

using process::IoError;

/// The kernel layers the confinement needs. A layer switched off counts as missing from the
/// kernel, so that tests can see a launch refused without such a kernel.
struct Layers {
  bool user_namespace = true;
  bool landlock = true;
  bool seccomp = true;
};

/// What one confinement applies.
struct Plan {
  /// The one program the confined process may execute.
  std::string program;
  /// The ELF interpreter the program names, if any (read with `interpreter`).
  std::optional<std::string> interpreter;
  /// The folder made read-only; it must exist and be private to the user.
  std::filesystem::path images;
  Layers layers;
};

/// The first layer this kernel (or `layers`) does not offer, by name ("unprivileged user
/// namespaces", "Landlock", "seccomp filters"), or nothing when all are there.
std::optional<std::string> missing_layer(const Layers& layers = {});

/// The Landlock ABI version of the running kernel, or 0 when it has none.
int landlock_abi();

/// The interpreter path in the program headers of a 64-bit ELF file, nothing for a static
/// program; an error for a file that cannot be read or whose headers do not hold together.
std::expected<std::optional<std::string>, IoError> interpreter(const std::string& program);

/// Confines the calling process as `plan` says. Meant for a single-threaded child right before
/// its exec; a failure leaves the process partly confined, so the caller must not exec then.
std::expected<void, IoError> apply(const Plan& plan);

}  // namespace common::containment
