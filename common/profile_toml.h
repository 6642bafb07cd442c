#pragma once

// The TOML readers of the tables nested in an agent profile file, shared by the modules that
// read the profile. Pulls in toml++: include it only from .cpp files.

#include "common/permissions.h"
#include "common/profile_library.h"
#include "common/toml_record.h"

namespace common::profile_toml {

/// The value of a profile's `permissions` key.
toml_record::Result<permissions::Permissions> read_permissions(const toml::node& node,
                                                               const toml_record::Place& place);

/// The value of a `template_snapshot` key.
toml_record::Result<profile_library::RoleTemplate> read_role_template(const toml::node& node,
                                                                      const toml_record::Place& place);

/// The value of a profile's `library` key.
toml_record::Result<profile_library::ProfileMetadata> read_profile_metadata(const toml::node& node,
                                                                            const toml_record::Place& place);

}  // namespace common::profile_toml
