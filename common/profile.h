#pragma once

// Agent profiles: the TOML file that says how one agent session is launched (server, channel, name, backend,
// model, capability, folders, budgets, grants and library metadata), the rules a read profile must
// pass, the questions the rest of the system asks of a profile, and the chat server address rules.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/capability.h"
#include "common/json.h"
#include "common/model_provider.h"
#include "common/permissions.h"
#include "common/profile_library.h"

namespace common::profile {

/// An agent's launch profile as read from its TOML file. Every field is optional and stays absent
/// when its key is absent: the reader fills in no defaults (the rules and the client
/// configuration use their own values in place of an absent field). Texts are kept exactly as
/// written.
struct AgentProfile {
  std::optional<std::string> url;
  std::optional<std::string> channel;
  std::optional<std::string> name;
  std::optional<std::string> model;
  std::optional<std::string> persona;
  std::optional<std::string> peer;
  std::optional<std::string> initial;
  std::optional<std::uint64_t> max_turns;
  std::optional<std::string> backend;
  std::optional<std::string> command;
  std::optional<std::string> provider_connection_id;
  std::optional<double> monthly_limit_usd;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> role;
  std::optional<bool> human;
  std::optional<std::string> workdir;
  std::vector<std::string> additional_writable_folders;
  std::optional<std::string> department;
  std::optional<Capability> capability;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<permissions::Permissions> permissions;
  std::optional<profile_library::ProfileMetadata> library;

  /// The top-level keys that are not profile fields, in document order. They are accepted with
  /// any value and have no effect.
  std::vector<std::string> extra_keys;

  bool operator==(const AgentProfile&) const = default;

  /// Reads a whole profile file's text. Only keys and types are checked; the error is the TOML
  /// reader's, naming the key and its line and column. No file or environment is read.
  static std::expected<AgentProfile, std::string> from_toml(std::string_view text);

  /// Checks the whole profile and returns the first fault as one sentence for its author. Reads
  /// the file system for the additional writable folders and, for a library profile, runs the
  /// metadata rules and builds (and discards) the role snapshot.
  std::expected<void, std::string> validate() const;

  /// `validate` plus the conditions that matter only when a session or job is about to run.
  std::expected<void, std::string> validate_run() const;

  /// The capability given, or the one the backend implies: Inspect for Codex, Discuss for a
  /// Claude command, External otherwise.
  Capability effective_capability() const;

  /// True when the command's last path component is claude, claude.exe, claude.cmd or claude.bat
  /// in any ASCII case.
  bool is_claude() const;

  /// The provider kind of an HTTP model provider agent: not human, backend exactly "cli" and a
  /// command that is exactly a provider word.
  std::optional<model_provider::ProviderKind> http_provider() const;
  bool is_http_provider() const { return http_provider().has_value(); }
};

/// The chat server address used when a profile gives none: "ws://127.0.0.1:3000/ws".
const std::string& default_url();

/// Checks a chat server address (ws:// or wss://, a host, no credentials or fragment) and returns
/// it normalised: the default address for a blank text, the path "/" made "/ws", and the URL
/// serialised with scheme and host in lower case and the scheme's default port left out.
std::expected<std::string, std::string> normalize_url(std::string_view text);

}  // namespace common::profile
