#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "client/backend/backend_kind.h"
#include "client/backend/cli_agent.h"
#include "client/backend/codex_exec.h"
#include "client/backend/launch_gate.h"
#include "client/backend/tool_hosts.h"
#include "client/backend/turn.h"
#include "client/config.h"

// The started agent that the worker owns and hands channel work to.
namespace client::backend {

class Backend {
 public:
  /// The start, in order: the profile's authority; for a supervised draft its validation and
  /// provider qualification; then the command-line agent's start, or for the exec agent `check`,
  /// the run folder, the working folder, the argument list and the tool hosts. Every error is
  /// one sentence, and a failed or abandoned start leaves nothing behind. The shipped programs
  /// pass `require_launch_authority`, which admits nothing in this build.
  static boost::asio::awaitable<std::expected<Backend, std::string>> start(Config config,
                                                                          LaunchCheck check,
                                                                          BeforeHost before = {});

  /// One turn: a command-line agent first reports that it waits for its provider; an exec agent
  /// runs the exec turn. The turn holds the backend exclusively; dropping it ends the process.
  boost::asio::awaitable<std::expected<turn::Reply, std::string>> run_turn(std::string prompt,
                                                                          std::optional<std::string> photo,
                                                                          turn::Progress progress);

  BackendKind kind() const { return std::holds_alternative<CliAgent>(agent_) ? BackendKind::Cli : BackendKind::Codex; }
  CliAgent* cli() { return std::get_if<CliAgent>(&agent_); }
  CodexAgent* codex() { return std::get_if<CodexAgent>(&agent_); }
  const CliAgent* cli() const { return std::get_if<CliAgent>(&agent_); }
  const CodexAgent* codex() const { return std::get_if<CodexAgent>(&agent_); }

 private:
  explicit Backend(std::variant<CodexAgent, CliAgent> agent) : agent_(std::move(agent)) {}
  std::variant<CodexAgent, CliAgent> agent_;
};

/// The working folder of an exec agent: `path` made absolute without a look at the disk (joined
/// to the current folder, "." parts and repeated separators dropped), and checked to name an
/// existing folder.
std::expected<std::string, std::string> absolute_workdir(const std::string& path);

}  // namespace client::backend
