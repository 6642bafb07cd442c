/*
 * Builds an OwnerScope from the command's context and returns whatever owner_request answers for
 * it, unchanged.
 */
#include "server/office/owner_commands.h"

#include "server/office/owner_handlers.h"

namespace server::office {

std::optional<std::expected<common::json::Value, std::string>> owner_command(
    const Context& context, const common::office::OfficeRequest& request) {
  OwnerScope scope = owner_scope(context);
  return owner_request(scope, request);
}

}  // namespace server::office
