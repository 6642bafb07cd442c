#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/backend/draft_workdir.h"
#include "client/backend/tool_hosts.h"
#include "client/config.h"
#include "client/team_tools.h"
#include "common/permissions.h"

// The exec agent: the outside program "codex" in its non-interactive mode. Its argument list is
// built once at start; each turn starts the program with that list and the turn's own tail.
namespace client::backend {

/// The exec agent as its start assembled it.
struct CodexAgent {
  Config config;
  /// The absolute working folder; it existed when the agent started.
  std::string workdir;
  /// `codex_exec::exec_args`, fixed for the agent's life.
  std::vector<std::string> args;
  common::permissions::Permissions permissions;
  std::optional<team_tools::Endpoint> team_endpoint;
  /// An unattended office run or a library draft.
  bool guarded = false;
  /// For a library draft, the private provider image its qualification verified: every turn
  /// runs that image, so what was checked is what runs.
  std::optional<std::string> verified_program;
  std::optional<DraftWorkdir> run_folder;
  ToolHosts hosts;
  /// The exec agent's thread from the last completed turn; none yet at start.
  std::optional<std::string> session_id;
  /// A library draft's last (request, reply) exchanges, oldest first; at most three.
  std::vector<std::pair<std::string, std::string>> remembered;

  /// The program a turn starts: the verified image of a draft, otherwise `codex_exec::executable`.
  std::expected<std::string, std::string> program() const;
  /// The whole argument list of a turn: the stored list, then "resume" and the session id when
  /// one is held, "--image" and the photo when given, and "-" (the prompt on standard input).
  std::vector<std::string> turn_arguments(const std::optional<std::string>& photo) const;
};

namespace codex_exec {

/// The fixed argument list for `config` running in `workdir`; "Codex command configuration
/// cannot contain literal newlines" when any argument would carry a line break.
std::expected<std::vector<std::string>, std::string> exec_args(const Config& config, std::string_view workdir);

/// The program to start: for `guarded` agents the provider found in its documented locations
/// (looked up anew on each call), otherwise the bare name "codex" for the search path.
std::expected<std::string, std::string> executable(bool guarded);

/// `connections::redact` with no extra names.
std::string redact_environment_secrets(std::string_view text);

}  // namespace codex_exec

}  // namespace client::backend
