#pragma once

// The plugin contract records: a plugin manifest (one version of one plugin: who it is, who
// published it, how its actions run, the one web origin it may reach, its credential slots, its
// actions and its runtime limits) and the records nested in it.
//
// Manifests travel as JSON: the registry file holds installed ones (read from text), the manifest
// validation reads one from a JSON value after the embedded schema passed it, and the writer's
// value is what the validation checks and the manifest hash covers. So the writer's key set is
// part of the hash input: every key is written, except an absent optional value, which is left
// out (never written as null).
//
// Reading follows the JSON reader's rules: camelCase keys matched exactly; an unknown key or one
// given twice is refused; every key is required unless the record marks it optional (absent or
// null then means none); integers must be non-negative JSON integers within the field's width;
// enumerations are exact JSON strings (also the one-member object form {"rest": null}). Each
// record is also read from the array of its values in field order (an optional value as null);
// nothing writes that form. The records check nothing beyond their JSON shape: the bounds and
// the cross-field rules are the manifest validation's (plugins/manifest.h).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/json_record.h"
#include "plugins/metadata.h"

namespace quillmarsh_plugins {

/// How a plugin's actions are carried out.
enum class PluginType : std::uint8_t {
  Rest,       ///< one HTTP request per action, to the plugin's allowed origin
  RemoteMcp,  ///< the remote MCP server's tool "mcpTool"
  Builtin,    ///< a handler the host provides for the plugin's "id" and "version"
};

/// What an action does to the remote side.
enum class Effect : std::uint8_t { Read, Write, Delete };

/// What a REST action returns: the parsed JSON body, or a record of the HTTP response.
enum class HttpResponseMode : std::uint8_t { Json, Http };

struct Publisher {
  std::string name;
  bool verified = false;
  friend bool operator==(const Publisher&, const Publisher&) = default;
};

struct Network {
  std::vector<std::string> allowed_origins;
  friend bool operator==(const Network&, const Network&) = default;
};

/// One credential that a connection of the plugin supplies.
struct CredentialSlot {
  std::string name;
  std::string type;    ///< "api_key" or "bearer" in a valid manifest
  bool required = false;
  std::string header;  ///< the request header that carries it
  std::string prefix;  ///< put before the value in the header; required even when empty
  friend bool operator==(const CredentialSlot&, const CredentialSlot&) = default;
};

struct RuntimeLimits {
  std::uint64_t timeout_ms = 0;
  std::uint64_t max_input_bytes = 0;
  std::uint64_t max_concurrent = 0;
  std::uint32_t requests_per_minute = 0;
  friend bool operator==(const RuntimeLimits&, const RuntimeLimits&) = default;
};

struct McpEndpoint {
  std::string endpoint;
  std::string protocol_version;
  friend bool operator==(const McpEndpoint&, const McpEndpoint&) = default;
};

/// A request without a body ({"mode":"none"}; the reader ignores any other key).
struct HttpBodyNone {
  friend bool operator==(const HttpBodyNone&, const HttpBodyNone&) = default;
};
/// The input property `parameter` is the JSON body ({"mode":"json","parameter":"p"}).
struct HttpBodyJson {
  std::string parameter;
  friend bool operator==(const HttpBodyJson&, const HttpBodyJson&) = default;
};
using HttpBodyVariant = std::variant<HttpBodyNone, HttpBodyJson>;

/// What a REST request's body carries, tagged by "mode".
struct HttpBody : HttpBodyVariant {
  using HttpBodyVariant::HttpBodyVariant;
  using HttpBodyVariant::operator=;
  const HttpBodyVariant& base() const { return *this; }
  friend bool operator==(const HttpBody& a, const HttpBody& b) { return a.base() == b.base(); }
};

/// The request template of a REST action.
struct HttpOperation {
  std::string method;
  std::string path;                            ///< "/" and segments, "{name}" naming an input property
  std::map<std::string, std::string> query;    ///< query key to the input property giving its value
  std::map<std::string, std::string> headers;  ///< header name to a fixed value
  std::optional<HttpBody> body;                ///< none: the input for methods other than GET and HEAD
  std::optional<HttpResponseMode> response_mode;  ///< none: json
  friend bool operator==(const HttpOperation&, const HttpOperation&) = default;
};

struct PluginAction {
  std::string id;
  std::string name;
  std::string description;
  Effect effect = Effect::Read;
  std::optional<HttpOperation> http;
  std::optional<std::string> mcp_tool;
  common::json::Value input_schema;
  common::json::Value output_schema;
  std::uint64_t max_response_bytes = 0;
  std::optional<std::string> resource_parameter;
  friend bool operator==(const PluginAction&, const PluginAction&) = default;
};

struct PluginManifest {
  std::uint32_t schema_version = 0;
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::string category;
  Publisher publisher;
  PluginType type = PluginType::Rest;
  std::string visibility;
  std::string minimum_host_api_version;
  Network network;
  std::vector<CredentialSlot> credentials;
  std::vector<PluginAction> actions;
  RuntimeLimits runtime;
  std::optional<McpEndpoint> mcp;
  friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
};

/// How calls under a registry grant are approved (carried for the desktop application).
enum class ApprovalPolicy : std::uint8_t { Blocked, AskEveryTime, AllowedWithinLimits };

// The registry records below are only read, never written: the desktop application that launches
// clients writes the registry file. Their limits and cross-record rules are the registry
// validation's (plugins/registry.h).

/// One manifest installed in one owner and workspace scope.
struct PluginInstallation {
  std::uint32_t contract_version = 0;
  std::string id;
  std::string plugin_id;
  std::string plugin_version;
  std::string manifest_hash;
  std::string owner_id;
  std::string workspace_id;
  bool enabled = false;
  std::uint64_t revision = 0;
  bool uninstalled = false;
  friend bool operator==(const PluginInstallation&, const PluginInstallation&) = default;
};

/// The credential references of one installation (a slot name to a stored credential).
struct PluginConnection {
  std::uint32_t contract_version = 0;
  std::string id;
  std::string installation_id;
  std::string owner_id;
  std::string workspace_id;
  std::string label;
  std::map<std::string, std::string> credential_refs;  ///< a slot given twice keeps the later one
  bool connected = false;
  std::uint64_t revision = 0;
  friend bool operator==(const PluginConnection&, const PluginConnection&) = default;
};

/// The right of one agent to use some actions of one installation through one connection.
struct PluginGrant {
  std::uint32_t contract_version = 0;
  std::string id;
  std::string installation_id;
  std::string connection_id;
  std::string owner_id;
  std::string workspace_id;
  std::string agent_id;
  std::string agent_revision;
  std::vector<std::string> action_ids;
  std::vector<std::string> allowed_resources;
  ApprovalPolicy approval_policy = ApprovalPolicy::Blocked;
  bool enabled = false;
  std::uint64_t revision = 0;
  friend bool operator==(const PluginGrant&, const PluginGrant&) = default;
};

/// One action run.
struct PluginAuditEvent {
  std::uint32_t contract_version = 0;
  std::string execution_id;
  std::string plugin_id;
  std::string plugin_version;
  std::string action_id;
  std::string outcome;
  std::optional<Error> error_category;  ///< absent or null: none
  friend bool operator==(const PluginAuditEvent&, const PluginAuditEvent&) = default;
};

/// The JSON strings of the enumerations, in declaration order.
inline constexpr std::string_view kPluginTypeNames[] = {"rest", "remote_mcp", "builtin"};
inline constexpr std::string_view kEffectNames[] = {"read", "write", "delete"};
inline constexpr std::string_view kHttpResponseModeNames[] = {"json", "http"};
inline constexpr std::string_view kHttpBodyModes[] = {"none", "json"};
inline constexpr std::string_view kApprovalPolicyNames[] = {"blocked", "ask_every_time", "allowed_within_limits"};
/// The JSON names of the error categories, in the order of `Error` (metadata.h's json_name()).
inline constexpr std::string_view kErrorJsonNames[] = {
    "invalid_manifest", "unsupported_version", "disabled", "not_found", "conflict", "unauthorized",
    "approval_required", "invalid_input", "invalid_output", "destination_denied", "credentials_unavailable",
    "authentication_failed", "rate_limited", "busy", "timeout", "cancelled", "unavailable", "oversized",
    "storage", "protocol", "review_required"};
static_assert(std::size(kErrorJsonNames) == error_count);

}  // namespace quillmarsh_plugins

