#include "common/permissions.h"

#include <array>
#include <cstdlib>
#include <unordered_set>

#include <fmt/format.h>

#include "common/profile_toml.h"

namespace common::permissions {

namespace {

using toml_record::Place;
using toml_record::Result;

constexpr std::array<std::pair<std::string_view, ConnectionKind>, 5> kind_words{{
    {"mcp", ConnectionKind::Mcp},
    {"api", ConnectionKind::Api},
    {"email", ConnectionKind::Email},
    {"browser", ConnectionKind::Browser},
    {"screenshot", ConnectionKind::Screenshot},
}};

constexpr std::array<std::pair<std::string_view, Transport>, 2> transport_words{{
    {"stdio", Transport::Stdio},
    {"http", Transport::Http},
}};

Result<ConnectionKind> read_kind(const toml::node& node, const Place& place) {
  return toml_record::read_variant<ConnectionKind>(node, place, kind_words, "ConnectionKind");
}

Result<Transport> read_transport(const toml::node& node, const Place& place) {
  return toml_record::read_variant<Transport>(node, place, transport_words, "Transport");
}

template <typename Record>
Result<std::vector<Record>> read_list(const toml::node& node, const Place& place,
                                      const toml_record::RecordShape<Record>& shape) {
  const auto* array = node.as_array();
  if (!array) return toml_record::invalid_type(node, "a sequence", place);
  std::vector<Record> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    auto record = toml_record::read_record(element, place, shape);
    if (!record) return std::unexpected(std::move(record.error()));
    out.push_back(std::move(*record));
  }
  return out;
}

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

std::string_view to_string(ConnectionKind kind) {
  for (const auto& [word, value] : kind_words) {
    if (value == kind) return word;
  }
  return "mcp";
}

std::string_view to_string(Transport transport) {
  return transport == Transport::Http ? "http" : "stdio";
}

std::expected<Permissions, std::string> Permissions::from_toml(std::string_view text) {
  auto document = toml_record::parse_document(text);
  if (!document) return std::unexpected(std::move(document.error()));
  return profile_toml::read_permissions(*document, Place{});
}

}  // namespace common::permissions

namespace common::profile_toml {

toml_record::Result<permissions::Permissions> read_permissions(const toml::node& node,
                                                               const toml_record::Place& place) {
  return toml_record::read_record(node, place, permissions::permissions_shape());
}

}  // namespace common::profile_toml
