/*
 * Turns the text of an agent profile into a record, decides whether that record may be saved or
 * run, and freezes its role instructions with digests. Reading leaves absent fields absent; the
 * rules put defaults in their place through small helpers and write nothing back. The rule check
 * stops at the first fault, so its order decides which sentence is given. The run check repeats it
 * and then adds its own conditions. For a library profile the rule check also builds the role
 * snapshot, so the snapshot code meets profiles whose later rules are still unchecked.
 */
#include "common/profile.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/json_record.h"
#include "common/profile_toml.h"
#include "common/unicode.h"
#include "common/url.h"
#include "common/usage.h"

namespace common::profile {

namespace {

using toml_record::Place;
using toml_record::Result;

Result<Capability> read_capability(const toml::node& node, const Place& place) {
  // The single-key table form also takes an empty array as the key's value ({implement = []}).
  if (const auto* table = node.as_table(); table && table->size() == 1) {
    // The iterator is kept in a local because `key` and `value` are bound by reference through it.
    const auto first = table->begin();
    const auto& [key, value] = *first;
    if (const auto* list = value.as_array(); list && list->empty()) {
      // An unknown key is not refused here: it falls through to the general variant reader below,
      // which reports on the node.
      if (auto capability = capability_from_name(key.str())) return *capability;
    }
  }
  // The accepted words come from `kAllCapabilities`, so a capability added to that list is read
  // here without further change.
  std::vector<std::pair<std::string_view, Capability>> words;
  for (Capability c : kAllCapabilities) words.emplace_back(capability_name(c), c);
  return toml_record::read_variant<Capability>(node, place, words, "Capability");
}

Result<std::vector<std::string>> read_strings(const toml::node& node, const Place& place) {
  return toml_record::read_strings(node, place);
}

// Drives both the typed read and the search for extra keys in `from_toml`. A key missing from this
// table is skipped by the read and ends up in `extra_keys`, so a new struct field needs an entry
// here.
const toml_record::RecordShape<AgentProfile>& profile_shape() {
  using toml_record::field;
  using toml_record::read_string;
  // Built on the first call and kept for the life of the program, which keeps the returned
  // reference valid.
  static const toml_record::RecordShape<AgentProfile> shape{
      "AgentProfile",
      {
          field("url", &AgentProfile::url, read_string),
          field("channel", &AgentProfile::channel, read_string),
          field("name", &AgentProfile::name, read_string),
          field("model", &AgentProfile::model, read_string),
          field("persona", &AgentProfile::persona, read_string),
          field("peer", &AgentProfile::peer, read_string),
          field("initial", &AgentProfile::initial, read_string),
          field("max_turns", &AgentProfile::max_turns, toml_record::read_u64),
          field("backend", &AgentProfile::backend, read_string),
          field("command", &AgentProfile::command, read_string),
          field("provider_connection_id", &AgentProfile::provider_connection_id, read_string),
          field("monthly_limit_usd", &AgentProfile::monthly_limit_usd, toml_record::read_f64),
          field("args", &AgentProfile::args, read_strings),
          field("role", &AgentProfile::role, read_string),
          field("human", &AgentProfile::human, toml_record::read_bool),
          field("workdir", &AgentProfile::workdir, read_string),
          field("additional_writable_folders", &AgentProfile::additional_writable_folders, read_strings),
          field("department", &AgentProfile::department, read_string),
          field("capability", &AgentProfile::capability, read_capability),
          field("timeout_seconds", &AgentProfile::timeout_seconds, toml_record::read_u64),
          field("permissions", &AgentProfile::permissions, profile_toml::read_permissions),
          field("library", &AgentProfile::library, profile_toml::read_profile_metadata),
      },
      toml_record::Unknown::Skip,
  };
  return shape;
}

}  // namespace

// Reads in two passes: the shape fills the known fields, then the top-level keys are walked again
// to collect the rest. A file with the keys `zeta`, `url` and `colour` gives the extra keys zeta,
// colour.
std::expected<AgentProfile, std::string> AgentProfile::from_toml(std::string_view text) {
  auto document = toml_record::parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  auto profile = toml_record::read_record(*document, Place{}, profile_shape());
  if (!profile) return profile;
  const auto& fields = profile_shape().fields;
  for (const auto& [key, value] : toml_record::in_document_order(*document)) {
    const bool known = std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.name == key->str(); });
    if (!known) profile->extra_keys.emplace_back(key->str());
  }
  return profile;
}

}  // namespace common::profile

