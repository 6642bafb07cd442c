/*
 * Builds the environment for a child command in one of two ways. The office path clears the
 * command and sets only allowlisted variables, while the local path keeps what the command already
 * has and fills in the rest. Both take their pairs from the process environment unless the caller
 * passes some, and both compare names through the same upper-casing helper.
 */
#include "client/backend/environment.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "common/unicode.h"

extern char** environ;

namespace client::backend {
namespace {

// Entries must be upper case, because they are matched exactly against an upper-cased name: "Path"
// becomes "PATH" and is found. The array size must equal the number of entries, or the empty ones
// left over would match an empty name.
constexpr std::array<std::string_view, 19> kBaseNames = {
    "PATH",         "PATHEXT",      "SYSTEMROOT",       "WINDIR",       "COMSPEC",
    "SYSTEMDRIVE",  "PROGRAMDATA",  "PROGRAMFILES",     "PROGRAMFILES(X86)", "PROGRAMW6432",
    "USERPROFILE",  "HOMEDRIVE",    "HOMEPATH",         "HOME",         "APPDATA",
    "LOCALAPPDATA", "TEMP",         "TMP",              "OFFICE_FIXTURE_PROMPTS"};
constexpr std::array<std::string_view, 3> kClaudeNames = {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN",
                                                          "CLAUDE_CONFIG_DIR"};
constexpr std::array<std::string_view, 2> kCodexNames = {"OPENAI_API_KEY", "CODEX_HOME"};

// Names are compared as text: invalid UTF-8 replaced, ASCII letters upper-cased.
std::string comparable(std::string_view name) {
  std::string text = common::unicode::to_valid_utf8(name);
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

EnvironmentPairs process_environment() {
  EnvironmentPairs pairs;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // A name may begin with "=" on some systems; the first "=" after the first byte divides.
    const auto equals = text.find('=', text.empty() ? 0 : 1);
    // "=X=1" yields the name "=X" and the value "1"; an entry with no dividing "=" is skipped.
    if (equals == std::string_view::npos) continue;
    pairs.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return pairs;
}

EnvironmentPairs office_environment_values(bool claude) {
  return office_environment_values(claude, process_environment());
}

EnvironmentPairs office_environment_values(bool claude, const EnvironmentPairs& environment) {
  EnvironmentPairs kept;
  for (const auto& [name, value] : environment) {
    const auto upper = comparable(name);
    // Only the chosen provider's own names are let through, so the other provider's key is not
    // passed on.
    if (listed(kBaseNames, upper) || (claude ? listed(kClaudeNames, upper) : listed(kCodexNames, upper))) {
      kept.emplace_back(name, value);
    }
  }
  if (claude) {
    // Neither switch is on an allowlist, so an inherited value cannot appear beside these.
    kept.emplace_back("ENABLE_CLAUDEAI_MCP_SERVERS", "false");
    kept.emplace_back("CLAUDE_CODE_MCP_ALLOWLIST_ENV", "1");
  }
  return kept;
}

void office_environment(common::process::Command& command, bool claude) {
  office_environment(command, claude, process_environment());
}

void office_environment(common::process::Command& command, bool claude, const EnvironmentPairs& environment) {
  // Clearing must come first, or it would wipe the pairs set below.
  command.env_clear();
  for (auto& [name, value] : office_environment_values(claude, environment)) command.env(name, value);
}

void local_environment(common::process::Command& command) { local_environment(command, process_environment()); }

void local_environment(common::process::Command& command, const EnvironmentPairs& environment) {
  std::set<std::string> taken;
  // Removals are listed among the changes too, so a variable the caller removed is not copied back
  // in.
  for (const auto& [name, value] : command.env_changes()) taken.insert(comparable(name));
  for (const auto& [name, value] : environment) {
    if (name.empty() || name.find('=') != std::string::npos) continue;
    if (taken.contains(comparable(name))) continue;
    command.env(name, value);
  }
}

}  // namespace client::backend
