#pragma once

// The plugin library's error categories and its feature switches.
//
// Every plugin operation that can fail gives exactly one `Error` and no text; the plugin tools
// show an agent the category's display text ("Plugin operation failed: RateLimited"). Registry
// audit events carry a category by its JSON name ("rate_limited"), the only place one is read.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.h"

namespace quillmarsh_plugins {

enum class Error : std::uint8_t {
  InvalidManifest,
  UnsupportedVersion,
  Disabled,
  NotFound,
  Conflict,
  Unauthorized,
  ApprovalRequired,
  InvalidInput,
  InvalidOutput,
  DestinationDenied,
  CredentialsUnavailable,
  AuthenticationFailed,
  RateLimited,
  Busy,
  Timeout,
  Cancelled,
  Unavailable,
  Oversized,
  Storage,
  Protocol,
  ReviewRequired,
};

inline constexpr std::size_t error_count = 21;

/// Every category in declaration order.
extern const std::array<Error, error_count> all_errors;

/// The category's name as declared ("RateLimited").
std::string_view name(Error e);
/// The snake_case JSON name ("rate_limited").
std::string_view json_name(Error e);
/// "Plugin operation failed: " and the name, without a full stop.
std::string display(Error e);

/// Reads a category from a parsed JSON value: a string holding one of the JSON names, or the
/// one-member object form {"busy": null}. Anything else gives the JSON reader's error text
/// ("unknown variant `x`, expected one of `invalid_manifest`, ...", "invalid type: integer `5`,
/// expected string or map").
std::expected<Error, std::string> read_error(const common::json::Value& v);

/// The plugin feature switches, read from the environment.
struct PluginFlags {
  bool framework_enabled = true;
  bool private_creation_enabled = true;
  bool rest_enabled = true;
  bool remote_mcp_enabled = false;  ///< no variable turns it on in this build

  friend bool operator==(const PluginFlags&, const PluginFlags&) = default;
};

namespace metadata {

/// Reads QUILLMARSH_PLUGINS_FRAMEWORK_ENABLED, QUILLMARSH_PLUGINS_PRIVATE_CREATION_ENABLED and
/// QUILLMARSH_PLUGINS_REST_ENABLED anew on every call (nothing is cached, so a change of the
/// environment shows at the next call). An unset variable means on; a set one is on only when its
/// value is exactly the byte "1" (no trimming; "", "0", "true", "01", " 1" are off).
PluginFlags flags();

}  // namespace metadata

}  // namespace quillmarsh_plugins
