/*
 * Returns a fixed port, with no configuration or environment lookup.
 */
#include "common/validation.h"

namespace common::validation {

std::uint16_t local_server_port() { return 3000; }

}  // namespace common::validation
