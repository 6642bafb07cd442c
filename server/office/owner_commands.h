#pragma once

// The owner's command handlers that the gateway's own dispatch does not serve: team saving and
// team state, meetings, work commands and purge, detail views, task operations, approvals,
// sources, export, backup and retention. `Office::dispatch` and `Office::operation` hand every such
// action here with the command's context; the store is locked by the gateway for the whole call.

#include <expected>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/office/request.h"
#include "server/office/context.h"

namespace server::office {

/// The answer of the handler of `request`'s action, or none when this build has no handler for
/// it (the caller then answers "Unsupported Office operation").
std::optional<std::expected<common::json::Value, std::string>> owner_command(
    const Context& context, const common::office::OfficeRequest& request);

}  // namespace server::office
