#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "client/config.h"

// The two guards in front of every provider start: the launch gate, and the version texts of
// the outside command-line agents that a build is qualified for.
namespace client::backend {

/// The launch gate. This build runs no agent backend: it always refuses, with the sentence that
/// fits the agent's settings (its grants, its backend and command).
std::expected<void, std::string> require_launch_authority(const Config& config);

/// The supported version range of "claude" or "codex", checked on the output of "--version".
std::expected<void, std::string> verify_provider_version(std::string_view provider,
                                                         std::string_view output);

/// The exact version this build was qualified with.
std::expected<void, std::string> verify_platform_version(std::string_view provider,
                                                         std::string_view output);

}  // namespace client::backend