// ---------------------------------------------------------------------------------------------
// Profile rules.

namespace common::profile {

namespace {

// Every sentence of the profile rules, for the profile's author. "{}" is the folder as written,
// the operating system's description of a failure, or the provider's display name.
constexpr std::string_view kDraftGrants =
    "Library drafting profiles cannot inherit file, shell, web or connector grants. Use an explicitly authorized "
    "existing workflow for those actions.";
// The 16 is plain text here and has to change together with `kMaxFolders`.
constexpr std::string_view kTooManyFolders = "Choose at most 16 additional project folders.";
constexpr std::string_view kFoldersNeedWriter =
    "Additional project folders require an interactive Codex or Claude profile with Read & write access.";
constexpr std::string_view kFolderNotDirectory = "Additional project folder '{}' must be an existing absolute directory.";
constexpr std::string_view kFolderUnresolved = "Cannot resolve additional project folder '{}': {}";
constexpr std::string_view kFolderRepeated = "Additional project folder '{}' is listed more than once.";
constexpr std::string_view kProviderCliGrants =
    "{} agents can use browser control, approved Windows apps, desktop screenshots and plugins. Web search, command "
    "network and custom tool connections need Claude or Codex.";
constexpr std::string_view kExtraPermissions =
    "Extra permissions require a Codex or Claude profile with file access; Human, Discuss and Other CLI cannot use "
    "these settings.";
constexpr std::string_view kCommandNetwork = "Command network access requires Codex with Read & write access.";
constexpr std::string_view kBadName = "Name must contain 1–64 characters.";
constexpr std::string_view kBadChannel = "Channel must contain 1–128 printable characters.";
constexpr std::string_view kBadRole = "Role must be a handle containing letters, numbers, '-' or '_'.";
// This range and the one in the next sentence repeat the literal bounds tested in `validate`; both
// ends are allowed.
constexpr std::string_view kBadTurns = "Conversation budget must be between 1 and 1000.";
constexpr std::string_view kBadTimeout = "Turn timeout must be between 10 and 3600 seconds.";
constexpr std::string_view kLimitNotProvider =
    "A monthly limit applies only to agents on Ollama, an OpenAI-compatible endpoint or the Anthropic API.";
// Also given for the backend word "unconfigured" when the profile has no library metadata.
constexpr std::string_view kBadBackend = "Backend must be codex or cli.";
constexpr std::string_view kCodexCapability =
    "Codex supports Inspect and Implement. Use Claude for a tool-free Discuss session.";
constexpr std::string_view kNoCommand = "An external CLI requires a command.";
constexpr std::string_view kProviderCapability =
    "{} agents have no file access: choose Conversation only access. File access needs Claude or Codex.";
constexpr std::string_view kProviderModel = "Enter the model this {} agent uses, without surrounding spaces.";
constexpr std::string_view kProviderConnection = "This agent's model provider connection is not valid. Choose it again.";
constexpr std::string_view kNoWorkdir = "Inspect and Implement require an explicit working directory.";
constexpr std::string_view kGenericCli = "For a generic CLI, use External: permissions are managed by that CLI.";
constexpr std::string_view kHumanInitial = "Human profiles cannot generate an initial topic.";
constexpr std::string_view kUnconfigured = "Profile saved unconfigured. Choose a provider before running.";
constexpr std::string_view kChooseConnection = "Choose a model provider connection for this {} agent.";
constexpr std::string_view kRevoked = "This profile is archived or retired; its execution authority is revoked.";
constexpr std::string_view kNoDraftContract =
    "This external CLI has no supported tool-free drafting contract. Save the profile or choose a supported provider.";
constexpr std::string_view kBadUrl = "Server URL must be a valid ws:// or wss:// address.";
constexpr std::string_view kUrlParts = "Use a ws:// or wss:// server URL without a username, password, or fragment.";

// Inclusive: 16 folders pass, 17 are refused.
constexpr std::size_t kMaxFolders = 16;
constexpr std::uint16_t kDefaultPort = 3000;

// Being no template, this overload wins when there are no values, so the sentence is passed on as
// it stands and not treated as a format string.
std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// The sentence is known only at run time, so the compiler cannot match it against the values. Too
// few values for its "{}" marks make fmt throw; `kFolderUnresolved`, for instance, needs the
// folder first and the system's description second.
template <typename... Args>
std::unexpected<std::string> refuse(std::string_view sentence, const Args&... values) {
  return std::unexpected(fmt::format(fmt::runtime(sentence), values...));
}

bool is_human(const AgentProfile& p) { return p.human.value_or(false); }

// An absent backend counts as "codex". The view points into the profile's own string when there is
// one, so it must not outlive the profile or a change to that field.
std::string_view backend_word(const AgentProfile& p) { return p.backend ? std::string_view(*p.backend) : "codex"; }

// An absent backend is not "cli", and the comparison is exact: "CLI" does not match and is refused
// later as an unknown backend.
bool backend_is_cli(const AgentProfile& p) { return p.backend && *p.backend == "cli"; }

bool supervised_draft(const AgentProfile& p) { return p.library && p.library->work_mode == "supervised_draft"; }

// Accepts 1 to 64 ASCII characters without trimming or using the locale: "dev-2" passes, while
// "dev 2" and accented letters fail.
bool role_handle(std::string_view role) {
  if (role.empty() || role.size() > 64) return false;
  return std::all_of(role.begin(), role.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Checks the count, then who may write, and only then touches the file system. `validate` calls it
// for a non-empty list, so a profile without extra folders need not be a writer.
std::expected<void, std::string> check_folders(const AgentProfile& p) {
  const auto& folders = p.additional_writable_folders;
  if (folders.size() > kMaxFolders) return refuse(kTooManyFolders);
  // The stated capability is enough here: `effective_capability` does not imply Implement for an
  // absent one, so absence is rightly no writer.
  const bool writer = !is_human(p) && (backend_word(p) == "codex" || (backend_is_cli(p) && p.is_claude())) &&
                      p.capability == Capability::Implement && !supervised_draft(p);
  if (!writer) return refuse(kFoldersNeedWriter);
  std::vector<std::string> seen;
  for (const auto& folder : folders) {
    std::error_code ec;
    const bool directory = std::filesystem::is_directory(folder, ec);
    // The leading slash is tested separately because a relative path could still name a directory
    // under the current one. Surrounding spaces are refused, not trimmed, since the text is stored
    // as written.
    if (unicode::trim(folder) != folder || !folder.starts_with('/') || ec || !directory) {
      return refuse(kFolderNotDirectory, folder);
    }
    // Resolves links, "." and "..", so that two spellings of one directory meet in `seen`:
    // "/srv/a" and "/srv/b/../a" count as a repeat if "/srv/b" is a plain directory. Passing `ec`
    // turns a failure into a sentence instead of an exception.
    const auto canonical = std::filesystem::canonical(folder, ec);
    if (ec) return refuse(kFolderUnresolved, folder, ec.message());
    std::string text = unicode::to_valid_utf8(canonical.native());
    if (std::find(seen.begin(), seen.end(), text) != seen.end()) return refuse(kFolderRepeated, folder);
    seen.push_back(std::move(text));
  }
  return {};
}

// Requires `p.permissions` to hold a value, which `validate` tests before the call.
std::expected<void, std::string> check_permissions(const AgentProfile& p) {
  const auto& grants = *p.permissions;
  if (auto ok = grants.validate(); !ok) return ok;
  // Provider agents are settled here. They run on the "cli" backend, so active grants would
  // otherwise meet the rule against other CLI commands below.
  if (auto provider = p.http_provider()) {
    if (grants.cli_only()) return refuse(kProviderCliGrants, model_provider::display_name(*provider));
    return {};
  }
  // Uses the effective capability, so a Claude command with no stated capability counts as Discuss
  // and cannot hold active grants.
  if (grants.active() &&
      (is_human(p) || (backend_is_cli(p) && !p.is_claude()) || p.effective_capability() == Capability::Discuss)) {
    return refuse(kExtraPermissions);
  }
  // Codex with no stated capability counts as Inspect, so command network needs Implement to be
  // written out.
  if (grants.command_network &&
      !(backend_word(p) == "codex" && p.effective_capability() == Capability::Implement)) {
    return refuse(kCommandNetwork);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> AgentProfile::validate() const {
  // 1. Library metadata.
  if (library) {
    if (auto ok = library->validate(); !ok) return ok;
    // An absent capability is accepted here as well as Discuss; grants that are present but
    // inactive also pass.
    if (library->work_mode == "supervised_draft" &&
        ((permissions && permissions->active()) || (capability && *capability != Capability::Discuss) ||
         is_human(*this))) {
      return refuse(kDraftGrants);
    }
    // Built for its errors, such as instructions over the byte limit, and then dropped.
    if (auto frozen = profile_library::snapshot(*this); !frozen) return std::unexpected(std::move(frozen.error()));
  }
  // 2. Additional writable folders.
  if (!additional_writable_folders.empty()) {
    if (auto ok = check_folders(*this); !ok) return ok;
  }
  // 3. Permissions.
  if (permissions) {
    if (auto ok = check_permissions(*this); !ok) return ok;
  }
  // 4-8. Name, channel, role, turn budget, time-out.
  const std::string_view shown_name = unicode::trim(name ? std::string_view(*name) : "Agent");
  // Counts Unicode scalars of the trimmed text, not bytes. An absent name is measured as "Agent"
  // and passes, while a name of spaces counts 0 and is refused. The stored name keeps its spaces.
  const std::size_t name_chars = unicode::scalar_count(shown_name);
  if (name_chars < 1 || name_chars > 64) return refuse(kBadName);
  const std::string_view shown_channel = unicode::trim(channel ? std::string_view(*channel) : "general");
  const std::size_t channel_chars = unicode::scalar_count(shown_channel);
  if (channel_chars < 1 || channel_chars > 128 || unicode::has_control(shown_channel)) return refuse(kBadChannel);
  if (role && !role_handle(*role)) return refuse(kBadRole);
  if (max_turns && (*max_turns < 1 || *max_turns > 1000)) return refuse(kBadTurns);
  // Inclusive bounds: 10 and 3600 pass, 9 and 3601 do not. An absent time-out is not checked.
  if (timeout_seconds && (*timeout_seconds < 10 || *timeout_seconds > 3600)) return refuse(kBadTimeout);
  // 9. Server address.
  if (auto ok = normalize_url(url ? std::string_view(*url) : ""); !ok) return std::unexpected(std::move(ok.error()));
  // 10. Monthly limit.
  const auto provider = http_provider();
  if (monthly_limit_usd) {
    if (!provider) return refuse(kLimitNotProvider);
    if (auto ok = usage::validate_monthly_limit(*monthly_limit_usd); !ok) return ok;
  }
  // 11. Backend.
  const std::string_view word = backend_word(*this);
  const Capability effective = effective_capability();
  bool human_checks = false;
  // A library profile may be saved without a provider. It leaves here, before the provider,
  // directory and human rules; `validate_run` refuses it later.
  if (word == "unconfigured") {
    if (library) return {};
    return refuse(kBadBackend);
  } else if (word == "codex") {
    if (is_human(*this)) {
      // Discuss on Codex is open to supervised drafting alone. With no stated capability the
      // effective one is Inspect, which passes here but then needs a working directory.
      human_checks = true;
    } else if ((effective == Capability::Discuss || effective == Capability::External) &&
               !(effective == Capability::Discuss && supervised_draft(*this))) {
      return refuse(kCodexCapability);
    }
  } else if (word == "cli") {
    if (is_human(*this)) {
      human_checks = true;
    } else if (!command || unicode::is_blank(*command)) {
      return refuse(kNoCommand);
    }
  } else {
    return refuse(kBadBackend);
  }
  if (!human_checks) {
    // 12. HTTP model provider agent.
    if (provider) {
      const std::string_view shown = model_provider::display_name(*provider);
      if (effective != Capability::Discuss) return refuse(kProviderCapability, shown);
      if (!model || !model_provider::valid_model(*model)) return refuse(kProviderModel, shown);
      // An absent connection is accepted when saving; `validate_run` asks for it.
      if (provider_connection_id && !model_provider::valid_id(*provider_connection_id)) {
        return refuse(kProviderConnection);
      }
    }
    // 13. Working directory.
    if (word == "codex" || is_claude() || provider) {
      if ((effective == Capability::Inspect || effective == Capability::Implement) &&
          (!workdir || unicode::is_blank(*workdir))) {
        return refuse(kNoWorkdir);
      }
      return {};
    }
    // Leaving the capability out also passes, because a generic command then counts as External.
    if (effective != Capability::External) return refuse(kGenericCli);
    return {};
  }
  // 14. Human profile.
  if (initial) return refuse(kHumanInitial);
  return {};
}

// Runs the full rule check first; the conditions added here are ones a saved profile may fail,
// such as an archived role or a provider with no connection chosen.
std::expected<void, std::string> AgentProfile::validate_run() const {
  if (auto ok = validate(); !ok) return ok;
  if (backend && *backend == "unconfigured") return refuse(kUnconfigured);
  const auto provider = http_provider();
  if (provider && !provider_connection_id) return refuse(kChooseConnection, model_provider::display_name(*provider));
  if (!library) return {};
  if (library->archived || library->deleted) return refuse(kRevoked);
  // A drafting profile on the "cli" backend needs a Claude command or a provider word; another
  // command passes `validate` with External but stops here.
  if (library->work_mode == "supervised_draft" && backend_is_cli(*this) && !is_claude() &&
      !(command && model_provider::from_command(*command))) {
    return refuse(kNoDraftContract);
  }
  return {};
}

// A stated capability wins. The backend is asked before the command, so a Codex profile whose
// command happens to be "claude" still gets Inspect.
Capability AgentProfile::effective_capability() const {
  if (capability) return *capability;
  if (backend_word(*this) == "codex") return Capability::Inspect;
  if (is_claude()) return Capability::Discuss;
  return Capability::External;
}

// Cuts at the last slash or backslash on whichever platform it runs: "C:\Tools\Claude.CMD" gives
// "claude.cmd" and matches. Arguments are not split off, so "claude --print" does not match. The
// backend is not considered; callers test it where it matters.
bool AgentProfile::is_claude() const {
  if (!command) return false;
  const auto cut = command->find_last_of("/\\");
  const std::string last = unicode::ascii_lower(cut == std::string::npos ? *command : command->substr(cut + 1));
  return last == "claude" || last == "claude.exe" || last == "claude.cmd" || last == "claude.bat";
}

std::optional<model_provider::ProviderKind> AgentProfile::http_provider() const {
  if (is_human(*this) || !backend_is_cli(*this) || !command) return std::nullopt;
  return model_provider::from_command(*command);
}

const std::string& default_url() {
  static const std::string text = fmt::format("ws://127.0.0.1:{}/ws", kDefaultPort);
  return text;
}

// Trims, substitutes the default, parses, checks the parts and then completes the path. A text
// that does not parse gets `kBadUrl`; one that parses with another scheme gets `kUrlParts`.
std::expected<std::string, std::string> normalize_url(std::string_view text) {
  std::string_view trimmed = unicode::trim(text);
  // `trimmed` is only a view, which is sound because `default_url` returns a string that lives as
  // long as the program.
  if (trimmed.empty()) trimmed = default_url();
  auto parsed = url::parse(trimmed);
  if (!parsed) return refuse(kBadUrl);
  url::Url u = std::move(*parsed);
  if ((u.scheme() != "ws" && u.scheme() != "wss") || !u.host_record() || !u.username().empty() ||
      !u.password().empty() || u.fragment()) {
    return refuse(kUrlParts);
  }
  // An address without a path parses with the path "/", so it becomes "/ws" as well; a path such
  // as "/chat" is kept.
  if (u.pathname() == "/") u.push_path_segment("ws");
  return u.href();
}

}  // namespace common::profile

// ---------------------------------------------------------------------------------------------
// The role snapshot of a profile (declared with the role library, which owns its parts).

namespace common::profile_library {

namespace {

constexpr std::string_view kInstructionsTooLong =
    "Resolved role instructions are too long; simplify them instead of silently truncating boundaries";
constexpr std::string_view kCustomizationHeading = "User role customizations (cannot replace application policy):";

// Must test the same word as `supervised_draft` in the rules above and the literal comparisons in
// `validate`, `validate_run` and `portable_instructions`.
bool is_supervised_draft(const profile::AgentProfile& profile) {
  return profile.library && profile.library->work_mode == "supervised_draft";
}

}  // namespace

std::expected<std::string, std::string> portable_instructions(const profile::AgentProfile& profile) {
  std::string persona = profile.persona.value_or("");
  std::string result = persona;
  if (profile.library) {
    // Checked here too, because this function can be called without `validate` having run.
    if (auto ok = profile.library->validate(); !ok) return std::unexpected(std::move(ok.error()));
    if (profile.library->work_mode == "supervised_draft") {
      const auto& frozen = profile.library->template_snapshot;
      result = frozen ? frozen->instructions() : std::string();
      // Compares without surrounding space, so a persona that merely repeats the template text is
      // not added twice. With template text "T", persona "T " gives "T", and persona "P" gives
      // "T", the heading and "P" on three lines.
      if (unicode::trim(persona) != unicode::trim(result)) {
        result += '\n';
        result += kCustomizationHeading;
        result += '\n';
        result += persona;
      }
    }
  }
  // Measured in bytes, not characters; exactly `kMaxInstructionBytes` passes. Longer text is an
  // error because cutting it could drop a boundary.
  if (result.size() > kMaxInstructionBytes) return std::unexpected(std::string(kInstructionsTooLong));
  return result;
}

// The digest covers this text, so adding or renaming a member changes the authority digest of
// existing profiles. Values are raw: an absent backend and a written "codex" follow the same rules
// but give different documents. The persona is left to the instructions digest.
std::string authority_document(const profile::AgentProfile& profile) {
  const auto& library = profile.library;
  json::Value document(json::Object{
      {"additional_writable_folders", json::string_array(profile.additional_writable_folders)},
      {"capability", profile.capability ? profile::capability_to_json(*profile.capability) : json::Value()},
      {"context_scope", library ? json::string_array(library->context_scope) : json::Value()},
      {"model", json::optional_string(profile.model)},
      {"permissions", profile.permissions ? profile.permissions->to_json() : json::Value()},
      {"profile_id", library ? json::Value(library->profile_id) : json::Value()},
      {"provider", json::optional_string(profile.backend)},
      {"revision", library ? json::Value(library->revision) : json::Value()},
      {"workdir", json::optional_string(profile.workdir)},
  });
  return json::write_canonical(document);
}

// Resolves the instructions, puts the policy in front for a drafting profile, and then takes the
// digests.
std::expected<InstructionSnapshot, std::string> snapshot(const profile::AgentProfile& profile) {
  auto resolved = portable_instructions(profile);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  InstructionSnapshot out;
  if (is_supervised_draft(profile)) {
    // The 2 is for the two line feeds between the policy and the role text.
    out.instructions.reserve(application_policy().size() + 2 + resolved->size());
    out.instructions += application_policy();
    out.instructions += "\n\n";
    out.instructions += *resolved;
  } else {
    out.instructions = std::move(*resolved);
  }
  // Needed again because the policy adds length: drafting instructions of exactly 16,000 bytes
  // pass the first check and fail this one.
  if (out.instructions.size() > kMaxInstructionBytes) return std::unexpected(std::string(kInstructionsTooLong));
  // Taken from the finished text, so a drafting profile's digest also covers the policy.
  out.instructions_digest = digest(out.instructions);
  out.authority_digest = digest(authority_document(profile));
  if (const auto& library = profile.library) {
    out.work_mode = library->work_mode;
    out.profile_id = library->profile_id;
    out.revision = library->revision;
    out.template_id = library->template_id;
    out.template_version = library->template_version;
  } else {
    // Without library metadata the identity, revision and template fields stay absent, and this
    // word marks the case.
    out.work_mode = "legacy";
  }
  return out;
}

}  // namespace common::profile_library
