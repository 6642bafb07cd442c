#pragma once

// Test-only: the launch check that admits every start. The shipped programs hold no such check
// (their gate refuses every agent start); tests and harness programs hand this one to the steps
// behind the gate to reach them.

#include <expected>
#include <string>

#include "client/config.h"

namespace qm_testing {

inline std::expected<void, std::string> admit_launch(const client::Config&) { return {}; }

}  // namespace qm_testing
