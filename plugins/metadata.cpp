/*
 * Converts error categories to their display and JSON names, reads them back from JSON, and reads
 * the feature switches from the environment. One table, indexed by the enum's numeric value,
 * serves both directions. read_error passes the string it finds to by_json_name, which scans that
 * table and, on a miss, puts the accepted names into its error text.
 */
#include "plugins/metadata.h"

#include <cstdlib>

namespace quillmarsh_plugins {

namespace {

struct Names {
  std::string_view name;
  std::string_view json;
};

// Rows must stand in the order of the Error enum, because name() and json_name() index with the
// enum value. Too few rows would still compile and leave empty names at the end.
constexpr std::array<Names, error_count> kNames = {{
    {"InvalidManifest", "invalid_manifest"},
    {"UnsupportedVersion", "unsupported_version"},
    {"Disabled", "disabled"},
    {"NotFound", "not_found"},
    {"Conflict", "conflict"},
    {"Unauthorized", "unauthorized"},
    {"ApprovalRequired", "approval_required"},
    {"InvalidInput", "invalid_input"},
    {"InvalidOutput", "invalid_output"},
    {"DestinationDenied", "destination_denied"},
    {"CredentialsUnavailable", "credentials_unavailable"},
    {"AuthenticationFailed", "authentication_failed"},
    {"RateLimited", "rate_limited"},
    {"Busy", "busy"},
    {"Timeout", "timeout"},
    {"Cancelled", "cancelled"},
    {"Unavailable", "unavailable"},
    {"Oversized", "oversized"},
    {"Storage", "storage"},
    {"Protocol", "protocol"},
    {"ReviewRequired", "review_required"},
}};

std::string expected_names() {
  std::string out = "one of ";
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (i != 0) out += ", ";
    out += "`";
    out += kNames[i].json;
    out += "`";
  }
  return out;
}

// The match is exact and case-sensitive, and the row's index becomes the category: "busy" stands
// at index 13, which is Error::Busy.
std::expected<Error, std::string> by_json_name(const std::string& s) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i].json == s) return static_cast<Error>(i);
  return std::unexpected("unknown variant `" + s + "`, expected " + expected_names());
}

bool switch_on(const char* variable) {
  const char* value = std::getenv(variable);
  // The second byte is read only after the first proved to be '1', so an empty value stops at its
  // terminator.
  return value == nullptr || (value[0] == '1' && value[1] == '\0');
}

}  // namespace

const std::array<Error, error_count> all_errors = [] {
  std::array<Error, error_count> out{};
  for (std::size_t i = 0; i < error_count; ++i) out[i] = static_cast<Error>(i);
  return out;
}();

// The value must be a declared category; the index is not checked.
std::string_view name(Error e) { return kNames[static_cast<std::size_t>(e)].name; }

std::string_view json_name(Error e) { return kNames[static_cast<std::size_t>(e)].json; }

std::string display(Error e) { return "Plugin operation failed: " + std::string(name(e)); }

std::expected<Error, std::string> read_error(const common::json::Value& v) {
  using common::json::describe;
  if (v.is_string()) return by_json_name(v.as_string());
  if (!v.is_object()) return std::unexpected("invalid type: " + describe(v) + ", expected string or map");
  // The externally tagged form of a unit variant: one member, the name, holding null.
  if (v.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
  const common::json::Member& only = v.as_object().front();
  // The name is checked before the value, so {"Busy": 1} reports an unknown variant, not a wrong
  // type.
  auto e = by_json_name(only.first);
  if (!e) return e;
  if (!only.second.is_null())
    return std::unexpected("invalid type: " + describe(only.second) + ", expected unit");
  return e;
}

namespace metadata {

PluginFlags flags() {
  PluginFlags f;
  f.framework_enabled = switch_on("QUILLMARSH_PLUGINS_FRAMEWORK_ENABLED");
  f.private_creation_enabled = switch_on("QUILLMARSH_PLUGINS_PRIVATE_CREATION_ENABLED");
  f.rest_enabled = switch_on("QUILLMARSH_PLUGINS_REST_ENABLED");
  f.remote_mcp_enabled = false;
  return f;
}

}  // namespace metadata

}  // namespace quillmarsh_plugins
