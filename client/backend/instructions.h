#pragma once

#include <string>

#include "client/config.h"

// The standing instruction text every outside agent gets besides the work itself: who it is,
// what its capability allows, which local tools it has and how to treat what they return, and,
// for the owner's companion, how to run the team.
namespace client::backend {

/// The instruction text for `config`. A companion gets the companion text alone; every other
/// agent gets its opening (the chat one, or the office one for unattended runs) followed by the
/// pieces its grants, capability, connections, role and drafting mode call for.
std::string build_instructions(const Config& config);

}  // namespace client::backend
