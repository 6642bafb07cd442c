/*
 * Turns TOML text, or a node already parsed from it, into permission, role template and profile
 * metadata records. Each record has a shape: a table that pairs a key with the struct member it
 * fills and the function that reads its value, and read_record applies that table to a node. The
 * from_toml functions parse the text and hand the root to the matching profile_toml reader, which
 * only picks the shape. Nested tables come back through the same kind of reader, so a template
 * inside metadata is read by the same shape as a template on its own. Failures are passed up as
 * unexpected values.
 */
#include "common/profile_toml.h"

#include <array>

// The TOML forms of the tables of a profile file: the record shapes, the nested readers and the
// `from_toml` readers of the modules whose records they are.

namespace common::permissions {

namespace {

using toml_record::Place;
using toml_record::Result;

// Pairs each accepted word with its enum value. The size is written out, so it must follow the
// rows: a sixth row fails to compile, while dropping one and keeping 5 leaves an empty word paired
// with the zero enum value.
constexpr std::array<std::pair<std::string_view, ConnectionKind>, 5> kind_words{{
    {"mcp", ConnectionKind::Mcp},
    {"api", ConnectionKind::Api},
    {"email", ConnectionKind::Email},
    {"browser", ConnectionKind::Browser},
    {"screenshot", ConnectionKind::Screenshot},
}};

// The written size of 2 has to change together with the rows, for the same reason as in
// kind_words.
constexpr std::array<std::pair<std::string_view, Transport>, 2> transport_words{{
    {"stdio", Transport::Stdio},
    {"http", Transport::Http},
}};

// Binds the word table and the type name, which leaves the two-argument form (node, place) that a
// field entry takes as its reader.
Result<ConnectionKind> read_kind(const toml::node& node, const Place& place) {
  return toml_record::read_variant<ConnectionKind>(node, place, kind_words, "ConnectionKind");
}

Result<Transport> read_transport(const toml::node& node, const Place& place) {
  return toml_record::read_variant<Transport>(node, place, transport_words, "Transport");
}

// Reads an array into a vector in document order, with one read_record call per element and the
// same shape for each. An empty array gives an empty vector. The result is all or nothing: with
// three elements and an error in the second, the first record is dropped, the third is never read
// and the caller gets the second's error.
template <typename Record>
Result<std::vector<Record>> read_list(const toml::node& node, const Place& place,
                                      const toml_record::RecordShape<Record>& shape) {
  const auto* array = node.as_array();
  // as_array gives null for a node of another type, so a single table written where a list belongs
  // is refused here and not taken as a list of one.
  if (!array) return toml_record::invalid_type(node, "a sequence", place);
  std::vector<Record> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    // The element gets the place of the list itself. No index is added, so the place alone does
    // not say which element failed.
    auto record = toml_record::read_record(element, place, shape);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

// The table is a function-local static: it is built on the first call, that construction is
// thread-safe, and later calls return the same object. A caller may keep the reference, because
// the object lives until the program ends.
const toml_record::RecordShape<PluginAccess>& plugin_shape() {
  using toml_record::field;
  static const toml_record::RecordShape<PluginAccess> shape{
      "PluginAccess",
      {
          field("plugin", &PluginAccess::plugin, toml_record::read_string),
          field("actions", &PluginAccess::actions, toml_record::read_strings),
      },
      toml_record::Unknown::Refuse,
      0,
      false,
  };
  return shape;
}

// Key and member are paired by hand. Two members of the same type are interchangeable to the
// compiler, so a key paired with the wrong one still builds and fills the wrong member. The
// entries for kind and transport go through the word tables above; the others use the general
// readers.
const toml_record::RecordShape<McpConnection>& connection_shape() {
  using toml_record::field;
  static const toml_record::RecordShape<McpConnection> shape{
      "McpConnection",
      {
          field("name", &McpConnection::name, toml_record::read_string),
          field("kind", &McpConnection::kind, read_kind),
          field("enabled", &McpConnection::enabled, toml_record::read_bool),
          field("transport", &McpConnection::transport, read_transport),
          field("command", &McpConnection::command, toml_record::read_string),
          field("args", &McpConnection::args, toml_record::read_strings),
          field("env_vars", &McpConnection::env_vars, toml_record::read_strings),
          field("url", &McpConnection::url, toml_record::read_string),
          field("bearer_token_env_var", &McpConnection::bearer_token_env_var, toml_record::read_string),
          field("allowed_tools", &McpConnection::allowed_tools, toml_record::read_strings),
      },
      toml_record::Unknown::Refuse,
      0,
      false,
  };
  return shape;
}

// Two entries hold lists of records, so reading permissions goes one level down: plugins through
// plugin_shape, connections through connection_shape. read_list needs the shape as a third
// argument, which a field reader does not take, and the lambdas supply it.
const toml_record::RecordShape<Permissions>& permissions_shape() {
  using toml_record::field;
  static const toml_record::RecordShape<Permissions> shape{
      "Permissions",
      {
          field("web_search", &Permissions::web_search, toml_record::read_bool),
          field("command_network", &Permissions::command_network, toml_record::read_bool),
          field("visible_browser", &Permissions::visible_browser, toml_record::read_bool),
          field("desktop_app_launch", &Permissions::desktop_app_launch, toml_record::read_bool),
          field("desktop_app_inspect", &Permissions::desktop_app_inspect, toml_record::read_bool),
          field("desktop_app_control", &Permissions::desktop_app_control, toml_record::read_bool),
          field("desktop_apps", &Permissions::desktop_apps, toml_record::read_strings),
          field("desktop_screenshot", &Permissions::desktop_screenshot, toml_record::read_bool),
          field("plugins", &Permissions::plugins,
                [](const toml::node& node, const Place& place) { return read_list(node, place, plugin_shape()); }),
          field("connections", &Permissions::connections,
                [](const toml::node& node, const Place& place) {
                  // The shape is fetched when the key is read, so the connection table is built by
                  // the first read that needs it and not while the permissions table is being set
                  // up.
                  return read_list(node, place, connection_shape());
                }),
      },
      toml_record::Unknown::Refuse,
      0,
      false,
  };
  return shape;
}

}  // namespace

// Treats the whole text as the permissions table, with its keys at the root. The text "web_search
// = true" parses to a root table with one key, whose value goes to read_bool. A syntax error
// returns before any record is read.
std::expected<Permissions, std::string> Permissions::from_toml(std::string_view text) {
  auto document = toml_record::parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  // The root has no enclosing key to name, hence the default Place.
  return profile_toml::read_permissions(*document, Place{});
}

}  // namespace common::permissions

namespace common::profile_library {

namespace {

using toml_record::Place;
using toml_record::Result;

// All 28 entries pass true as the last argument of field, unlike those of the permission shapes.
// The number after the list equals the count of entries, so adding or removing an entry means
// changing that number and the note beside it as well.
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

// Five entries carry the trailing true: schema_version, profile_id, revision, group_id and
// work_mode; the six between group_id and work_mode do not. The 11 is again the count of entries
// and must follow the list. The reader for template_snapshot is declared in the header, so it can
// be named here although its body comes further down.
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

}  // namespace

// Meets the nested template_snapshot path in read_role_template, so a change to template_shape
// changes what both a standalone template and a snapshot accept.
std::expected<RoleTemplate, std::string> RoleTemplate::from_toml(std::string_view text) {
  auto document = toml_record::parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return profile_toml::read_role_template(*document, Place{});
}

// A snapshot in the text leads to a second read_record call, made through read_role_template while
// the metadata record is being read.
std::expected<ProfileMetadata, std::string> ProfileMetadata::from_toml(std::string_view text) {
  auto document = toml_record::parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return profile_toml::read_profile_metadata(*document, Place{});
}

}  // namespace common::profile_library

namespace common::profile_toml {

// permissions_shape lives in an unnamed namespace and can be reached by its qualified name only
// within this source file, so this reader has to stay beside the shape.
toml_record::Result<permissions::Permissions> read_permissions(const toml::node& node,
                                                               const toml_record::Place& place) {
  return toml_record::read_record(node, place, permissions::permissions_shape());
}

}  // namespace common::profile_toml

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
