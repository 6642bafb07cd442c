#include "server/office/owner_commands.h"

namespace server::office {

std::optional<std::expected<common::json::Value, std::string>> owner_command(const Context&,
                                                                              const common::office::OfficeRequest&) {
  // No owner command handler is part of this build yet.
  return std::nullopt;
}

}  // namespace server::office
