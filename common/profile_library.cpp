#include "common/profile_library.h"

#include "common/profile_toml.h"

namespace common::profile_library {

namespace {

using toml_record::Place;
using toml_record::Result;

const toml_record::RecordShape<RoleTemplate>& template_shape() {
  using toml_record::field;
  using toml_record::read_string;
  using toml_record::read_strings;
  static const toml_record::RecordShape<RoleTemplate> shape{
      "RoleTemplate",
      {
          field("id", &RoleTemplate::id, read_string, true),
          field("content_version", &RoleTemplate::content_version, toml_record::read_u64, true),
          field("schema_version", &RoleTemplate::schema_version, toml_record::read_u32, true),
          field("group_id", &RoleTemplate::group_id, read_string, true),
          field("name", &RoleTemplate::name, read_string, true),
          field("role", &RoleTemplate::role, read_string, true),
          field("summary", &RoleTemplate::summary, read_string, true),
          field("persona", &RoleTemplate::persona, read_string, true),
          field("decision_lens", &RoleTemplate::decision_lens, read_string, true),
          field("mission", &RoleTemplate::mission, read_string, true),
          field("responsibilities", &RoleTemplate::responsibilities, read_strings, true),
          field("required_inputs", &RoleTemplate::required_inputs, read_strings, true),
          field("optional_inputs", &RoleTemplate::optional_inputs, read_strings, true),
          field("expected_artifacts", &RoleTemplate::expected_artifacts, read_strings, true),
          field("output_contract", &RoleTemplate::output_contract, read_string, true),
          field("source_requirements", &RoleTemplate::source_requirements, read_strings, true),
          field("quality_rubric", &RoleTemplate::quality_rubric, read_strings, true),
          field("prohibited_actions", &RoleTemplate::prohibited_actions, read_strings, true),
          field("approval_requirements", &RoleTemplate::approval_requirements, read_strings, true),
          field("escalation_conditions", &RoleTemplate::escalation_conditions, read_strings, true),
          field("suggested_collaborators", &RoleTemplate::suggested_collaborators, read_strings, true),
          field("tags", &RoleTemplate::tags, read_strings, true),
          field("search_aliases", &RoleTemplate::search_aliases, read_strings, true),
          field("example_tasks", &RoleTemplate::example_tasks, read_strings, true),
          field("onboarding_hints", &RoleTemplate::onboarding_hints, read_strings, true),
          field("requested_capabilities", &RoleTemplate::requested_capabilities, read_strings, true),
          field("default_work_mode", &RoleTemplate::default_work_mode, read_string, true),
          field("origin", &RoleTemplate::origin, read_string, true),
      },
      toml_record::Unknown::Refuse,
      28,
      true,  // values after the 28th are ignored
  };
  return shape;
}

const toml_record::RecordShape<ProfileMetadata>& metadata_shape() {
  using toml_record::field;
  static const toml_record::RecordShape<ProfileMetadata> shape{
      "ProfileMetadata",
      {
          field("schema_version", &ProfileMetadata::schema_version, toml_record::read_u32, true),
          field("profile_id", &ProfileMetadata::profile_id, toml_record::read_string, true),
          field("revision", &ProfileMetadata::revision, toml_record::read_u64, true),
          field("group_id", &ProfileMetadata::group_id, toml_record::read_string, true),
          field("template_id", &ProfileMetadata::template_id, toml_record::read_string),
          field("template_version", &ProfileMetadata::template_version, toml_record::read_u64),
          field("template_snapshot", &ProfileMetadata::template_snapshot, profile_toml::read_role_template),
          field("context_scope", &ProfileMetadata::context_scope, toml_record::read_strings),
          field("archived", &ProfileMetadata::archived, toml_record::read_bool),
          field("deleted", &ProfileMetadata::deleted, toml_record::read_bool),
          field("work_mode", &ProfileMetadata::work_mode, toml_record::read_string, true),
      },
      toml_record::Unknown::Refuse,
      11,
      true,
  };
  return shape;
}

const json_fields::RecordShape<RoleTemplate>& template_json_shape() {
  using json_fields::field;
  using json_fields::read_string;
  using json_fields::read_strings;
  static const json_fields::RecordShape<RoleTemplate> shape{
      "RoleTemplate",
      {
          field("id", &RoleTemplate::id, read_string),
          field("content_version", &RoleTemplate::content_version, json_fields::read_u64),
          field("schema_version", &RoleTemplate::schema_version, json_fields::read_u32),
          field("group_id", &RoleTemplate::group_id, read_string),
          field("name", &RoleTemplate::name, read_string),
          field("role", &RoleTemplate::role, read_string),
          field("summary", &RoleTemplate::summary, read_string),
          field("persona", &RoleTemplate::persona, read_string),
          field("decision_lens", &RoleTemplate::decision_lens, read_string),
          field("mission", &RoleTemplate::mission, read_string),
          field("responsibilities", &RoleTemplate::responsibilities, read_strings),
          field("required_inputs", &RoleTemplate::required_inputs, read_strings),
          field("optional_inputs", &RoleTemplate::optional_inputs, read_strings),
          field("expected_artifacts", &RoleTemplate::expected_artifacts, read_strings),
          field("output_contract", &RoleTemplate::output_contract, read_string),
          field("source_requirements", &RoleTemplate::source_requirements, read_strings),
          field("quality_rubric", &RoleTemplate::quality_rubric, read_strings),
          field("prohibited_actions", &RoleTemplate::prohibited_actions, read_strings),
          field("approval_requirements", &RoleTemplate::approval_requirements, read_strings),
          field("escalation_conditions", &RoleTemplate::escalation_conditions, read_strings),
          field("suggested_collaborators", &RoleTemplate::suggested_collaborators, read_strings),
          field("tags", &RoleTemplate::tags, read_strings),
          field("search_aliases", &RoleTemplate::search_aliases, read_strings),
          field("example_tasks", &RoleTemplate::example_tasks, read_strings),
          field("onboarding_hints", &RoleTemplate::onboarding_hints, read_strings),
          field("requested_capabilities", &RoleTemplate::requested_capabilities, read_strings),
          field("default_work_mode", &RoleTemplate::default_work_mode, read_string),
          field("origin", &RoleTemplate::origin, read_string),
      },
  };
  return shape;
}

json::Value strings(const std::vector<std::string>& list) {
  json::Array out;
  out.reserve(list.size());
  for (const auto& s : list) out.emplace_back(s);
  return json::Value(std::move(out));
}

}  // namespace

json_fields::Result<RoleTemplate> read_role_template(const json::Value& value) {
  return json_fields::read_record(value, template_json_shape());
}

std::expected<RoleTemplate, std::string> RoleTemplate::from_json(const json::Value& value, std::string_view text) {
  auto read = read_role_template(value);
  if (!read) return std::unexpected(json_fields::locate(read.error(), text));
  return std::move(*read);
}

std::string RoleTemplate::to_json() const {
  json::Object o;
  o.reserve(28);
  o.emplace_back("id", id);
  o.emplace_back("content_version", content_version);
  o.emplace_back("schema_version", schema_version);
  o.emplace_back("group_id", group_id);
  o.emplace_back("name", name);
  o.emplace_back("role", role);
  o.emplace_back("summary", summary);
  o.emplace_back("persona", persona);
  o.emplace_back("decision_lens", decision_lens);
  o.emplace_back("mission", mission);
  o.emplace_back("responsibilities", strings(responsibilities));
  o.emplace_back("required_inputs", strings(required_inputs));
  o.emplace_back("optional_inputs", strings(optional_inputs));
  o.emplace_back("expected_artifacts", strings(expected_artifacts));
  o.emplace_back("output_contract", output_contract);
  o.emplace_back("source_requirements", strings(source_requirements));
  o.emplace_back("quality_rubric", strings(quality_rubric));
  o.emplace_back("prohibited_actions", strings(prohibited_actions));
  o.emplace_back("approval_requirements", strings(approval_requirements));
  o.emplace_back("escalation_conditions", strings(escalation_conditions));
  o.emplace_back("suggested_collaborators", strings(suggested_collaborators));
  o.emplace_back("tags", strings(tags));
  o.emplace_back("search_aliases", strings(search_aliases));
  o.emplace_back("example_tasks", strings(example_tasks));
  o.emplace_back("onboarding_hints", strings(onboarding_hints));
  o.emplace_back("requested_capabilities", strings(requested_capabilities));
  o.emplace_back("default_work_mode", default_work_mode);
  o.emplace_back("origin", origin);
  return json::write_compact(json::Value(std::move(o)));
}

std::expected<RoleTemplate, std::string> RoleTemplate::from_toml(std::string_view text) {
  auto document = toml_record::parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return profile_toml::read_role_template(*document, Place{});
}

std::expected<ProfileMetadata, std::string> ProfileMetadata::from_toml(std::string_view text) {
  auto document = toml_record::parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return profile_toml::read_profile_metadata(*document, Place{});
}

}  // namespace common::profile_library

namespace common::profile_toml {

toml_record::Result<profile_library::RoleTemplate> read_role_template(const toml::node& node,
                                                                      const toml_record::Place& place) {
  return toml_record::read_record(node, place, profile_library::template_shape());
}

toml_record::Result<profile_library::ProfileMetadata> read_profile_metadata(const toml::node& node,
                                                                            const toml_record::Place& place) {
  return toml_record::read_record(node, place, profile_library::metadata_shape());
}

}  // namespace common::profile_toml
