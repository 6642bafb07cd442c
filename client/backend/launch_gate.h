#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/config.h"

// The two guards in front of every provider start: the launch gate, and the version texts of
// the outside command-line agents that a build is qualified for.
namespace client::backend {

/// The launch gate. This build runs no agent backend: it always refuses, with the sentence that
/// fits the agent's settings (its grants, its backend and command).
std::expected<void, std::string> require_launch_authority(const Config& config);

/// The launch check that the steps behind the gate are given. The shipped programs pass
/// `require_launch_authority` and nothing else.
using LaunchCheck = std::function<std::expected<void, std::string>(const Config&)>;

/// "claude" for the command-line backend, "codex" for the exec agent.
std::string_view provider_name(const Config& config);

/// Qualifies the provider of a supervised draft: `check` first, then (HTTP providers) the
/// connection and the image of this program, or (claude, codex) no route variable set, the
/// provider's private image, and its "--version" output, probed under 8 seconds and 4,096
/// bytes per stream, within the supported range and equal to the pinned version. Gives the
/// private image's path, or the first refusal. Nothing of the probe outlives the call.
/// `config` must outlive the returned operation.
boost::asio::awaitable<std::expected<std::string, std::string>> verify_draft_provider(const Config& config,
                                                                                     LaunchCheck check);

/// The supported version range of "claude" or "codex", checked on the output of "--version".
std::expected<void, std::string> verify_provider_version(std::string_view provider,
                                                         std::string_view output);

/// The exact version this build was qualified with.
std::expected<void, std::string> verify_platform_version(std::string_view provider,
                                                         std::string_view output);

}  // namespace client::backend
