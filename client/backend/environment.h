#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/process.h"

// The environment a provider process gets. Unattended office runs, library drafts and the
// provider's version probe get an allowlist (`office_environment`); every other command-line
// agent gets the client's own environment copied onto its command explicitly
// (`local_environment`), so the command carries all of it.
namespace client::backend {

/// (name, value) pairs, in the order the environment lists them.
using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

/// The client's own environment, in its order.
EnvironmentPairs process_environment();

/// The pairs `office_environment` sets: of the client's own environment, the variables whose
/// upper-cased name is on the allowlist (spelling and value kept), then for claude its two fixed
/// switches.
EnvironmentPairs office_environment_values(bool claude);
/// The same over a given environment.
EnvironmentPairs office_environment_values(bool claude, const EnvironmentPairs& environment);

/// Clears the command's environment and sets the allowlisted pairs.
void office_environment(common::process::Command& command, bool claude);
void office_environment(common::process::Command& command, bool claude, const EnvironmentPairs& environment);

/// Sets every variable of the client's own environment on the command, except those whose name
/// (compared upper-cased) the command already sets or removes, empty names and names with "=".
void local_environment(common::process::Command& command);
void local_environment(common::process::Command& command, const EnvironmentPairs& environment);

}  // namespace client::backend
