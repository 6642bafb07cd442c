/*
 * Looks up actions by scanning the name table, whose order must match the enum's.
 */
#include "common/office.h"

namespace common::office {

std::optional<ActionKind> action_from_name(std::string_view name) {
  for (std::size_t i = 0; i < action_count; ++i) {
    if (action_names[i] == name) return static_cast<ActionKind>(i);
  }
  return std::nullopt;
}

}  // namespace common::office
