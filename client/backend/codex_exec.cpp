/*
 * Turns a Config into the argument list of the exec agent and names the program to start with it.
 * exec_args writes the plain flags first, then "-c" pairs for the sandbox, grants and
 * instructions, then the flags that switch off outside configuration, and last the closing block.
 * That order decides which value of a repeated key wins, so settings can't be moved freely.
 * turn_arguments later extends a copy of the stored list for one turn, while program picks the
 * executable independently of the arguments.
 */
#include "client/backend/codex_exec.h"

#include "client/backend/connections.h"
#include "client/backend/instructions.h"
#include "common/executable_discovery.h"
#include "common/json.h"
#include "common/unicode.h"

namespace client::backend {
namespace {

namespace json = common::json;

// Quotes and escapes the text as one JSON string. A line break inside becomes the two characters
// \n, which is why multi-line instructions pass the newline check at the end of exec_args.
std::string json_string(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

std::string json_strings(const std::vector<std::string>& items) {
  json::Array array;
  for (const auto& item : items) array.emplace_back(item);
  return json::write_compact(json::Value(std::move(array)));
}

// The closing block, after the user configuration is switched off; its later values win over
// the earlier settings of the same keys, web search and the tool servers included, on purpose.
constexpr std::string_view kClosing[] = {
    "features.shell_tool=false",
    "features.unified_exec=false",
    "features.view_image=false",
    "features.browser_use=false",
    "features.browser_use_external=false",
    "features.browser_use_full_cdp_access=false",
    "features.computer_use=false",
    "features.in_app_browser=false",
    "features.in_app_local_automation=false",
    "features.in_app_chat=false",
    "features.image_generation=false",
    "features.code_mode={enabled=false,direct_only_tool_namespaces=[\"mcp__quillmarsh_artifacts\"]}",
    "features.multi_agent_v2=false",
    "features.code_mode_only=false",
    "features.code_mode_interrupt=false",
    "features.code_mode_prewarm=false",
    "features.code_mode_host=false",
    "features.plugins=false",
    "features.remote_plugin=false",
    "features.plugin_sharing=false",
    "features.skill_search=false",
    "features.skip_host_skill_discovery=true",
    "suppress_unstable_features_warning=true",
    "features.goals=false",
    "features.sleep_tool=false",
    "features.realtime_conversation=false",
    "features.shell_snapshot=false",
    "features.skill_mcp_dependency_install=false",
    "features.hooks=false",
    "hooks={}",
    "web_search=\"disabled\"",
    "mcp_servers={}",
};

}  // namespace

namespace codex_exec {

std::expected<std::vector<std::string>, std::string> exec_args(const Config& config, std::string_view workdir) {
  const auto& permissions = config.permissions;
  // Both the address and the token must be non-empty; with just one of them the team server is not
  // offered.
  const bool team = config.companion && !config.companion->tools_address.empty() &&
                    !config.companion->tools_token.empty();
  std::vector<std::string> args = {"exec", "--json", "--cd", std::string(workdir), "--skip-git-repo-check",
                                   "--sandbox", "read-only"};
  auto setting = [&args](std::string text) {
    args.emplace_back("-c");
    args.push_back(std::move(text));
  };
  setting("sandbox_mode=" + json_string("read-only"));
  setting(std::string("sandbox_workspace_write.network_access=") + (permissions.command_network ? "true" : "false"));
  setting("sandbox_workspace_write.writable_roots=" + json_strings(config.additional_writable_folders));
  setting("approval_policy=\"never\"");
  // codex_config returns the key as well as the value ("mcp_servers={...}"), so nothing is put in
  // front of it here.
  setting(connections::codex_config(permissions, team));
  setting(permissions.web_search ? "web_search=\"live\"" : "web_search=\"disabled\"");
  setting("plugins={}");
  setting("features.plugins=false");
  setting("features.remote_plugin=false");
  setting("features.browser_use=false");
  setting("features.browser_use_external=false");
  setting("features.computer_use=false");
  setting("features.apps=false");
  setting("features.multi_agent=false");
  setting("developer_instructions=" + json_string(build_instructions(config)));
  // Without a chosen model no model setting is passed at all, rather than an empty one.
  if (config.model) setting("model=" + json_string(*config.model));
  for (const char* flag : {"--ignore-user-config", "--ignore-rules", "--ephemeral", "--strict-config"}) {
    args.emplace_back(flag);
  }
  for (auto closing : kClosing) setting(std::string(closing));

  // The check covers the finished list, so it also catches values that went in unescaped. The
  // working folder is one: "/tmp/a\nb" is refused, while a persona of two lines has already been
  // escaped and passes.
  for (const auto& arg : args) {
    if (arg.find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(std::string("Codex command configuration cannot contain literal newlines"));
    }
  }
  return args;
}

// A failed lookup for a guarded agent is returned as the error; there is no fallback to the bare
// name.
std::expected<std::string, std::string> executable(bool guarded) {
  if (!guarded) return std::string("codex");
  auto found = common::executable_discovery::mac_provider("codex");
  if (!found) return std::unexpected(found.error());
  return common::unicode::to_valid_utf8(found->string());
}

std::string redact_environment_secrets(std::string_view text) { return connections::redact(text, {}); }

}  // namespace codex_exec

std::expected<std::string, std::string> CodexAgent::program() const {
  // The verified image comes before any lookup, so a provider replaced on disk between turns does
  // not change what a draft runs.
  if (verified_program) return *verified_program;
  return codex_exec::executable(guarded);
}

std::vector<std::string> CodexAgent::turn_arguments(const std::optional<std::string>& photo) const {
  // Works on a copy, because the stored list serves every later turn. With args {exec, --json},
  // session thread-9 and photo /p.png the result is: exec --json resume thread-9 --image /p.png -.
  std::vector<std::string> all = args;
  if (session_id) {
    all.emplace_back("resume");
    all.push_back(*session_id);
  }
  if (photo) {
    all.emplace_back("--image");
    all.push_back(*photo);
  }
  all.emplace_back("-");
  return all;
}

}  // namespace client::backend
