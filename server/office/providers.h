#pragma once

// The checks the office makes on an outside command-line agent before it lets a member's agent run
// unattended: a bounded, non-interactive run of the provider's command line (`probe`), the
// provider's version against the versions this build supports (`verify_version`), and the member's
// agent configuration turned into the one an unattended office run uses (`constrain`), refusing
// settings that would pick an unvetted model, account or route.
//
// Uses: the office engine's provider readiness check and the office job runtime. Both sit behind
// the office gates in this build; the checks are reached from tests and test-only programs.

#include <chrono>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "client/config.h"

namespace server::office::providers {

/// The most output a probe accepts; one byte more is read to tell a longer answer apart.
inline constexpr std::size_t kMaxOutput = 16384;
/// How long a probe lets the provider run, and how often it looks.
inline constexpr std::chrono::seconds kProbeLimit{5};
inline constexpr std::chrono::milliseconds kProbePoll{20};

/// Runs `program` with `arguments` once, in a session and process group of its own, with the environment
/// cleared down to the office allowlist for the provider (`claude`: the Claude agent's variables and
/// switches), no input, no terminal and standard error discarded; returns its standard output,
/// decoded (ill-formed UTF-8 replaced) and trimmed. Refuses an exit other than status 0, more than
/// kMaxOutput bytes of output (nothing beyond one more byte is read) and a run longer than
/// kProbeLimit. Whatever the outcome, no process of the group is left running once it returns.
/// Blocks its caller for at most about kProbeLimit; never call it on the asynchronous runtime.
std::expected<std::string, std::string> probe(const std::string& program, const std::vector<std::string>& arguments,
                                              bool claude);

/// `probe` with an explicit environment instead of the office allowlist (tests use it to see
/// which variables reach the child).
std::expected<std::string, std::string> probe_with_environment(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::string>>& environment);

/// Asks the configuration's provider ("claude" behind the command-line backend, or "codex") for
/// its version through `probe` and checks the answer; returns the version text it printed.
std::expected<std::string, std::string> verify_version(const client::Config& config);

/// Turns `config` into the configuration of an unattended office run: one turn, no opening
/// message, no peer, no permissions, no extra writable folders, and for Claude the discovered
/// executable with "-p" and the model. Refuses an unsupported provider, a blank model (outside
/// fixture mode) and a custom provider route chosen in the server's environment; nothing is
/// changed when one of those checks refuses.
std::expected<void, std::string> constrain(client::Config& config, bool fixture);

/// The executable of "claude" or "codex" as the provider discovery finds it.
std::expected<std::string, std::string> office_executable(std::string_view provider);

}  // namespace server::office::providers
