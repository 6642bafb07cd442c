#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/backend/draft_workdir.h"
#include "client/backend/http_provider.h"
#include "client/backend/launch_gate.h"
#include "client/backend/tool_hosts.h"
#include "client/config.h"
#include "client/team_tools.h"
#include "common/capability.h"
#include "common/permissions.h"

// An outside command-line agent: the program the configuration names ("claude" with its own
// fixed argument list), or for an agent on an HTTP model provider this program's own provider
// worker. The program remembers nothing between turns; every turn gets the standing
// instructions and the recent conversation with the new request.
namespace client::backend {

struct CliAgent {
  Config config;
  std::string program;
  /// The argument templates of every turn ({prompt}, {name} and {model} filled per turn).
  std::vector<std::string> args;
  std::string name;
  std::optional<std::string> model;
  /// The run folder's path as text: the working directory of every turn.
  std::string workdir;
  std::vector<std::string> additional_writable_folders;
  std::string instructions;
  std::vector<std::pair<std::string, std::string>> history;
  common::permissions::Permissions permissions;
  /// Present exactly for an agent on an HTTP model provider.
  std::shared_ptr<const http_provider::Connection> connection;
  std::optional<team_tools::Endpoint> team_endpoint;
  bool is_claude = false;
  bool guarded = false;
  common::profile::Capability capability = common::profile::Capability::Discuss;
  // Dropped after the hosts, so the folder goes last.
  DraftWorkdir draft_workdir;
  ToolHosts hosts;

  /// The start: `check`, the program (the command, or the verified image of a draft or an HTTP
  /// provider agent), the run folder, the argument templates, the fields, then the tool hosts.
  /// A failure releases what was made so far.
  static boost::asio::awaitable<std::expected<CliAgent, std::string>> start(const Config& config,
                                                                           LaunchCheck check,
                                                                           BeforeHost before = {});

  /// The instructions, the conversation so far (when there is one) and the request.
  std::string build_contextual_prompt(std::string_view prompt) const;

  /// The arguments of a turn for `prompt` (the contextual prompt is substituted): the rendered
  /// templates, and for claude its fixed list around them.
  std::vector<std::string> turn_arguments(std::string_view prompt) const;
};

/// Fills every template in order: "{prompt}", then "{name}", then, with a model, "{model}".
std::vector<std::string> render_args(const std::vector<std::string>& templates, std::string_view prompt,
                                     std::string_view name, const std::optional<std::string>& model);

/// True when a template holds "{prompt}" (the prompt then travels in the arguments).
bool args_contain_prompt_token(const std::vector<std::string>& templates);

/// The whole argument list of a claude turn: the rendered arguments without the flags this
/// client decides itself, then "-p" when missing, then the fixed list with the tool servers'
/// configuration and the allowed tools.
std::vector<std::string> claude_args_with_permissions(const std::vector<std::string>& rendered,
                                                      common::profile::Capability capability,
                                                      const common::permissions::Permissions& permissions,
                                                      bool team,
                                                      const std::vector<std::string>& additional_writable_folders);

/// Makes a photo turn's formats "stream-json" and appends "--verbose".
void stream_json(std::vector<std::string>& args);

}  // namespace client::backend