// The field tables: one per record, in field order, which is also the order of the array form.
namespace common::json {

template <>
struct EnumNames<quillmarsh_plugins::PluginType> {
  static constexpr auto& names = quillmarsh_plugins::kPluginTypeNames;
};
template <>
struct EnumNames<quillmarsh_plugins::Effect> {
  static constexpr auto& names = quillmarsh_plugins::kEffectNames;
};
template <>
struct EnumNames<quillmarsh_plugins::HttpResponseMode> {
  static constexpr auto& names = quillmarsh_plugins::kHttpResponseModeNames;
};

template <>
struct RecordFields<quillmarsh_plugins::Publisher> {
  using R = quillmarsh_plugins::Publisher;
  static constexpr std::string_view expecting = "struct Publisher";
  static constexpr FieldSpec fields[] = {field<&R::name>("name"), field<&R::verified>("verified")};
};

template <>
struct RecordFields<quillmarsh_plugins::Network> {
  using R = quillmarsh_plugins::Network;
  static constexpr std::string_view expecting = "struct Network";
  static constexpr FieldSpec fields[] = {field<&R::allowed_origins>("allowedOrigins")};
};

template <>
struct RecordFields<quillmarsh_plugins::CredentialSlot> {
  using R = quillmarsh_plugins::CredentialSlot;
  static constexpr std::string_view expecting = "struct CredentialSlot";
  static constexpr FieldSpec fields[] = {field<&R::name>("name"), field<&R::type>("type"),
                                         field<&R::required>("required"), field<&R::header>("header"),
                                         field<&R::prefix>("prefix")};
};

template <>
struct RecordFields<quillmarsh_plugins::RuntimeLimits> {
  using R = quillmarsh_plugins::RuntimeLimits;
  static constexpr std::string_view expecting = "struct RuntimeLimits";
  static constexpr FieldSpec fields[] = {field<&R::timeout_ms>("timeoutMs"),
                                         field<&R::max_input_bytes>("maxInputBytes"),
                                         field<&R::max_concurrent>("maxConcurrent"),
                                         field<&R::requests_per_minute>("requestsPerMinute")};
};

template <>
struct RecordFields<quillmarsh_plugins::McpEndpoint> {
  using R = quillmarsh_plugins::McpEndpoint;
  static constexpr std::string_view expecting = "struct McpEndpoint";
  static constexpr FieldSpec fields[] = {field<&R::endpoint>("endpoint"),
                                         field<&R::protocol_version>("protocolVersion")};
};

template <>
struct RecordFields<quillmarsh_plugins::HttpBodyNone> {
  static constexpr std::string_view expecting = "struct variant HttpBody::None";
  static constexpr Unknown unknown = Unknown::Skip;
  static constexpr auto fields = no_fields;
};
template <>
struct RecordFields<quillmarsh_plugins::HttpBodyJson> {
  using R = quillmarsh_plugins::HttpBodyJson;
  static constexpr std::string_view expecting = "struct variant HttpBody::Json";
  static constexpr FieldSpec fields[] = {field<&R::parameter>("parameter")};
};
template <>
struct Tags<quillmarsh_plugins::HttpBody> {
  using Variant = quillmarsh_plugins::HttpBodyVariant;
  static constexpr std::string_view key = "mode";
  static constexpr auto& names = quillmarsh_plugins::kHttpBodyModes;
  static constexpr std::string_view expecting = "internally tagged enum HttpBody";
};

template <>
struct RecordFields<quillmarsh_plugins::HttpOperation> {
  using R = quillmarsh_plugins::HttpOperation;
  static constexpr std::string_view expecting = "struct HttpOperation";
  static constexpr FieldSpec fields[] = {
      field<&R::method>("method"),
      field<&R::path>("path"),
      field<&R::query>("query"),
      field<&R::headers>("headers"),
      field<&R::body>("body", Presence::Optional, Write::WhenPresent),
      field<&R::response_mode, UnitVariant<quillmarsh_plugins::HttpResponseMode>>("responseMode", Presence::Optional,
                                                                                  Write::WhenPresent),
  };
};

template <>
struct RecordFields<quillmarsh_plugins::PluginAction> {
  using R = quillmarsh_plugins::PluginAction;
  static constexpr std::string_view expecting = "struct PluginAction";
  static constexpr FieldSpec fields[] = {
      field<&R::id>("id"),
      field<&R::name>("name"),
      field<&R::description>("description"),
      field<&R::effect, UnitVariant<quillmarsh_plugins::Effect>>("effect"),
      field<&R::http>("http", Presence::Optional, Write::WhenPresent),
      field<&R::mcp_tool>("mcpTool", Presence::Optional, Write::WhenPresent),
      field<&R::input_schema>("inputSchema"),
      field<&R::output_schema>("outputSchema"),
      field<&R::max_response_bytes>("maxResponseBytes"),
      field<&R::resource_parameter>("resourceParameter", Presence::Optional, Write::WhenPresent),
  };
};

template <>
struct RecordFields<quillmarsh_plugins::PluginManifest> {
  using R = quillmarsh_plugins::PluginManifest;
  static constexpr std::string_view expecting = "struct PluginManifest";
  static constexpr FieldSpec fields[] = {
      field<&R::schema_version>("schemaVersion"),
      field<&R::id>("id"),
      field<&R::name>("name"),
      field<&R::version>("version"),
      field<&R::description>("description"),
      field<&R::category>("category"),
      field<&R::publisher>("publisher"),
      field<&R::type, UnitVariant<quillmarsh_plugins::PluginType>>("type"),
      field<&R::visibility>("visibility"),
      field<&R::minimum_host_api_version>("minimumHostApiVersion"),
      field<&R::network>("network"),
      field<&R::credentials>("credentials"),
      field<&R::actions>("actions"),
      field<&R::runtime>("runtime"),
      field<&R::mcp>("mcp", Presence::Optional, Write::WhenPresent),
  };
};


template <>
struct EnumNames<quillmarsh_plugins::ApprovalPolicy> {
  static constexpr auto& names = quillmarsh_plugins::kApprovalPolicyNames;
};
template <>
struct EnumNames<quillmarsh_plugins::Error> {
  static constexpr auto& names = quillmarsh_plugins::kErrorJsonNames;
};

template <>
struct RecordFields<quillmarsh_plugins::PluginInstallation> {
  using R = quillmarsh_plugins::PluginInstallation;
  static constexpr std::string_view expecting = "struct PluginInstallation";
  static constexpr FieldSpec fields[] = {
      field<&R::contract_version>("contractVersion"),
      field<&R::id>("id"),
      field<&R::plugin_id>("pluginId"),
      field<&R::plugin_version>("pluginVersion"),
      field<&R::manifest_hash>("manifestHash"),
      field<&R::owner_id>("ownerId"),
      field<&R::workspace_id>("workspaceId"),
      field<&R::enabled>("enabled"),
      field<&R::revision>("revision"),
      field<&R::uninstalled>("uninstalled"),
  };
};

template <>
struct RecordFields<quillmarsh_plugins::PluginConnection> {
  using R = quillmarsh_plugins::PluginConnection;
  static constexpr std::string_view expecting = "struct PluginConnection";
  static constexpr FieldSpec fields[] = {
      field<&R::contract_version>("contractVersion"),
      field<&R::id>("id"),
      field<&R::installation_id>("installationId"),
      field<&R::owner_id>("ownerId"),
      field<&R::workspace_id>("workspaceId"),
      field<&R::label>("label"),
      field<&R::credential_refs>("credentialRefs"),
      field<&R::connected>("connected"),
      field<&R::revision>("revision"),
  };
};

template <>
struct RecordFields<quillmarsh_plugins::PluginGrant> {
  using R = quillmarsh_plugins::PluginGrant;
  static constexpr std::string_view expecting = "struct PluginGrant";
  static constexpr FieldSpec fields[] = {
      field<&R::contract_version>("contractVersion"),
      field<&R::id>("id"),
      field<&R::installation_id>("installationId"),
      field<&R::connection_id>("connectionId"),
      field<&R::owner_id>("ownerId"),
      field<&R::workspace_id>("workspaceId"),
      field<&R::agent_id>("agentId"),
      field<&R::agent_revision>("agentRevision"),
      field<&R::action_ids>("actionIds"),
      field<&R::allowed_resources>("allowedResources"),
      field<&R::approval_policy, UnitVariant<quillmarsh_plugins::ApprovalPolicy>>("approvalPolicy"),
      field<&R::enabled>("enabled"),
      field<&R::revision>("revision"),
  };
};

template <>
struct RecordFields<quillmarsh_plugins::PluginAuditEvent> {
  using R = quillmarsh_plugins::PluginAuditEvent;
  static constexpr std::string_view expecting = "struct PluginAuditEvent";
  static constexpr FieldSpec fields[] = {
      field<&R::contract_version>("contractVersion"),
      field<&R::execution_id>("executionId"),
      field<&R::plugin_id>("pluginId"),
      field<&R::plugin_version>("pluginVersion"),
      field<&R::action_id>("actionId"),
      field<&R::outcome>("outcome"),
      field<&R::error_category, UnitVariant<quillmarsh_plugins::Error>>("errorCategory", Presence::Optional,
                                                                        Write::WhenPresent),
  };
};

}  // namespace common::json

