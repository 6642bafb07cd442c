#pragma once

// The capability mode that chat registrations, rosters and profile files share. It lives apart
// from the profile module so that the chat records do not depend on the role library.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace common::profile {

/// What an agent may do in its workspace. Declaration order is the order the readers list the
/// names in; the JSON and TOML text of each mode is its lower-case name.
enum class Capability {
  Discuss,    // talk only: no file, shell or workspace tools
  Inspect,    // read-only workspace tools
  Implement,  // inspect, modify and verify the workspace
  External,   // the tools and permissions of the outside command-line agent
};

inline constexpr Capability kAllCapabilities[] = {Capability::Discuss, Capability::Inspect,
                                                  Capability::Implement, Capability::External};

/// "discuss", "inspect", "implement" or "external".
std::string_view capability_name(Capability capability);

/// The mode whose text is exactly `name` (case-sensitive), if any.
std::optional<Capability> capability_from_name(std::string_view name);

/// The JSON string value holding the mode's text (used for role snapshots).
json::Value capability_to_json(Capability capability);

/// Reads a capability from a JSON value: a string holding one of the four texts, or an object
/// whose only member is one of them with null or an empty object as its value. Errors are the
/// record reader's sentences ("unknown variant `x`, expected one of ...", "invalid type: ...").
std::expected<Capability, std::string> capability_from_json(const json::Value& value);

}  // namespace common::profile
