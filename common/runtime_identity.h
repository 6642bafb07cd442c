#pragma once

// The runtime identity record that each program prints for "--runtime-info", and the two office
// gates of this build.

#include <expected>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/office.h"

namespace common::runtime_identity {

/// The application's fixed reverse-domain identifier, the same in both programs.
inline constexpr std::string_view app_identifier = "org.quillmarsh.Quillmarsh";

/// The version of the identity record's layout.
inline constexpr int kContractVersion = 1;

/// The one refusal of both office gates.
inline constexpr std::string_view kFreezeSentence =
    "Office automation is frozen in this build while the local-first runtime is rebuilt. Local chat and task agents "
    "are available.";

/// The identity record of `component` ("client" or "server", exactly) at `version`: an object with
/// "app_identifier", "component", "contractVersion", "validation_namespace" (null) and "version".
std::expected<json::Value, std::string> worker_info(std::string_view component, std::string_view version);

/// Whether the office coordinator may start. This build always refuses.
std::expected<void, std::string> require_office_dispatch();

/// Whether an owner command of this action may run. Only the read and stop actions are retained;
/// every other action is refused with the freeze sentence.
std::expected<void, std::string> require_retained_office_request(office::ActionKind action);

/// The "--runtime-info" mode of a program: prints the record of `component` at this build's
/// version on standard output as one line of compact JSON with sorted keys.
std::expected<void, std::string> print_runtime_info(std::string_view component);

}  // namespace common::runtime_identity