namespace quillmarsh_plugins::contracts {

namespace detail {
// Enumerations of the contract also take the one-member object form; records use their table.
template <class T>
using codec = std::conditional_t<std::is_enum_v<T>, common::json::UnitVariant<T>, common::json::Codec<T>>;
}  // namespace detail

/// Reads a contract record (or enumeration) from a whole JSON text: one value followed only by
/// whitespace. Errors carry " at line L column C".
template <class R>
std::expected<R, common::json::ParseError> read_text(std::string_view text) {
  // Records are read straight from the text; enumerations take the unit-variant forms.
  if constexpr (!std::is_enum_v<R>) return common::json::read_text_as<R>(text);
  return common::json::read_text(text, [](common::json::Value& v, const common::json::ReadContext& ctx)
                                           -> std::expected<R, common::json::ParseError> {
    R out{};
    if (auto st = detail::codec<R>::read(v, ctx, out); !st) return std::unexpected(std::move(st.error()));
    return out;
  });
}

/// Reads a contract record (or enumeration) from a parsed JSON value; errors carry no position.
template <class R>
std::expected<R, common::json::ParseError> read_value(const common::json::Value& v) {
  common::json::Value copy = v;
  R out{};
  if (auto st = detail::codec<R>::read(copy, common::json::ReadContext(), out); !st)
    return std::unexpected(std::move(st.error()));
  return out;
}

/// The compact JSON text of a record in field order, absent optional values left out.
template <class R>
std::string write_text(const R& record) {
  std::string out;
  common::json::Codec<R>::write(out, record);
  return out;
}

namespace detail {
// Parses what a writer wrote, at any depth (a tree built in code may nest deeper than a reader
// takes); none when the record held text that is not UTF-8.
std::optional<common::json::Value> parse_written(const std::string& text);
}  // namespace detail

/// The record (or enumeration) as a JSON value holding the keys of write_text(), or none when a
/// text of the record is not valid UTF-8 (only a record built in code can hold one). The value
/// keeps the keys in field order; write_canonical() of it orders every object's keys by bytes.
template <class R>
std::optional<common::json::Value> to_value(const R& record) {
  return detail::parse_written(write_text(record));
}

}  // namespace quillmarsh_plugins::contracts
