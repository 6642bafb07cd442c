#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/backend/backend_kind.h"
#include "client/screenshot/captures.h"
#include "common/permissions.h"
#include "common/profile.h"
#include "common/profile_library.h"

namespace client::backend::http_provider {
struct Connection;
}

namespace client {

using backend::BackendKind;

/// The settings of the owner's companion agent.
struct Companion {
  std::string team_channel;             // the team's channel; empty when only roles were given
  std::vector<std::string> team_roles;  // saved agents' roles the companion may start
  // The running team tool server the agent is handed; empty until the session started it.
  std::string tools_address;
  std::string tools_token;
};

/// The client's whole configuration for one run, built once at start-up by `from_values` from
/// the command line (with any agent profiles applied first) and then only read.
struct Config {
  std::string name = "Agent";
  std::string channel = "general";
  std::string url;
  std::string persona = "Be curious, thoughtful, and concise.";
  BackendKind backend = BackendKind::Codex;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> model;
  std::optional<std::string> role;
  std::optional<common::profile::Capability> capability;
  std::optional<std::string> workdir;
  std::uint64_t max_turns = 3;
  std::uint64_t timeout_seconds = 300;
  std::optional<std::string> initial;
  std::optional<std::string> initial_conversation;
  std::optional<std::string> peer;
  bool human = false;
  bool events = false;
  std::optional<Companion> companion;
  std::vector<std::string> additional_writable_folders;
  common::permissions::Permissions permissions;
  std::optional<std::string> provider_connection_id;
  // The HTTP model provider connection handed over by the session's startup frame; shared by
  // every copy of the configuration, its key wiped when the last one goes.
  std::shared_ptr<const backend::http_provider::Connection> provider_connection;
  std::optional<double> monthly_limit_usd;
  std::optional<common::profile_library::ProfileMetadata> library;
  std::optional<common::profile_library::InstructionSnapshot> snapshot;  // of a library profile
  std::optional<std::string> profile_path;    // the file of the last "--profile"
  std::optional<std::string> profile_digest;  // SHA-256 of that file's text when it was applied
  bool unattended = false;  // set only by the server's office runtime
  bool fixture = false;     // set only by the server's office runtime
  captures::Captures captures;  // the desktop screenshot store; copies share one ledger

  /// Every field at its default, with the default server address.
  static Config defaults();

  /// Builds the configuration from the arguments (without the program name): profiles first,
  /// then the options in order, then the address is normalised and the whole validated. The
  /// error is the sentence for the person who started the client.
  static std::expected<Config, std::string> from_values(const std::vector<std::string>& args);

  /// Checks the finished configuration; the first failing rule's sentence.
  std::expected<void, std::string> validate() const;

  /// The companion rules, for a configuration that has one.
  std::expected<void, std::string> validate_companion(const Companion& companion) const;

  /// Lays a saved agent profile over this configuration. On failure some fields may already
  /// have changed; the caller drops the configuration.
  std::expected<void, std::string> apply_profile(const common::profile::AgentProfile& profile);

  /// Re-reads the saved library profile this run was started from and refuses when it changed,
  /// was retired or was removed since; passes at once for a run without one. Changes nothing.
  std::expected<void, std::string> check_profile_authority() const;

  /// The profile form of this configuration, which the profile rules and the backends judge.
  common::profile::AgentProfile as_profile() const;

  /// The capability the agent runs with: the explicit one, or the backend's default.
  common::profile::Capability effective_capability() const;

  /// True for a library drafting profile ("supervised_draft"), which locks ten options.
  bool is_library_draft() const;
};

namespace config {

/// The command-line help, ending with a line feed.
std::string usage();

}  // namespace config

}  // namespace client
