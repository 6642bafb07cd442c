#include "common/profile.h"

#include <algorithm>

#include "common/profile_toml.h"

namespace common::profile {

std::string_view capability_name(Capability capability) {
  switch (capability) {
    case Capability::Discuss: return "discuss";
    case Capability::Inspect: return "inspect";
    case Capability::Implement: return "implement";
    case Capability::External: return "external";
  }
  return "discuss";
}

std::optional<Capability> capability_from_name(std::string_view name) {
  for (Capability capability : kAllCapabilities) {
    if (capability_name(capability) == name) return capability;
  }
  return std::nullopt;
}

json::Value capability_to_json(Capability capability) { return json::Value(capability_name(capability)); }

std::expected<Capability, std::string> capability_from_json(const json::Value& value) {
  std::string_view text;
  if (value.is_string()) {
    text = value.as_string();
  } else if (value.is_object() && value.size() == 1 &&
             (value.as_object()[0].second.is_null() ||
              (value.as_object()[0].second.is_object() && value.as_object()[0].second.size() == 0))) {
    text = value.as_object()[0].first;
  } else {
    return std::unexpected("invalid type: " + json::describe(value) + ", expected variant identifier");
  }
  if (auto capability = capability_from_name(text)) return *capability;
  return std::unexpected("unknown variant `" + std::string(text) +
                         "`, expected one of `discuss`, `inspect`, `implement`, `external`");
}

namespace {

using toml_record::Place;
using toml_record::Result;

Result<Capability> read_capability(const toml::node& node, const Place& place) {
  std::vector<std::pair<std::string_view, Capability>> words;
  for (Capability c : kAllCapabilities) words.emplace_back(capability_name(c), c);
  return toml_record::read_variant<Capability>(node, place, words, "Capability");
}

Result<std::vector<std::string>> read_strings(const toml::node& node, const Place& place) {
  return toml_record::read_strings(node, place);
}

const toml_record::RecordShape<AgentProfile>& profile_shape() {
  using toml_record::field;
  using toml_record::read_string;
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
