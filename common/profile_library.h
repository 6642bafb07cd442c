#pragma once

// The role library: role templates (the built-in catalog's entries and the frozen copies that
// saved profiles keep), a saved profile's library metadata, and the role snapshot that freezes a
// profile's instructions and authority with their digests.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/json_record.h"

namespace common::profile {
struct AgentProfile;
}

namespace common::profile_library {

/// One AI working role of the role library. The readers check keys and types only; what makes a
/// template usable is `validate`.
struct RoleTemplate {
  std::string id;
  std::uint64_t content_version = 0;
  std::uint32_t schema_version = 0;
  std::string group_id;
  std::string name;
  std::string role;
  std::string summary;
  std::string persona;
  std::string decision_lens;
  std::string mission;
  std::vector<std::string> responsibilities;
  std::vector<std::string> required_inputs;
  std::vector<std::string> optional_inputs;
  std::vector<std::string> expected_artifacts;
  std::string output_contract;
  std::vector<std::string> source_requirements;
  std::vector<std::string> quality_rubric;
  std::vector<std::string> prohibited_actions;
  std::vector<std::string> approval_requirements;
  std::vector<std::string> escalation_conditions;
  std::vector<std::string> suggested_collaborators;
  std::vector<std::string> tags;
  std::vector<std::string> search_aliases;
  std::vector<std::string> example_tasks;
  std::vector<std::string> onboarding_hints;
  std::vector<std::string> requested_capabilities;
  std::string default_work_mode;
  std::string origin;

  bool operator==(const RoleTemplate&) const = default;

  /// Reads a TOML document whose top-level table is a template (the profile reader reads a
  /// `template_snapshot` table with the same rules). Every one of the 28 keys is required.
  static std::expected<RoleTemplate, std::string> from_toml(std::string_view text);

  /// Reads a template from a JSON value (an object with all 28 keys, or an array of the 28
  /// values). When `text` is the document the value was parsed from, errors end with the line
  /// and column of the fault.
  static std::expected<RoleTemplate, std::string> from_json(const json::Value& value, std::string_view text = {});

  /// The compact JSON object: all 28 keys in field order, nothing skipped.
  std::string to_json() const;

  /// Whether the template may serve as a frozen snapshot: identity, version, requested
  /// capability and work mode, written size and completeness. Gives the first fault's sentence.
  std::expected<void, std::string> validate() const;

  /// The template rendered as role text: fifteen labelled lines joined by line feeds, no line
  /// feed after the last. Renders any record, also one that `validate` refuses.
  std::string instructions() const;
};

/// The JSON template reader for readers of larger documents (the built-in catalog), which place
/// faults through their reading context.
std::expected<RoleTemplate, json::ParseError> read_role_template(const json::Value& value,
                                                                 const json::ReadContext& context);

/// A saved library profile's identity, revision, work mode and frozen template.
struct ProfileMetadata {
  std::uint32_t schema_version = 0;
  std::string profile_id;
  std::uint64_t revision = 0;
  std::string group_id;
  std::optional<std::string> template_id;
  std::optional<std::uint64_t> template_version;
  std::optional<RoleTemplate> template_snapshot;
  std::vector<std::string> context_scope;
  bool archived = false;
  bool deleted = false;
  std::string work_mode;

  bool operator==(const ProfileMetadata&) const = default;

  /// Reads a TOML document whose top-level table is a `library` table.
  static std::expected<ProfileMetadata, std::string> from_toml(std::string_view text);

  /// Checks identity, revision, work mode and context references, and ties the template
  /// reference to the frozen snapshot and, for a built-in template, to the built-in catalog.
  std::expected<void, std::string> validate() const;
};

/// A profile's role instructions and authority, frozen for one run.
struct InstructionSnapshot {
  std::string instructions;
  std::string instructions_digest;
  std::string authority_digest;
  std::string work_mode;
  std::optional<std::string> profile_id;
  std::optional<std::uint64_t> revision;
  std::optional<std::string> template_id;
  std::optional<std::uint64_t> template_version;

  bool operator==(const InstructionSnapshot&) const = default;
};

/// The most bytes resolved role instructions may hold, before and after the application policy.
inline constexpr std::size_t kMaxInstructionBytes = 16'000;

/// The policy put in front of a supervised drafting profile's instructions.
std::string_view application_policy();

// The three readings of a whole profile below are defined with the profile (common/profile.cpp),
// which owns AgentProfile; the role library gives them their parts.

/// A profile's role instructions: its persona, or for a supervised drafting profile the frozen
/// template's role text with the persona behind a customization heading when it adds anything.
std::expected<std::string, std::string> portable_instructions(const profile::AgentProfile& profile);

/// The authority document of a profile: nine members, printed in key order, raw profile values.
std::string authority_document(const profile::AgentProfile& profile);

/// The role snapshot of a profile, with the digests of its instructions and authority document.
std::expected<InstructionSnapshot, std::string> snapshot(const profile::AgentProfile& profile);

/// Lowercase hexadecimal SHA-256 of `bytes`.
std::string digest(std::string_view bytes);

}  // namespace common::profile_library

namespace common::json {

template <>
struct RecordFields<profile_library::RoleTemplate> {
  using R = profile_library::RoleTemplate;
  static constexpr std::string_view expecting = "struct RoleTemplate";
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id"),
      field<&R::content_version>("content_version"),
      field<&R::schema_version>("schema_version"),
      field<&R::group_id>("group_id"),
      field<&R::name>("name"),
      field<&R::role>("role"),
      field<&R::summary>("summary"),
      field<&R::persona>("persona"),
      field<&R::decision_lens>("decision_lens"),
      field<&R::mission>("mission"),
      field<&R::responsibilities>("responsibilities"),
      field<&R::required_inputs>("required_inputs"),
      field<&R::optional_inputs>("optional_inputs"),
      field<&R::expected_artifacts>("expected_artifacts"),
      field<&R::output_contract>("output_contract"),
      field<&R::source_requirements>("source_requirements"),
      field<&R::quality_rubric>("quality_rubric"),
      field<&R::prohibited_actions>("prohibited_actions"),
      field<&R::approval_requirements>("approval_requirements"),
      field<&R::escalation_conditions>("escalation_conditions"),
      field<&R::suggested_collaborators>("suggested_collaborators"),
      field<&R::tags>("tags"),
      field<&R::search_aliases>("search_aliases"),
      field<&R::example_tasks>("example_tasks"),
      field<&R::onboarding_hints>("onboarding_hints"),
      field<&R::requested_capabilities>("requested_capabilities"),
      field<&R::default_work_mode>("default_work_mode"),
      field<&R::origin>("origin"),
  };
};

}  // namespace common::json
